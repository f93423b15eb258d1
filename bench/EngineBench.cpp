// The audio engine of a simulated unit (ostreld's kernel side): 8 stereo playback streams mixed
// onto the output bus and 8 stereo capture streams filled from it, 32-bit samples at 192 kHz, for
// 10 s of audio paced by the engine's own clock. The figure is the CPU time the process spent
// per second of audio moved (goal: under 0.02, 2 % of a core). The KS side is a callback that
// always has a 10 ms buffer ready, so the engine's own work is what is measured; the cost of the
// stream pointers behind a real pin is ks_buffer_bench's subject. Run it pinned:
// taskset -c 0 build/release/bench/engine_bench
#include <KernelHeaders.h>
#include <UnitLowerInterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kRate = 192000;
constexpr ULONG kStreams = 8;  // per direction
constexpr double kAudioSeconds = 10.0;
constexpr ULONG kBufferFrames = kRate / 100;

// One stream's buffer, handed out again as soon as it comes back.
struct StreamBuffer {
  BufferDescriptor Descriptor{};
  std::vector<UCHAR> Data = std::vector<UCHAR>(kBufferFrames * 8);
  bool Out = false;
};

class ReadyCallback final : public DeviceCallbackInterface {
 public:
  ULONG GetVersion() override { return kLowerDeviceInterfaceVersion; }
  BufferDescriptor* AcquireBuffer(PVOID context) override {
    auto* buffer = static_cast<StreamBuffer*>(context);
    if (buffer->Out) return nullptr;
    buffer->Out = true;
    buffer->Descriptor.Data = buffer->Data.data();
    buffer->Descriptor.ByteCount = static_cast<ULONG>(buffer->Data.size());
    return &buffer->Descriptor;
  }
  VOID ReleaseBuffer(PVOID context, BufferDescriptor*) override { static_cast<StreamBuffer*>(context)->Out = false; }
  VOID UnlockBuffer(PVOID context, BufferDescriptor*) override { static_cast<StreamBuffer*>(context)->Out = false; }
  VOID SettingsChanged(const DeviceSettings*) override {}
  VOID ControlChanged(ULONG, ULONG) override {}
};

ostreld::UnitMirror Mirror() {
  OstrelSoundDeviceNameTable table{};
  for (DWORD n = 0; n < kStreams; ++n) {
    for (auto [entries, count] : {std::pair{table.Render, &table.RenderCount}, {table.Capture, &table.CaptureCount}}) {
      entries[n].Kind = OSTREL_CHANNEL_KIND_ANALOG;
      entries[n].PairCount = 1;
      entries[n].Pairs[0] = n;
      entries[n].Position = n;
      ++*count;
    }
  }
  ostreld::UnitMirror mirror;
  mirror.Serial = "BENCH";
  ostreld::BuildEndpoints(table, mirror.Endpoints, mirror.Routes);
  mirror.Settings.SampleRate = kRate;
  mirror.Rates = {kRate};
  mirror.Streaming = true;
  return mirror;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_EngineEightPlaybackEightCapture192k(benchmark::State& state) {
  double cpuPerAudioSecond = 0;
  for (auto _ : state) {
    ReadyCallback callback;
    std::vector<std::unique_ptr<StreamBuffer>> buffers;
    ostreld::UnitLowerInterface unit(Mirror(), nullptr, nullptr);
    unit.Bind(&callback);
    ChannelLayout layout{2, 2, {0, 1}};
    std::vector<ULONG_PTR> handles;
    for (ULONG keyA : {ULONG(OSTREL_WDM_NODE_RENDER), ULONG(OSTREL_WDM_NODE_CAPTURE)})
      for (ULONG n = 0; n < kStreams; ++n) {
        buffers.push_back(std::make_unique<StreamBuffer>());
        handles.push_back(unit.OpenAudioStream(keyA, n, buffers.back().get(), kRate, SampleFormatInt32Container));
      }
    const double cpuBefore = ProcessCpuSeconds();
    for (ULONG_PTR handle : handles) unit.StartAudioStream(handle, SampleFormatInt32Container, &layout);
    const auto target = static_cast<ULONGLONG>(kAudioSeconds * kRate);
    while (unit.Report().FramesMoved < target) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ULONGLONG moved = unit.Report().FramesMoved;
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    for (ULONG_PTR handle : handles) {
      unit.StopAudioStream(handle);
      unit.CloseAudioStream(handle);
    }
    cpuPerAudioSecond = cpu / (static_cast<double>(moved) / kRate);
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_s_per_audio_s"] = cpuPerAudioSecond;
  state.counters["percent_of_a_core"] = cpuPerAudioSecond * 100.0;
}
BENCHMARK(BM_EngineEightPlaybackEightCapture192k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
