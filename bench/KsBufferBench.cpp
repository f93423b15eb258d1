// The buffer path of tavornks per frame: the lower driver's AcquireBuffer then ReleaseBuffer
// through the DeviceCallbackInterface, on frames queued on a running playback pin, against the
// bare stream-pointer cycle that those calls wrap (leading-edge pointer, advance and eject) on
// the same pin, in the same run. Frames are queued outside the timed part, 512 at a time.
//
// Besides the time, each benchmark reports the heap allocations per frame made on the timed path
// (malloc is counted while a batch runs). Run pinned and compare the two:
//   taskset -c 0 ks_buffer_bench --benchmark_repetitions=12
//                                --benchmark_enable_random_interleaving=true
//                                --benchmark_report_aggregates_only=true
#include <LowerDeviceInterface.h>
#include <ks/client.h>
#include <kernel/host.h>
#include <ksmedia.h>

#include <ScriptedLowerDevice.h>
#include <StreamPin.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
extern "C" void* __libc_malloc(size_t size);

namespace {

std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};

}  // namespace

// Every allocation of the process passes here; while a batch runs it is counted.
extern "C" void* malloc(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

constexpr size_t kBatch = 512;
constexpr ULONG kFrameBytes = 512 * 2 * 4;  // 512 stereo frames of 32-bit samples

// tavornks started on a scripted unit with one running playback pin.
struct RunningPin {
  kstest::ScriptedLower lower;
  kstest::ScriptedBus bus{&lower};
  nt::DriverHost host;
  ksclient::Object* filter = nullptr;
  ksclient::Object* pin = nullptr;
  DeviceCallbackInterface* callback = nullptr;
  PVOID streamContext = nullptr;
  std::vector<UCHAR> memory = std::vector<UCHAR>(kFrameBytes * kBatch);
  std::vector<ksclient::Frame> frames = std::vector<ksclient::Frame>(kBatch);
  bool ready = false;

  RunningPin() {
    kstest::SetWindowsVersion(5, 1);  // nothing named in the background
    if (host.Load(DriverEntry, u"tavornks") != STATUS_SUCCESS || host.AddDevice(bus.Pdo()) != STATUS_SUCCESS ||
        host.Start(bus.Pdo()) != STATUS_SUCCESS)
      return;
    const std::u16string link = kstest::EnabledLink(KSCATEGORY_RENDER, u"PcmRenderer_01_02");
    if (ksclient::OpenFilter(link, &filter) != STATUS_SUCCESS) return;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    format.DataFormat.FormatSize = sizeof format;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.DataFormat.SampleSize = 8;
    WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    wave.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000 * 8, 8, 32, 22};
    wave.Samples.wValidBitsPerSample = 24;
    wave.dwChannelMask = 3;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (ksclient::CreatePin(filter, 0, &format.DataFormat, &pin) != STATUS_SUCCESS) return;
    if (ksclient::SetState(pin, KSSTATE_RUN) != STATUS_SUCCESS) return;
    const std::vector<kstest::RecordedCall> opens = lower.CallsOf("OpenAudioStream");
    if (opens.empty()) return;
    streamContext = reinterpret_cast<PVOID>(opens.back().Arguments[2]);
    callback = bus.Callback();
    ready = callback != nullptr;
  }

  ~RunningPin() {
    if (pin != nullptr) {
      ksclient::SetState(pin, KSSTATE_STOP);
      ksclient::Close(pin);
    }
    if (filter != nullptr) ksclient::Close(filter);
    host.Remove(bus.Pdo());
    host.Unload();
  }

  // Queues a batch of full playback frames.
  bool Queue() {
    for (size_t i = 0; i < kBatch; ++i) {
      ksclient::Frame& frame = frames[i];
      frame.Header = KSSTREAM_HEADER{};
      frame.Header.Size = sizeof(KSSTREAM_HEADER);
      frame.Header.Data = memory.data() + i * kFrameBytes;
      frame.Header.FrameExtent = kFrameBytes;
      frame.Header.DataUsed = kFrameBytes;
      if (ksclient::QueueFrame(pin, &frame) != STATUS_PENDING) return false;
    }
    return true;
  }
};

RunningPin& Pin() {
  static RunningPin* pin = new RunningPin;  // for the whole run
  return *pin;
}

template <class Cycle>
void RunBatches(benchmark::State& state, Cycle cycle) {
  RunningPin& running = Pin();
  if (!running.ready) {
    state.SkipWithError("the pin does not run");
    return;
  }
  size_t frames = 0;
  size_t allocations = 0;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    if (!running.Queue()) {
      state.SkipWithError("a frame was refused");
      return;
    }
    g_allocations = 0;
    g_counting = true;
    state.ResumeTiming();
    for (size_t i = 0; i < kBatch; ++i) cycle(running);
    state.PauseTiming();
    g_counting = false;
    allocations += g_allocations;
    frames += kBatch;
    state.ResumeTiming();
  }
  state.counters["allocations/frame"] = frames != 0 ? double(allocations) / double(frames) : 0.0;
}

// What the lower driver does per frame. The cycles are functions of their own, so that an
// instruction count can be taken of them alone:
//   valgrind --tool=callgrind --toggle-collect='*CallbackCycle*' ks_buffer_bench
//            --benchmark_filter=CallbackBufferPath
__attribute__((noinline)) void CallbackCycle(RunningPin& running) {
  BufferDescriptor* buffer = running.callback->AcquireBuffer(running.streamContext);
  if (buffer == nullptr) std::abort();
  running.callback->ReleaseBuffer(running.streamContext, buffer);
}

// The stream-pointer cycle alone, on the same pin.
__attribute__((noinline)) void BareCycle(RunningPin& running) {
  PKSPIN pin = static_cast<StreamPin*>(running.streamContext)->KsPin();
  PKSSTREAM_POINTER pointer = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (pointer == nullptr) std::abort();
  KsStreamPointerAdvanceOffsetsAndUnlock(pointer, pointer->StreamHeader->DataUsed, 0, TRUE);
}

void CallbackBufferPath(benchmark::State& state) { RunBatches(state, CallbackCycle); }
BENCHMARK(CallbackBufferPath);

void BareStreamPointerCycle(benchmark::State& state) { RunBatches(state, BareCycle); }
BENCHMARK(BareStreamPointerCycle);

}  // namespace

BENCHMARK_MAIN();
