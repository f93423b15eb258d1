// ostreld: the simulated Ostrel USB driver. Plugs in the units asked for, serves the driver's
// control device and ostrelctl's device on the system root (TAVORN_ROOT), and runs in the
// foreground until SIGINT or SIGTERM.
#include <CtlWire.h>
#include <devhost/DeviceHost.h>
#include <ks/deviceserver.h>
#include <w32/devinterface.h>
#include <w32/sysroot.h>
#include <w32/utf.h>
#include <w32/winerror.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SimCommandDevice.h"
#include "SimCommands.h"
#include "UsbControlDevice.h"
#include "UsbDriverModel.h"
#include "kernel/KernelHost.h"

namespace {

const char kUsage[] =
    "Usage: ostreld [options]\n"
    "Simulates the Ostrel USB driver on the system root (TAVORN_ROOT) until SIGINT or SIGTERM.\n"
    "Prints \"ostreld ready\" once it serves.\n"
    "\n"
    "  --units N                     plug in N units at start (0 to 8, default 1),\n"
    "                                serial numbers TAV00001, TAV00002, ...\n"
    "  --usb11 SERIAL|all            the unit sits on a USB 1.1 port (it cannot stream)\n"
    "  --echo SERIAL|all             the unit offers the echo effect plug-in\n"
    "  --no-spdif SERIAL|all         the unit has no S/PDIF input\n"
    "  --analog-reserved SERIAL|all  the unit's channel layout reports its analog channels reserved\n"
    "  --interface-version MAJOR.MINOR  interface version to report (default 2.0)\n"
    "  --driver-version A.B.C        driver version to report (default 1.4.2)\n"
    "  --debug-build                 report a debug build of the driver\n"
    "  --seed N                      seed of the keys and moving levels (default: random)\n"
    "  --ks PATH                     the tavornks driver module to host (default: the one built\n"
    "                                beside ostreld)\n"
    "  --no-ks                       run without the kernel streaming driver\n"
    "  --tap SERIAL=FILE             write the unit's output bus (16 analog and 2 S/PDIF channels,\n"
    "                                32-bit) to a WAV file while it streams\n"
    "  --builder-delay MS            how long after a KS audio interface appears its endpoint keys\n"
    "                                are made (default 1500)\n"
    "  -h, --help                    show this help\n"
    "\n"
    "Options naming a unit may be repeated.\n";

struct Options {
  unsigned units = 1;
  std::vector<std::string> usb11, echo, noSpdif, analogReserved;
  ostreld::DriverVersion version;
  std::optional<uint32_t> seed;
  std::string ksModule = TAVORNKS_MODULE;
  bool noKs = false;
  unsigned builderDelayMs = 1500;
  std::vector<std::pair<std::string, std::string>> taps;  // serial, file
};

bool ParseUnsigned(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  if (text[0] < '0' || text[0] > '9') return false;
  value = std::strtoul(text, &end, 0);
  return *end == 0 && value <= max;
}

// Reads `count` decimal numbers of 32 bits joined by dots ("2.0", "1.4.2") into `parts`.
bool ParseVersion(const char* text, size_t count, DWORD* parts) {
  for (size_t i = 0; i < count; ++i) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);  // too many digits: ULLONG_MAX
    if (number > 0xFFFFFFFFull) return false;
    parts[i] = static_cast<DWORD>(number);
    if (i + 1 < count && *end != '.') return false;
    text = i + 1 < count ? end + 1 : end;
  }
  return *text == 0;
}

// Returns an error message, or "" when the command line is good.
std::string Parse(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      help = true;
      return "";
    }
    if (option == "--no-ks") {
      options.noKs = true;
      continue;
    }
    if (option == "--debug-build") {
      options.version.flags |= OSTREL_DRIVER_FLAG_DEBUG;
      continue;
    }
    if (i + 1 >= argc) return option + " needs a value";
    const char* value = argv[++i];
    unsigned long number = 0;
    if (option == "--units") {
      if (!ParseUnsigned(value, OSTREL_MAX_DEVICES, number)) return "--units takes 0 to 8";
      options.units = static_cast<unsigned>(number);
    } else if (option == "--usb11") {
      options.usb11.push_back(value);
    } else if (option == "--echo") {
      options.echo.push_back(value);
    } else if (option == "--no-spdif") {
      options.noSpdif.push_back(value);
    } else if (option == "--analog-reserved") {
      options.analogReserved.push_back(value);
    } else if (option == "--interface-version") {
      DWORD parts[2];
      if (!ParseVersion(value, 2, parts)) return "--interface-version takes MAJOR.MINOR, each 0 to 4294967295";
      options.version.interfaceMajor = parts[0];
      options.version.interfaceMinor = parts[1];
    } else if (option == "--driver-version") {
      DWORD parts[3];
      if (!ParseVersion(value, 3, parts)) return "--driver-version takes A.B.C, each 0 to 4294967295";
      options.version.major = parts[0];
      options.version.minor = parts[1];
      options.version.patch = parts[2];
    } else if (option == "--ks") {
      options.ksModule = value;
    } else if (option == "--tap") {
      const std::string tap = value;
      const size_t equals = tap.find('=');
      if (equals == 0 || equals == std::string::npos || equals + 1 == tap.size()) return "--tap takes SERIAL=FILE";
      options.taps.emplace_back(tap.substr(0, equals), tap.substr(equals + 1));
    } else if (option == "--builder-delay") {
      if (!ParseUnsigned(value, 600000, number)) return "--builder-delay takes 0 to 600000 milliseconds";
      options.builderDelayMs = static_cast<unsigned>(number);
    } else if (option == "--seed") {
      if (!ParseUnsigned(value, 0xFFFFFFFFul, number)) return "--seed takes an unsigned 32-bit number";
      options.seed = static_cast<uint32_t>(number);
    } else {
      return "unknown option " + option;
    }
  }
  return "";
}

bool Names(const std::vector<std::string>& list, const std::string& serial) {
  for (const std::string& entry : list)
    if (entry == "all" || entry == serial) return true;
  return false;
}

// The kernel's device interfaces served to other processes (CreateFileW on an interface path,
// DeviceIoControl, pins opened below filters), on a device host and loop thread of their own: a
// caller's create runs inside tavornks and may wait for a device's mutex that the kernel thread
// holds while it enables that device's interfaces, and the kernel thread waits for this loop to
// serve each interface it enables. With a loop of its own, neither ever waits for the loop of the
// control devices, and that loop never waits for the kernel.
class KernelDeviceLoop {
 public:
  KernelDeviceLoop() : server_(host_) {}
  ~KernelDeviceLoop() { Stop(); }
  KernelDeviceLoop(const KernelDeviceLoop&) = delete;
  KernelDeviceLoop& operator=(const KernelDeviceLoop&) = delete;

  // Starts serving and returns once the loop runs: from then on an interface enabled on any
  // thread is served on the loop's thread.
  void Start() {
    server_.Start();
    thread_ = std::thread([this] { host_.Run(); });
    std::promise<void> running;
    std::future<void> ran = running.get_future();
    host_.Post([&running] { running.set_value(); });
    ran.wait();
  }
  // Ends the loop. Interfaces disabled afterwards are no longer served; call it once the kernel
  // has withdrawn its interfaces.
  void Stop() {
    if (!thread_.joinable()) return;
    host_.Stop();
    thread_.join();
  }

 private:
  devhost::DeviceHost host_;
  ks::KernelDeviceServer server_;  // destroyed before its host, after the loop has ended
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that SIGINT and SIGTERM reach the host's loop only.
  devhost::DeviceHost host;
  host.StopOnSignals();
  std::signal(SIGPIPE, SIG_IGN);  // a reader of our output that has gone does not stop the driver

  Options options;
  bool help = false;
  if (const std::string error = Parse(argc, argv, options, help); !error.empty()) {
    std::fprintf(stderr, "ostreld: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  ostreld::UsbControlDevice controlDevice(host);
  ostreld::UsbDriverModel driver(controlDevice, options.version,
                                 options.seed ? *options.seed : std::random_device{}());
  controlDevice.SetDriver(driver);
  ostreld::SimCommands commands(driver);
  ostreld::SimCommandDevice commandDevice(commands);

  // The control device of ostrelctl first: it fails when another daemon serves this root.
  if (const DWORD error = host.Serve(simctl::kDeviceName, &commandDevice); error != 0) {
    const std::string root = w32::SystemRoot();
    std::error_code ignored;
    const auto notDirectory = [&ignored](const std::string& path) {
      return std::filesystem::exists(path, ignored) && !std::filesystem::is_directory(path, ignored);
    };
    if (error == ERROR_ALREADY_EXISTS)
      std::fprintf(stderr, "ostreld: another ostreld serves %s\n", root.c_str());
    else if (notDirectory(root) || notDirectory(root + "/dev"))
      std::fprintf(stderr, "ostreld: cannot serve dev/%s: %s is not a directory\n", simctl::kDeviceName,
                   notDirectory(root) ? root.c_str() : (root + "/dev").c_str());
    else
      std::fprintf(stderr, "ostreld: cannot serve dev/%s on %s (error %u)\n", simctl::kDeviceName, root.c_str(),
                   error);
    return 1;
  }
  // Interfaces that a daemon which died left enabled.
  w32::DisableDeviceInterfaces(ostreld::kInterfaceClass);

  // The units at start, TAV00001 onwards; every unit an option names must be one of them.
  std::vector<ostreld::UnitDesc> descs(options.units);
  for (unsigned i = 0; i < options.units; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "TAV%05u", i + 1);
    descs[i].serial = serial;
  }
  for (const auto* list : {&options.usb11, &options.echo, &options.noSpdif, &options.analogReserved})
    for (const std::string& entry : *list) {
      const bool known = entry == "all" || std::any_of(descs.begin(), descs.end(),
                                                       [&](const auto& desc) { return desc.serial == entry; });
      if (!known) {
        std::fprintf(stderr, "ostreld: no unit %s among the %u units at start\n", entry.c_str(), options.units);
        return 2;
      }
    }
  for (ostreld::UnitDesc& desc : descs) {
    desc.highSpeed = !Names(options.usb11, desc.serial);
    desc.echo = Names(options.echo, desc.serial);
    desc.spdifInput = !Names(options.noSpdif, desc.serial);
    desc.analogReserved = Names(options.analogReserved, desc.serial);
    if (const std::string error = driver.Plug(desc); !error.empty()) {
      std::fprintf(stderr, "ostreld: %s\n", error.c_str());
      return 1;
    }
  }

  // tavornks above every unit that has its sound devices; the kernel side's changes reach the
  // model on this loop, and the loop hands the model's changes to the kernel side.
  ostreld::KernelHost kernel(driver, [&host, &driver](ostreld::ModelWork work) {
    host.Post([&driver, work = std::move(work)] { work(driver); });
  });
  // Declared after the kernel host: it goes first, and stops observing the kernel's interfaces.
  KernelDeviceLoop kernelDevices;
  if (options.noKs && !options.taps.empty()) {
    std::fprintf(stderr, "ostreld: --tap needs the kernel streaming driver (not --no-ks)\n%s", kUsage);
    return 2;
  }
  if (!options.noKs) {
    const NTSTATUS status = kernel.Load(options.ksModule, std::chrono::milliseconds(options.builderDelayMs));
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "ostreld: cannot load the kernel streaming driver %s (0x%08X)\n", options.ksModule.c_str(),
                   static_cast<unsigned>(status));
      return 1;
    }
    kernelDevices.Start();
    kernel.Sync();
    host.AddTimer(std::chrono::milliseconds(20), [&kernel] { kernel.Sync(); });
    for (const auto& [serial, path] : options.taps) {
      std::string error;
      std::shared_ptr<ostreld::WavTap> tap = ostreld::WavTap::Open(path, error);
      if (tap == nullptr) {
        std::fprintf(stderr, "ostreld: --tap: %s\n", error.c_str());
        return 2;
      }
      kernel.SetTap(serial, std::move(tap));
    }
    commands.SetKernelSide({[&kernel](const std::string& serial) { return kernel.UnitStatus(serial); },
                            [&kernel](const std::string& serial, const std::vector<BYTE>& bytes) {
                              return kernel.InjectMidiIn(serial, bytes);
                            }});
  }

  // Levels move ten times a second.
  host.AddTimer(std::chrono::milliseconds(100), [&driver] { driver.MoveLevels(); });

  std::printf("ostreld ready: %u units on %s\n", options.units, w32::SystemRoot().c_str());
  std::fflush(stdout);
  host.Run();

  if (kernel.Loaded()) {
    // The interfaces tavornks withdraws as its devices go are still served until they are gone.
    const size_t left = kernel.Shutdown();
    kernelDevices.Stop();
    std::printf("ostreld: tavornks unloaded, %zu pool blocks left\n", left);
  }

  // A clean stop withdraws every unit's interface; the host removes the devices it serves.
  for (const auto& unit : driver.Units())
    w32::EnableDeviceInterface(ostreld::kInterfaceClass, w32::Utf8ToUtf16(unit->InstanceId()), false);
  host.StopServing(ostreld::ControlDeviceName());
  host.StopServing(simctl::kDeviceName);
  std::printf("ostreld stopped\n");
  return 0;
}
