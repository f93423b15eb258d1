// A scripted lower driver that streams: on top of the recorded script it keeps the streams that
// tavornks opens, and while a stream runs it pulls and returns KS buffers as the real lower
// driver does, from a thread of its own at DISPATCH_LEVEL: playback and MIDI-out bytes are
// collected, capture buffers filled with a counting pattern, MIDI-in buffers filled with the
// messages a test injects. A stream can also be left to the test (manual pumping), which then
// calls the buffer methods itself with AtDispatch.
#pragma once

#include "ScriptedLowerDevice.h"

#include <kernel/host.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kstest {

// Runs `routine` on a thread of its own raised to DISPATCH_LEVEL, as the lower driver's
// streaming context, and waits for it.
void AtDispatch(const std::function<void()>& routine);

class StreamingLower : public ScriptedLower {
 public:
  // The kinds of stream, by how the pump treats their buffers.
  enum class Kind { Playback, Capture, MidiOut, MidiIn };

  StreamingLower() = default;
  // Stops every pump still running.
  ~StreamingLower() override;

  // The bus whose callback interface the pumps call.
  void AttachBus(ScriptedBus* bus) { m_bus = bus; }
  // Whether streams started from now on are pumped by the lower driver (the default) or left to
  // the test.
  void SetAutomaticPump(bool automatic);

  // The last stream opened, 0 before one; its stream context (the pin object) and kind.
  ULONG_PTR LastStream() const;
  PVOID ContextOf(ULONG_PTR stream) const;
  // The channel layout a stream was started with, as it was then.
  ChannelLayout StartedLayout(ULONG_PTR stream) const;
  // The bytes the pump took from playback or MIDI-out buffers, in order.
  std::vector<UCHAR> Received(ULONG_PTR stream) const;
  // The buffers the pump has given back (released) on a stream.
  size_t Released(ULONG_PTR stream) const;
  // A MIDI message for the pump of a MIDI-in stream to deliver into the next buffer.
  void InjectMidiIn(ULONG_PTR stream, std::vector<UCHAR> message);
  // Whether a stream is open (between its open and close).
  bool IsOpen(ULONG_PTR stream) const;
  // The byte of the capture pattern at a stream offset.
  static UCHAR CaptureByte(ULONGLONG offset) { return static_cast<UCHAR>(offset * 7 + 3); }

  ULONG_PTR OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                            ULONG sampleFormat) override;
  VOID CloseAudioStream(ULONG_PTR stream) override;
  BOOLEAN StartAudioStream(ULONG_PTR stream, ULONG sampleFormat, const ChannelLayout* layout) override;
  VOID StopAudioStream(ULONG_PTR stream) override;
  ULONG_PTR OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) override;
  VOID CloseMidiStream(ULONG_PTR stream) override;
  VOID StartMidiStream(ULONG_PTR stream) override;
  VOID StopMidiStream(ULONG_PTR stream) override;
  VOID MidiOutDataReady(ULONG_PTR stream) override;
  VOID MidiInBufferReady(ULONG_PTR stream) override;
  // A unit takes the rate it accepts as its current rate.
  BOOLEAN SetSampleRate(ULONG rate) override;

 private:
  struct Stream {
    Kind StreamKind;
    PVOID Context;
    ChannelLayout Layout{};
    std::vector<UCHAR> Received;
    ULONGLONG Filled = 0;  // capture bytes written so far
    size_t Released = 0;
    std::deque<std::vector<UCHAR>> MidiIn;
    bool Open = true;  // until the driver closes the stream
    bool Running = false;
    bool Wake = false;
    std::thread Pump;
  };

  void Register(ULONG_PTR stream, Kind kind, PVOID context);
  void StartPump(ULONG_PTR stream);
  void StopPump(ULONG_PTR stream);
  void Forget(ULONG_PTR stream);
  void Wake(ULONG_PTR stream);
  void RunPump(Stream* stream);
  // One pass over the buffers available now (DISPATCH_LEVEL); false when nothing moved.
  bool PumpOnce(Stream* stream, DeviceCallbackInterface* callback);

  ScriptedBus* m_bus = nullptr;
  mutable std::mutex m_streamsLock;
  std::condition_variable m_wake;
  bool m_automatic = true;
  ULONG_PTR m_last = 0;
  std::map<ULONG_PTR, std::unique_ptr<Stream>> m_streams;
};

// tavornks loaded and started above a bus with a streaming lower driver. The members go in
// reverse order, so the driver unloads before its bus goes.
struct StreamingDriver {
  StreamingLower Lower;
  ScriptedBus Bus{&Lower};
  nt::DriverHost Host;

  StreamingDriver() { Lower.AttachBus(&Bus); }
  // Loads the module, adds its device and starts it.
  NTSTATUS LoadAndStart(const char* modulePath);
  // Removes the device and unloads the driver; returns the pool blocks left afterwards.
  size_t RemoveAndUnload();
};

}  // namespace kstest
