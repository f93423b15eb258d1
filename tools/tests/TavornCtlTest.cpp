// tavorn-ctl end to end: the simulated driver (ostreld) and the service (tavornsvc -console) as
// child processes on the test's system root, tavorn-ctl run as a person or a script runs it, and
// every answer compared with what the simulator reports of its own state (ostrelctl status).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SimTest.h"

// Declared here so posix_spawn can hand the child this process's own environment.
extern char** environ;

namespace {

using nlohmann::json;
using simtest::ProgramRun;

// Takes the arguments by value, so putting the program path in front as argv[0] leaves the
// caller's vector untouched; the run's status, output and errors come back in one ProgramRun.
ProgramRun Ctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TAVORN_CTL);
  return simtest::RunProgram(arguments);
}

// tavorn-ctl with its standard output on the file `output`, or with none (empty) on a pipe whose
// reader has gone; SIGPIPE ends it unless it says otherwise, as under a shell. Its exit status
// (-1 for a signal) and standard error.
ProgramRun CtlWithBrokenOutput(std::vector<std::string> arguments, const std::string& output) {
  // The program path becomes argv[0], and posix_spawn below runs it without a PATH search.
  arguments.insert(arguments.begin(), TAVORN_CTL);
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where a file action dup2s one onto fd 1
  // or 2; if no pipe can be made, the run reports status -1 and "no pipe" as its errors.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {-1, "", "no pipe"};
  // The read end is closed at once, so the output pipe never has a reader: the child's first write
  // to it raises SIGPIPE or fails with EPIPE.
  close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty `output` selects the readerless pipe; otherwise fd 1 is opened on that path with
  // O_WRONLY and no O_CREAT, so the file must already exist, as /dev/full does.
  if (output.empty())
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY, 0);
  // Standard error always goes to a pipe, so the message the program prints about the failed write
  // can be read back.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals stay ignored across exec, so SIGPIPE is reset to its default action in the
  // child; a test process that ignores SIGPIPE still gives the shell-like case where an unhandled
  // broken pipe kills the program.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // The pointers come from `arguments`, a local copy that outlives the spawn, so they stay valid
  // for the call.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its write ends; without this, read on err[0] would never see end of file,
  // because this process would still hold a writer.
  close(out[1]);
  close(err[1]);
  // Status stays -1 when the spawn fails, when waitpid fails, and when the child is ended by a
  // signal; output is never collected.
  ProgramRun run = {-1, "", ""};
  char buffer[256];
  // Standard error is drained to end of file before waitpid, so a child with a lot to say cannot
  // block on a full pipe while the parent waits for it.
  for (ssize_t count; spawned == 0 && (count = read(err[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, count);
  close(err[0]);
  int status = 0;
  // Only a normal exit sets the status; a child killed by SIGPIPE keeps -1, which the callers'
  // expected 1 then rejects.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Words joined by single spaces for failure messages, e.g. {"rate", "44100"} gives "rate 44100".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A reading command's JSON; a run that fails or prints no JSON fails the test (and gives null).
json CtlJson(std::vector<std::string> arguments) {
  // --json goes last, after the command's own arguments.
  arguments.push_back("--json");
  const ProgramRun run = Ctl(arguments);
  // EXPECT rather than ASSERT: the calling test goes on and gets null instead of stopping here.
  EXPECT_EQ(run.status, 0) << Joined(arguments) << ": " << run.errors;
  // With no callback and exceptions off, text that is not JSON gives a discarded value rather than
  // a throw.
  const json parsed = json::parse(run.output, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << Joined(arguments) << " printed: " << run.output;
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// The simulator's report of one unit; null when it does not list it. Read through non-const
// values, so a member the report lacks reads as null.
json UnitState(const std::string& serial) {
  // Each call asks the simulator afresh, so the result reflects changes made since the last call.
  json status = simtest::Status();
  for (json& unit : status["units"])
    if (unit["serial"] == serial) return unit;
  return nullptr;
}

// Every call is a separate status query; a predicate that calls this twice compares two separate
// snapshots.
json Streaming() { return simtest::Status()["streaming"]; }

// A pin as the simulator names it: "TYPE:CHANNEL".
json OutputGain(const std::string& serial, const std::string& pin) {
  // For a serial the simulator does not list, `unit` is null; indexing it through a non-const
  // value yields null, the loop runs zero times, and the result is null.
  json unit = UnitState(serial);
  for (json& gain : unit["outputGains"])
    if (gain["pin"] == pin) return gain;
  return nullptr;
}

// The simulator lists only cross points that are connected or carry a gain.
json CrossPoint(const std::string& serial, const std::string& output, const std::string& input) {
  // The default built for an unlisted point has the same four members as a listed one, so
  // whole-object comparisons with == work whether or not the simulator lists it.
  json unit = UnitState(serial);
  for (json& point : unit["crossPoints"])
    if (point["output"] == output && point["input"] == input) return point;
  return {{"output", output}, {"input", input}, {"gain", 0}, {"connected", false}};
}

// True only when exactly one connection of kind "server" exists, i.e. the service has registered
// with the driver.
bool ServerRegistered() { return simtest::Status()["connections"]["byKind"]["server"] == 1; }

// get<int> throws if the simulator reports no client count.
int Clients() { return simtest::Status()["connections"]["byKind"]["client"].get<int>(); }

// The service has given the unit its routing, its channel names and its sound devices.
bool UnitIsSetUp(const std::string& serial) {
  // Setup is judged by two members the service fills in; a unit the simulator does not list counts
  // as not set up.
  const json unit = UnitState(serial);
  return !unit.is_null() && !unit["soundDevices"].is_null() && !unit["channelNames"].is_null();
}

// An ASSERT inside a helper returns only from the helper; the calling test goes on after a failed
// simulator command, marked as failed.
void RunSim(const std::vector<std::string>& arguments) {
  const simtest::CtlRun run = simtest::RunCtl(arguments);
  ASSERT_EQ(run.status, 0) << Joined(arguments) << ": " << run.errors;
}

// Reads lines of a running tavorn-ctl until one begins with `prefix`, or holds `text`; the line,
// or "" when the output ended or stalled first.
std::string LineStartingWith(simtest::Child& program, const std::string& prefix) {
  // rfind(prefix, 0) == 0 is a starts-with test; lines read before the match are consumed, so the
  // next call continues after it.
  while (const std::optional<std::string> line = program.ReadLine())
    if (line->rfind(prefix, 0) == 0) return *line;
  return "";
}
// Unlike LineStartingWith, the text may appear anywhere in the line.
std::string LineWith(simtest::Child& program, const std::string& text) {
  while (const std::optional<std::string> line = program.ReadLine())
    if (line->find(text) != std::string::npos) return *line;
  return "";
}

// Two units with the echo effect, the service serving them.
class TavornCtl : public ::testing::Test {
 protected:
  // Order matters: the simulated driver must be ready before the service starts, the service must
  // register as server, and then each unit must be set up; only then do tests see the service's
  // default routing and sound devices.
  void SetUp() override {
    ostreld_ = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "2", "--echo", "all"});
    ASSERT_TRUE(ostreld_->Ready());
    // -console keeps the service in the foreground as a child this fixture can signal and wait
    // for.
    service_ = std::make_unique<simtest::Child>(std::vector<std::string>{TAVORNSVC, "-console"});
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(simtest::WaitUntil(ServerRegistered));
    // A fatal failure in SetUp skips the test body, so no test runs against a half-configured pair
    // of units.
    for (const char* serial : {"TAV00001", "TAV00002"})
      ASSERT_TRUE(simtest::WaitUntil([serial] { return UnitIsSetUp(serial); })) << serial;
  }
  // service_ is null only if SetUp failed before creating it; otherwise a clean exit 0 on SIGINT
  // is expected from every test.
  void TearDown() override {
    if (service_ != nullptr) {
      service_->Kill(SIGINT);
      EXPECT_EQ(service_->Finish(), 0);
    }
  }

  // Declared before service_, so it is destroyed after it.
  std::unique_ptr<simtest::Ostreld> ostreld_;
  std::unique_ptr<simtest::Child> service_;
};

TEST_F(TavornCtl, ReadingCommandsShowTheDriversState) {
  // The simulator's error counters get known non-zero values (asio 3, fifo 1), later checked both
  // alone and as the whole "errors" object.
  RunSim({"errors", "--asio", "3", "--fifo", "1"});
  RunSim({"spdif", "TAV00001", "pcm", "44100"});
  // Levels are in hundredths of a dB: -1200 is -12 dB on pin 0:0, the pin tavorn-ctl names
  // analog-out-1.
  RunSim({"level", "TAV00001", "output", "0:0", "-1200"});
  // Pin 2:1 is the one tavorn-ctl reports as playback-2, looked up in the inputs below.
  RunSim({"level", "TAV00001", "input", "2:1", "-2400"});
  // Values other than the defaults, so that a reader that reports defaults is caught.
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"bypass", "TAV00001", "volume", "on"},
           {"spdif", "TAV00001", "pass-through", "on"},
           {"gain", "TAV00001", "analog-out-1", "-4.25"},
           {"gain", "TAV00001", "analog-out-1", "-inf"},
           {"echo", "TAV00001", "1/2", "--delay", "33", "--amplification", "0.125"},
       })
    ASSERT_EQ(Ctl(change).status, 0) << Joined(change);
  // One snapshot taken after all changes; every comparison below reads this same state, not a
  // later one.
  const json sim = simtest::Status();

  // Compared index by index, so tavorn-ctl must list units in the simulator's order.
  const json units = CtlJson({"units"});
  ASSERT_EQ(units.size(), sim["units"].size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i]["serial"], sim["units"][i]["serial"]);
    EXPECT_EQ(units[i]["name"], sim["units"][i]["name"]);
    EXPECT_EQ(units[i]["flags"], sim["units"][i]["flags"]);
    EXPECT_EQ(units[i]["streaming"], sim["units"][i]["streaming"]);
    // The fixture started the simulator with --echo all, so every unit reports the echo effect.
    EXPECT_EQ(units[i]["echo"], true);
  }
  // The text form marks the streaming unit, and only it, as the devices page does.
  std::istringstream text(Ctl({"units"}).output);
  // A marked line ends in " X" and must begin with the streaming unit's serial and a space;
  // exactly one such line may exist.
  int marked = 0;
  for (std::string line; std::getline(text, line);)
    if (line.size() >= 2 && line.substr(line.size() - 2) == " X") {
      ++marked;
      EXPECT_EQ(line.rfind(sim["streaming"]["streamingUnit"].get<std::string>() + " ", 0), 0u) << line;
    }
  EXPECT_EQ(marked, 1);

  const json status = CtlJson({"status"});
  EXPECT_EQ(status["streaming"]["state"], sim["streaming"]["state"]);
  EXPECT_EQ(status["streaming"]["stateName"], sim["streaming"]["stateName"]);
  EXPECT_EQ(status["streaming"]["sampleRate"], sim["streaming"]["sampleRate"]);
  // The simulator's numeric mode 1 corresponds to "all" and any other value to "single".
  EXPECT_EQ(status["streaming"]["mode"], sim["streaming"]["mode"] == 1 ? "all" : "single");
  // tavorn-ctl's names differ from the simulator's: wdmLevel is bufferSize, asioLevel is
  // asioBufferSize, latencyUs is latencyFirstUs.
  EXPECT_EQ(status["buffers"]["wdmLevel"], sim["streaming"]["bufferSize"]);
  EXPECT_EQ(status["buffers"]["asioLevel"], sim["streaming"]["asioBufferSize"]);
  EXPECT_EQ(status["buffers"]["latencyUs"], sim["streaming"]["latencyFirstUs"]);
  EXPECT_EQ(status["errors"]["asio"], 3);
  EXPECT_EQ(status["errors"]["fifo"], 1);
  EXPECT_EQ(status["errors"], sim["errors"]);
  EXPECT_EQ(status["policy"], sim["streaming"]["policy"]);

  const json rate = CtlJson({"rate"});
  EXPECT_EQ(rate["sampleRate"], sim["streaming"]["sampleRate"]);
  EXPECT_EQ(rate["supported"], sim["streaming"]["sampleRates"]);
  const json buffers = CtlJson({"buffers"});
  EXPECT_EQ(buffers["asioLatencySamples"], sim["streaming"]["latencySecondSamples"]);
  EXPECT_EQ(CtlJson({"policy"})["flags"], sim["streaming"]["policy"]);

  // The input is reported while the driver streams, which the service set up.
  ASSERT_GE(sim["streaming"]["state"].get<int>(), 2) << sim["streaming"];
  const json spdif = CtlJson({"spdif", "TAV00001"});
  EXPECT_EQ(spdif["input"]["text"], "Locked (PCM 44100 Hz)") << spdif;
  EXPECT_EQ(spdif["input"]["sampleRate"], 44100);
  EXPECT_EQ(spdif["passThrough"], true);
  EXPECT_EQ(CtlJson({"bypass", "TAV00001", "volume"})["on"], true);
  EXPECT_EQ(CtlJson({"bypass", "TAV00001", "mute"})["on"], sim["units"][0]["bypassMute"] == 1);

  // The -inf written after -4.25 muted the output but kept -4.25 dB, stored as -425.
  const json gain = CtlJson({"gain", "TAV00001", "analog-out-1"});
  EXPECT_EQ(gain["gain"], -425);
  EXPECT_EQ(gain["gain"], OutputGain("TAV00001", "0:0")["gain"]);
  EXPECT_EQ(gain["muted"], true);
  EXPECT_EQ(Ctl({"gain", "TAV00001", "analog-out-1"}).output, "analog-out-1: -4.25 dB, muted\n");
  // The service's default routing: the first playback channel feeds the first analog output.
  const json point = CtlJson({"crosspoint", "TAV00001", "analog-out-1", "playback-1"});
  EXPECT_EQ(point["connected"], CrossPoint("TAV00001", "0:0", "2:0")["connected"]);
  EXPECT_EQ(point["gain"], CrossPoint("TAV00001", "0:0", "2:0")["gain"]);
  // The numeric pin form names the same cross point.
  EXPECT_EQ(CtlJson({"crosspoint", "TAV00001", "0:0", "2:0"}), point);

  // 22 outputs and 36 inputs make the 22 x 36 = 792 cross points a full preset carries.
  const json levels = CtlJson({"levels", "TAV00001"});
  ASSERT_EQ(levels["outputs"].size(), 22u) << levels;
  ASSERT_EQ(levels["inputs"].size(), 36u) << levels;
  EXPECT_EQ(levels["outputs"][0]["pin"], "analog-out-1");
  EXPECT_EQ(levels["outputs"][0]["level"], -1200);
  // Each playback-2 entry overwrites `found`, so the last match decides.
  bool found = false;
  for (const json& input : levels["inputs"])
    if (input["pin"] == "playback-2") found = input["level"] == -2400;
  EXPECT_TRUE(found) << levels["inputs"];
  // -12 dB fills 48 of the 60 dB the bar spans: 32 of its 40 characters.
  const ProgramRun bars = Ctl({"levels", "TAV00001"});
  EXPECT_NE(bars.output.find("-12.00 dB |" + std::string(32, '#') + std::string(8, '.') + "|"), std::string::npos)
      << bars.output;

  // Amplification is stored in thousandths (0.125 is 125); the text form prints two decimals,
  // hence "0.12".
  const json echo = CtlJson({"echo", "TAV00001"});
  EXPECT_EQ(echo["channels"], sim["units"][0]["echoParameters"]["channels"]);
  EXPECT_EQ(echo["maxDelayMs"], sim["units"][0]["echoParameters"]["maxDelay"]);
  // Eight pairs, 1/2 to 15/16; the first pair is identified by its left channel, 1.
  ASSERT_EQ(echo["pairs"].size(), 8u) << echo;
  EXPECT_EQ(echo["pairs"][0], json({{"leftChannel", 1}, {"delayMs", 33}, {"amplification", 125}}));
  EXPECT_NE(Ctl({"echo", "TAV00001"}).output.find("Channel 01/02: delay 33 ms, amplification 0.12\n"),
            std::string::npos);

  // The service keeps the sound-device configuration; the read is a request to it.
  const json devices = CtlJson({"sound-devices", "TAV00001"});
  // "stereo-full" on both sides is the service's configuration for a unit it has just set up.
  EXPECT_EQ(devices["render"]["name"], "stereo-full") << devices;
  EXPECT_EQ(devices["capture"]["name"], "stereo-full") << devices;
}

TEST_F(TavornCtl, EachChangeReachesTheDriver) {
  // One changing command and a predicate that is true once the simulator reflects the change.
  struct Case {
    std::vector<std::string> command;
    std::function<bool()> done;  // the change as the simulator reports it
  };
  // The cases run in order and some rely on earlier ones: the -inf gain and cross-point cases keep
  // the gains set just before, and naming TAV00001 follows the switch to mode "all".
  const Case cases[] = {
      {{"rate", "44100"}, [] { return Streaming()["sampleRate"] == 44100; }},
      {{"rate", "96000"}, [] { return Streaming()["sampleRate"] == 96000; }},
      {{"buffers", "Large", "Safe"},
       [] { return Streaming()["asioBufferSize"] == 2 && Streaming()["bufferSize"] == 5; }},
      {{"buffers", "0", "1"}, [] { return Streaming()["asioBufferSize"] == 0 && Streaming()["bufferSize"] == 1; }},
      {{"streaming-unit", "TAV00002"}, [] { return Streaming()["streamingUnit"] == "TAV00002"; }},
      {{"streaming-mode", "all"}, [] { return Streaming()["mode"] == 1; }},
      // Back to one unit by naming it.
      {{"streaming-unit", "TAV00001"},
       [] { return Streaming()["streamingUnit"] == "TAV00001" && Streaming()["mode"] == 0; }},
      {{"policy", "--forbid-rate-change", "on"}, [] { return Streaming()["policy"] == 1; }},
      {{"policy", "--forbid-rate-change", "off"}, [] { return Streaming()["policy"] == 0; }},
      {{"spdif", "TAV00001", "pass-through", "on"}, [] { return UnitState("TAV00001")["passThrough"] == true; }},
      {{"spdif", "TAV00001", "pass-through", "off"}, [] { return UnitState("TAV00001")["passThrough"] == false; }},
      {{"bypass", "TAV00001", "volume", "on"}, [] { return UnitState("TAV00001")["bypassVolume"] == 1; }},
      {{"bypass", "TAV00001", "mute", "on"}, [] { return UnitState("TAV00001")["bypassMute"] == 1; }},
      {{"bypass", "TAV00001", "volume", "off"}, [] { return UnitState("TAV00001")["bypassVolume"] == 0; }},
      {{"gain", "TAV00001", "analog-out-3", "-12.5"},
       [] {
         // -12.5 dB is -1250; comparing the whole object also requires the output to be unmuted.
         return OutputGain("TAV00001", "0:2") == json{{"pin", "0:2"}, {"gain", -1250}, {"muted", false}};
       }},
      {{"gain", "TAV00001", "analog-out-3", "-inf"},  // mutes and keeps the gain
       [] {
         // Same gain, -1250, now muted: -inf does not overwrite the stored gain.
         return OutputGain("TAV00001", "0:2") == json{{"pin", "0:2"}, {"gain", -1250}, {"muted", true}};
       }},
      {{"gain", "TAV00001", "1:1", "+6"},
       [] {
         // The numeric pin form 1:1 is accepted, and "+6" becomes 600.
         return OutputGain("TAV00001", "1:1") == json{{"pin", "1:1"}, {"gain", 600}, {"muted", false}};
       }},
      {{"crosspoint", "TAV00001", "spdif-out-1", "analog-in-2", "-6"},
       [] {
         // spdif-out-1 is output 1:0 and analog-in-2 is input 0:1; -6 dB is stored as -600 and
         // connects the point.
         return CrossPoint("TAV00001", "1:0", "0:1") ==
                json{{"output", "1:0"}, {"input", "0:1"}, {"gain", -600}, {"connected", true}};
       }},
      {{"crosspoint", "TAV00001", "spdif-out-1", "analog-in-2", "-inf"},  // disconnects and keeps the gain
       [] {
         // Still listed despite being disconnected, because its gain of -600 is not zero.
         return CrossPoint("TAV00001", "1:0", "0:1") ==
                json{{"output", "1:0"}, {"input", "0:1"}, {"gain", -600}, {"connected", false}};
       }},
      {{"crosspoint", "TAV00002", "virtual-in-4", "playback-spdif-2", "-60"},
       [] { return CrossPoint("TAV00002", "5:3", "3:1")["gain"] == -6000; }},
      {{"echo", "TAV00001", "3/4", "--delay", "120", "--amplification", "0.5"},
       [] {
         // Zero-based: indices 2 and 3 are channels 3 and 4 of pair 3/4.
         const json echo = UnitState("TAV00001")["echoParameters"];
         // 0.5 becomes 500, and delays[4] staying 0 shows the neighbouring pair was not touched.
         return echo["delays"][2] == 120 && echo["delays"][3] == 120 && echo["amplifications"][2] == 500 &&
                echo["amplifications"][3] == 500 && echo["delays"][4] == 0;
       }},
      {{"echo", "TAV00001", "15", "--delay", "500"},
       [] { return UnitState("TAV00001")["echoParameters"]["delays"][15] == 500; }},
  };
  // No wait between the command and the check: the command must not return before its change is in
  // effect.
  for (const Case& c : cases) {
    const ProgramRun run = Ctl(c.command);
    EXPECT_EQ(run.status, 0) << Joined(c.command) << ": " << run.errors;
    // A successful change prints nothing on standard output.
    EXPECT_EQ(run.output, "") << Joined(c.command);
    // A request returns once the service replied, a unit's write once the driver took it.
    EXPECT_TRUE(c.done()) << Joined(c.command) << ": " << simtest::Status().dump();
  }
  // The sound-device configuration the service keeps, set and read back through it.
  const ProgramRun set = Ctl({"sound-devices", "TAV00002", "render", "stereo-full", "capture", "0"});
  // Capture is set with the numeric value 0 and must read back as "value" 0.
  EXPECT_EQ(set.status, 0) << set.errors;
  EXPECT_EQ(CtlJson({"sound-devices", "TAV00002"})["capture"]["value"], 0);
}

TEST_F(TavornCtl, ARefusalEndsWith1AndTheStatusName) {
  // The rate to try is whichever of 44100 and 48000 is not current, so a real change would be
  // visible.
  const DWORD before = Streaming()["sampleRate"].get<DWORD>();
  const DWORD other = before == 44100 ? 48000 : 44100;
  // While the configuration is locked the service refuses rate changes.
  RunSim({"activity", "--lock", "1"});
  ProgramRun run = Ctl({"rate", std::to_string(other)});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavorn-ctl: Changing the sample rate failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE).\n");
  EXPECT_EQ(Streaming()["sampleRate"], before);
  run = Ctl({"buffers", "Large", "Safe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("Changing the buffer sizes failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE)."),
            std::string::npos)
      << run.errors;
  // Unlocked again so the following refusals come from their own causes, not from the lock.
  RunSim({"activity", "--lock", "0"});

  // A DSD rate is refused before any request, as the sample rate page refuses it.
  run = Ctl({"rate", "2822400"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("only from ASIO host"), std::string::npos) << run.errors;
  EXPECT_EQ(Streaming()["sampleRate"], before);

  // A unit that refuses a write.
  RunSim({"fail", "SET_BYPASS_VOLUME", "INVALID_PARAMETER", "--times", "1"});
  run = Ctl({"bypass", "TAV00001", "volume", "on"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavorn-ctl: Set Bypass volume failed. (Status=OSTREL_STATUS_INVALID_PARAMETER).\n");
  // Still 0 as the fixture left it: the refused write changed nothing.
  EXPECT_EQ(UnitState("TAV00001")["bypassVolume"], 0);

  // A unit the driver does not list, and a pin the unit does not have.
  run = Ctl({"spdif", "TAV00009"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("There is no unit TAV00009 (units: TAV00001, TAV00002)."), std::string::npos) << run.errors;
  run = Ctl({"gain", "TAV00001", "analog-out-17", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("The unit has no output analog-out-17"), std::string::npos) << run.errors;

  // Echo values the unit does not take, and a unit without the effect.
  run = Ctl({"echo", "TAV00001", "1/2", "--delay", "501"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavorn-ctl: The echo delay of TAV00001 is 0 to 500 ms.\n");
  EXPECT_EQ(UnitState("TAV00001")["echoParameters"]["delays"][0], 0);
  // PLAIN1 is plugged without --echo, so it has no echo effect.
  RunSim({"plug", "--serial", "PLAIN1"});
  run = Ctl({"echo", "PLAIN1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavorn-ctl: The unit PLAIN1 has no echo effect.\n");
}

TEST_F(TavornCtl, BadUsageEndsWith2AndChangesNothing) {
  // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any case reads it; its content is a preset of the wrong shape.
  std::ofstream(simtest::RootPath("broken.json")) << "{\"format\": \"tavorn-preset\", \"version\": 1, \"unit\": 5}";
  // Each case is wrong usage: unknown words, values out of range, missing or repeated arguments,
  // or a preset with wrong content; each must exit 2 with a message and no output.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"units", "--all"},
      {"rate", "fast"},
      {"rate", "-44100"},
      {"rate", "44100", "48000"},
      {"buffers", "Large"},
      {"buffers", "Huge", "Safe"},
      {"buffers", "3", "6"},
      {"streaming-unit"},
      {"streaming-mode", "both"},
      {"policy", "--forbid-rate-change"},
      {"policy", "--forbid-rate-change", "maybe"},
      {"sound-devices", "TAV00001", "render", "9.1"},
      {"sound-devices", "TAV00001", "render", "0", "render", "0"},
      {"spdif", "TAV00001", "pass-through"},
      {"bypass", "TAV00001", "loudness", "on"},
      {"bypass", "TAV00001", "volume", "yes"},
      {"gain", "TAV00001"},
      {"gain", "TAV00001", "analog-out-1", "-60.01"},
      {"gain", "TAV00001", "analog-out-1", "6.5"},
      {"gain", "TAV00001", "analog-out-1", "-1.234"},
      {"gain", "TAV00001", "analog-out-1", "inf"},
      {"gain", "TAV00001", "headphones", "0"},
      {"gain", "TAV00001", "analog-out-0", "0"},
      {"crosspoint", "TAV00001", "analog-out-1", "analog-out-2", "0"},
      {"crosspoint", "TAV00001", "analog-out-1", "playback-1", "1e1"},
      {"levels", "TAV00001", "--forever"},
      {"echo", "TAV00001", "--delay", "5"},
      {"echo", "TAV00001", "2/3", "--delay", "5"},
      {"echo", "TAV00001", "1/3"},
      {"echo", "TAV00001", "1/2", "--amplification", "1.5"},
      {"echo", "TAV00001", "1/2", "--delay", "-5"},
      {"watch", "--count"},
      {"watch", "--code", "sample-rate"},
      {"preset", "copy", "TAV00001", "a.json"},
      {"preset", "load", "TAV00001"},
      {"preset", "load", "TAV00001", simtest::RootPath("broken.json")},
  };
  // State before and after is compared to show that no case reached the driver.
  const json before = simtest::Status();
  for (const std::vector<std::string>& command : cases) {
    const ProgramRun run = Ctl(command);
    EXPECT_EQ(run.status, 2) << Joined(command) << ": " << run.errors;
    EXPECT_NE(run.errors, "") << Joined(command);
    EXPECT_EQ(run.output, "") << Joined(command);
  }
  const json after = simtest::Status();
  EXPECT_EQ(after["streaming"], before["streaming"]);
  EXPECT_EQ(after["units"][0]["outputGains"], before["units"][0]["outputGains"]);
  EXPECT_EQ(after["units"][0]["crossPoints"], before["units"][0]["crossPoints"]);

  // Every command explains itself.
  for (const char* command :
       {"units", "status", "rate", "buffers", "streaming-unit", "streaming-mode", "policy", "sound-devices", "spdif",
        "bypass", "gain", "crosspoint", "levels", "echo", "watch", "preset"}) {
    // Each command's -h succeeds and prints its usage first, beginning "Usage: tavorn-ctl
    // <command> ".
    const ProgramRun help = Ctl({command, "-h"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.output.rfind(std::string("Usage: tavorn-ctl ") + command + " ", 0), 0u) << help.output;
    // The general -h must list each command indented by two spaces and followed by a space.
    EXPECT_NE(Ctl({"-h"}).output.find(std::string("  ") + command + " "), std::string::npos) << command;
  }
}

// A preset file the system will not read or write is a failure, with the system's reason; only
// a file whose content is wrong is wrong usage (above).
TEST_F(TavornCtl, AFileThatCannotBeReadOrWrittenEndsWith1AndTheReason) {
  const std::string folder = simtest::RootPath("presets");
  // create_directory returns false if the folder exists, so the test needs a root without it.
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // Three missing levels of folders: the save must fail, not create them.
  const std::string noFolder = simtest::RootPath("no/such/folder/p.json");
  const std::string missing = simtest::RootPath("missing.json");
  // Each case pairs a command with the exact message: the path and the system's reason.
  const struct Case {
    std::vector<std::string> command;
    std::string errors;
  } cases[] = {
      {{"preset", "save", "TAV00001", noFolder},
       "tavorn-ctl: Cannot write the preset file " + noFolder + ": No such file or directory.\n"},
      {{"preset", "save", "TAV00001", folder}, "tavorn-ctl: Cannot write the preset file " + folder + ": Is a directory.\n"},
      {{"preset", "load", "TAV00001", missing},
       "tavorn-ctl: Cannot read the preset file " + missing + ": No such file or directory.\n"},
      {{"preset", "load", "TAV00001", folder}, "tavorn-ctl: Cannot read the preset file " + folder + ": Is a directory.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Ctl(c.command);
    EXPECT_EQ(run.status, 1) << Joined(c.command);
    EXPECT_EQ(run.errors, c.errors) << Joined(c.command);
    EXPECT_EQ(run.output, "") << Joined(c.command);
  }
  // Checks that the failed save under no/such/folder created none of those folders.
  EXPECT_FALSE(std::filesystem::exists(simtest::RootPath("no"))) << "nothing was made on the way";
}

// Output that cannot be written, a reader that has gone or a full disk, ends any command, the
// watching ones included, with a message and exit code 1, never a signal or a silent success.
TEST_F(TavornCtl, OutputThatCannotBeWrittenEndsWith1AndTheReason) {
  // Empty output selects the readerless pipe; /dev/full accepts the open, but every write fails
  // with ENOSPC.
  const std::string brokenPipe = "tavorn-ctl: Cannot write the output: Broken pipe.\n";
  const struct Case {
    std::vector<std::string> command;
    const char* output;
    std::string errors;
  } cases[] = {
      {{"units"}, "", brokenPipe},
      {{"watch", "--count", "1"}, "", brokenPipe},
      {{"levels", "TAV00001", "--watch"}, "", brokenPipe},
      {{"status", "--json"}, "/dev/full", "tavorn-ctl: Cannot write the output: No space left on device.\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = CtlWithBrokenOutput(c.command, c.output);
    // Status 1, not -1: -1 would mean SIGPIPE killed the program instead of it reporting the
    // failure.
    EXPECT_EQ(run.status, 1) << Joined(c.command) << " > " << c.output;
    EXPECT_EQ(run.errors, c.errors) << Joined(c.command) << " > " << c.output;
  }
}

TEST_F(TavornCtl, APresetSavedOnOneUnitLoadsOnAnother) {
  // Changes on TAV00001 in every area a preset covers, including gains only a preset round trip
  // would keep, such as -20 followed by -inf, and -0.07.
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"gain", "TAV00001", "analog-out-1", "-6.5"},
           {"gain", "TAV00001", "spdif-out-2", "-20"},
           {"gain", "TAV00001", "spdif-out-2", "-inf"},
           {"gain", "TAV00001", "virtual-in-4", "5.99"},
           {"crosspoint", "TAV00001", "analog-out-1", "playback-1", "-inf"},
           {"crosspoint", "TAV00001", "analog-out-2", "analog-in-7", "-0.07"},
           {"crosspoint", "TAV00001", "virtual-in-1", "playback-spdif-2", "-60"},
           {"spdif", "TAV00001", "pass-through", "on"},
           {"bypass", "TAV00001", "mute", "on"},
           {"echo", "TAV00001", "3/4", "--delay", "120", "--amplification", "0.5"},
       }) {
    const ProgramRun run = Ctl(change);
    ASSERT_EQ(run.status, 0) << Joined(change) << ": " << run.errors;
  }
  const std::string file = simtest::RootPath("studio.json");
  ProgramRun run = Ctl({"preset", "save", "TAV00001", file});
  ASSERT_EQ(run.status, 0) << run.errors;

  // The units must differ first, so that the equality after the load shows the load.
  ASSERT_NE(UnitState("TAV00001")["outputGains"], UnitState("TAV00002")["outputGains"]);
  run = Ctl({"preset", "load", "TAV00002", file});
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  // 22 output gains and 22 x 36 = 792 cross points: every pin of a full unit is applied.
  EXPECT_NE(run.output.find("applied: 22 output gains, 792 cross points, 3 switches, 8 echo pairs"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("not applied"), std::string::npos) << run.output;

  // Unit B must end up with unit A's gains, cross points and echo values.
  const json a = UnitState("TAV00001"), b = UnitState("TAV00002");
  EXPECT_EQ(b["outputGains"], a["outputGains"]);
  EXPECT_EQ(b["crossPoints"], a["crossPoints"]);
  EXPECT_EQ(b["passThrough"], true);
  EXPECT_EQ(b["bypassMute"], 1);
  EXPECT_EQ(b["bypassVolume"], a["bypassVolume"]);
  EXPECT_EQ(b["echoParameters"], a["echoParameters"]);
  EXPECT_EQ(b["echoParameters"]["delays"][3], 120);
}

TEST_F(TavornCtl, APresetOfAUnitWithOtherPinsIsAppliedInPart) {
  // A third unit with fewer pins and a smaller echo effect, set up by the service.
  RunSim({"plug", "--serial", "SMALL1", "--echo", "--echo-channels", "4", "--echo-max-delay", "100"});
  ASSERT_TRUE(simtest::WaitUntil([] { return UnitIsSetUp("SMALL1"); }));
  // SMALL1 has 4 + 0 + 2 = 6 outputs and 2 + 0 + 4 + 0 = 6 inputs, i.e. 6 x 6 = 36 cross points.
  RunSim({"pins", "SMALL1", "--analog-out", "4", "--spdif-out", "0", "--virtual-in", "2", "--analog-in", "2",
          "--spdif-in", "0", "--playback", "4", "--playback-spdif", "0"});
  ASSERT_EQ(Ctl({"gain", "TAV00001", "analog-out-2", "-9"}).status, 0);
  ASSERT_EQ(Ctl({"crosspoint", "TAV00001", "virtual-in-2", "playback-4", "-1.5"}).status, 0);
  ASSERT_EQ(Ctl({"echo", "TAV00001", "1/2", "--delay", "120"}).status, 0);
  ASSERT_EQ(Ctl({"echo", "TAV00001", "3/4", "--delay", "80", "--amplification", "0.25"}).status, 0);
  const std::string big = simtest::RootPath("big.json");
  ASSERT_EQ(Ctl({"preset", "save", "TAV00001", big}).status, 0);

  // The unit also refuses one write.
  RunSim({"fail", "SET_BYPASS_MUTE", "NOT_ALLOWED", "--times", "1"});
  // The load goes ahead past what the unit lacks or refuses, and exits 1 because part of the
  // preset was not applied.
  const ProgramRun run = Ctl({"preset", "load", "SMALL1", big});
  EXPECT_EQ(run.status, 1) << run.errors;
  // Totals add up: 36 applied + 16 lacking outputs x 36 + 30 lacking inputs x 6 = 792; of the 3
  // switches, bypassMute is refused; pair 1/2's 120 ms exceeds 100 and pair 3/4 is the only one
  // applied.
  const std::vector<std::string> lines = {
      "applied: 6 output gains, 36 cross points, 2 switches, 1 echo pair\n",
      "not applied:\n",
      "  output analog-out-5: the unit has no such output (1 output gain, 36 cross points)\n",
      "  output spdif-out-2: the unit has no such output (1 output gain, 36 cross points)\n",
      "  output virtual-in-3: the unit has no such output (1 output gain, 36 cross points)\n",
      "  input analog-in-3: the unit has no such input (6 cross points)\n",
      "  input spdif-in-1: the unit has no such input (6 cross points)\n",
      "  input playback-spdif-2: the unit has no such input (6 cross points)\n",
      "  switch bypassMute: Set Bypass mute failed. (Status=OSTREL_STATUS_NOT_ALLOWED).\n",
      "  echo pair 1/2: a delay of 120 ms is beyond the unit's maximum of 100 ms\n",
      "  echo pair 5/6: the unit's echo effect has 4 channels\n",
      "  echo pair 15/16: the unit's echo effect has 4 channels\n",
  };
  for (const std::string& line : lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
  // What the unit has took the preset's values.
  EXPECT_EQ(OutputGain("SMALL1", "0:1")["gain"], -900);
  // virtual-in-2 to playback-4 is 5:1 to 2:3; -1.5 dB is -150.
  EXPECT_EQ(CrossPoint("SMALL1", "5:1", "2:3"), CrossPoint("TAV00001", "5:1", "2:3"));
  EXPECT_EQ(CrossPoint("SMALL1", "5:1", "2:3")["gain"], -150);
  const json echo = UnitState("SMALL1")["echoParameters"];
  // Pair 1/2 was refused and stays 0; pair 3/4 took 80 ms and 0.25, stored as 250.
  EXPECT_EQ(echo["delays"], json({0, 0, 80, 80})) << echo;
  EXPECT_EQ(echo["amplifications"], json({0, 0, 250, 250})) << echo;

  // The same as JSON for scripts.
  const ProgramRun report = Ctl({"preset", "load", "SMALL1", big, "--json"});
  EXPECT_EQ(report.status, 1);
  const json parsed = json::parse(report.output, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << report.output;
  EXPECT_EQ(parsed["complete"], false);
  // The injected failure was for one write only, so this second load applies the switch and lists
  // no switch among what was not applied.
  EXPECT_EQ(parsed["applied"]["crossPoints"], 36);
  // 16 outputs and 30 inputs it lacks, an echo delay beyond its maximum and 6 echo pairs it lacks.
  EXPECT_EQ(parsed["notApplied"].size(), 16u + 30u + 1u + 6u) << parsed["notApplied"];

  // The small unit's preset on a larger unit applies completely and names what it left alone.
  const std::string small = simtest::RootPath("small.json");
  ASSERT_EQ(Ctl({"preset", "save", "SMALL1", small}).status, 0);
  // SMALL1's preset fits the larger TAV00002, so the load exits 0 and only reports the pins it
  // left alone.
  const ProgramRun back = Ctl({"preset", "load", "TAV00002", small});
  EXPECT_EQ(back.status, 0) << back.output << back.errors;
  EXPECT_NE(back.output.find("not in the preset, left as they are: output analog-out-5"), std::string::npos)
      << back.output;
  // -900 went from TAV00001 to SMALL1 and from there to TAV00002.
  EXPECT_EQ(OutputGain("TAV00002", "0:1")["gain"], -900);
}

TEST_F(TavornCtl, WatchPrintsTheNotificationsOfOtherClientsChanges) {
  // Client count before the watch, so its connection can be waited for.
  const int before = Clients();
  simtest::Child watch({TAVORN_CTL, "watch"});
  ASSERT_TRUE(watch.Started());
  // Without this wait the rate change could come before the watch is listening, and its
  // notification would be lost.
  ASSERT_TRUE(simtest::WaitUntil([before] { return Clients() == before + 1; }));
  const DWORD other = Streaming()["sampleRate"] == 44100 ? 48000 : 44100;
  const ProgramRun rate = Ctl({"rate", std::to_string(other)});
  ASSERT_EQ(rate.status, 0) << rate.errors;
  // The notification code comes first, then its name.
  EXPECT_EQ(LineStartingWith(watch, "3011 "), "3011 sample-rate-changed");
  // A unit's notification names the unit.
  ASSERT_EQ(Ctl({"gain", "TAV00002", "analog-out-1", "-3"}).status, 0);
  EXPECT_EQ(LineStartingWith(watch, "3051 "), "3051 output-gains-changed TAV00002");
  // SIGINT is the normal way to end an open-ended watch, and it exits 0.
  watch.Kill(SIGINT);
  EXPECT_EQ(watch.Finish(), 0);

  // A script waits for one rate change, as JSON.
  simtest::Child once({TAVORN_CTL, "watch", "--code", "3011", "--count", "1", "--json"});
  // The first watch has ended, so the count is back to before + 1 once this one connects.
  ASSERT_TRUE(simtest::WaitUntil([before] { return Clients() == before + 1; }));
  // Switches back from `other`, the current rate, so a change really happens and 3011 is sent.
  ASSERT_EQ(Ctl({"rate", std::to_string(other == 44100 ? 48000 : 44100)}).status, 0);
  // One compact JSON object per line; after --count 1 the program ends by itself.
  EXPECT_EQ(once.ReadLine().value_or(""), R"({"code":3011,"name":"sample-rate-changed"})");
  EXPECT_EQ(once.Finish(), 0);
}

TEST_F(TavornCtl, LevelsWatchRefreshesUntilInterrupted) {
  // -600 is -6 dB on analog-out-1.
  RunSim({"level", "TAV00001", "output", "0:0", "-600"});
  simtest::Child levels({TAVORN_CTL, "levels", "TAV00001", "--watch"});
  // -6 dB fills 54 of the bar's 60 dB: 36 of its 40 characters.
  const std::string loud = "-6.00 dB |" + std::string(36, '#') + std::string(4, '.') + "|";
  const std::string line = LineWith(levels, "analog-out-1 ");
  EXPECT_NE(line.find(loud), std::string::npos) << line;
  // Later readings follow the level.
  RunSim({"level", "TAV00001", "output", "0:0", "-3000"});
  // -30 dB fills 30 of 60 dB, i.e. 20 of 40 characters; the pin name is padded to a fixed width
  // before the level.
  const std::string quiet = "analog-out-1         -30.00 dB |" + std::string(20, '#') + std::string(20, '.') + "|";
  // An exact match: each row is indented by two spaces.
  EXPECT_EQ(LineWith(levels, quiet), "  " + quiet);
  levels.Kill(SIGINT);
  EXPECT_EQ(levels.Finish(), 0);
}

TEST_F(TavornCtl, WatchEndsWith1WhenTheDriverGoesAway) {
  simtest::Child watch({TAVORN_CTL, "watch"}, true);
  ASSERT_TRUE(simtest::WaitUntil([] { return Clients() >= 1; }));
  // The driver disappears while the watch is connected, and the watch must notice it rather than
  // hang.
  ostreld_->Stop();
  std::string output, errors;
  EXPECT_TRUE(watch.ReadToEnd(output, errors));
  // Exit 1 with the driver's absence on standard error, after the output is read to its end.
  EXPECT_EQ(watch.Finish(), 1);
  EXPECT_NE(errors.find("Driver not available"), std::string::npos) << errors;
}

// No fixture and no simulator: every command, watch included, must fail at once with 1 and no
// output.
TEST(TavornCtlWithoutDriver, EveryCommandSaysTheDriverIsAbsent) {
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"units"}, {"status", "--json"}, {"rate", "44100"}, {"watch"}, {"gain", "TAV00001", "analog-out-1"}}) {
    const ProgramRun run = Ctl(command);
    EXPECT_EQ(run.status, 1) << Joined(command);
    EXPECT_EQ(run.output, "") << Joined(command);
    EXPECT_NE(run.errors.find("tavorn-ctl: Driver not available"), std::string::npos) << run.errors;
  }
}

TEST(TavornCtlWithoutService, ReadsWorkAndRequestsAreRefusedAtOnce) {
  // Only the simulated driver with one unit; no service is started.
  simtest::Ostreld ostreld({"--units", "1"});
  ASSERT_TRUE(ostreld.Ready());
  EXPECT_EQ(CtlJson({"units"}).size(), 1u);
  // Without a server the driver refuses the request's post: no wait for a reply that cannot come.
  const ProgramRun run = Ctl({"rate", "44100"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavorn-ctl: Changing the sample rate failed. (Status=OSTREL_STATUS_NO_SERVER).\n");
}

}  // namespace
