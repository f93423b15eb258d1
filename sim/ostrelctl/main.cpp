// ostrelctl: controls the simulated Ostrel USB driver (ostreld) on the system root (TAVORN_ROOT)
// through ostreld's own device, dev/ostrelctl. Each command line becomes one JSON request.
//
// Exit status: 0 done, 1 the simulator refused or answered something unreadable (the reason on
// standard error), 2 bad command line, 3 no ostreld serves this root.
#include <CtlWire.h>
#include <w32/sysroot.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

const char kUsage[] =
    "Usage: ostrelctl COMMAND [arguments]\n"
    "Controls the simulated Ostrel USB driver (ostreld) on the system root (TAVORN_ROOT).\n"
    "\n"
    "Commands:\n"
    "  status [--json]                       the whole state of the driver\n"
    "  plug [--serial S] [--name NAME] [--vid ID] [--pid ID] [--usb11] [--echo] [--no-spdif]\n"
    "       [--analog-reserved] [--echo-channels N] [--echo-max-delay MS]\n"
    "                                        plug in a unit (new keys every time); prints its serial\n"
    "  unplug SERIAL                         unplug a unit\n"
    "  spdif SERIAL nosignal|sync|nonpcm     the signal at the unit's S/PDIF input\n"
    "  spdif SERIAL pcm RATE                 a locked PCM signal at RATE Hz\n"
    "  switch SERIAL passthrough|bypass-volume|bypass-mute on|off\n"
    "                                        another client switches S/PDIF pass-through, bypass\n"
    "                                        volume or bypass mute of the unit (3040)\n"
    "  echo SERIAL [--count N] [--max-delay MS] [--delay MS] [--amplification N] [--channel C,C...]\n"
    "                                        the unit's echo effect: its channel count (1..64, odd\n"
    "                                        counts too) and maximum delay, or another client sets a\n"
    "                                        delay (ms) or amplification (thousandths, 0..1000) on the\n"
    "                                        0-based channels C (all without --channel) (3040)\n"
    "  rate SERIAL HZ                        an audio program on the unit asks for a sample rate: the\n"
    "                                        driver reclocks (3001) unless the policy forbids it\n"
    "  level SERIAL input|output PIN VALUE   hold a level (hundredths of a dB, -9000..0);\n"
    "                                        PIN is TYPE:CHANNEL or all, VALUE 'moving' releases it\n"
    "  errors [--streaming N] [--fifo N] [--asio N] [--wdm-audio N] [--wdm-midi N]\n"
    "                                        set the error counters\n"
    "  activity [--a N] [--b N] [--c N] [--d N] [--lock N]\n"
    "                                        set the activity counters and the configuration lock\n"
    "  stream open|close                     a WDM stream opens (counter A + 1, 3003) or closes (3004)\n"
    "  stream break                          the running stream breaks: error state, 3006\n"
    "  asio start|stop                       an ASIO client starts (counter B + 1, 3015) or stops (3016)\n"
    "  wdm-volume SERIAL render|capture INDEX DB|-inf [--channel C] [--mute]\n"
    "                                        Windows changes a volume node (3060 to the service)\n"
    "  midi-in SERIAL BYTES                  MIDI bytes (hexadecimal, comma-separated: 90,3C,64) arrive\n"
    "                                        at the unit's MIDI input (with tavornks loaded)\n"
    "  pins SERIAL [--analog-out N] [--spdif-out N] [--virtual-in N] [--analog-in N] [--spdif-in N]\n"
    "       [--playback N] [--playback-spdif N]\n"
    "                                        change the unit's mixer pins (3050); counts may be odd\n"
    "  gain SERIAL OUTPUT DB|-inf [--mute]   another client sets a mixer output's gain (3051);\n"
    "                                        OUTPUT is TYPE:CHANNEL, -inf the lowest gain\n"
    "  crosspoint SERIAL OUTPUT INPUT DB|-inf\n"
    "                                        another client connects INPUT to OUTPUT at DB, or\n"
    "                                        disconnects it with -inf (3052)\n"
    "  notify CODE [--unit SERIAL] [--data U32,U32...] [--to server|clients|all]\n"
    "                                        post a driver notification (data: the unit's key, then\n"
    "                                        the words; receivers by default as the protocol lists them)\n"
    "  fail CODE STATUS [--times N | --always] [--unit SERIAL]\n"
    "                                        answer the I/O control CODE (number or name such as\n"
    "                                        SET_CHANNEL_CONFIGURATION) with STATUS (number or name)\n"
    "  fail --clear                          forget every injected failure\n"
    "  help, --help                          show this help\n";

// A command line the user got wrong.
struct UsageError {
  std::string message;
};

// The arguments after the command: positional words and --options with their values.
class Arguments {
 public:
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) words_.push_back(argv[i]);
  }

  // Takes the option `name` with a value, if present.
  std::optional<std::string> Value(const std::string& name) {
    for (size_t i = 0; i < words_.size(); ++i) {
      if (words_[i] != name) continue;
      if (i + 1 >= words_.size()) throw UsageError{name + " needs a value"};
      std::string value = words_[i + 1];
      words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
      return value;
    }
    return std::nullopt;
  }
  // Takes the flag `name`, if present.
  bool Flag(const std::string& name) {
    for (size_t i = 0; i < words_.size(); ++i)
      if (words_[i] == name) {
        words_.erase(words_.begin() + static_cast<long>(i));
        return true;
      }
    return false;
  }
  // Takes the next positional word. A command takes its options first: until then, the value of
  // an option would be taken for a word.
  std::string Word(const char* what) {
    for (size_t i = 0; i < words_.size(); ++i) {
      if (words_[i].rfind("--", 0) == 0) continue;
      std::string word = words_[i];
      words_.erase(words_.begin() + static_cast<long>(i));
      return word;
    }
    throw UsageError{std::string("missing ") + what};
  }
  // Every word must have been taken.
  void Done() const {
    if (!words_.empty()) throw UsageError{"unexpected argument " + words_.front()};
  }

 private:
  std::vector<std::string> words_;
};

// Whether `text` can go into a JSON request: nlohmann::json refuses to write text that is not
// valid UTF-8.
bool IsUtf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// Numbers go to the daemon as text: it reads decimal and 0x-hexadecimal alike.
void Number(json& request, const char* member, const std::optional<std::string>& value) {
  if (value) request[member] = *value;
}

// dB (decimal) to the 16.16 fixed point of a Windows volume node; -inf is silence.
// A mixer gain in hundredths of a dB; -inf leaves it out.
void MixerGain(json& request, const std::string& text) {
  if (text == "-inf") return;
  char* end = nullptr;
  const double db = std::strtod(text.c_str(), &end);
  if (*end != 0 || text.empty() || !std::isfinite(db) || db < -90 || db > 90)
    throw UsageError{"a gain is a number of dB from -90 to 90, or -inf"};
  request["gain"] = std::lround(db * 100.0);
}

long long VolumeLevel(const std::string& text) {
  if (text == "-inf") return static_cast<int32_t>(0x80000000u);
  char* end = nullptr;
  const double db = std::strtod(text.c_str(), &end);
  if (*end != 0 || text.empty() || !std::isfinite(db) || db < -32767 || db > 32767)
    throw UsageError{"a volume is a number of dB or -inf"};
  return std::llround(db * 65536.0);
}

json Request(const std::string& command, Arguments& args) {
  json r = {{"command", command}};
  if (command == "status") {
    args.Flag("--json");
  } else if (command == "plug") {
    if (auto serial = args.Value("--serial")) r["serial"] = *serial;
    if (auto name = args.Value("--name")) r["name"] = *name;
    Number(r, "vendorId", args.Value("--vid"));
    Number(r, "productId", args.Value("--pid"));
    r["usb11"] = args.Flag("--usb11");
    r["echo"] = args.Flag("--echo");
    r["noSpdif"] = args.Flag("--no-spdif");
    r["analogReserved"] = args.Flag("--analog-reserved");
    Number(r, "echoChannels", args.Value("--echo-channels"));
    Number(r, "echoMaxDelay", args.Value("--echo-max-delay"));
  } else if (command == "unplug") {
    r["serial"] = args.Word("SERIAL");
  } else if (command == "midi-in") {
    r["serial"] = args.Word("SERIAL");
    const std::string text = args.Word("BYTES");
    json bytes = json::array();
    size_t start = 0;
    while (start <= text.size()) {
      const size_t comma = std::min(text.find(',', start), text.size());
      const std::string byte = text.substr(start, comma - start);
      char* end = nullptr;
      const unsigned long value = std::strtoul(byte.c_str(), &end, 16);
      if (byte.empty() || byte.size() > 2 || *end != 0) throw UsageError{"BYTES are hexadecimal bytes: 90,3C,64"};
      bytes.push_back(value);
      start = comma + 1;
    }
    r["bytes"] = bytes;
  } else if (command == "spdif") {
    r["serial"] = args.Word("SERIAL");
    r["signal"] = args.Word("the signal");
    if (r["signal"] == "pcm") r["rate"] = args.Word("RATE");
  } else if (command == "switch") {
    r["serial"] = args.Word("SERIAL");
    r["name"] = args.Word("the switch");
    const std::string state = args.Word("on or off");
    if (state != "on" && state != "off") throw UsageError{"a switch is on or off; not " + state};
    r["on"] = state == "on";
  } else if (command == "echo") {
    Number(r, "channels", args.Value("--count"));
    Number(r, "maxDelay", args.Value("--max-delay"));
    Number(r, "delay", args.Value("--delay"));
    Number(r, "amplification", args.Value("--amplification"));
    if (auto channels = args.Value("--channel")) {
      json list = json::array();
      size_t start = 0;
      while (start <= channels->size()) {
        const size_t comma = std::min(channels->find(',', start), channels->size());
        list.push_back(channels->substr(start, comma - start));
        start = comma + 1;
      }
      r["targets"] = list;
    }
    r["serial"] = args.Word("SERIAL");
  } else if (command == "rate") {
    r["serial"] = args.Word("SERIAL");
    r["rate"] = args.Word("HZ");
  } else if (command == "level") {
    r["serial"] = args.Word("SERIAL");
    r["space"] = args.Word("input or output");
    r["pin"] = args.Word("PIN");
    const std::string value = args.Word("VALUE");
    if (value != "moving") {
      char* end = nullptr;
      const long level = std::strtol(value.c_str(), &end, 10);
      if (*end != 0 || value.empty()) throw UsageError{"a level is a number or 'moving'"};
      r["value"] = level;
    }
  } else if (command == "errors") {
    Number(r, "streaming", args.Value("--streaming"));
    Number(r, "fifo", args.Value("--fifo"));
    Number(r, "asio", args.Value("--asio"));
    Number(r, "wdmAudio", args.Value("--wdm-audio"));
    Number(r, "wdmMidi", args.Value("--wdm-midi"));
  } else if (command == "activity") {
    for (const char* counter : {"a", "b", "c", "d", "lock"})
      Number(r, counter, args.Value(std::string("--") + counter));
  } else if (command == "stream" || command == "asio") {
    r["action"] = args.Word(command == "stream" ? "open, close or break" : "start or stop");
  } else if (command == "wdm-volume") {
    Number(r, "channel", args.Value("--channel"));
    r["mute"] = args.Flag("--mute");
    r["serial"] = args.Word("SERIAL");
    r["node"] = args.Word("render or capture");
    r["index"] = args.Word("INDEX");
    r["level"] = VolumeLevel(args.Word("DB"));
  } else if (command == "pins") {
    const std::pair<const char*, const char*> counts[] = {
        {"--analog-out", "analogOut"},        {"--spdif-out", "spdifOut"}, {"--virtual-in", "virtualIn"},
        {"--analog-in", "analogIn"},          {"--spdif-in", "spdifIn"},   {"--playback", "playback"},
        {"--playback-spdif", "playbackSpdif"}};
    for (const auto& [option, member] : counts) Number(r, member, args.Value(option));
    r["serial"] = args.Word("SERIAL");
  } else if (command == "gain") {
    r["mute"] = args.Flag("--mute");
    r["serial"] = args.Word("SERIAL");
    r["pin"] = args.Word("OUTPUT");
    MixerGain(r, args.Word("DB"));
  } else if (command == "crosspoint") {
    r["serial"] = args.Word("SERIAL");
    r["output"] = args.Word("OUTPUT");
    r["input"] = args.Word("INPUT");
    MixerGain(r, args.Word("DB"));
  } else if (command == "notify") {
    if (auto unit = args.Value("--unit")) r["unit"] = *unit;
    if (auto to = args.Value("--to")) r["to"] = *to;
    if (auto data = args.Value("--data")) {
      json words = json::array();
      size_t start = 0;
      while (start <= data->size()) {
        const size_t comma = std::min(data->find(',', start), data->size());
        words.push_back(data->substr(start, comma - start));
        start = comma + 1;
      }
      r["data"] = words;
    }
    r["code"] = args.Word("CODE");
  } else if (command == "fail") {
    if (args.Flag("--clear")) {
      r["clear"] = true;
    } else {
      r["always"] = args.Flag("--always");
      Number(r, "times", args.Value("--times"));
      if (auto unit = args.Value("--unit")) r["unit"] = *unit;
      r["code"] = args.Word("CODE");
      r["status"] = args.Word("STATUS");
    }
  } else {
    throw UsageError{"unknown command " + command};
  }
  args.Done();
  return r;
}

// One request to the daemon; the reply, or an error for a daemon that is not there.
std::optional<json> Send(const json& request, std::string& failure) {
  std::string text = request.dump();
  const std::u16string name =
      u"\\\\.\\" + std::u16string(simctl::kDeviceName, simctl::kDeviceName + std::strlen(simctl::kDeviceName));
  HANDLE device = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    failure = "no ostreld serves " + w32::SystemRoot() + " (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  std::vector<BYTE> answer(simctl::kMaxAnswer);
  std::string reply;
  uint32_t total = 0;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(device, simctl::kCommand, text.data(), static_cast<DWORD>(text.size()), answer.data(),
                            static_cast<DWORD>(answer.size()), &bytes, nullptr);
  while (ok && bytes >= sizeof total) {
    std::memcpy(&total, answer.data(), sizeof total);
    reply.append(reinterpret_cast<const char*>(answer.data()) + sizeof total, bytes - sizeof total);
    if (reply.size() >= total || bytes == sizeof total) break;
    uint32_t offset = static_cast<uint32_t>(reply.size());
    ok = DeviceIoControl(device, simctl::kRead, &offset, sizeof offset, answer.data(),
                         static_cast<DWORD>(answer.size()), &bytes, nullptr);
  }
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(device);
  if (!ok || reply.size() != total) {
    failure = "ostreld did not answer (error " + std::to_string(error) + ")";
    return std::nullopt;
  }
  json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    failure = "ostreld answered something that is not JSON";
    return std::nullopt;
  }
  return parsed;
}

std::string Hex(uint64_t value, int digits = 8) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Orders pins by kind, then number ("0:2" before "0:10"), as the unit numbers them; a name of
// another shape sorts after them, by its text.
bool PinBefore(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& text) {
    unsigned kind = 0;
    unsigned number = 0;
    int used = 0;
    const bool ok = std::sscanf(text.c_str(), "%u:%u%n", &kind, &number, &used) == 2 &&
                    static_cast<size_t>(used) == text.size();
    return std::make_tuple(!ok, kind, number, text);
  };
  return parse(a) < parse(b);
}

// The status for a person to read.
void PrintStatus(const json& s) {
  const json& d = s["driver"];
  std::printf("driver %u.%u.%u (interface %u.%u, %s build)\n", d["driverVersion"][0].get<unsigned>(),
              d["driverVersion"][1].get<unsigned>(), d["driverVersion"][2].get<unsigned>(),
              d["interfaceVersion"][0].get<unsigned>(), d["interfaceVersion"][1].get<unsigned>(),
              (d["flags"].get<unsigned>() & 1) ? "debug" : "release");
  const json& st = s["streaming"];
  std::printf("streaming: state %u (%s), mode %s, rate %u Hz, streaming unit %s\n", st["state"].get<unsigned>(),
              st["stateName"].get<std::string>().c_str(), st["mode"].get<unsigned>() == 1 ? "all units" : "single",
              st["sampleRate"].get<unsigned>(),
              st["streamingUnit"].is_null() ? "-" : st["streamingUnit"].get<std::string>().c_str());
  std::printf("buffers: setting %u, ASIO setting %u (latencies %u us, %u us = %u samples), policy %s\n",
              st["bufferSize"].get<unsigned>(), st["asioBufferSize"].get<unsigned>(),
              st["latencyFirstUs"].get<unsigned>(), st["latencySecondUs"].get<unsigned>(),
              st["latencySecondSamples"].get<unsigned>(), Hex(st["policy"].get<unsigned>()).c_str());
  const json& a = st["activity"];
  std::printf("activity: A %u, B %u, C %u, D %u; configuration lock %u\n", a["a"].get<unsigned>(),
              a["b"].get<unsigned>(), a["c"].get<unsigned>(), a["d"].get<unsigned>(),
              st["configurationLock"].get<unsigned>());
  const json& e = s["errors"];
  std::printf("errors: streaming %u, FIFO %u, ASIO %u, WDM audio %u, WDM MIDI %u\n", e["streaming"].get<unsigned>(),
              e["fifo"].get<unsigned>(), e["asio"].get<unsigned>(), e["wdmAudio"].get<unsigned>(),
              e["wdmMidi"].get<unsigned>());
  std::printf("units: %zu\n", s["units"].size());
  for (const json& u : s["units"]) {
    std::string features;
    if (u["highSpeed"].get<bool>() == false) features += ", USB 1.1";
    if (u["echo"].get<bool>()) features += ", echo";
    if (u["spdifInput"].is_null()) features += ", no S/PDIF input";
    if (u["streaming"].get<bool>()) features += ", streaming";
    std::printf("  %s  key %s:%s  VID %04X PID %04X  \"%s\"  flags %s%s\n", u["serial"].get<std::string>().c_str(),
                Hex(u["key0"].get<unsigned>()).c_str(), Hex(u["key1"].get<unsigned>()).c_str(),
                u["vendorId"].get<unsigned>(), u["productId"].get<unsigned>(), u["name"].get<std::string>().c_str(),
                Hex(u["flags"].get<unsigned>()).c_str(), features.c_str());
    std::printf("      tables from the service: channel configuration %s, ASIO names %s, sound devices %s\n",
                u["channelConfiguration"].is_null() ? "no" : "yes", u["channelNames"].is_null() ? "no" : "yes",
                u["soundDevices"].is_null() ? "no" : "yes");
    // The meters as they read now, in dB, pin by pin.
    for (const char* space : {"input", "output"}) {
      if (!u.contains("levels")) break;
      // The report's object holds its keys in text order.
      std::vector<std::pair<std::string, int>> levels;
      for (const auto& [pin, value] : u["levels"][space].items()) levels.emplace_back(pin, value.get<int>());
      std::sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return PinBefore(a.first, b.first); });
      std::string line;
      for (const auto& [pin, value] : levels) {
        char entry[32] = {};
        std::snprintf(entry, sizeof entry, " %s %.1f", pin.c_str(), value / 100.0);
        line += entry;
      }
      std::printf("      %s levels (dB):%s\n", space, line.c_str());
    }
    if (u.contains("kernel") && !u["kernel"].is_null()) {
      const json& k = u["kernel"];
      std::printf("      tavornks %s: %zu endpoints, %llu frames moved, %llu underruns\n",
                  k["bound"].get<bool>() ? "bound" : "not bound", k["endpoints"].size(),
                  k["framesMoved"].get<unsigned long long>(), k["underruns"].get<unsigned long long>());
      for (const json& e : k["endpoints"]) {
        std::printf("        %-24s %s\n", e["name"].get<std::string>().c_str(),
                    e["link"].is_null() ? "(no KS interface)" : e["link"].get<std::string>().c_str());
        for (const json& stream : e["streams"])
          std::printf("          stream %s, format %u, %llu moved\n", stream["running"].get<bool>() ? "running" : "open",
                      stream["format"].get<unsigned>(), stream["moved"].get<unsigned long long>());
      }
    }
  }
  const json& k = s["connections"]["byKind"];
  std::printf("connections: server %d, client %d, plain %d + %d, unregistered %d\n", k["server"].get<int>(),
              k["client"].get<int>(), k["plain3"].get<int>(), k["plain4"].get<int>(), k["unregistered"].get<int>());
  const json& r = s["relay"];
  std::printf("relay: %u replies dropped, %u notifications dropped, %u posts refused\n",
              r["droppedReplies"].get<unsigned>(), r["droppedNotifications"].get<unsigned>(),
              r["refusedPosts"].get<unsigned>());
  for (const json& f : s["failures"])
    std::printf(
        "failure: %s answered with %s (%s)\n", f["name"].get<std::string>().c_str(),
        f["statusName"].get<std::string>().c_str(),
        f["remaining"].is_string() ? "always" : ("next " + std::to_string(f["remaining"].get<unsigned>())).c_str());
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool jsonOutput = command == "status" && std::find(argv + 2, argv + argc, std::string("--json")) != argv + argc;
  json request;
  try {
    for (int i = 1; i < argc; ++i)
      if (!IsUtf8(argv[i])) throw UsageError{"argument " + std::to_string(i) + " is not valid UTF-8"};
    Arguments args(argc, argv, 2);
    request = Request(command, args);
    // One request is one I/O control, which carries at most kMaxAnswer bytes.
    if (const size_t size = request.dump().size(); size > simctl::kMaxAnswer)
      throw UsageError{"the request is " + std::to_string(size) + " bytes long, more than the " +
                       std::to_string(simctl::kMaxAnswer) + " that ostreld takes"};
  } catch (const UsageError& error) {
    std::fprintf(stderr, "ostrelctl: %s\n%s", error.message.c_str(), kUsage);
    return 2;
  }

  std::string failure;
  const std::optional<json> reply = Send(request, failure);
  if (!reply) {
    std::fprintf(stderr, "ostrelctl: %s\n", failure.c_str());
    return 3;
  }
  if (!reply->value("ok", false)) {
    std::fprintf(stderr, "ostrelctl: %s\n", reply->value("error", std::string("refused")).c_str());
    return 1;
  }
  if (command == "status") {
    if (jsonOutput) {
      json status = *reply;
      status.erase("ok");
      std::printf("%s\n", status.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      PrintStatus(*reply);
    }
  } else if (command == "plug") {
    std::printf("%s %s:%s\n", (*reply)["serial"].get<std::string>().c_str(),
                Hex((*reply)["key0"].get<unsigned>()).c_str(), Hex((*reply)["key1"].get<unsigned>()).c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  // A reply that does not have the shape this tool reads (or no memory for it) ends with a
  // message, not an abort.
  try {
    return Run(argc, argv);
  } catch (const json::exception& error) {
    std::fprintf(stderr, "ostrelctl: ostreld answered something unexpected: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ostrelctl: %s\n", error.what());
  }
  return 1;
}
