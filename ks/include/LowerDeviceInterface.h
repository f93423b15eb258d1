// The direct-call contract between tavornks and the Ostrel USB driver below it.
//
// At every device start tavornks sends IRP_MN_QUERY_INTERFACE for kLowerDeviceInterfaceGuid with
// a QueryInterfaceRecord that carries its DeviceCallbackInterface; the lower driver answers with
// its LowerDeviceInterface. From then on the two drivers call each other directly, as two drivers
// in one kernel do:
// - tavornks reads the endpoint table, the settings and the sample rates, opens, starts, stops and
//   closes audio and MIDI streams, and reads and sets volume and mute;
// - the lower driver pulls and returns KS buffers (AcquireBuffer, ReleaseBuffer, UnlockBuffer) from
//   its streaming context, up to DISPATCH_LEVEL, and reports new settings (at PASSIVE_LEVEL) and
//   changed controls.
//
// Both interfaces are abstract classes without a virtual destructor, so their table slots are the
// methods in the order declared here; the order is binding on both drivers. The records without
// pointers are byte for byte what the lower driver reads and writes; the records with pointers
// keep their field order and widen the pointers on a 64-bit build.
#pragma once

#include <wdm.h>

#include <cstddef>

// {ACA8C9A8-F42F-426E-8CAA-782E583FCF76}
inline constexpr GUID kLowerDeviceInterfaceGuid = {
    0xACA8C9A8, 0xF42F, 0x426E, {0x8C, 0xAA, 0x78, 0x2E, 0x58, 0x3F, 0xCF, 0x76}};

// The version both interfaces report; any other fails the device start.
inline constexpr ULONG kLowerDeviceInterfaceVersion = 0x125;

// Endpoint types of EndpointDescriptor::Type.
enum EndpointType : ULONG {
  EndpointTypePcmSource = 1,
  EndpointTypePcmRenderer = 2,
  EndpointTypeSPDIFRenderer = 3,
  EndpointTypeMidiSource = 4,
  EndpointTypeMidiRenderer = 5,
};

// EndpointDescriptor::ControlFlags.
inline constexpr UCHAR kEndpointHasVolume = 0x01;
inline constexpr UCHAR kEndpointHasMute = 0x02;

// The longest endpoint name and identification string, in characters with the terminating NUL.
inline constexpr size_t kEndpointNameChars = 42;
inline constexpr size_t kIdentificationChars = 40;
inline constexpr ULONG kMaxEndpoints = 64;
inline constexpr ULONG kMaxSampleRates = 12;
inline constexpr ULONG kMaxChannels = 16;

// One endpoint of the unit (112 bytes).
struct EndpointDescriptor {
  ULONG Type;          // EndpointType
  ULONG ChannelCount;  // of an audio endpoint; also the second number of the reference string
  ULONG KeyA;          // opaque to tavornks; passed back to the lower driver
  ULONG KeyB;
  UCHAR ControlFlags;  // kEndpointHasVolume, kEndpointHasMute
  UCHAR Reserved[3];
  LONG VolumeMinimum;  // 1/65536 dB
  LONG VolumeMaximum;
  WCHAR Name[kEndpointNameChars];  // NUL-terminated
};
static_assert(sizeof(EndpointDescriptor) == 112);
static_assert(offsetof(EndpointDescriptor, ChannelCount) == 4 && offsetof(EndpointDescriptor, KeyA) == 8 &&
              offsetof(EndpointDescriptor, KeyB) == 12 && offsetof(EndpointDescriptor, ControlFlags) == 16 &&
              offsetof(EndpointDescriptor, VolumeMinimum) == 20 && offsetof(EndpointDescriptor, VolumeMaximum) == 24 &&
              offsetof(EndpointDescriptor, Name) == 28);

// The unit's endpoints, filled by GetEndpoints (7176 bytes).
struct EndpointTable {
  ULONG Count;  // valid entries; at most kMaxEndpoints are read
  ULONG Reserved;
  EndpointDescriptor Entries[kMaxEndpoints];
};
static_assert(sizeof(EndpointTable) == 7176);
static_assert(offsetof(EndpointTable, Entries) == 8);

// The unit's streaming settings (180 bytes), read with GetSettings and pushed with
// SettingsChanged.
struct DeviceSettings {
  ULONG RateBoundLow;   // Hz
  ULONG RateBoundHigh;  // Hz
  ULONG SampleRate;     // the current rate, Hz
  ULONG BufferFrames;   // buffer length in sample frames; sizes the PCM allocator framing
  ULONG RateChangeAllowed;  // nonzero: a pin format may select a new rate
  WCHAR Identification1[kIdentificationChars];  // substrings of the unit's interface paths
  WCHAR Identification2[kIdentificationChars];
};
static_assert(sizeof(DeviceSettings) == 180);
static_assert(offsetof(DeviceSettings, SampleRate) == 8 && offsetof(DeviceSettings, BufferFrames) == 12 &&
              offsetof(DeviceSettings, RateChangeAllowed) == 16 && offsetof(DeviceSettings, Identification1) == 20 &&
              offsetof(DeviceSettings, Identification2) == 100);

// The unit's sample rates (56 bytes); zero-filled by tavornks before every GetSampleRates.
struct SampleRateList {
  ULONG Reserved;
  ULONG Count;
  ULONG Rates[kMaxSampleRates];  // Hz
};
static_assert(sizeof(SampleRateList) == 56);
static_assert(offsetof(SampleRateList, Count) == 4 && offsetof(SampleRateList, Rates) == 8);

// How a stream's channels feed the endpoint's channel positions (24 bytes). Lives in an audio
// pin and stays valid for the pin's life.
struct ChannelLayout {
  ULONG EndpointChannels;  // MaximumChannels of the data range the format matched
  ULONG StreamChannels;    // nChannels of the accepted format
  UCHAR ChannelMap[kMaxChannels];  // per endpoint position: the stream channel, or kNoChannel
};
static_assert(sizeof(ChannelLayout) == 24);
static_assert(offsetof(ChannelLayout, StreamChannels) == 4 && offsetof(ChannelLayout, ChannelMap) == 8);
inline constexpr UCHAR kNoChannel = 0xFF;

// Sample formats passed to OpenAudioStream and StartAudioStream.
enum SampleFormat : ULONG {
  SampleFormatInt32Container = 0,  // 24 or 32 significant bits in 32-bit containers
  SampleFormatInt16 = 1,
  SampleFormatInt24Packed = 2,
  SampleFormatIec61937 = 3,  // AC-3 over S/PDIF, passed through unchanged
};

// A KS buffer handed to the lower driver; lives inside a pin object.
struct BufferDescriptor {
  PVOID Data;
  ULONG ByteCount;  // available when handed out; used when given back
  PVOID StreamPointer;  // the KS stream pointer behind the buffer (opaque below)
};
// A playback stream whose last frame (marked KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) was consumed,
// with nothing queued since, answers AcquireBuffer with a descriptor that has no stream pointer
// and no bytes: the stream has ended rather than run dry. The lower driver gives it back with
// UnlockBuffer or ReleaseBuffer like any other.
static_assert(offsetof(BufferDescriptor, ByteCount) == sizeof(PVOID));

// Implemented by tavornks, called by the lower driver. The stream context is the value given to
// OpenAudioStream or OpenMidiStream.
class DeviceCallbackInterface {
 public:
  virtual ULONG GetVersion() = 0;                                                      // slot 0
  virtual BufferDescriptor* AcquireBuffer(PVOID streamContext) = 0;                    // slot 1
  virtual VOID ReleaseBuffer(PVOID streamContext, BufferDescriptor* buffer) = 0;       // slot 2
  virtual VOID UnlockBuffer(PVOID streamContext, BufferDescriptor* buffer) = 0;        // slot 3
  virtual VOID SettingsChanged(const DeviceSettings* settings) = 0;                    // slot 4
  virtual VOID ControlChanged(ULONG keyA, ULONG keyB) = 0;                             // slot 5

 protected:
  ~DeviceCallbackInterface() = default;
};

// Implemented by the lower driver, called by tavornks. Stream handles are nonzero; 0 means the
// open failed.
class LowerDeviceInterface {
 public:
  virtual ULONG GetVersion() = 0;                                                          // slot 0
  virtual VOID Release() = 0;                                                              // slot 1
  virtual VOID GetSettings(DeviceSettings* settings) = 0;                                  // slot 2
  virtual VOID GetEndpoints(EndpointTable* table) = 0;                                     // slot 3
  virtual ULONG_PTR OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                                    ULONG sampleFormat) = 0;                               // slot 4
  virtual VOID CloseAudioStream(ULONG_PTR stream) = 0;                                     // slot 5
  virtual BOOLEAN StartAudioStream(ULONG_PTR stream, ULONG sampleFormat, const ChannelLayout* layout) = 0;  // 6
  virtual VOID StopAudioStream(ULONG_PTR stream) = 0;                                      // slot 7
  virtual ULONG_PTR OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) = 0;       // slot 8
  virtual VOID CloseMidiStream(ULONG_PTR stream) = 0;                                      // slot 9
  virtual VOID StartMidiStream(ULONG_PTR stream) = 0;                                      // slot 10
  virtual VOID StopMidiStream(ULONG_PTR stream) = 0;                                       // slot 11
  virtual VOID MidiOutDataReady(ULONG_PTR stream) = 0;                                     // slot 12
  virtual VOID MidiInBufferReady(ULONG_PTR stream) = 0;                                    // slot 13
  virtual VOID Reserved14() = 0;                                                           // slot 14, not called
  virtual VOID GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) = 0;          // slot 15
  virtual VOID SetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG level) = 0;           // slot 16
  virtual VOID GetMute(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN* mute) = 0;          // slot 17
  virtual VOID SetMute(ULONG keyA, ULONG keyB, ULONG channel, ULONG mute) = 0;             // slot 18
  virtual BOOLEAN SetSampleRate(ULONG rate) = 0;                                           // slot 19
  virtual VOID Reserved20() = 0;                                                           // slot 20, not called
  virtual BOOLEAN GetSampleRates(SampleRateList* rates) = 0;                               // slot 21

 protected:
  ~LowerDeviceInterface() = default;
};

// The record of IRP_MN_QUERY_INTERFACE: the INTERFACE header, then the two interface pointers.
struct QueryInterfaceRecord {
  INTERFACE Header;                          // neither filled nor read by tavornks
  DeviceCallbackInterface* Callback;         // set by tavornks before the request
  LowerDeviceInterface* Lower;               // set by the lower driver
};
static_assert(offsetof(QueryInterfaceRecord, Callback) == sizeof(INTERFACE));
static_assert(offsetof(QueryInterfaceRecord, Lower) == sizeof(INTERFACE) + sizeof(PVOID));
