// One meter tick of a full mixer window (the hardware-inputs mixer of a default unit: 11 output
// pairs, 9 source pairs, 99 cells), headless, against a scripted control device in this process:
// the two level requests of the tick, the meters' refresh, and the painting that follows. The
// cases: the requests alone (the baseline); a tick where every meter jumps (by up to most of its
// length); one where every meter steps up or down by a few pixels, as with sound; and one where no
// level changed (nothing may be painted). After the table it prints the CPU time of one tick of
// each case (the median when the run is repeated) and what the refresh adds to the requests. Run
// it pinned: taskset -c 0 build/release/bench/mixer_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "FormMixer.h"
#include "MixerLauncher.h"
#include "OstrelClient.h"
#include "Resources.h"
#include "ScriptedDriver.h"

namespace {

constexpr OstrelDeviceKey kKey = {11, 12};

// The pins of a unit as the simulated driver plugs it by default: 16 analog, 2 S/PDIF and 4
// virtual outputs; 16 analog and 2 S/PDIF inputs.
std::vector<OstrelMixerPinId> Pins(std::initializer_list<std::pair<BYTE, int>> kinds) {
  std::vector<OstrelMixerPinId> pins;
  for (const auto& [type, count] : kinds)
    for (int i = 0; i < count; ++i) pins.push_back(OstrelMixerPinId{type, static_cast<BYTE>(i), {0, 0}});
  return pins;
}
const std::vector<OstrelMixerPinId> kOutputPins = Pins({{0, 16}, {1, 2}, {5, 4}});
const std::vector<OstrelMixerPinId> kInputPins = Pins({{0, 16}, {1, 2}});

template <typename T>
ScriptedDriver::Answer EntriesAnswer(const std::vector<T>& entries) {
  ScriptedDriver::Answer answer;
  answer.output.resize(entries.size() * sizeof(T));
  if (!entries.empty()) std::memcpy(answer.output.data(), entries.data(), answer.output.size());
  return answer;
}

// How the levels move from one request to the next: not at all, by jumps of up to most of a
// meter, or each meter up and down by a few pixels at its own phase, as the peaks of sound do.
enum Motion : int { kStill = 0, kJumps = 1, kSteps = 2 };
std::atomic<int> g_motion{kStill};
std::atomic<int> g_tick{0};

class OwnerWindow : public CWindowImpl<OwnerWindow> {
 public:
  static constexpr LPCWSTR kClassName = u"TavornMixerBenchOwner";
  BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) override { return FALSE; }
};

// The scripted unit, the main client and the open mixer window, made once for all cases.
struct Bench {
  Bench() {
    driver.SetDevices({MakeUnit(kKey.Key0, kKey.Key1, u"TAV00001")});
    driver.SetScript(IOCTL_OSTREL_GET_MIXER_PINS, [](const std::vector<BYTE>& input) {
      DWORD list = 0;
      std::memcpy(&list, input.data(), std::min(input.size(), sizeof list));
      return EntriesAnswer(list == FormMixer::kOutputPinList ? kOutputPins : kInputPins);
    });
    const auto levels = [](const std::vector<BYTE>& input) {
      std::vector<OstrelMixerLevel> entries(input.size() / sizeof(OstrelMixerLevel));
      std::memcpy(entries.data(), input.data(), entries.size() * sizeof(OstrelMixerLevel));
      const Motion motion = static_cast<Motion>(g_motion.load());
      const int tick = motion != kStill ? g_tick.fetch_add(1) : 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        const int n = static_cast<int>(i);
        // Steps: 3 dB a request, between -50 and -10 dB.
        entries[i].Level = static_cast<SHORT>(motion == kSteps ? -5000 + 2 * std::abs((tick * 150 + n * 733) % 4000 - 2000)
                                                               : -600 - (tick * 397 + n * 211) % 5000);
      }
      return EntriesAnswer(entries);
    };
    driver.SetScript(IOCTL_OSTREL_GET_INPUT_LEVELS, levels);
    driver.SetScript(IOCTL_OSTREL_GET_OUTPUT_LEVELS, levels);
    ui::AddThreadMessageLoop(&loop);
    bool changed = false;
    if (client.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT) != 0 ||
        client.RefreshDevices(changed) != 0 || client.GetDeviceCount() != 1)
      return;
    owner.Create(nullptr, RECT{40, 40, 240, 140}, u"Owner", WS_OVERLAPPEDWINDOW);
    AttachMixerWindows(owner, client);
    OpenMixerWindow(owner, kKey, CPL_MIXER_HARDWARE_INPUTS);
    mixer = FindMixerWindow(owner, kKey, CPL_MIXER_HARDWARE_INPUTS);
    if (mixer == nullptr || !uitest::WaitFor([this] { return uitest::IsShown(*mixer); })) mixer = nullptr;
    // The benchmark drives the ticks itself.
    if (mixer != nullptr) mixer->KillTimer(FormMixer::kMeterTimerId);
    uitest::Settle();
  }
  ~Bench() {
    CloseMixerWindows();
    if (owner.IsWindow()) owner.DestroyWindow();
    uitest::Settle();
    client.Disconnect();
    ui::RemoveThreadMessageLoop();
  }

  ScriptedDriver driver;
  CMessageLoop loop;
  OstrelCplClient client;
  OwnerWindow owner;
  FormMixer* mixer = nullptr;
};

Bench* g_bench = nullptr;

// The driver keeps every call it answers: forgotten now and then, outside the timing.
void ForgetCalls(benchmark::State& state, int64_t& count) {
  if (++count % 512 != 0) return;
  state.PauseTiming();
  g_bench->driver.ClearCalls();
  state.ResumeTiming();
}

// Baseline: the two level requests of a tick, without the window.
void BM_LevelRequestsOfATick(benchmark::State& state) {
  if (g_bench == nullptr || g_bench->mixer == nullptr) {
    state.SkipWithError("no mixer window");
    return;
  }
  g_motion = kJumps;
  std::vector<OstrelMixerLevel> outputs(kOutputPins.size());
  std::vector<OstrelMixerLevel> inputs(kInputPins.size());
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].Pin = kOutputPins[i];
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].Pin = kInputPins[i];
  int64_t count = 0;
  for (auto _ : state) {
    OstrelDevice* unit = g_bench->client.FindDevice(kKey.Key0, kKey.Key1);
    unit->GetOutputLevels(outputs.data(), static_cast<DWORD>(outputs.size()));
    unit->GetInputLevels(inputs.data(), static_cast<DWORD>(inputs.size()));
    ForgetCalls(state, count);
  }
}

// One tick of the window, its painting included.
void BM_MeterTick(benchmark::State& state) {
  if (g_bench == nullptr || g_bench->mixer == nullptr) {
    state.SkipWithError("no mixer window");
    return;
  }
  g_motion = static_cast<int>(state.range(0));
  static constexpr const char* kLabels[] = {"no level changed", "every meter jumps", "every meter steps"};
  state.SetLabel(kLabels[state.range(0)]);
  // Settled on still levels first, so that the still case paints nothing it has not painted.
  g_bench->mixer->UpdateLevels();
  uitest::Settle();
  int64_t count = 0;
  for (auto _ : state) {
    g_bench->mixer->UpdateLevels();
    uitest::Settle();
    ForgetCalls(state, count);
  }
}

BENCHMARK(BM_LevelRequestsOfATick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeterTick)->Arg(kJumps)->Arg(kSteps)->Arg(kStill)->Unit(benchmark::kMicrosecond);

// The console's table, then the figures a reader looks for: the CPU time of one tick in each
// case, the median of the repetitions when there are several.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  // Coloured only on a terminal, as the library's own console reporter.
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
      Figure& figure = figures_[run.run_name.function_name + "/" + run.run_name.args];
      if (median || !figure.median) figure = Figure{run.GetAdjustedCPUTime(), median, true};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const Figure requests = figures_["BM_LevelRequestsOfATick/"];
    const Figure jumps = figures_["BM_MeterTick/1"];
    const Figure steps = figures_["BM_MeterTick/2"];
    const Figure still = figures_["BM_MeterTick/0"];
    if (!requests.found || !jumps.found || !steps.found || !still.found) return;
    std::ostream& out = GetOutputStream();
    char line[512];
    std::snprintf(line, sizeof line,
                  "\nOne meter tick of the hardware-inputs mixer (11 output pairs, 9 source pairs), CPU time%s;\n"
                  "its two level requests alone take %.1f us:\n"
                  "  every meter jumps:  %8.1f us (the refresh and painting %.1f us)\n"
                  "  every meter steps:  %8.1f us (the refresh and painting %.1f us)\n"
                  "  no level changed:   %8.1f us\n",
                  jumps.median ? ", median of the repetitions" : "", requests.cpu, jumps.cpu, jumps.cpu - requests.cpu,
                  steps.cpu, steps.cpu - requests.cpu, still.cpu);
    out << line;
  }

 private:
  struct Figure {
    double cpu = 0;  // microseconds per iteration
    bool median = false;
    bool found = false;
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/tavorn-mixer-bench-XXXXXX";
  setenv("TAVORN_ROOT", mkdtemp(root), 1);
  uitest::UseHeadlessPlatform();
  ui::SetResources(&CplResources());
  int result = 0;
  {
    Bench bench;
    g_bench = &bench;
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_bench = nullptr;
    if (bench.mixer == nullptr) result = 1;
  }
  ui::SetResources(nullptr);
  return result;
}
