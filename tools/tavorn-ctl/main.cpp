// tavorn-ctl: everything the control panel can do, from a terminal and from scripts. One command
// per run; `tavorn-ctl COMMAND -h` explains each.
#include <csignal>
#include <cstdio>
#include <exception>

#include "Ctl.h"

namespace {

using ctl::Invocation;

// One row of the command table: main finds a row by its name, prints its help from the synopsis
// and details, and otherwise calls run with the parsed arguments.
struct Command {
  const char* name;
  const char* synopsis;  // the arguments
  const char* summary;   // one line for the overview
  const char* details;   // the rest of the command's help
  int (*run)(Invocation&);
};

// The rows appear in this order in the overview. main's lookup loop does not stop at the first
// match, so if a name appeared twice, the later row would win.
constexpr Command kCommands[] = {
    {"units", "[--json]", "the units: serial number, name, flags, streaming mark",
     "Lists the units the driver reports, in its order. The streaming column shows X for a unit\n"
     "selected for streaming (flags bit 16); flags bit 0 is a high-speed port, bit 8 the echo effect.\n",
     ctl::CmdUnits},
    {"status", "[--json]", "streaming state, rate, buffer levels, error counters, policy",
     "Reads the driver's streaming status, buffer sizes, error counters and policy.\n", ctl::CmdStatus},
    {"rate", "[HZ] [--json]", "read the sample rate, or ask the service for another",
     "Without HZ: the current and the supported sample rates. With HZ: asks the service to change\n"
     "the rate (request 1001, up to 30 s for the reply). The DSD rates 2822400 and 5644800 Hz are\n"
     "refused here, as in the control panel: only an ASIO host sets them.\n",
     ctl::CmdRate},
    {"buffers", "[ASIO_LEVEL WDM_LEVEL] [--json]", "read the buffer sizes, or ask the service for others",
     "Without levels: both buffer-size levels and their latencies. With levels: asks the service for\n"
     "them (request 1002). ASIO_LEVEL is 0-3 or Minimum, Small, Large, Maximum; WDM_LEVEL is 0-5 or\n"
     "Minimum, ExtraSmall, Small, Large, ExtraLarge, Safe.\n",
     ctl::CmdBuffers},
    {"streaming-unit", "SERIAL", "ask the service to stream from this unit",
     "Asks the service to stream from the one unit SERIAL (request 1003).\n", ctl::CmdStreamingUnit},
    {"streaming-mode", "single|all", "ask the service to stream from one unit or from all",
     "Asks the service to stream from one single unit or from all units together (request 1003);\n"
     "streaming from all units requires that their sample clocks are synchronized.\n",
     ctl::CmdStreamingMode},
    {"policy", "[--forbid-rate-change on|off] [--json]", "read the policy, or ask the service to change it",
     "Without the option: the policy flags. With it: sets or clears bit 0 (sample rate changes\n"
     "forbidden), keeping the other bits, and asks the service for the flags (request 1005).\n",
     ctl::CmdPolicy},
    {"sound-devices", "SERIAL [render N] [capture M] [--json]", "a unit's Windows sound-device configuration",
     "Without values: the configuration the service keeps for the unit (request 11002). With values:\n"
     "asks the service for them (request 11001); a value not given stays as it is.\n"
     "render: stereo-full (0), stereo-reduced (5), 5.1 (1), 7.1 (2), 5.1-shadow (3), 7.1-shadow (4)\n"
     "capture: stereo-full (0), stereo-reduced (1), multichannel (2)\n",
     ctl::CmdSoundDevices},
    {"spdif", "SERIAL [pass-through on|off] [--json]", "the S/PDIF input, and the pass-through switch",
     "Without a change: the S/PDIF input state and the pass-through switch. With one: sets the switch.\n",
     ctl::CmdSpdif},
    {"bypass", "SERIAL volume|mute [on|off] [--json]", "read or set a bypass switch",
     "Reads or sets the unit's bypass-volume or bypass-mute switch.\n", ctl::CmdBypass},
    {"gain", "SERIAL OUTPUT [DB|-inf] [--json]", "read or set a mixer output's gain",
     "Reads or sets the gain of one mixer output. DB is -60 to +6 in steps of 0.01 and unmutes the\n"
     "output; -inf mutes it and keeps its gain. OUTPUT is analog-out-N, spdif-out-N, virtual-in-N\n"
     "(N from 1) or TYPE:CHANNEL (pin type, 0-based channel).\n",
     ctl::CmdGain},
    {"crosspoint", "SERIAL OUTPUT INPUT [DB|-inf] [--json]", "read or set a mixer cross point",
     "Reads or sets how INPUT feeds OUTPUT. DB (-60 to +6) connects it at that gain; -inf disconnects\n"
     "it and keeps its gain. INPUT is analog-in-N, spdif-in-N, playback-N, playback-spdif-N,\n"
     "virtual-in-N or TYPE:CHANNEL.\n",
     ctl::CmdCrossPoint},
    {"levels", "SERIAL [--watch] [--json]", "the level meters as text bars",
     "Reads every output and input level of the unit once, or with --watch ten times a second until\n"
     "Ctrl+C. The bars span -60 dB to full scale. With --json each reading is one line of JSON.\n",
     ctl::CmdLevels},
    {"echo", "SERIAL [PAIR [--delay MS] [--amplification A]] [--json]", "the echo effect of a unit's channel pairs",
     "Without PAIR: every channel pair's echo delay and amplification. PAIR is 1/2, 3/4 ... (or its\n"
     "first channel); with --delay (milliseconds, up to the unit's maximum) or --amplification (0 to\n"
     "1) both channels of the pair are set, as on the echo page. Units without the effect refuse.\n",
     ctl::CmdEcho},
    {"watch", "[--code CODE]... [--count N] [--json]", "the driver's and the service's notifications as they come",
     "Prints each notification that reaches a client of the driver on one line: its code, its name\n"
     "and the unit it concerns, until Ctrl+C, after N notifications with --count, or with exit code 1\n"
     "when the driver goes away. --code (repeatable) keeps only those codes. A client that connects\n"
     "makes the service announce the device list, so a watch begins with 3030.\n",
     ctl::CmdWatch},
    {"preset", "save|load SERIAL FILE [--json]", "save or load a unit's mixer, switches and echo",
     "save: writes the unit's output gains, cross points, S/PDIF pass-through and bypass switches\n"
     "and echo settings to FILE as JSON.\n"
     "load: writes those of FILE to the unit, one value at a time, and reports what it could not\n"
     "apply (pins the unit does not have, values it refused, an echo effect it lacks); the exit\n"
     "code is 1 when anything was not applied.\n",
     ctl::CmdPreset},
};

constexpr const char* kProgram = "tavorn-ctl";

// The output goes to stderr when no command was given, because that is a usage error, and to
// stdout when help was asked for. Each name is padded to 15 columns, so "units" is followed by ten
// spaces and then the separating space before its summary.
void PrintOverview(FILE* out) {
  std::fprintf(out,
               "Usage: %s COMMAND [ARGUMENTS]\n"
               "Controls the Tavorn units through the Ostrel USB driver and the service, as the control\n"
               "panel does, on the system root (TAVORN_ROOT).\n\nCommands:\n",
               kProgram);
  // The commands are listed in table order, one line each, with only the short summary; the
  // details appear only in a command's own help.
  for (const Command& c : kCommands) std::fprintf(out, "  %-15s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n`%s COMMAND -h` describes a command. --json makes a reading command print JSON.\n"
               "Exit code: 0 done, 1 refused (the status name is printed), no driver, or a file or the\n"
               "output that cannot be read or written, 2 wrong usage.\n",
               kProgram);
}

// Each details text already ends with a newline, so the format adds none after it. Command help
// always goes to stdout, even when it is requested along with other arguments.
void PrintCommandHelp(const Command& c) { std::printf("Usage: %s %s %s\n%s", kProgram, c.name, c.synopsis, c.details); }

}  // namespace

// argv[1] is the command name. Everything from argv[2] onward belongs to that command and is read
// through Arguments.
int main(int argc, char** argv) {
  // Output to a reader that has gone fails as a write, and ends the program with a message and
  // exit code 1, instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A bare program name prints the overview to stderr and exits with kExitUsage rather than
  // kExitOk.
  if (argc < 2) {
    PrintOverview(stderr);
    return ctl::kExitUsage;
  }
  const std::string name = argv[1];
  // These help words count only in the first position. After a command name, -h and --help are
  // handled as that command's own help below.
  if (name == "-h" || name == "--help" || name == "help") {
    PrintOverview(stdout);
    return ctl::kExitOk;
  }
  const Command* command = nullptr;
  // The loop runs through every row without breaking, so command ends up as the last row whose
  // name matches.
  for (const Command& c : kCommands)
    if (name == c.name) command = &c;
  if (command == nullptr) {
    std::fprintf(stderr, "%s: unknown command %s\nType \"%s -h\" for the commands.\n", kProgram, name.c_str(),
                 kProgram);
    return ctl::kExitUsage;
  }
  // Parsing starts at index 2, past the program and command names.
  ctl::Arguments args(argc, argv, 2);
  // Help is checked before the command runs, so something like "gain -h" prints the usage even
  // though SERIAL and OUTPUT are missing.
  if (args.Flag("-h") || args.Flag("--help")) {
    PrintCommandHelp(*command);
    return ctl::kExitOk;
  }
  try {
    // --json is taken from the arguments here, once for every command. Each command then only
    // reads invocation.json, and its own word parsing does not need to handle the flag.
    Invocation invocation = {args, args.Flag("--json")};
    const int code = command->run(invocation);
    // Buffered output is flushed before the command's exit code is returned.
    ctl::FlushOutput();
    return code;
  } catch (const ctl::UsageError& error) {
    // stdout is flushed first so that whatever the command already printed comes before the
    // message when both streams share a terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s: %s\nUsage: %s %s %s\n", kProgram, command->name, error.message.c_str(), kProgram,
                 command->name, command->synopsis);
    return ctl::kExitUsage;
  } catch (const ctl::Failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, failure.message.c_str());
    return ctl::kExitRefused;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    return ctl::kExitRefused;
  }
}
