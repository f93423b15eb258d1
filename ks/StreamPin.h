// The pin objects behind the streaming pins: StreamPin, the base that the KS pin dispatch, the
// device's power changes and the lower driver's buffer calls reach, and its audio and MIDI
// classes. The lower driver pulls one KS frame at a time through AcquireBuffer, reads or fills it
// in place and gives it back with ReleaseBuffer (or UnlockBuffer, unconsumed).
//
// Where each part runs: the dispatch routines and Open, Close, Start and Stop at PASSIVE_LEVEL
// (KS create, property and state processing, device power); AcquireBuffer, ReleaseBuffer and
// UnlockBuffer in the lower driver's streaming context up to DISPATCH_LEVEL, one frame at a time
// per pin; the MIDI pins' Process in ks.sys processing, possibly at DISPATCH_LEVEL.
#pragma once

#include "DriverObject.h"

#include <LowerDeviceInterface.h>

class StreamingDevice;
class StreamingFilter;

// The pin classes by pin kind, for the pin create dispatch.
enum PinClass : ULONG {
  PinClassNone,
  PinClassPcmRenderer,
  PinClassPcmSource,
  PinClassSpdifRenderer,
  PinClassMidiRenderer,
  PinClassMidiSource,
};

class StreamPin : public DriverObjectBase {
 public:
  // Takes the keys of the parent filter's endpoint and joins the filter's pin list.
  explicit StreamPin(PKSPIN pin);
  // Leaves the filter's pin list and forgets the KSPIN. The classes that open streams stop and
  // close them in their own destructors, where their Stop and Close still dispatch to them.
  ~StreamPin() override;

  // Virtual slots, in their fixed order after the destructor.
  virtual NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                                 const struct _KSATTRIBUTE_LIST* attributeRange) = 0;  // 1
  virtual NTSTATUS Process();                                                           // 2
  virtual NTSTATUS SetState(KSSTATE to, KSSTATE from);                                  // 3
  virtual BufferDescriptor* AcquireBuffer();                                            // 4
  virtual VOID ReleaseBuffer(BufferDescriptor* buffer);                                 // 5
  virtual VOID UnlockBuffer(BufferDescriptor* buffer);                                  // 6
  virtual NTSTATUS Open() = 0;                                                          // 7
  virtual VOID Close() = 0;                                                             // 8
  virtual NTSTATUS Start() = 0;                                                         // 9
  virtual VOID Stop() = 0;                                                              // 10

  // KS pin dispatch of the streaming pins.
  static NTSTATUS NTAPI DispatchCreate(PKSPIN pin, PIRP irp);
  static NTSTATUS NTAPI DispatchSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                              const KSDATARANGE* range, const struct _KSATTRIBUTE_LIST* attributeRange);
  static NTSTATUS NTAPI DispatchProcess(PKSPIN pin);
  static NTSTATUS NTAPI DispatchSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);
  // KSPROPERTY_AUDIO_POSITION of audio pins.
  static NTSTATUS NTAPI GetPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);

  // The pin object of a KSPIN; null while its context is still the filter's.
  static StreamPin* FromKsPin(PKSPIN pin);

  // The KS state the pin is in, or entering (put back when the change fails).
  KSSTATE State() const { return m_state; }
  PKSPIN KsPin() const { return m_pin; }

  // Fields in their fixed order.
  LIST_ENTRY m_link;  // in the filter's pin list

 protected:
  StreamingDevice* Device() const;
  // Leaves the filter's pin list (once), so that no power walk reaches the pin any more.
  VOID LeavePinList();
  BOOLEAN TakesDataIn() const;
  // Takes the KS frame at the leading edge, locked; null when none is queued.
  PKSSTREAM_POINTER LockLeadingEdge();
  // Marks the descriptor as handed out for the frame behind `pointer` (null: the end-of-stream
  // descriptor, which carries no frame).
  BufferDescriptor* HandOut(PKSSTREAM_POINTER pointer, PVOID data, ULONG bytes);
  // Whether `buffer` is this pin's descriptor and out with the lower driver.
  BOOLEAN Holds(const BufferDescriptor* buffer) const;
  // The byte count the lower driver gave back, bounded by what it was handed.
  ULONG ReturnedBytes() const;
  // After the lower driver has stopped the stream: unlocks a frame it still held.
  VOID ReturnHeldBuffer();
  // Milliseconds of the performance counter (low 32 bits).
  static ULONG ClockMilliseconds();
  // Serialises the stream's open, start, stop and close, the recorded state and format changes
  // (KS state and format processing, power changes, destruction). PASSIVE_LEVEL.
  VOID LockStream();
  VOID UnlockStream();

  PKSPIN m_pin;
  KSSTATE m_state;
  BufferDescriptor m_buffer;
  // From a successful AcquireBuffer until the buffer comes back. Set and cleared on the lower
  // driver's thread; Process reads it on the processing thread, so it is read and written with
  // acquire and release ordering.
  volatile LONG m_outstanding;
  ULONG m_keyA;
  ULONG m_keyB;
  ULONG m_sampleFormat;  // SampleFormat
  ChannelLayout m_layout;
  // Bytes handed back since the last KSSTATE_STOP. Added to on the lower driver's thread and read
  // by the position property on a request thread, so it is only touched interlocked.
  volatile LONG64 m_byteTotal;
  ULONG_PTR m_stream;     // the lower driver's stream handle; 0 when none is open
  BOOLEAN m_started;
  ULONG m_runStartMs;  // ClockMilliseconds at the last entry into KSSTATE_RUN

  // Beyond the fixed fields: the parent filter's object, and what the lower driver was handed,
  // kept apart from the descriptor it may write.
  StreamingFilter* m_filter;
  PKSSTREAM_POINTER m_pointer;  // the locked stream pointer behind the outstanding buffer
  ULONG m_handedOut;            // the byte count handed out with it
  // A playback frame marked KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM went back consumed and nothing
  // was queued since: AcquireBuffer then hands out the end-of-stream descriptor (no stream
  // pointer, no bytes) instead of nothing, so that the lower driver can tell an ended stream from
  // a starved one. Set and cleared on the lower driver's thread and at KSSTATE_STOP.
  volatile LONG m_ended;
  KEVENT m_streamLock;          // see LockStream
};

// Audio pins (PCM and S/PDIF): an audio stream at the lower driver at the format's rate.
class AudioPin : public StreamPin {
 public:
  explicit AudioPin(PKSPIN pin) : StreamPin(pin), m_rate(0) {}
  // Stops and closes the stream.
  ~AudioPin() override;
  NTSTATUS Open() override;
  VOID Close() override;
  NTSTATUS Start() override;
  VOID Stop() override;

 protected:
  // Reads the settings again and checks a format's rate against the unit's rate list and, when
  // rate changes are not allowed, its current rate; then selects the rate at the unit (when rate
  // changes are allowed, or always with `setWhenFixed`). PASSIVE_LEVEL.
  NTSTATUS AcceptRate(ULONG rate, BOOLEAN setWhenFixed);

  ULONG m_rate;  // nSamplesPerSec of the accepted format
};

// PCM pins: format acceptance with the channel map.
class PcmPin : public AudioPin {
 public:
  using AudioPin::AudioPin;
  NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                         const struct _KSATTRIBUTE_LIST* attributeRange) override;
  // Slot 11: fills the channel map for a stream of `streamChannels` on `endpointChannels`.
  virtual NTSTATUS SetChannelMap(ULONG streamChannels, ULONG endpointChannels) = 0;
};

class PcmRendererPin : public PcmPin {
 public:
  using PcmPin::PcmPin;
  NTSTATUS SetChannelMap(ULONG streamChannels, ULONG endpointChannels) override;
  // Whether a playback stream of that many channels has a mapping onto the endpoint.
  static BOOLEAN MapsChannels(ULONG streamChannels, ULONG endpointChannels);
};

class PcmSourcePin : public PcmPin {
 public:
  using PcmPin::PcmPin;
  NTSTATUS SetChannelMap(ULONG streamChannels, ULONG endpointChannels) override;
};

class SPDIFRendererPin : public AudioPin {
 public:
  using AudioPin::AudioPin;
  NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                         const struct _KSATTRIBUTE_LIST* attributeRange) override;
};

// MIDI pins: a MIDI stream at the lower driver; every KS frame carries KSMUSICFORMAT events.
class MidiPin : public StreamPin {
 public:
  using StreamPin::StreamPin;
  // Stops and closes the stream.
  ~MidiPin() override;
  NTSTATUS SetDataFormat(PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes, const KSDATARANGE* range,
                         const struct _KSATTRIBUTE_LIST* attributeRange) override;
  NTSTATUS Open() override;
  VOID Close() override;
  NTSTATUS Start() override;
  VOID Stop() override;
};

// MIDI to the unit: the lower driver takes the events of each frame one by one, in order.
class MidiRendererPin : public MidiPin {
 public:
  using MidiPin::MidiPin;
  NTSTATUS Process() override;
  BufferDescriptor* AcquireBuffer() override;
  VOID ReleaseBuffer(BufferDescriptor* buffer) override;

 private:
  ULONG m_eventBytes = 0;     // the outstanding event's size in the frame, padded, bounded by the data
  BOOLEAN m_lastEvent = FALSE;  // the outstanding event ends the frame's data
};

// MIDI from the unit: each frame receives one event stamped with the milliseconds since RUN.
class MidiSourcePin : public MidiPin {
 public:
  using MidiPin::MidiPin;
  NTSTATUS Process() override;
  BufferDescriptor* AcquireBuffer() override;
  VOID ReleaseBuffer(BufferDescriptor* buffer) override;
};
