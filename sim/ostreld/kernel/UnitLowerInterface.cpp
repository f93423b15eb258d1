// The lower interface of one unit and its audio engine.
#include "UnitLowerInterface.h"

#include <UsbDriverModel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>

namespace ostreld {
namespace {

// Levels count in 1/65536 dB steps, so the -90 dB floor is -90 * 65536. Every endpoint
// BuildEndpoints adds gets this range, MIDI endpoints included.
constexpr LONG kVolumeMinimum = -90 * 65536;  // the unit's gains end at -90 dB
constexpr LONG kVolumeMaximum = 0;
// S/PDIF bus channels come right after the analog ones. With its FirstChannel forced to 0, S/PDIF
// position 1 lands on bus channel kAnalogChannels + 1 (see BusChannel).
constexpr ULONG kSpdifBase = UnitLowerInterface::kAnalogChannels;
// The engine's period: how often it wakes while a stream runs.
constexpr std::chrono::milliseconds kPeriod{5};
// Frames that fell further behind than this (the machine stalled) are skipped, not caught up.
constexpr ULONG kMaxLagDivisor = 5;  // a fifth of a second

// Gives the bytes one sample of one stream channel takes in a client buffer. Every format value
// other than the 16-bit, IEC 61937 and packed 24-bit ones counts as a 4-byte container, which
// matches ForFormat's default case.
constexpr ULONG BytesPerSample(ULONG format) {
  switch (format) {
    case SampleFormatInt16:
    case SampleFormatIec61937:
      return 2;
    case SampleFormatInt24Packed:
      return 3;
    default:
      return 4;
  }
}

// A sample of the stream as a left-justified 32-bit bus sample.
template <ULONG Format>
int32_t ReadSample(const UCHAR* at) {
  // A 16-bit little-endian sample goes into the top half, with the low bits zero: bytes 0x34, 0x12
  // give 0x12340000. IEC 61937 data moves exactly like 16-bit PCM.
  if constexpr (Format == SampleFormatInt16 || Format == SampleFormatIec61937) {
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 16 | static_cast<uint32_t>(at[1]) << 24);
  } else if constexpr (Format == SampleFormatInt24Packed) {
    // The packed 24-bit sample fills bits 8..31 and leaves bits 0..7 zero, so its sign lands in
    // bit 31 and all formats share one bus scale.
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 8 | static_cast<uint32_t>(at[1]) << 16 |
                                static_cast<uint32_t>(at[2]) << 24);
  } else {
    // memcpy reads the 32-bit container in native byte order without assuming the sample's address
    // is 4-byte aligned.
    int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
}

template <ULONG Format>
void WriteSample(UCHAR* at, int32_t value) {
  // This is the inverse of ReadSample. Low bits the format cannot hold are truncated, not rounded:
  // 0x12345678 written as 16-bit becomes bytes 0x34, 0x12.
  const auto bits = static_cast<uint32_t>(value);
  if constexpr (Format == SampleFormatInt16 || Format == SampleFormatIec61937) {
    at[0] = static_cast<UCHAR>(bits >> 16);
    at[1] = static_cast<UCHAR>(bits >> 24);
  } else if constexpr (Format == SampleFormatInt24Packed) {
    at[0] = static_cast<UCHAR>(bits >> 8);
    at[1] = static_cast<UCHAR>(bits >> 16);
    at[2] = static_cast<UCHAR>(bits >> 24);
  } else {
    std::memcpy(at, &value, sizeof value);
  }
}

// A sample's distance from zero, without overflow (a negative sample counts one less).
inline int32_t Magnitude(int32_t sample) { return sample ^ (sample >> 31); }

// A peak of the bus in hundredths of a dB below full scale; silence is the level model's floor.
SHORT PeakLevel(int32_t peak) {
  // Peaks come from Magnitude and are never negative, so only zero reaches this branch in
  // practice.
  if (peak <= 0) return kSilence;
  // Full scale is 2^31. A peak of 2^30 gives about -6.02 dB, returned as -602, and INT32_MAX
  // rounds to 0.
  const double db = 20.0 * std::log10(static_cast<double>(peak) / 2147483648.0);
  // The clamp keeps the result inside [kSilence, 0], so very quiet peaks saturate at the floor and
  // the value always fits a SHORT.
  return static_cast<SHORT>(std::clamp(std::lround(db * 100.0), long{kSilence}, 0L));
}

// The bus channel an endpoint position plays to or hears from.
ULONG BusChannel(const EndpointRoute& route, ULONG position) {
  // Maps a route and an endpoint position to a bus channel. A result at or past kBusChannels is
  // dropped by StartAudioStream, so callers need not range-check here.
  switch (route.Kind) {
    case BusKind::Spdif:
      return kSpdifBase + route.FirstChannel + position;
    case BusKind::Virtual:
      // The virtual capture route ignores its FirstChannel, so position 0 always hears bus channel
      // 0.
      return position;  // the virtual inputs hear outputs 1/2
    default:
      // Covers analog routes and, formally, MIDI routes. MIDI streams never reach
      // StartAudioStream's routing, though.
      return route.FirstChannel + position;
  }
}

// Copying stops at a NUL, at `capacity` source characters, or one short of the destination size,
// whichever comes first. A terminator is always written, so a name that fills the whole
// destination is cut by one character.
void CopyName(WCHAR (&to)[kEndpointNameChars], const WCHAR* from, size_t capacity) {
  size_t i = 0;
  for (; i + 1 < kEndpointNameChars && i < capacity && from[i] != 0; ++i) to[i] = from[i];
  to[i] = 0;
}

}  // namespace

// Rebuilds both outputs from scratch. Entries[i] and routes[i] stay in step, and Open relies on
// this when it indexes Routes by endpoint number. Render entries come first, then captures;
// anything past kMaxEndpoints is dropped.
void BuildEndpoints(const OstrelSoundDeviceNameTable& table, EndpointTable& endpoints,
                    std::vector<EndpointRoute>& routes) {
  endpoints = EndpointTable{};
  routes.clear();
  // An entry the lambda rejects returns before Count advances. The partly written slot is then
  // simply reused by the next accepted entry.
  auto add = [&](const OstrelSoundDeviceEntry& entry, bool render, ULONG index) {
    if (endpoints.Count >= kMaxEndpoints) return;
    EndpointDescriptor& endpoint = endpoints.Entries[endpoints.Count];
    // The route starts as analog at twice the first pair index: Pairs[0] = 3 gives bus channel 6.
    // An entry with no pairs starts at channel 0.
    EndpointRoute route{BusKind::Analog, render, 2 * (entry.PairCount > 0 ? entry.Pairs[0] : 0)};
    endpoint.ChannelCount = 2;
    switch (entry.Kind) {
      case OSTREL_CHANNEL_KIND_ANALOG:
        endpoint.Type = render ? EndpointTypePcmRenderer : EndpointTypePcmSource;
        endpoint.ControlFlags = kEndpointHasVolume | kEndpointHasMute;
        // An analog stereo pair must fit the analog bus. FirstChannel 6 needs channels 6 and 7, so
        // it is accepted only if kAnalogChannels is at least 8.
        if (route.FirstChannel + 2 > UnitLowerInterface::kAnalogChannels) return;
        break;
      case OSTREL_CHANNEL_KIND_SPDIF:
        // S/PDIF capture is offered as a plain PCM source. Only S/PDIF render gets its own
        // endpoint type.
        endpoint.Type = render ? EndpointTypeSPDIFRenderer : EndpointTypePcmSource;
        endpoint.ControlFlags = kEndpointHasMute;
        route.Kind = BusKind::Spdif;
        route.FirstChannel = 0;
        break;
      case OSTREL_CHANNEL_KIND_VIRTUAL:
        // Virtual entries exist only as inputs; a virtual render entry is skipped.
        if (render) return;
        endpoint.Type = EndpointTypePcmSource;
        route.Kind = BusKind::Virtual;
        break;
      case OSTREL_CHANNEL_KIND_MIDI:
        endpoint.Type = render ? EndpointTypeMidiRenderer : EndpointTypeMidiSource;
        endpoint.ChannelCount = 1;
        route.Kind = BusKind::Midi;
        route.FirstChannel = 0;
        break;
      default:
        return;
    }
    // KeyB is the entry's index within its own render or capture list, not the endpoint index. A
    // skipped entry therefore leaves a gap in KeyB values, and FindEndpoint has to match both
    // keys.
    endpoint.KeyA = render ? OSTREL_WDM_NODE_RENDER : OSTREL_WDM_NODE_CAPTURE;
    endpoint.KeyB = index;
    endpoint.VolumeMinimum = kVolumeMinimum;
    endpoint.VolumeMaximum = kVolumeMaximum;
    CopyName(endpoint.Name, entry.Name, OSTREL_SOUND_DEVICE_NAME_CHARS);
    routes.push_back(route);
    ++endpoints.Count;
  };
  const DWORD renders = OstrelValidCount(table.RenderCount, table.Render);
  const DWORD captures = OstrelValidCount(table.CaptureCount, table.Capture);
  for (DWORD i = 0; i < renders; ++i) add(table.Render[i], true, i);
  for (DWORD i = 0; i < captures; ++i) add(table.Capture[i], false, i);
}

// The engine thread starts at once. With no streams yet it sleeps until woken. mix_ and bus_ each
// hold one plane of kChunkFrames samples per bus channel, laid out channel after channel.
UnitLowerInterface::UnitLowerInterface(UnitMirror mirror, PostToModel post, std::function<void(ULONG)> requestRate)
    : post_(std::move(post)), requestRate_(std::move(requestRate)), mirror_(std::move(mirror)),
      mix_(kChunkFrames * kBusChannels, 0), bus_(kChunkFrames * kBusChannels, 0) {
  engine_ = std::thread([this] { Run(); });
}

// stopping_ is set under streamLock_ because Run tests it under that lock just before waiting.
// This keeps the notify from slipping between the test and the wait. join then waits for Run's
// final Meter(false).
UnitLowerInterface::~UnitLowerInterface() {
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  engine_.join();
}

// Replaces the snapshot the driver reads. While a SetSampleRate request is still outstanding, the
// granted rate and buffer size are kept. A sync sent before the model applied the change therefore
// cannot take back the rate a pin has already opened at.
void UnitLowerInterface::Mirror(const UnitMirror& mirror) {
  {
    std::lock_guard<std::mutex> guard(mirrorLock_);
    const DeviceSettings granted = mirror_.Settings;
    mirror_ = mirror;
    if (ratesRequested_ > 0) {
      mirror_.Settings.SampleRate = granted.SampleRate;
      mirror_.Settings.BufferFrames = granted.BufferFrames;
    }
  }
  // wakeRequested_ is set without streamLock_, so the engine sees a Streaming or rate change on
  // its next pass instead of after a full period.
  wakeRequested_ = true;
  wake_.notify_all();
}

// Undoes one increment made by SetSampleRate. A call with nothing pending leaves the count at
// zero.
void UnitLowerInterface::RateRequestDone() {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  if (ratesRequested_ > 0) --ratesRequested_;
}

bool UnitLowerInterface::RateRequestPending() const {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  return ratesRequested_ > 0;
}

UnitMirror UnitLowerInterface::CurrentMirror() const {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  return mirror_;
}

void UnitLowerInterface::Bind(DeviceCallbackInterface* callback) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  callback_ = callback;
}

DeviceCallbackInterface* UnitLowerInterface::Callback() const {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  return callback_;
}

bool UnitLowerInterface::Bound() const { return Callback() != nullptr; }

void UnitLowerInterface::InjectMidiIn(const std::vector<UCHAR>& bytes) {
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    midiLoop_.insert(midiLoop_.end(), bytes.begin(), bytes.end());
  }
  wakeRequested_ = true;
  wake_.notify_all();
}

void UnitLowerInterface::SetTap(std::function<void(const int32_t*, size_t)> tap) {
  std::lock_guard<std::mutex> guard(streamLock_);
  tap_ = std::move(tap);
}

std::string UnitLowerInterface::CurrentSerial() const {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  return mirror_.Serial;
}

ULONG UnitLowerInterface::Rate() const {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  return mirror_.Settings.SampleRate;
}

// Reading under streamLock_ means the report waits for any period the engine is mixing and never
// shows a half-updated count.
EngineReport UnitLowerInterface::Report() const {
  std::lock_guard<std::mutex> guard(streamLock_);
  EngineReport report;
  report.FramesMoved = framesMoved_;
  report.Underruns = underruns_;
  report.FramesSkipped = framesSkipped_;
  for (const auto& [handle, stream] : streams_)
    report.Streams.push_back({stream.Endpoint, stream.Midi, stream.Running, stream.Format, stream.Frames});
  return report;
}

// Returns no levels unless an audio stream is running. Otherwise it returns one level per bus
// channel, taken from the peaks of the last mixed period.
std::vector<SHORT> UnitLowerInterface::OutputPeaks() const {
  std::lock_guard<std::mutex> guard(streamLock_);
  bool audio = false;
  for (const auto& [handle, stream] : streams_) audio |= stream.Running && !stream.Midi;
  if (!audio) return {};
  std::vector<SHORT> peaks;
  for (int32_t peak : peaks_) peaks.push_back(PeakLevel(peak));
  return peaks;
}

// LowerDeviceInterface: the mirror -----------------------------------------------------------

ULONG UnitLowerInterface::GetVersion() { return kLowerDeviceInterfaceVersion; }

// tavornks lets go of the unit (its device stops or goes): the streams opened through this
// interface end with it, their held buffers given back while the pins still exist.
VOID UnitLowerInterface::Release() {
  // Held buffers go back while the callback is still bound, because ReturnHeld needs it. Only then
  // is the callback cleared. One CloseStream is posted per stream closed here, which balances the
  // OpenStream each successful Open posted.
  size_t closed;
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    for (auto& [handle, stream] : streams_) ReturnHeld(stream);
    closed = streams_.size();
    streams_.clear();
  }
  Bind(nullptr);
  for (size_t i = 0; i < closed && post_; ++i) post_([](UsbDriverModel& model) { model.CloseStream(); });
}

VOID UnitLowerInterface::GetSettings(DeviceSettings* settings) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  *settings = mirror_.Settings;
}

VOID UnitLowerInterface::GetEndpoints(EndpointTable* table) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  *table = mirror_.Endpoints;
}

BOOLEAN UnitLowerInterface::GetSampleRates(SampleRateList* rates) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  // A mirror offering more rates than the list holds is cut to the first kMaxSampleRates. The call
  // reports success in every case.
  const size_t count = std::min<size_t>(mirror_.Rates.size(), kMaxSampleRates);
  std::copy_n(mirror_.Rates.begin(), count, rates->Rates);
  rates->Count = static_cast<ULONG>(count);
  return TRUE;
}

// The caller must hold mirrorLock_. The loop is also capped at kMaxEndpoints, so a Count larger
// than the array cannot index past Entries. It returns -1 when no entry carries both keys.
int UnitLowerInterface::FindEndpoint(ULONG keyA, ULONG keyB) const {
  for (ULONG i = 0; i < mirror_.Endpoints.Count && i < kMaxEndpoints; ++i)
    if (mirror_.Endpoints.Entries[i].KeyA == keyA && mirror_.Endpoints.Entries[i].KeyB == keyB)
      return static_cast<int>(i);
  return -1;
}

OstrelWdmVolume* UnitLowerInterface::FindNode(ULONG keyA, ULONG keyB) {
  // KeyB indexes the render or the capture volume nodes. Any other keyA yields null, as does a
  // KeyB past the node list. The caller must hold mirrorLock_.
  std::vector<OstrelWdmVolume>& nodes = keyA == OSTREL_WDM_NODE_RENDER ? mirror_.RenderVolumes : mirror_.CaptureVolumes;
  if (keyA != OSTREL_WDM_NODE_RENDER && keyA != OSTREL_WDM_NODE_CAPTURE) return nullptr;
  return keyB < nodes.size() ? &nodes[keyB] : nullptr;
}

VOID UnitLowerInterface::GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  const OstrelWdmVolume* node = FindNode(keyA, keyB);
  // An unknown node or an out-of-range channel leaves *level as the caller set it; GetMute below
  // does the same.
  if (node != nullptr && channel < OSTREL_MAX_WDM_VOLUME_CHANNELS) *level = node->Levels[channel];
}

VOID UnitLowerInterface::GetMute(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN* mute) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  const OstrelWdmVolume* node = FindNode(keyA, keyB);
  if (node != nullptr && channel < OSTREL_MAX_WDM_VOLUME_CHANNELS) *mute = (node->Mutes[channel] & 1) != 0;
}

// No channel range check happens here: both callers check it before storing.
void UnitLowerInterface::SendVolume(ULONG keyA, ULONG keyB, ULONG channel) {
  // Mirror lock held: the node as it is now goes to the model, which posts 3060 to the service.
  const OstrelWdmVolume* node = FindNode(keyA, keyB);
  // This runs with mirrorLock_ held, which is acceptable only because post_ merely queues the work
  // for the model's loop.
  if (node == nullptr || !post_) return;
  const LONG level = node->Levels[channel];
  const bool mute = (node->Mutes[channel] & 1) != 0;
  post_([serial = mirror_.Serial, keyA, keyB, channel, level, mute](UsbDriverModel& model) {
    model.SetWdmVolume(serial, keyA, keyB, channel, level, mute);
  });
}

VOID UnitLowerInterface::SetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG level) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  OstrelWdmVolume* node = FindNode(keyA, keyB);
  if (node == nullptr || channel >= OSTREL_MAX_WDM_VOLUME_CHANNELS) return;
  // The level is stored first so that GetVolume reads it back at once, before the model has seen
  // the change. It is not clamped to the endpoint's range.
  node->Levels[channel] = level;
  SendVolume(keyA, keyB, channel);
}

VOID UnitLowerInterface::SetMute(ULONG keyA, ULONG keyB, ULONG channel, ULONG mute) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  OstrelWdmVolume* node = FindNode(keyA, keyB);
  if (node == nullptr || channel >= OSTREL_MAX_WDM_VOLUME_CHANNELS) return;
  // Any nonzero mute is stored as 1, which is the bit GetMute tests.
  node->Mutes[channel] = mute != 0 ? 1 : 0;
  SendVolume(keyA, keyB, channel);
}

BOOLEAN UnitLowerInterface::SetSampleRate(ULONG rate) {
  std::lock_guard<std::mutex> guard(mirrorLock_);
  // Asking for the current rate succeeds without a request, so ratesRequested_ is not touched.
  if (rate == mirror_.Settings.SampleRate) return TRUE;
  // The checks the driver makes of a rate the service sets: a rate it offers, a streaming state
  // that allows the change; and the policy, which may forbid changes made by streams.
  if (std::find(mirror_.Rates.begin(), mirror_.Rates.end(), rate) == mirror_.Rates.end()) return FALSE;
  // The request is refused when the mirror locks rate changes, when the settings forbid them, or
  // when no requester was given.
  if (mirror_.RateChangeLocked || mirror_.Settings.RateChangeAllowed == 0 || !requestRate_) return FALSE;
  // The unit runs at the new rate from now on, as far as the kernel side sees: the pin that asked
  // opens its stream at it. The model makes the change on its loop; should it refuse after all,
  // the next sync hands the kernel side the rate the model kept.
  DeviceSettings& settings = mirror_.Settings;
  // BufferFrames is scaled to keep the buffer's duration: 480 frames at 48000 become 960 at 96000.
  // The product is taken in 64 bits. With an old rate of 0 the buffer size is left as it was.
  if (settings.SampleRate != 0)
    settings.BufferFrames = static_cast<ULONG>(static_cast<ULONGLONG>(settings.BufferFrames) * rate / settings.SampleRate);
  settings.SampleRate = rate;
  // The counter makes Mirror keep this rate until RateRequestDone. Note that requestRate_ is
  // called with mirrorLock_ held.
  ++ratesRequested_;
  requestRate_(rate);
  return TRUE;
}

VOID UnitLowerInterface::Reserved14() {}
VOID UnitLowerInterface::Reserved20() {}

// Streams ------------------------------------------------------------------------------------

ULONG_PTR UnitLowerInterface::Open(ULONG keyA, ULONG keyB, PVOID context, bool midi, ULONG format) {
  // A returned handle of 0 means failure. mirrorLock_ and then streamLock_ are taken one after the
  // other, never nested in that order.
  Stream stream;
  {
    std::lock_guard<std::mutex> guard(mirrorLock_);
    const int endpoint = FindEndpoint(keyA, keyB);
    if (endpoint < 0) return 0;
    stream.Endpoint = static_cast<ULONG>(endpoint);
    stream.Route = mirror_.Routes[static_cast<size_t>(endpoint)];
  }
  // A MIDI endpoint opens only through OpenMidiStream, and an audio endpoint only through
  // OpenAudioStream.
  if ((stream.Route.Kind == BusKind::Midi) != midi) return 0;
  stream.Context = context;
  stream.Midi = midi;
  stream.Format = format;
  stream.BytesPerSample = BytesPerSample(format);
  ULONG_PTR handle;
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    // Handles come from a counter that only grows, so a closed handle is never handed out again.
    handle = nextHandle_++;
    streams_.emplace(handle, stream);
  }
  if (post_) post_([](UsbDriverModel& model) { model.OpenStream(); });
  return handle;
}

void UnitLowerInterface::Close(ULONG_PTR handle) {
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    auto found = streams_.find(handle);
    // An unknown handle posts nothing, so the model's open and close counts stay paired.
    if (found == streams_.end()) return;
    ReturnHeld(found->second);
    streams_.erase(found);
  }
  if (post_) post_([](UsbDriverModel& model) { model.CloseStream(); });
}

// Callers hold streamLock_. Callback() then takes mirrorLock_, the same nesting Run uses. Never
// take streamLock_ while holding mirrorLock_, or the two threads can block each other.
void UnitLowerInterface::ReturnHeld(Stream& stream) {
  stream.Running = false;
  if (stream.Held == nullptr) return;
  DeviceCallbackInterface* callback = Callback();
  if (callback != nullptr) {
    // What was read or filled counts; an untouched buffer goes back unconsumed.
    if (stream.HeldOffset > 0) {
      stream.Held->ByteCount = stream.HeldOffset;
      callback->ReleaseBuffer(stream.Context, stream.Held);
    } else {
      callback->UnlockBuffer(stream.Context, stream.Held);
    }
  }
  stream.Held = nullptr;
  stream.HeldOffset = 0;
}

ULONG_PTR UnitLowerInterface::OpenAudioStream(ULONG keyA, ULONG keyB, PVOID streamContext, ULONG sampleRate,
                                              ULONG sampleFormat) {
  {
    std::lock_guard<std::mutex> guard(mirrorLock_);
    // The pin must open at the unit's current rate. Right after an accepted SetSampleRate, that is
    // already the new rate.
    if (sampleRate != mirror_.Settings.SampleRate) return 0;
  }
  // Any format value numbered above SampleFormatIec61937 is refused; StartAudioStream applies the
  // same bound.
  if (sampleFormat > SampleFormatIec61937) return 0;
  return Open(keyA, keyB, streamContext, false, sampleFormat);
}

VOID UnitLowerInterface::CloseAudioStream(ULONG_PTR stream) { Close(stream); }

BOOLEAN UnitLowerInterface::StartAudioStream(ULONG_PTR handle, ULONG sampleFormat, const ChannelLayout* layout) {
  if (layout == nullptr || sampleFormat > SampleFormatIec61937) return FALSE;
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    auto found = streams_.find(handle);
    if (found == streams_.end() || found->second.Midi) return FALSE;
    Stream& stream = found->second;
    stream.Format = sampleFormat;
    stream.BytesPerSample = BytesPerSample(sampleFormat);
    stream.Layout = *layout;
    // The stream needs between 1 and kMaxChannels channels. The routed array and ChannelMap
    // indexing depend on this bound.
    if (stream.Layout.StreamChannels == 0 || stream.Layout.StreamChannels > kMaxChannels) return FALSE;
    // Which stream channel each endpoint position moves, and to or from which bus channel.
    stream.ChannelCount = 0;
    std::array<bool, kMaxChannels> routed{};
    // Example: a stereo analog endpoint with FirstChannel 4, two stream channels and map {0, 1}
    // yields routes (0→4) and (1→5), and every channel is routed. The same map on a 4-channel
    // stream leaves channels 2 and 3 unrouted.
    const ULONG positions = std::min<ULONG>(stream.Layout.EndpointChannels, kMaxChannels);
    for (ULONG position = 0; position < positions; ++position) {
      const UCHAR channel = stream.Layout.ChannelMap[position];
      const ULONG busChannel = BusChannel(stream.Route, position);
      // A position is skipped if it has no stream channel, maps outside the stream, or falls
      // beyond the bus.
      if (channel == kNoChannel || channel >= stream.Layout.StreamChannels || busChannel >= kBusChannels) continue;
      stream.Channels[stream.ChannelCount++] = {channel, static_cast<UCHAR>(busChannel)};
      routed[channel] = true;
    }
    // If any stream channel is left unrouted, PushFrames zeroes whole frames before filling the
    // routed ones.
    stream.EveryChannelRouted =
        std::all_of(routed.begin(), routed.begin() + stream.Layout.StreamChannels, [](bool r) { return r; });
    stream.Running = true;
  }
  wakeRequested_ = true;
  wake_.notify_all();
  return TRUE;
}

// Stopping keeps the stream open. The stream is marked not running and its held buffer goes back,
// so a later Start can resume it.
VOID UnitLowerInterface::StopAudioStream(ULONG_PTR handle) {
  std::lock_guard<std::mutex> guard(streamLock_);
  auto found = streams_.find(handle);
  if (found != streams_.end()) ReturnHeld(found->second);
}

ULONG_PTR UnitLowerInterface::OpenMidiStream(ULONG keyA, ULONG keyB, PVOID streamContext) {
  return Open(keyA, keyB, streamContext, true, 0);
}

VOID UnitLowerInterface::CloseMidiStream(ULONG_PTR stream) { Close(stream); }

// An audio handle is ignored here, just as StartAudioStream refuses a MIDI one.
VOID UnitLowerInterface::StartMidiStream(ULONG_PTR handle) {
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    auto found = streams_.find(handle);
    if (found == streams_.end() || !found->second.Midi) return;
    found->second.Running = true;
  }
  wakeRequested_ = true;
  wake_.notify_all();
}

VOID UnitLowerInterface::StopMidiStream(ULONG_PTR handle) {
  std::lock_guard<std::mutex> guard(streamLock_);
  auto found = streams_.find(handle);
  if (found != streams_.end()) ReturnHeld(found->second);
}

// Called from the pin's processing: only wakes the engine, which pulls or fills the buffers.
VOID UnitLowerInterface::MidiOutDataReady(ULONG_PTR) {
  // Only the atomic flag and a notify happen here, without streamLock_, so the pin never blocks on
  // an engine pass in progress.
  wakeRequested_ = true;
  wake_.notify_all();
}

VOID UnitLowerInterface::MidiInBufferReady(ULONG_PTR) {
  wakeRequested_ = true;
  wake_.notify_all();
}

// The engine ---------------------------------------------------------------------------------

void UnitLowerInterface::Run() {
  using Clock = std::chrono::steady_clock;
  // start, done and rate describe the current run of audio: frames produced since `start` at
  // `rate`. active says whether that run is still going.
  Clock::time_point start;
  ULONGLONG done = 0;
  ULONG rate = 0;
  bool active = false;
  // streamLock_ is held for the whole loop and released only inside the wait. Every stream call
  // from another thread therefore waits out a pass in progress.
  std::unique_lock<std::mutex> lock(streamLock_);
  while (!stopping_) {
    bool audio = false, midi = false;
    for (const auto& [handle, stream] : streams_) {
      audio |= stream.Running && !stream.Midi;
      midi |= stream.Running && stream.Midi;
    }
    bool streaming;
    ULONG unitRate;
    DeviceCallbackInterface* callback;
    {
      std::lock_guard<std::mutex> guard(mirrorLock_);
      streaming = mirror_.Streaming;
      unitRate = mirror_.Settings.SampleRate;
      callback = callback_;
    }
    // Nothing moves until tavornks has bound its callback.
    if (callback != nullptr && (audio || midi)) {
      KIRQL old;
      // The driver's buffer callbacks run at DISPATCH_LEVEL for the whole pass and drop back to
      // the old IRQL afterwards.
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      // Audio moves only while the mirror says the unit is streaming at a known rate. MIDI moves
      // regardless of that.
      if (audio && streaming && unitRate != 0) {
        const Clock::time_point now = Clock::now();
        // The clock restarts on a new run or a rate change, so frames owed at the old rate are not
        // carried over.
        if (!active || rate != unitRate) {
          active = true;
          rate = unitRate;
          start = now;
          done = 0;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
        // Frames owed are those the elapsed time calls for, minus those already made: after 5 ms
        // at 48000, 240 frames are due when done is 0.
        ULONGLONG due = static_cast<ULONGLONG>(elapsed) * rate / 1000000000ull - done;
        // At 48000 anything over 9600 frames behind (a fifth of a second) is written off. Those
        // frames are counted as skipped, not mixed.
        if (due > rate / kMaxLagDivisor) {
          done += due;  // a stall: the frames it missed are not made up
          framesSkipped_ += due;
          due = 0;
        }
        // The owed frames are mixed in chunks no larger than the mix planes, advancing done after
        // each chunk.
        while (due > 0) {
          const ULONG frames = static_cast<ULONG>(std::min<ULONGLONG>(due, kChunkFrames));
          MixPeriod(frames, callback);
          due -= frames;
          done += frames;
        }
        Meter(true, now);
      } else {
        // Leaving the audio branch ends the run, so the next start measures time afresh.
        active = false;
      }
      if (midi) MoveMidi(callback);
      KeLowerIrql(old);
    } else {
      active = false;
    }
    // The end of metering is reported once per run; Meter ignores repeated idle calls.
    if (!active) Meter(false, Clock::now());
    auto woken = [this] { return stopping_ || wakeRequested_.load(); };
    // With streams running, the engine wakes at least once each period. When idle, it sleeps until
    // something sets wakeRequested_.
    if (audio || midi)
      wake_.wait_for(lock, kPeriod, woken);
    else
      wake_.wait(lock, woken);
    // A wake requested during the pass already made the wait return at once, so clearing the flag
    // here loses nothing.
    wakeRequested_ = false;
  }
  // On shutdown the model is told metering ended if it was still on.
  Meter(false, Clock::now());
}

void UnitLowerInterface::Meter(bool flowing, std::chrono::steady_clock::time_point now) {
  if (!flowing) {
    // Returns early on every idle call after the first, so EndMetering is posted once per run.
    if (!metering_) return;
    metering_ = false;
    meterBus_.fill(0);
    meterPlay_.fill(0);
    if (post_)
      post_([serial = CurrentSerial()](UsbDriverModel& model) {
        if (Unit* unit = model.FindUnit(serial)) unit->EndMetering();
      });
    return;
  }
  if (!metering_) {
    // The first hand-over comes at once, so that the model stops moving the levels.
    metering_ = true;
    // Back-dating by one interval makes the very next check hand levels over.
    meterSince_ = now - kMeterInterval;
  }
  // At most one level hand-over is in flight. While one is pending, peaks keep accumulating,
  // because the early return skips the reset.
  if (now - meterSince_ < kMeterInterval || !post_ || meterPending_->exchange(true)) return;
  MeteredLevels levels;
  for (ULONG c = 0; c < kBusChannels; ++c) {
    levels.playback[c] = PeakLevel(meterPlay_[c]);
    levels.bus[c] = PeakLevel(meterBus_[c]);
  }
  meterBus_.fill(0);
  meterPlay_.fill(0);
  meterSince_ = now;
  // The pending flag is captured as a shared pointer, so the posted work can clear it even after
  // this interface is gone.
  post_([serial = CurrentSerial(), levels, pending = meterPending_](UsbDriverModel& model) {
    pending->store(false);
    if (Unit* unit = model.FindUnit(serial)) unit->MeterLevels(levels);
  });
}

// Makes sure a buffer with room for at least one whole frame is held. It returns false when the
// client has none or its stream has ended.
bool UnitLowerInterface::HoldBuffer(Stream& stream, DeviceCallbackInterface* callback, ULONG frameBytes,
                                    bool capture) {
  // Up to four buffers may be used up in one call, each one released for holding less than a
  // frame.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (stream.Held == nullptr) {
      stream.Held = callback->AcquireBuffer(stream.Context);
      stream.HeldOffset = 0;
      // A descriptor without a frame behind it: the player's stream has ended (its last frame was
      // marked end-of-stream and nothing came since), so running short is not an underrun.
      stream.Ended = stream.Held != nullptr && stream.Held->StreamPointer == nullptr;
      // The end-of-stream descriptor is unlocked back unused, and Ended later keeps MixPeriod from
      // counting the shortfall as an underrun.
      if (stream.Ended) {
        callback->UnlockBuffer(stream.Context, stream.Held);
        stream.Held = nullptr;
      }
      if (stream.Held == nullptr) return false;
    }
    if (stream.Held->ByteCount - stream.HeldOffset >= frameBytes) return true;
    // Less than a frame is left: the buffer is done with (a capture buffer with what was filled).
    if (capture) stream.Held->ByteCount = stream.HeldOffset;
    callback->ReleaseBuffer(stream.Context, stream.Held);
    stream.Held = nullptr;
  }
  return false;
}

namespace {

// Moves `frames` samples of one playback stream channel (from `at`, one frame apart) onto its
// bus channel and keeps their peak: stored into the bus where the stream is the channel's only
// feeder (T = int32_t), summed into the mix where others play to it too (T = int64_t). The
// stream's channel count is a constant (Channels > 0) where it is common, so that the loop steps
// by a known stride.
template <ULONG Format, ULONG Channels, typename T>
void PlayChannel(const UCHAR* at, ULONG streamChannels, T* plane, int32_t& peak, ULONG frames) {
  // The stride between one frame's sample and the next is the whole stream frame. A constant
  // Channels lets the two-channel case step by a compile-time stride.
  const size_t frameBytes = size_t{Channels != 0 ? Channels : streamChannels} * BytesPerSample(Format);
  int32_t most = peak;
  for (ULONG f = 0; f < frames; ++f) {
    const int32_t sample = ReadSample<Format>(at + f * frameBytes);
    // The sole feeder stores straight into the bus. Shared channels add into 64-bit mix planes,
    // which cannot overflow for any realistic number of feeders.
    if constexpr (sizeof(T) == sizeof(int32_t))
      plane[f] = sample;
    else
      plane[f] += sample;
    most = std::max(most, Magnitude(sample));
  }
  peak = most;
}

// Fills `frames` samples of one capture stream channel (at `at`, one frame apart) from the bus.
template <ULONG Format, ULONG Channels>
void CaptureChannel(UCHAR* at, ULONG streamChannels, const int32_t* plane, ULONG frames) {
  const size_t frameBytes = size_t{Channels != 0 ? Channels : streamChannels} * BytesPerSample(Format);
  for (ULONG f = 0; f < frames; ++f) WriteSample<Format>(at + f * frameBytes, plane[f]);
}

// Calls Move<Format, Channels>::Run for a stream's sample format and channel count.
template <template <ULONG, ULONG> class Move, typename... Args>
void ForFormat(ULONG format, ULONG streamChannels, Args&&... args) {
  // Two-channel streams get their own instantiation; every other count uses the run-time stride.
  auto pick = [&]<ULONG Format>() {
    if (streamChannels == 2)
      Move<Format, 2>::Run(args...);
    else
      Move<Format, 0>::Run(args...);
  };
  switch (format) {
    case SampleFormatInt16:
      pick.template operator()<SampleFormatInt16>();
      break;
    case SampleFormatIec61937:
      pick.template operator()<SampleFormatIec61937>();
      break;
    case SampleFormatInt24Packed:
      pick.template operator()<SampleFormatInt24Packed>();
      break;
    default:
      // Unknown format values are moved as 32-bit containers, consistent with BytesPerSample.
      pick.template operator()<SampleFormatInt32Container>();
      break;
  }
}

template <ULONG Format, ULONG Channels>
struct PlayMove {
  template <typename T>
  static void Run(const UCHAR* at, ULONG streamChannels, T* plane, int32_t& peak, ULONG frames) {
    PlayChannel<Format, Channels>(at, streamChannels, plane, peak, frames);
  }
};

template <ULONG Format, ULONG Channels>
struct CaptureMove {
  static void Run(UCHAR* at, ULONG streamChannels, const int32_t* plane, ULONG frames) {
    CaptureChannel<Format, Channels>(at, streamChannels, plane, frames);
  }
};

}  // namespace

// Pulls up to `frames` frames of one playback stream onto the bus starting at chunk offset 0. It
// returns how many the client actually supplied.
ULONG UnitLowerInterface::PullFrames(Stream& stream, DeviceCallbackInterface* callback, ULONG frames) {
  const ULONG channels = stream.Layout.StreamChannels;
  const ULONG frameBytes = channels * stream.BytesPerSample;
  ULONG done = 0;
  while (done < frames && HoldBuffer(stream, callback, frameBytes, false)) {
    const ULONG available = (stream.Held->ByteCount - stream.HeldOffset) / frameBytes;
    const ULONG count = std::min(available, frames - done);
    const UCHAR* data = static_cast<const UCHAR*>(stream.Held->Data) + stream.HeldOffset;
    for (ULONG i = 0; i < stream.ChannelCount; ++i) {
      const ChannelRoute route = stream.Channels[i];
      const UCHAR* at = data + size_t{route.StreamChannel} * stream.BytesPerSample;
      // Each bus channel owns kChunkFrames samples. `done` places this buffer's part after what
      // earlier buffers already filled.
      const size_t plane = size_t{route.BusChannel} * kChunkFrames + done;
      if (feeders_[route.BusChannel] == 1)
        ForFormat<PlayMove>(stream.Format, channels, at, channels, bus_.data() + plane, playPeaks_[route.BusChannel],
                            count);
      else
        ForFormat<PlayMove>(stream.Format, channels, at, channels, mix_.data() + plane, playPeaks_[route.BusChannel],
                            count);
    }
    stream.HeldOffset += count * frameBytes;
    done += count;
    // A buffer goes back once fully read, so the next loop turn acquires a fresh one.
    if (stream.HeldOffset >= stream.Held->ByteCount) {
      callback->ReleaseBuffer(stream.Context, stream.Held);
      stream.Held = nullptr;
    }
  }
  // What a sole feeder did not deliver is silence on its bus channel.
  for (ULONG i = 0; i < stream.ChannelCount && done < frames; ++i)
    if (feeders_[stream.Channels[i].BusChannel] == 1)
      std::fill_n(bus_.data() + size_t{stream.Channels[i].BusChannel} * kChunkFrames + done, frames - done, 0);
  // Frames counts only what the client delivered, not the silence padded in.
  stream.Frames += done;
  return done;
}

// Fills capture buffers from the bus as it stands after MixPeriod has resolved this period's
// playback.
ULONG UnitLowerInterface::PushFrames(Stream& stream, DeviceCallbackInterface* callback, ULONG frames) {
  const ULONG channels = stream.Layout.StreamChannels;
  const ULONG frameBytes = channels * stream.BytesPerSample;
  ULONG done = 0;
  while (done < frames && HoldBuffer(stream, callback, frameBytes, true)) {
    const ULONG available = (stream.Held->ByteCount - stream.HeldOffset) / frameBytes;
    const ULONG count = std::min(available, frames - done);
    UCHAR* data = static_cast<UCHAR*>(stream.Held->Data) + stream.HeldOffset;
    // Stream channels that no endpoint position feeds stay silent.
    if (!stream.EveryChannelRouted) std::memset(data, 0, static_cast<size_t>(count) * frameBytes);
    for (ULONG i = 0; i < stream.ChannelCount; ++i) {
      const ChannelRoute route = stream.Channels[i];
      ForFormat<CaptureMove>(stream.Format, channels, data + size_t{route.StreamChannel} * stream.BytesPerSample,
                             channels, bus_.data() + size_t{route.BusChannel} * kChunkFrames + done, count);
    }
    stream.HeldOffset += count * frameBytes;
    done += count;
    // A buffer goes back as soon as it cannot take another whole frame, trimmed to the bytes
    // written.
    if (stream.HeldOffset + frameBytes > stream.Held->ByteCount) {
      stream.Held->ByteCount = stream.HeldOffset;
      callback->ReleaseBuffer(stream.Context, stream.Held);
      stream.Held = nullptr;
    }
  }
  stream.Frames += done;
  return done;
}

// One period runs in a fixed order: count feeders, pull playback, resolve each bus channel, fill
// captures, meter, tap, then count any underrun. Captures come after the mix, so inputs hear this
// period's output.
void UnitLowerInterface::MixPeriod(ULONG frames, DeviceCallbackInterface* callback) {
  bool underrun = false;
  // How many playback stream channels play to each bus channel this period.
  feeders_.fill(0);
  for (const auto& [handle, stream] : streams_)
    if (stream.Running && !stream.Midi && stream.Route.Render)
      for (ULONG i = 0; i < stream.ChannelCount; ++i) ++feeders_[stream.Channels[i].BusChannel];
  playPeaks_.fill(0);
  for (auto& [handle, stream] : streams_)
    if (stream.Running && !stream.Midi && stream.Route.Render)
      underrun |= PullFrames(stream, callback, frames) < frames && !stream.Ended;
  for (ULONG c = 0; c < kBusChannels; ++c) {
    int32_t* out = bus_.data() + size_t{c} * kChunkFrames;
    if (feeders_[c] == 0) {
      // Silent; a bus channel stays zero from one silent period to the next.
      if (!silent_[c]) std::fill_n(out, kChunkFrames, 0);
      silent_[c] = true;
      peaks_[c] = 0;
      continue;
    }
    silent_[c] = false;
    if (feeders_[c] == 1) {
      // The sole feeder wrote the bus itself: its peak is the bus's.
      peaks_[c] = playPeaks_[c];
      continue;
    }
    // Several feeders: their sum clipped to the bus, the mix left zero for the next period.
    int64_t* plane = mix_.data() + size_t{c} * kChunkFrames;
    int32_t peak = 0;
    for (ULONG f = 0; f < frames; ++f) {
      // The sum saturates: two feeders each at INT32_MAX give 2^32 - 2, which clamps to INT32_MAX.
      const auto sample = static_cast<int32_t>(std::clamp<int64_t>(plane[f], INT32_MIN, INT32_MAX));
      // Only the first `frames` samples are cleared, which covers every sample PullFrames added
      // this period.
      plane[f] = 0;
      out[f] = sample;
      peak = std::max(peak, Magnitude(sample));
    }
    peaks_[c] = peak;
  }
  for (auto& [handle, stream] : streams_)
    if (stream.Running && !stream.Midi && !stream.Route.Render) underrun |= PushFrames(stream, callback, frames) < frames;
  for (ULONG c = 0; c < kBusChannels; ++c) {
    // The meter arrays hold the highest peak since the last hand-over; Meter resets them.
    meterBus_[c] = std::max(meterBus_[c], peaks_[c]);
    meterPlay_[c] = std::max(meterPlay_[c], playPeaks_[c]);
  }
  framesMoved_ += frames;
  if (tap_) {
    // The bus planes are interleaved frame by frame for the tap, as kBusChannels samples per
    // frame.
    tapFrames_.resize(size_t{frames} * kBusChannels);
    for (ULONG c = 0; c < kBusChannels; ++c)
      for (ULONG f = 0; f < frames; ++f) tapFrames_[f * kBusChannels + c] = bus_[c * kChunkFrames + f];
    tap_(tapFrames_.data(), frames);
  }
  // At most one underrun is counted per period, however many streams fell short.
  if (underrun) {
    ++underruns_;
    if (post_)
      post_([](UsbDriverModel& model) {
        // The counter is read, raised and written back on the model's loop.
        OstrelErrorCounters counters = model.ErrorCounters();
        ++counters.WdmAudioErrors;
        model.SetErrorCounters(counters);
      });
  }
}

// Runs under streamLock_, and midiLoop_ is shared with InjectMidiIn, which takes the same lock.
void UnitLowerInterface::MoveMidi(DeviceCallbackInterface* callback) {
  // MIDI out first, so that what is written arrives in within the same pass.
  for (auto& [handle, stream] : streams_) {
    if (!stream.Running || !stream.Midi || !stream.Route.Render) continue;
    // Each output stream is drained completely; bytes count as its frames.
    while (BufferDescriptor* buffer = callback->AcquireBuffer(stream.Context)) {
      const auto* data = static_cast<const UCHAR*>(buffer->Data);
      midiLoop_.insert(midiLoop_.end(), data, data + buffer->ByteCount);
      stream.Frames += buffer->ByteCount;
      callback->ReleaseBuffer(stream.Context, buffer);
    }
  }
  for (auto& [handle, stream] : streams_) {
    if (!stream.Running || !stream.Midi || stream.Route.Render) continue;
    // The first running input stream takes every pending byte, so a second input stream receives
    // only what is written later.
    while (!midiLoop_.empty()) {
      BufferDescriptor* buffer = callback->AcquireBuffer(stream.Context);
      if (buffer == nullptr) break;
      const ULONG bytes = static_cast<ULONG>(std::min<size_t>(midiLoop_.size(), buffer->ByteCount));
      std::copy_n(midiLoop_.begin(), bytes, static_cast<UCHAR*>(buffer->Data));
      midiLoop_.erase(midiLoop_.begin(), midiLoop_.begin() + bytes);
      buffer->ByteCount = bytes;
      stream.Frames += bytes;
      callback->ReleaseBuffer(stream.Context, buffer);
    }
  }
  // Without a MIDI input stream running, what was written is not kept.
  bool input = false;
  for (const auto& [handle, stream] : streams_) input |= stream.Running && stream.Midi && !stream.Route.Render;
  // Without a running input, output and injected bytes are both discarded, so nothing piles up for
  // a later input stream.
  if (!input) midiLoop_.clear();
}

}  // namespace ostreld
