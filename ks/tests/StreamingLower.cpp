// The streaming lower driver of tavornks's streaming tests: streams by handle, and a pump per
// running stream that moves buffers at DISPATCH_LEVEL.
#include "StreamingLower.h"

#include <ksmedia.h>

#include <chrono>
#include <cstring>

namespace kstest {
namespace {

// How often a pump looks for buffers when nothing wakes it: the unit's transfer period.
constexpr std::chrono::milliseconds kPumpPeriod{1};

}  // namespace

// The thread is joined before AtDispatch returns, so capturing `routine` by reference never
// outlives the caller's function object, and the IRQL goes back to its old value on that same
// thread before it ends.
void AtDispatch(const std::function<void()>& routine) {
  std::thread([&routine] {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    routine();
    KeLowerIrql(old);
  }).join();
}

// The handles are copied out under the lock and the pumps are stopped after it is released.
// StopPump takes the lock itself and joins a pump thread that also needs the lock to see that it
// should exit.
StreamingLower::~StreamingLower() {
  std::vector<ULONG_PTR> handles;
  {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    for (const auto& [handle, stream] : m_streams) handles.push_back(handle);
  }
  for (ULONG_PTR handle : handles) StopPump(handle);
}

// Only StartPump reads the flag, so the call affects streams started after it; a pump that is
// already running keeps going.
void StreamingLower::SetAutomaticPump(bool automatic) {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  m_automatic = automatic;
}

ULONG_PTR StreamingLower::LastStream() const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  return m_last;
}

// A handle that was never registered returns null; this includes 0, which Register ignores.
PVOID StreamingLower::ContextOf(ULONG_PTR stream) const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  return found != m_streams.end() ? found->second->Context : nullptr;
}

// An unknown stream gives an empty layout. StartAudioStream stores the layout even when the start
// is refused, as long as a layout was passed.
ChannelLayout StreamingLower::StartedLayout(ULONG_PTR stream) const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  return found != m_streams.end() ? found->second->Layout : ChannelLayout{};
}

std::vector<UCHAR> StreamingLower::Received(ULONG_PTR stream) const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  return found != m_streams.end() ? found->second->Received : std::vector<UCHAR>{};
}

size_t StreamingLower::Released(ULONG_PTR stream) const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  return found != m_streams.end() ? found->second->Released : 0;
}

// A handle that was never registered reads as closed, the same as one that Forget has marked.
bool StreamingLower::IsOpen(ULONG_PTR stream) const {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  return found != m_streams.end() && found->second->Open;
}

// A message for an unknown stream is dropped. Setting Wake ends the pump's wait early instead of
// after a full period, and the notify comes after the lock is released.
void StreamingLower::InjectMidiIn(ULONG_PTR stream, std::vector<UCHAR> message) {
  {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    auto found = m_streams.find(stream);
    if (found == m_streams.end()) return;
    found->second->MidiIn.push_back(std::move(message));
    found->second->Wake = true;
  }
  m_wake.notify_all();
}

void StreamingLower::Register(ULONG_PTR stream, Kind kind, PVOID context) {
  // A zero handle means the scripted open failed, so nothing is recorded and LastStream keeps its
  // previous value.
  if (stream == 0) return;
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto entry = std::make_unique<Stream>();
  entry->StreamKind = kind;
  entry->Context = context;
  m_streams[stream] = std::move(entry);
  m_last = stream;
}

void StreamingLower::StartPump(ULONG_PTR stream) {
  std::lock_guard<std::mutex> guard(m_streamsLock);
  auto found = m_streams.find(stream);
  // An unknown stream, manual pumping or a pump that is already running all return here, so a
  // second start never makes a second thread. The thread keeps a raw pointer to the record, which
  // the map owns.
  if (found == m_streams.end() || !m_automatic || found->second->Running) return;
  Stream* entry = found->second.get();
  entry->Running = true;
  entry->Pump = std::thread([this, entry] { RunPump(entry); });
}

// Running is cleared and the thread is moved out under the lock, and the join happens unlocked so
// the pump can take the lock, see the flag and return. Afterwards Pump is empty, so a later
// StartPump can create a fresh thread.
void StreamingLower::StopPump(ULONG_PTR stream) {
  std::thread pump;
  {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    auto found = m_streams.find(stream);
    if (found == m_streams.end()) return;
    found->second->Running = false;
    pump = std::move(found->second->Pump);
  }
  m_wake.notify_all();
  // A real lower driver has given back every buffer when its stop returns.
  if (pump.joinable()) pump.join();
}

void StreamingLower::Forget(ULONG_PTR stream) {
  // The pump is stopped before the stream is marked closed, so no pump thread touches the stream
  // context after the close returns.
  StopPump(stream);
  std::lock_guard<std::mutex> guard(m_streamsLock);
  // The record stays readable after the close; only its pump goes.
  auto found = m_streams.find(stream);
  if (found != m_streams.end()) found->second->Open = false;
}

// Used by the MIDI notifications so that the pump makes a pass without waiting out its period.
void StreamingLower::Wake(ULONG_PTR stream) {
  {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    auto found = m_streams.find(stream);
    if (found != m_streams.end()) found->second->Wake = true;
  }
  m_wake.notify_all();
}

void StreamingLower::RunPump(Stream* stream) {
  // Without a bus callback the thread returns at once and the stream is never pumped.
  DeviceCallbackInterface* callback = m_bus != nullptr ? m_bus->Callback() : nullptr;
  if (callback == nullptr) return;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_streamsLock);
      if (!stream->Running) return;
    }
    // The lock is released before the callbacks run. The driver may call back into this lower
    // driver from inside them, for example MidiOutDataReady leading to Wake, which takes the lock.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (PumpOnce(stream, callback)) {
    }
    KeLowerIrql(old);
    std::unique_lock<std::mutex> guard(m_streamsLock);
    // The wait ends after kPumpPeriod, on a stop, or on a Wake. Clearing Wake afterwards means one
    // notification causes one extra pass.
    m_wake.wait_for(guard, kPumpPeriod, [stream] { return !stream->Running || stream->Wake; });
    stream->Wake = false;
  }
}

bool StreamingLower::PumpOnce(Stream* stream, DeviceCallbackInterface* callback) {
  std::vector<UCHAR> message;
  // The message is copied, not popped, before a buffer is asked for. If none is available it stays
  // queued for a later pass, and it is removed only after it has been delivered.
  if (stream->StreamKind == Kind::MidiIn) {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    if (stream->MidiIn.empty()) return false;
    message = stream->MidiIn.front();
  }
  BufferDescriptor* buffer = callback->AcquireBuffer(stream->Context);
  if (buffer == nullptr) return false;
  auto* data = static_cast<UCHAR*>(buffer->Data);
  std::lock_guard<std::mutex> guard(m_streamsLock);
  switch (stream->StreamKind) {
    case Kind::Playback:
    case Kind::MidiOut:
      stream->Received.insert(stream->Received.end(), data, data + buffer->ByteCount);
      break;
    case Kind::Capture:
      // Filled carries across buffers, so the pattern continues: a second 3200-byte buffer starts
      // at CaptureByte(3200).
      for (ULONG i = 0; i < buffer->ByteCount; ++i) data[i] = CaptureByte(stream->Filled++);
      break;
    case Kind::MidiIn: {
      // A message longer than the buffer is cut to the buffer's size, and ByteCount is lowered to
      // the bytes actually written.
      const size_t bytes = std::min<size_t>(message.size(), buffer->ByteCount);
      std::memcpy(data, message.data(), bytes);
      buffer->ByteCount = static_cast<ULONG>(bytes);
      stream->MidiIn.pop_front();
      break;
    }
  }
  // The count is taken before ReleaseBuffer, because the buffer belongs to the driver again once
  // it has been released.
  ++stream->Released;
  callback->ReleaseBuffer(stream->Context, buffer);
  return true;
}

ULONG_PTR StreamingLower::OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                                          ULONG sampleFormat) {
  const ULONG_PTR stream = ScriptedLower::OpenAudioStream(keyA, keyB, streamContext, sampleRate, sampleFormat);
  // Only the capture key gives a capture stream; every other key is treated as playback.
  Register(stream, keyA == kCaptureKeyA ? Kind::Capture : Kind::Playback, streamContext);
  return stream;
}

VOID StreamingLower::CloseAudioStream(ULONG_PTR stream) {
  ScriptedLower::CloseAudioStream(stream);
  Forget(stream);
}

BOOLEAN StreamingLower::StartAudioStream(ULONG_PTR stream, ULONG sampleFormat, const ChannelLayout* layout) {
  const BOOLEAN started = ScriptedLower::StartAudioStream(stream, sampleFormat, layout);
  {
    std::lock_guard<std::mutex> guard(m_streamsLock);
    auto found = m_streams.find(stream);
    // The layout is copied so a test sees it as it was at the start.
    if (found != m_streams.end() && layout != nullptr) found->second->Layout = *layout;
  }
  // A pump runs only if the start succeeded.
  if (started) StartPump(stream);
  return started;
}

VOID StreamingLower::StopAudioStream(ULONG_PTR stream) {
  // The scripted stop is recorded first, then the pump is joined.
  ScriptedLower::StopAudioStream(stream);
  StopPump(stream);
}

ULONG_PTR StreamingLower::OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) {
  const ULONG_PTR stream = ScriptedLower::OpenMidiStream(keyA, keyB, streamContext);
  Register(stream, keyA == kCaptureKeyA ? Kind::MidiIn : Kind::MidiOut, streamContext);
  return stream;
}

VOID StreamingLower::CloseMidiStream(ULONG_PTR stream) {
  ScriptedLower::CloseMidiStream(stream);
  Forget(stream);
}

VOID StreamingLower::StartMidiStream(ULONG_PTR stream) {
  ScriptedLower::StartMidiStream(stream);
  StartPump(stream);
}

VOID StreamingLower::StopMidiStream(ULONG_PTR stream) {
  ScriptedLower::StopMidiStream(stream);
  StopPump(stream);
}

VOID StreamingLower::MidiOutDataReady(ULONG_PTR stream) {
  ScriptedLower::MidiOutDataReady(stream);
  Wake(stream);
}

VOID StreamingLower::MidiInBufferReady(ULONG_PTR stream) {
  ScriptedLower::MidiInBufferReady(stream);
  Wake(stream);
}

BOOLEAN StreamingLower::SetSampleRate(ULONG rate) {
  // Only an accepted rate becomes the unit's current rate in the settings.
  const BOOLEAN accepted = ScriptedLower::SetSampleRate(rate);
  if (accepted) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_settings.SampleRate = rate;
  }
  return accepted;
}

// Each step runs only if the one before it succeeded, and the first failing status is returned.
NTSTATUS StreamingDriver::LoadAndStart(const char* modulePath) {
  NTSTATUS status = Host.Load(modulePath, u"tavornks");
  if (NT_SUCCESS(status)) status = Host.AddDevice(Bus.Pdo());
  if (NT_SUCCESS(status)) status = Host.Start(Bus.Pdo());
  return status;
}

size_t StreamingDriver::RemoveAndUnload() {
  Host.Remove(Bus.Pdo());
  // The bus's own objects are pool too: they go before the count.
  Bus.Destroy();
  // Unload's result is the count of pool blocks left, taken after the bus's objects are gone.
  return Host.Unload();
}

}  // namespace kstest
