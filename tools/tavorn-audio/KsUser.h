// The kernel-streaming records and constants a user-mode audio program sends to KS filters and
// pins (what ks.h, ksmedia.h and mmreg.h give an application): property, event and stream
// requests, the pin connect record, data formats and ranges. Layouts are those of a 64-bit build;
// every record that crosses to the driver has its size checked.
#pragma once

#include <windows.h>

#include <cstddef>

namespace ks {

// Identifiers of properties and events: a set, an id and flags.
struct Identifier {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(Identifier) == 24);
using PropertyId = Identifier;
using EventId = Identifier;

inline constexpr ULONG kPropertyGet = 0x00000001;
inline constexpr ULONG kPropertySet = 0x00000002;
inline constexpr ULONG kPropertyBasicSupport = 0x00000200;
inline constexpr ULONG kPropertyTopology = 0x10000000;
inline constexpr ULONG kEventEnable = 0x00000001;
inline constexpr ULONG kEventTopology = 0x10000000;

struct PinProperty {  // KSP_PIN
  PropertyId Property;
  ULONG PinId;
  ULONG Reserved;
};
struct NodeProperty {  // KSP_NODE
  PropertyId Property;
  ULONG NodeId;
  ULONG Reserved;
};
struct NodeChannelProperty {  // KSNODEPROPERTY_AUDIO_CHANNEL
  NodeProperty Node;
  LONG Channel;
  ULONG Reserved;
};
struct NodeEvent {  // KSE_NODE
  EventId Event;
  ULONG NodeId;
  ULONG Reserved;
};
static_assert(sizeof(PinProperty) == 32 && sizeof(NodeProperty) == 32 && sizeof(NodeChannelProperty) == 40 &&
              sizeof(NodeEvent) == 32);

struct MultipleItem {  // KSMULTIPLE_ITEM: a list's byte size (header included) and count
  ULONG Size;
  ULONG Count;
};

// KSEVENTDATA with KSEVENTF_EVENT_HANDLE: the driver signals our event.
inline constexpr ULONG kEventNotifyByHandle = 0x00000001;
struct EventData {
  ULONG NotificationType;
  HANDLE Event;
  ULONG_PTR Reserved[2];
};
static_assert(sizeof(EventData) == 32);

// The pin connect record that precedes the data format when a pin is created.
struct PinPriority {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
inline constexpr ULONG kPriorityNormal = 0x40000000;
struct PinConnect {
  Identifier Interface;
  Identifier Medium;
  ULONG PinId;
  HANDLE PinToHandle;  // null: the pin is a sink that takes requests from this program
  PinPriority Priority;
};
static_assert(sizeof(PinConnect) == 72 && offsetof(PinConnect, PinToHandle) == 56);

struct DataFormatHeader {  // KSDATAFORMAT, KSDATARANGE
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
static_assert(sizeof(DataFormatHeader) == 64);

struct AudioDataRange {  // KSDATARANGE_AUDIO
  DataFormatHeader DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
static_assert(sizeof(AudioDataRange) == 84);

#pragma pack(push, 1)
struct WaveFormatEx {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WaveFormatExtensible {
  WaveFormatEx Format;
  WORD wValidBitsPerSample;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormatEx) == 18 && sizeof(WaveFormatExtensible) == 40);
inline constexpr WORD kWaveFormatPcm = 0x0001;
inline constexpr WORD kWaveFormatExtensible = 0xFFFE;

struct DataFormatWaveExtensible {  // KSDATAFORMAT_WAVEFORMATEXTENSIBLE
  DataFormatHeader DataFormat;
  WaveFormatExtensible WaveFormatExt;
};
static_assert(sizeof(DataFormatWaveExtensible) == 104);

// KSSTREAM_HEADER: one frame of a stream request.
struct StreamHeader {
  ULONG Size;
  ULONG TypeSpecificFlags;
  LONGLONG PresentationTime;
  ULONG PresentationNumerator;
  ULONG PresentationDenominator;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
};
static_assert(sizeof(StreamHeader) == 56 && offsetof(StreamHeader, FrameExtent) == 32 &&
              offsetof(StreamHeader, Data) == 40);
// StreamHeader OptionsFlags (KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM): the stream's last frame.
inline constexpr ULONG kStreamEndOfStream = 0x00000200;

struct MusicFormat {  // KSMUSICFORMAT: one MIDI event in a frame, its bytes after it
  ULONG TimeDeltaMs;
  ULONG ByteCount;
};

// The answer to a basic-support query of a stepped property (the volume level).
struct PropertyDescription {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  Identifier PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
struct PropertyMembersHeader {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
};
struct SteppingLong {
  ULONG SteppingDelta;
  ULONG Reserved;
  LONG SignedMinimum;
  LONG SignedMaximum;
};
static_assert(sizeof(PropertyDescription) == 40 && sizeof(PropertyMembersHeader) == 16 && sizeof(SteppingLong) == 16);

enum State : ULONG { kStop = 0, kAcquire = 1, kPause = 2, kRun = 3 };
inline constexpr ULONG kDataFlowIn = 1;   // the pin takes data in: playback
inline constexpr ULONG kDataFlowOut = 2;  // the pin gives data out: capture
inline constexpr ULONG kCommunicationNone = 0;

// I/O control codes of KS objects.
inline constexpr DWORD kIoctlProperty = 0x002F0003;
inline constexpr DWORD kIoctlEnableEvent = 0x002F0007;
inline constexpr DWORD kIoctlDisableEvent = 0x002F000B;
inline constexpr DWORD kIoctlWriteStream = 0x002F8013;
inline constexpr DWORD kIoctlReadStream = 0x002F4017;

// Property ids.
inline constexpr ULONG kPinCTypes = 1;
inline constexpr ULONG kPinDataFlow = 2;
inline constexpr ULONG kPinDataRanges = 3;
inline constexpr ULONG kPinCommunication = 7;
inline constexpr ULONG kConnectionState = 0;
inline constexpr ULONG kTopologyNodes = 1;
inline constexpr ULONG kAudioVolumeLevel = 4;
inline constexpr ULONG kAudioMute = 13;
inline constexpr ULONG kEventControlChange = 0;

// The name a pin is opened by below its filter (KSSTRING_Pin).
inline constexpr char16_t kPinObjectName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

inline constexpr GUID kPropSetPin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID kPropSetConnection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kPropSetTopology = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kPropSetAudio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID kEventSetAudioControlChange = {
    0xE85E9698, 0xFA2F, 0x11D1, {0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID kInterfaceSetStandard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kMediumSetStandard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kFormatTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID kFormatSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID kFormatSpecifierWaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID kFormatSpecifierNone = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID kFormatTypeMusic = {0xE725D360, 0x62CC, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kFormatSubtypeMidi = {0x1D262760, 0xE957, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID kNodeTypeVolume = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID kNodeTypeMute = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

}  // namespace ks
