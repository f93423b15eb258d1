// The control panel's share of a core with both mixer windows of the default unit open and every
// meter moving, against the same control panel with the mixers closed, in the same run. It starts
// the system as ./run.sh does (ostreld with two units, tavornsvc -console; a WDM stream open so
// that the playback channels carry sound), runs the control panel's main frame in this process as
// tavorncpl does, and reads this process's CPU time and voluntary context switches (how often a
// thread went to sleep and was woken) in alternating phases: the main window alone, then with the
// unit's two mixer windows open as the device page's buttons open them, then closed again, for a
// number of rounds. It prints every round and the medians. The driver and the service inherit this
// process's CPUs, so that under taskset the whole system shares one core as in the other
// benchmarks (a wake-up of a thread on the other CPU costs tens of microseconds on this machine,
// and a level request is a round trip to the driver); with --spread they run on any core and
// only this process stays pinned. Run:
// taskset -c 0 build/release/bench/mixer_cpu [seconds per phase, default 10] [rounds, default 5]
//                                            [--spread]
// (headless unless DISPLAY names an X server and QT_QPA_PLATFORM is set to xcb).
#include <commctrl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>
#include <unistd.h>
#include <w32/crt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "FormMixer.h"
#include "MainFrame.h"
#include "MixerLauncher.h"
#include "OstrelClient.h"
#include "Resources.h"
#include "WnPostWindowMessageThread.h"

namespace {

// This process's user and system CPU time in seconds (all its threads, to the nanosecond).
double ProcessCpuSeconds() {
  timespec time = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Voluntary context switches so far: of the calling thread (the user interface's) or of the
// whole process.
long ContextSwitches(int who) {
  rusage usage = {};
  getrusage(who, &usage);
  return usage.ru_nvcsw;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether the driver and the service may run on every core (--spread).
bool g_spread = false;

// Starts a program of the system with its output in `log`; with --spread the child may run on
// every core, otherwise on this process's.
pid_t Start(const std::vector<std::string>& arguments, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (g_spread) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) CPU_SET(static_cast<int>(cpu), &all);
    sched_setaffinity(0, sizeof all, &all);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

bool LogSays(const std::string& log, const std::string& text) {
  std::ifstream file(log);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

void Pump(DWORD milliseconds) {
  ui::PumpUntil([](void*) { return false; }, nullptr, milliseconds);
}

// What one phase cost: CPU in percent of a core, wake-ups per second of the user interface's
// thread and of the whole process.
struct Phase {
  double cpu = 0;
  double uiWakeups = 0;
  double processWakeups = 0;
};

Phase Measure(DWORD milliseconds) {
  const double cpu = ProcessCpuSeconds();
  const double wall = WallSeconds();
  const long uiSwitches = ContextSwitches(RUSAGE_THREAD);
  const long processSwitches = ContextSwitches(RUSAGE_SELF);
  Pump(milliseconds);
  const double elapsed = WallSeconds() - wall;
  return Phase{100.0 * (ProcessCpuSeconds() - cpu) / elapsed,
               static_cast<double>(ContextSwitches(RUSAGE_THREAD) - uiSwitches) / elapsed,
               static_cast<double>(ContextSwitches(RUSAGE_SELF) - processSwitches) / elapsed};
}

// What waking fifty times a second costs on this machine at the moment, in percent of a core: a
// child on this process's CPUs that only sleeps 20 ms at a time (the meter timer wakes the control
// panel as often; on a virtual machine a wake-up from idle is far from free, and its cost changes
// with the host's load). It runs beside the phase with the mixers closed and sends its share back
// through a pipe.
struct Ticker {
  pid_t pid = -1;
  int result = -1;
};

Ticker StartTicker(DWORD milliseconds) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const double start = WallSeconds();
    const double cpu = ProcessCpuSeconds();
    while (WallSeconds() - start < milliseconds / 1000.0) poll(nullptr, 0, 20);
    const double share = 100.0 * (ProcessCpuSeconds() - cpu) / (WallSeconds() - start);
    (void)!write(fds[1], &share, sizeof share);
    _exit(0);
  }
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return {};
  }
  return {child, fds[0]};
}

double FinishTicker(const Ticker& ticker) {
  if (ticker.pid < 0) return -1;
  double share = -1;
  if (read(ticker.result, &share, sizeof share) != static_cast<ssize_t>(sizeof share)) share = -1;
  close(ticker.result);
  waitpid(ticker.pid, nullptr, 0);
  return share;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[argc - 1], "--spread") == 0) {
    g_spread = true;
    --argc;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3 || seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: mixer_cpu [seconds per phase] [rounds] [--spread]\n");
    return 2;
  }
  char rootTemplate[] = "/tmp/tavorn-mixer-cpu-XXXXXX";
  const std::string root = mkdtemp(rootTemplate);
  setenv("TAVORN_ROOT", root.c_str(), 1);
  if (getenv("DISPLAY") == nullptr) uitest::UseHeadlessPlatform();

  const std::string ostreldLog = root + "/ostreld.log";
  const pid_t ostreld = Start({OSTRELD, "--units", "2", "--echo", "TAV00002"}, ostreldLog);
  for (int i = 0; i < 100 && !LogSays(ostreldLog, "ostreld ready"); ++i) usleep(100000);
  if (!LogSays(ostreldLog, "ostreld ready")) {
    std::fprintf(stderr, "mixer_cpu: ostreld did not start (%s)\n", ostreldLog.c_str());
    kill(ostreld, SIGTERM);
    waitpid(ostreld, nullptr, 0);
    return 1;
  }
  const pid_t service = Start({TAVORNSVC, "-console"}, root + "/tavornsvc.log");

  SetProgramCommandLine(u"");
  ui::SetResources(&CplResources());
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_COOL_CLASSES};
  int result = 1;
  if (::InitCommonControlsEx(&controls)) {
    OstrelCplClient mainClient;
    WnPostWindowMessageThread notificationThread;
    CMessageLoop loop;
    ui::AddThreadMessageLoop(&loop);
    {
      MainFrame frame(mainClient, notificationThread);
      if (frame.CreateMainWindow(RECT{100, 80, 100 + CPL_MIN_WIDTH, 80 + CPL_MIN_HEIGHT}) != nullptr) {
        frame.ShowWindow(SW_SHOW);
        // The unit is set up by the service; then a stream opens so that the playback channels
        // carry sound.
        uitest::WaitFor([&] { return mainClient.GetDeviceCount() >= 1; }, 20000);
        Pump(3000);
        const pid_t ctl = Start({OSTRELCTL, "stream", "open"}, root + "/ostrelctl.log");
        waitpid(ctl, nullptr, 0);
        Pump(1000);
        if (mainClient.GetDeviceCount() >= 1) {
          const OstrelDeviceInfo& info = mainClient.GetDevice(0)->GetInfo();
          const OstrelDeviceKey key = {info.Key0, info.Key1};

          const auto shown = [&](int kind) {
            FormMixer* mixer = FindMixerWindow(frame, key, kind);
            return mixer != nullptr && uitest::IsShown(*mixer) && mixer->MeterTimerRunning();
          };
          std::vector<double> closed, open, share, uiWakeups, processWakeups, ticks;
          bool opened = true;
          std::printf("round  closed %%  open %%  mixers %%  UI thread wake-ups/s  process wake-ups/s (open)  "
                      "20 ms ticker %%\n");
          for (int round = 1; round <= rounds && opened; ++round) {
            const Ticker ticker = StartTicker(static_cast<DWORD>(seconds) * 1000);
            const Phase idle = Measure(static_cast<DWORD>(seconds) * 1000);
            const double tick = FinishTicker(ticker);
            OpenMixerWindow(frame, key, CPL_MIXER_HARDWARE_INPUTS);
            OpenMixerWindow(frame, key, CPL_MIXER_SOFTWARE_OUTPUTS);
            Pump(1000);
            opened = shown(CPL_MIXER_HARDWARE_INPUTS) && shown(CPL_MIXER_SOFTWARE_OUTPUTS);
            const Phase mixers = Measure(static_cast<DWORD>(seconds) * 1000);
            opened = opened && shown(CPL_MIXER_HARDWARE_INPUTS) && shown(CPL_MIXER_SOFTWARE_OUTPUTS);
            for (const int kind : {CPL_MIXER_HARDWARE_INPUTS, CPL_MIXER_SOFTWARE_OUTPUTS})
              FindMixerWindow(frame, key, kind)->SendMessage(WM_CLOSE);
            Pump(1000);
            closed.push_back(idle.cpu);
            ticks.push_back(tick);
            open.push_back(mixers.cpu);
            share.push_back(mixers.cpu - idle.cpu);
            uiWakeups.push_back(mixers.uiWakeups);
            processWakeups.push_back(mixers.processWakeups);
            std::printf("%5d  %8.2f  %6.2f  %8.2f  %20.0f  %26.0f  %14.2f\n", round, idle.cpu, mixers.cpu,
                        mixers.cpu - idle.cpu, mixers.uiWakeups, mixers.processWakeups, tick);
            std::fflush(stdout);
          }
          if (opened) {
            std::printf("median %7.2f  %6.2f  %8.2f  %20.0f  %26.0f  %14.2f\n", Median(closed), Median(open),
                        Median(share), Median(uiWakeups), Median(processWakeups), Median(ticks));
            std::printf("both mixers open: the control panel takes %.2f %% of a core (median of %d rounds of %d s; "
                        "%.2f %% with the mixers closed; driver and service %s); a process that only wakes every "
                        "20 ms takes %.2f %% here meanwhile\n",
                        Median(open), rounds, seconds, Median(closed),
                        g_spread ? "on any core" : "on the control panel's CPUs", Median(ticks));
            result = 0;
          } else {
            std::fprintf(stderr, "mixer_cpu: the mixer windows did not open\n");
          }
        } else {
          std::fprintf(stderr, "mixer_cpu: the control panel found no unit\n");
        }
        CloseMixerWindows();
        frame.DestroyWindow();
        uitest::Settle();
      }
    }
    MSG quit = {};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    ui::RemoveThreadMessageLoop();
  } else {
    std::fprintf(stderr, "mixer_cpu: no display\n");
  }
  ui::SetResources(nullptr);
  kill(service, SIGINT);
  waitpid(service, nullptr, 0);
  kill(ostreld, SIGTERM);
  waitpid(ostreld, nullptr, 0);
  return result;
}
