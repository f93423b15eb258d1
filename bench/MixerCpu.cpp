// The control panel's share of a core with both mixer windows of the default unit open and every
// meter moving, against the same control panel idle in the same run. It starts the system as
// ./run.sh does (ostreld with two units, tavornsvc -console; a WDM stream open so that the
// playback channels carry sound), runs the control panel's main frame in this process as
// tavorncpl does, and reads this process's CPU time from /proc/self/stat: first idle with the
// main window shown, then with the unit's two mixer windows open as the device page's buttons
// open them. Only this process is pinned; the driver and the service run on any core. Run:
// taskset -c 0 build/release/bench/mixer_cpu [seconds per phase, default 30]
// (headless unless DISPLAY names an X server and QT_QPA_PLATFORM is set to xcb).
#include <commctrl.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>
#include <unistd.h>
#include <w32/crt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FormMixer.h"
#include "MainFrame.h"
#include "MixerLauncher.h"
#include "OstrelClient.h"
#include "Resources.h"
#include "WnPostWindowMessageThread.h"

namespace {

// This process's user and system CPU time in seconds.
double ProcessCpuSeconds() {
  std::ifstream file("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted after its closing parenthesis.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starts a program of the system with its output in `log`; the child may run on every core.
pid_t Start(const std::vector<std::string>& arguments, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  cpu_set_t all;
  CPU_ZERO(&all);
  for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN); ++cpu) CPU_SET(static_cast<int>(cpu), &all);
  sched_setaffinity(0, sizeof all, &all);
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: mixer_cpu [seconds per phase]\n");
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

          double cpu = ProcessCpuSeconds();
          double wall = WallSeconds();
          Pump(static_cast<DWORD>(seconds) * 1000);
          const double idle = (ProcessCpuSeconds() - cpu) / (WallSeconds() - wall);

          OpenMixerWindow(frame, key, CPL_MIXER_HARDWARE_INPUTS);
          OpenMixerWindow(frame, key, CPL_MIXER_SOFTWARE_OUTPUTS);
          Pump(1000);
          const bool open = FindMixerWindow(frame, key, CPL_MIXER_HARDWARE_INPUTS) != nullptr &&
                            FindMixerWindow(frame, key, CPL_MIXER_SOFTWARE_OUTPUTS) != nullptr &&
                            uitest::IsShown(*FindMixerWindow(frame, key, CPL_MIXER_HARDWARE_INPUTS)) &&
                            uitest::IsShown(*FindMixerWindow(frame, key, CPL_MIXER_SOFTWARE_OUTPUTS));
          cpu = ProcessCpuSeconds();
          wall = WallSeconds();
          Pump(static_cast<DWORD>(seconds) * 1000);
          const double mixers = (ProcessCpuSeconds() - cpu) / (WallSeconds() - wall);
          if (open) {
            std::printf("control panel idle: %.2f %% of a core; with both mixers open: %.2f %%; the mixers: "
                        "%.2f %% (%d s each)\n",
                        100.0 * idle, 100.0 * mixers, 100.0 * (mixers - idle), seconds);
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
