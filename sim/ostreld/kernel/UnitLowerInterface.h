// The LowerDeviceInterface of one simulated unit, as the Ostrel USB driver hands it up to
// tavornks, and the unit's audio engine.
//
// Threads: the driver model lives on the device host's loop and is not locked. The kernel side
// (tavornks's property handlers, its pins, ks.sys) calls this object from other threads and must
// never wait for the loop, so the object keeps a mirror of what the kernel side reads (endpoints,
// settings, rates, volume nodes, whether the unit streams) under its own lock; the loop refreshes
// the mirror (Mirror) whenever the model changes. Changes coming from the kernel side (volume and
// mute, a rate request, stream activity, underruns) go to the loop through `post`, without
// waiting.
//
// The engine is one thread per unit. While the unit streams it moves whole frames between the
// started streams and the unit's bus at the unit's rate: playback streams are mixed onto the
// outputs, capture streams hear their inputs (analog and S/PDIF inputs hear their outputs, the
// virtual inputs hear outputs 1/2). MIDI written out arrives in. The engine holds the stream lock
// while it calls into the KS buffers, so a stream's stop returns only once its buffers are back.
// The bus is planar (one run of samples per channel), so that each stream channel moves in one
// straight loop; playback sums in 64 bits and is clipped to 32 once per period.
//
// Metering: the engine keeps the peaks of what each playback channel delivered and of the mixed
// bus, and every kMeterInterval hands them to the unit's level model by posting (Unit::MeterLevels);
// it posts again only once the loop has taken the last hand-over, so a busy loop is never
// flooded. When its audio stops it posts Unit::EndMetering and the model's levels return.
#pragma once

#include "KernelHeaders.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostreld {

class UsbDriverModel;

// Work for the driver model, run later on the device host's loop.
using ModelWork = std::function<void(UsbDriverModel&)>;
using PostToModel = std::function<void(ModelWork)>;

// Where an endpoint's channels sit on the unit's bus.
enum class BusKind : uint8_t { Analog, Spdif, Virtual, Midi };

struct EndpointRoute {
  BusKind Kind;
  bool Render;
  ULONG FirstChannel;  // on the bus of its kind
};

// A stream channel and the bus channel it plays to or hears from.
struct ChannelRoute {
  UCHAR StreamChannel;
  UCHAR BusChannel;
};

// What the loop hands the kernel side about a unit.
struct UnitMirror {
  std::string Serial;
  EndpointTable Endpoints{};
  std::vector<EndpointRoute> Routes;  // one per endpoint, in table order
  DeviceSettings Settings{};
  std::vector<ULONG> Rates;
  std::vector<OstrelWdmVolume> RenderVolumes;
  std::vector<OstrelWdmVolume> CaptureVolumes;
  bool Streaming = false;          // the unit streams: the engine moves audio
  bool RateChangeLocked = false;   // the streaming state refuses a rate change now
};

// Builds the endpoints (types, keys, names, routes) from the sound-device table the service sent.
// Key A is the volume node's kind (OSTREL_WDM_NODE_RENDER or _CAPTURE), key B its index: the
// entry's position in its table, so a KS volume node is the unit's Windows volume node.
void BuildEndpoints(const OstrelSoundDeviceNameTable& table, EndpointTable& endpoints,
                    std::vector<EndpointRoute>& routes);

// What the engine reports of one stream for the status.
struct StreamReport {
  ULONG Endpoint;  // index in the endpoint table
  bool Midi;
  bool Running;
  ULONG SampleFormat;
  ULONGLONG Frames;  // frames (bytes for MIDI) moved
};

struct EngineReport {
  ULONGLONG FramesMoved = 0;
  // Periods in which a running stream came short; a player whose stream has ended (its last
  // frame marked end-of-stream) does not count.
  ULONGLONG Underruns = 0;
  // Frames the unit's clock passed while the engine thread was held up for longer than it makes
  // up for (the host did not run it): they were never moved.
  ULONGLONG FramesSkipped = 0;
  std::vector<StreamReport> Streams;
};

class UnitLowerInterface final : public LowerDeviceInterface {
 public:
  static constexpr ULONG kAnalogChannels = 16;
  static constexpr ULONG kSpdifChannels = 2;
  // Output-bus channels: 16 analog, then 2 S/PDIF.
  static constexpr ULONG kBusChannels = kAnalogChannels + kSpdifChannels;
  // The most frames the engine mixes at once.
  static constexpr ULONG kChunkFrames = 1024;
  // How often the engine hands its peaks to the level model while audio flows.
  static constexpr std::chrono::milliseconds kMeterInterval{50};

  // `post` carries work to the model's loop; `requestRate` asks the driver, as the service would,
  // for a new sample rate (it runs the driver's checks again on the loop, then calls
  // RateRequestDone).
  UnitLowerInterface(UnitMirror mirror, PostToModel post, std::function<void(ULONG)> requestRate);
  ~UnitLowerInterface();
  UnitLowerInterface(const UnitLowerInterface&) = delete;
  UnitLowerInterface& operator=(const UnitLowerInterface&) = delete;

  // The loop's side. While a rate the kernel side asked for (SetSampleRate) is on its way to the
  // model, the mirror keeps that rate: the kernel side goes on seeing the rate it was granted.
  void Mirror(const UnitMirror& mirror);
  // The model has answered a rate request of the kernel side (on the loop, before it syncs).
  void RateRequestDone();
  // Whether a rate request of the kernel side has not been answered yet.
  bool RateRequestPending() const;
  UnitMirror CurrentMirror() const;
  // The callback interface tavornks handed down with its query; null while unbound.
  void Bind(DeviceCallbackInterface* callback);
  DeviceCallbackInterface* Callback() const;
  bool Bound() const;
  // MIDI bytes that arrive at the unit's MIDI input (besides those written to its output).
  void InjectMidiIn(const std::vector<UCHAR>& bytes);
  // Copies the output bus (16 analog then 2 S/PDIF channels, 32-bit) of every period to `tap`.
  void SetTap(std::function<void(const int32_t* frames, size_t count)> tap);
  EngineReport Report() const;
  // The unit's current rate.
  ULONG Rate() const;
  // Peak of each output-bus channel in the last period, in hundredths of a dB (-9000 silence);
  // empty while nothing streams.
  std::vector<SHORT> OutputPeaks() const;

  // LowerDeviceInterface.
  ULONG GetVersion() override;
  VOID Release() override;
  VOID GetSettings(DeviceSettings* settings) override;
  VOID GetEndpoints(EndpointTable* table) override;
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
  VOID Reserved14() override;
  VOID GetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG* level) override;
  VOID SetVolume(ULONG keyA, ULONG keyB, ULONG channel, LONG level) override;
  VOID GetMute(ULONG keyA, ULONG keyB, ULONG channel, BOOLEAN* mute) override;
  VOID SetMute(ULONG keyA, ULONG keyB, ULONG channel, ULONG mute) override;
  BOOLEAN SetSampleRate(ULONG rate) override;
  VOID Reserved20() override;
  BOOLEAN GetSampleRates(SampleRateList* rates) override;

 private:
  struct Stream {
    ULONG Endpoint = 0;
    EndpointRoute Route{};
    PVOID Context = nullptr;
    bool Midi = false;
    bool Running = false;
    ULONG Format = 0;
    ULONG BytesPerSample = 4;
    ChannelLayout Layout{};
    std::array<ChannelRoute, kMaxChannels> Channels{};  // from the layout and the route, at start
    ULONG ChannelCount = 0;
    bool EveryChannelRouted = false;  // every stream channel hears a bus channel (capture)
    BufferDescriptor* Held = nullptr;  // the buffer being read or filled
    ULONG HeldOffset = 0;              // bytes of it read or filled
    bool Ended = false;                // the last look for a buffer found the stream ended
    ULONGLONG Frames = 0;
  };

  std::string CurrentSerial() const;
  // Finds the endpoint with the keys; -1 when there is none (mirror lock held).
  int FindEndpoint(ULONG keyA, ULONG keyB) const;
  OstrelWdmVolume* FindNode(ULONG keyA, ULONG keyB);
  void SendVolume(ULONG keyA, ULONG keyB, ULONG channel);
  ULONG_PTR Open(ULONG keyA, ULONG keyB, PVOID context, bool midi, ULONG format);
  void Close(ULONG_PTR handle);
  // Gives back the buffer a stream holds (stream lock held).
  void ReturnHeld(Stream& stream);
  void Run();
  // One period of `frames` frames (stream lock held, at DISPATCH_LEVEL).
  void MixPeriod(ULONG frames, DeviceCallbackInterface* callback);
  // Hands the peaks gathered to the level model when the interval is over, or ends the metering
  // when audio no longer flows (engine thread).
  void Meter(bool flowing, std::chrono::steady_clock::time_point now);
  void MoveMidi(DeviceCallbackInterface* callback);
  // Mixes up to `frames` frames of a playback stream onto the bus, or fills them of a capture
  // stream from it, buffer by buffer; returns the frames moved (fewer when no buffer was queued).
  ULONG PullFrames(Stream& stream, DeviceCallbackInterface* callback, ULONG frames);
  ULONG PushFrames(Stream& stream, DeviceCallbackInterface* callback, ULONG frames);
  // Makes sure the stream holds a buffer with at least one frame left; false when none is queued.
  bool HoldBuffer(Stream& stream, DeviceCallbackInterface* callback, ULONG frameBytes, bool capture);

  PostToModel post_;
  std::function<void(ULONG)> requestRate_;

  mutable std::mutex mirrorLock_;
  UnitMirror mirror_;
  ULONG ratesRequested_ = 0;  // rate requests posted to the model and not yet answered
  DeviceCallbackInterface* callback_ = nullptr;

  // Guards the streams, the bus and the MIDI loop; the engine holds it for a whole period.
  mutable std::mutex streamLock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> wakeRequested_{false};  // set without the lock by the kernel side's wake-ups
  ULONG_PTR nextHandle_ = 1;
  std::map<ULONG_PTR, Stream> streams_;
  std::deque<UCHAR> midiLoop_;
  ULONGLONG framesMoved_ = 0;
  ULONGLONG underruns_ = 0;
  ULONGLONG framesSkipped_ = 0;
  // One period of the output bus, planar: channel c's frames start at c * kChunkFrames. A bus
  // channel with one feeder (a playback stream channel) is written by it straight into `bus_`;
  // one with several is summed in `mix_` (all zero between periods) and clipped into `bus_`.
  std::vector<int64_t> mix_;
  std::vector<int32_t> bus_;
  std::array<UCHAR, kBusChannels> feeders_{};        // playback stream channels on each bus channel
  std::array<bool, kBusChannels> silent_{};          // the whole bus channel is zero already
  std::array<int32_t, kBusChannels> peaks_{};        // of the bus in the last period
  std::array<int32_t, kBusChannels> playPeaks_{};    // of what the streams delivered, last period
  std::function<void(const int32_t*, size_t)> tap_;
  std::vector<int32_t> tapFrames_;  // the period interleaved for the tap

  // Metering, on the engine thread only (but the flag, which the loop clears).
  std::array<int32_t, kBusChannels> meterBus_{};
  std::array<int32_t, kBusChannels> meterPlay_{};
  std::chrono::steady_clock::time_point meterSince_;
  bool metering_ = false;
  std::shared_ptr<std::atomic<bool>> meterPending_ = std::make_shared<std::atomic<bool>>(false);
  std::thread engine_;
};

}  // namespace ostreld
