// tavorn-ctl: presets. A preset is a JSON file with a unit's output gains, cross points, S/PDIF
// pass-through and bypass switches and echo settings. Loading writes each value to the unit the
// way the mixer and the device page do (one entry per request) and reports every part it could not
// apply: pins the unit does not have, values the unit refused, an echo effect it lacks.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Ctl.h"

namespace ctl {

namespace {

// Written into every saved preset and required to match exactly when one is read. A file with
// another format string or version is refused before any other member is looked at.
constexpr const char* kFormat = "tavorn-preset";
constexpr int kVersion = 1;

// ---------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------

json PinNames(bool output, const std::vector<OstrelMixerPinId>& pins) {
  // Keeps the order in which the unit listed the pins, and uses the same PinName form that the
  // gains and cross points below refer to.
  json names = json::array();
  for (const OstrelMixerPinId& pin : pins) names.push_back(PinName(output, pin));
  return names;
}

// Reads the unit's whole current state in one pass and builds the document from it. Every read
// goes through Check with its own failure text, so a refused read is named by what was being read.
json SavePreset(OstrelDevice& unit) {
  const OstrelDeviceInfo& info = unit.GetInfo();
  const PinSet pins = ReadPins(unit);
  json preset = {
      {"format", kFormat},
      {"version", kVersion},
      {"unit",
       {{"serial", Serial(info)}, {"name", Name(info)}, {"vendorId", info.VendorId}, {"productId", info.ProductId}}},
      {"pins",
       {{"outputs", PinNames(true, pins.outputs)},
        {"hardwareInputs", PinNames(false, pins.hardwareInputs)},
        {"playback", PinNames(false, pins.playback)}}}};

  // Each request entry carries only the pin, and the unit fills in gain and mute in place. With no
  // outputs the request is not made at all.
  std::vector<OstrelMixerOutputGain> gains;
  for (const OstrelMixerPinId& pin : pins.outputs) gains.push_back({pin, 0, 0, 0});
  if (!gains.empty())
    Check(unit.GetOutputGains(gains.data(), static_cast<DWORD>(gains.size())), "Reading the output gains failed.");
  preset["outputGains"] = json::array();
  // The unit's gain is in hundredths of a dB (see FileReader::Gain) and is written here in dB
  // through Db. Muted reflects only the mute bit.
  for (const OstrelMixerOutputGain& g : gains)
    preset["outputGains"].push_back(
        {{"output", PinName(true, g.Output)}, {"gainDb", Db(g.Gain)}, {"muted", (g.Mute & OSTREL_MIXER_MUTED) != 0}});

  // One read per input list, as each mixer window reads its own cross points.
  preset["crossPoints"] = json::array();
  // Each list gets the full product of outputs and its inputs: with 4 outputs and 6 hardware
  // inputs, the first read covers 24 entries.
  for (const std::vector<OstrelMixerPinId>* inputs : {&pins.hardwareInputs, &pins.playback}) {
    std::vector<OstrelMixerCrossPoint> points;
    for (const OstrelMixerPinId& output : pins.outputs)
      for (const OstrelMixerPinId& input : *inputs) points.push_back({output, input, 0, 0, 0});
    // An empty product means one of the two lists is empty; no request is made for it.
    if (points.empty()) continue;
    Check(unit.GetCrossPointGains(points.data(), static_cast<DWORD>(points.size())),
          "Reading the cross points failed.");
    for (const OstrelMixerCrossPoint& p : points)
      preset["crossPoints"].push_back({{"output", PinName(true, p.Output)},
                                       {"input", PinName(false, p.Input)},
                                       {"gainDb", Db(p.Gain)},
                                       {"connected", p.Connected == 1}});
  }

  bool passThrough = false;
  BYTE bypassVolume = 0, bypassMute = 0;
  Check(unit.GetSpdifPassThrough(0, 0, passThrough), "Reading the SPDIF pass through failed.");
  Check(unit.GetBypassVolume(bypassVolume), "Reading the bypass volume switch failed.");
  Check(unit.GetBypassMute(bypassMute), "Reading the bypass mute switch failed.");
  preset["switches"] = {
      {"spdifPassThrough", passThrough}, {"bypassVolume", bypassVolume != 0}, {"bypassMute", bypassMute != 0}};

  // Null rather than absent, because ReadPreset requires the member and takes null to mean there
  // is nothing to do for echo.
  preset["echo"] = nullptr;
  if (info.Flags & OSTREL_DEVICE_FLAG_EFFECT_PLUGIN) {
    DWORD channels = 0, maxDelay = 0;
    Check(ReadEchoValue(unit, OSTREL_PLUGIN_CHANNEL_COUNT, channels), "Reading the echo channel count failed.");
    Check(ReadEchoValue(unit, OSTREL_PLUGIN_MAX_DELAY, maxDelay), "Reading the maximum echo delay failed.");
    json pairs = json::array();
    // Channels are taken in pairs from 0. An odd last channel has no partner and is left out, so 5
    // channels give pairs at channels 0 and 2 only.
    for (DWORD channel = 0; channel + 1 < channels; channel += 2) {
      DWORD delay = 0, amplification = 0;
      Check(ReadEchoChannel(unit, OSTREL_PLUGIN_DELAY, channel, delay), "Reading the echo delay failed.");
      Check(ReadEchoChannel(unit, OSTREL_PLUGIN_AMPLIFICATION, channel, amplification),
            "Reading the echo amplification failed.");
      // Stored 1-based, so the pair starting at channel 2 appears as leftChannel 3. ReadPreset
      // insists on this odd number.
      pairs.push_back({{"leftChannel", channel + 1}, {"delayMs", delay}, {"amplification", amplification}});
    }
    preset["echo"] = {{"channels", channels}, {"maxDelayMs", maxDelay}, {"pairs", pairs}};
  }
  return preset;
}

// ---------------------------------------------------------------------------------------------
// Reading a preset file: its shape is checked completely before anything is written.
// ---------------------------------------------------------------------------------------------

struct GainValue {
  std::string output;
  SHORT gain;
  bool muted;
};
struct CrossPointValue {
  std::string output, input;
  SHORT gain;
  bool connected;
};
struct EchoPair {
  DWORD leftChannel;  // 1-based
  DWORD delayMs;
  DWORD amplification;
};
// The parsed file holds only names and values; nothing in it has been matched against a unit yet.
struct Preset {
  std::string source;  // the serial number of the unit it was saved from
  std::vector<GainValue> gains;
  std::vector<CrossPointValue> crossPoints;
  std::map<std::string, bool> switches;  // by the preset's names
  // Empty when the file's echo is null, which LoadPreset takes as nothing to do for echo.
  std::optional<std::vector<EchoPair>> echo;
};

// The only switch names read. Any other member of "switches" is ignored, and a listed name the
// file lacks stays out of Preset::switches.
constexpr const char* kSwitchNames[] = {"spdifPassThrough", "bypassVolume", "bypassMute"};

// Reads one member of an object of the file; a UsageError naming the place when it is missing or
// of another kind.
class FileReader {
 public:
  explicit FileReader(std::string file) : file_(std::move(file)) {}

  // Every shape error goes through here, so a message always starts with the file and the place,
  // such as "p.json: cross point 3: "gainDb" is missing".
  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw UsageError{file_ + ": " + where + ": " + what};
  }
  const json& Member(const json& object, const char* name, const std::string& where) const {
    // A list element that is not an object, such as a bare number, is reported as missing the
    // member rather than as the wrong kind.
    if (!object.is_object() || !object.contains(name)) Fail(where, std::string("\"") + name + "\" is missing");
    return object[name];
  }
  std::string String(const json& object, const char* name, const std::string& where) const {
    const json& value = Member(object, name, where);
    if (!value.is_string()) Fail(where, std::string("\"") + name + "\" is not a string");
    return value.get<std::string>();
  }
  bool Bool(const json& object, const char* name, const std::string& where) const {
    const json& value = Member(object, name, where);
    if (!value.is_boolean()) Fail(where, std::string("\"") + name + "\" is not true or false");
    return value.get<bool>();
  }
  DWORD Unsigned(const json& object, const char* name, const std::string& where) const {
    const json& value = Member(object, name, where);
    // Only a JSON integer held as unsigned passes. A negative number, a fraction such as 2.5, or
    // anything above 4294967295 fails.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFFFFFFu)
      Fail(where, std::string("\"") + name + "\" is not an unsigned 32-bit number");
    return value.get<DWORD>();
  }
  // A gain in dB that a unit's 16-bit field in hundredths of a dB holds.
  SHORT Gain(const json& object, const char* name, const std::string& where) const {
    const json& value = Member(object, name, where);
    if (!value.is_number()) Fail(where, std::string("\"") + name + "\" is not a number of dB");
    // For example, 1.234 dB gives 123.4 hundredths, which rounds to 123 but is off by 0.4, so it
    // is refused. -6.5 dB gives exactly -650 and is accepted. The 1e-6 tolerance absorbs binary
    // error in values like 0.07.
    const double hundredths = value.get<double>() * 100.0;
    const double rounded = std::round(hundredths);
    if (!std::isfinite(hundredths) || rounded < -32768.0 || rounded > 32767.0 || std::fabs(hundredths - rounded) > 1e-6)
      Fail(where, std::string("\"") + name + "\" is not a gain in steps of 0.01 dB");
    return static_cast<SHORT>(rounded);
  }
  // Used only for top-level lists and for "pairs", so the place in its message is always the
  // preset.
  const json& Array(const json& object, const char* name) const {
    const json& value = Member(object, name, "the preset");
    if (!value.is_array()) Fail("the preset", std::string("\"") + name + "\" is not a list");
    return value;
  }

 private:
  std::string file_;
};

// A preset file the system would not read or write: a failure with the system's reason, not a
// wrong command line (a file whose content is wrong is one).
Failure FileFailure(const char* verb, const std::string& file, int error) {
  // An error of 0 means the stream failed without setting errno; the message then says so instead
  // of printing strerror(0).
  return Failure{std::string("Cannot ") + verb + " the preset file " + file + ": " +
                 (error != 0 ? std::strerror(error) : "the system gave no reason") + "."};
}

Preset ReadPreset(const std::string& file) {
  // A folder opens for reading but reads as nothing.
  std::error_code ignored;
  // The error_code keeps is_directory from throwing when the path cannot be examined. In that case
  // the open below fails and reports the system's reason.
  if (std::filesystem::is_directory(file, ignored)) throw FileFailure("read", file, EISDIR);
  // Cleared first so that a failed open reports its own errno and not one left over from an
  // earlier call.
  errno = 0;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw FileFailure("read", file, errno);
  std::stringstream text;
  text << stream.rdbuf();
  // Parsing without exceptions turns a syntax error into a discarded value, which the next check
  // reports as not a JSON object.
  const json root = json::parse(text.str(), nullptr, false);
  FileReader r(file);
  if (root.is_discarded() || !root.is_object()) r.Fail("the file", "not a JSON object");
  // Comparing the JSON value with the string also refuses a format member that is not a string at
  // all.
  if (!root.contains("format") || root["format"] != kFormat) r.Fail("the file", "not a tavorn-ctl preset");
  if (!root.contains("version") || root["version"] != kVersion)
    r.Fail("the file", "a preset of another version (this program reads version " + std::to_string(kVersion) + ")");

  Preset preset;
  // Only the serial is taken from "unit". The name and ids in the file are not compared with the
  // unit the preset is loaded on.
  preset.source = r.String(r.Member(root, "unit", "the preset"), "serial", "\"unit\"");
  const json& gains = r.Array(root, "outputGains");
  // Places in messages count from 1, so "output gain 1" is the first list entry.
  for (size_t i = 0; i < gains.size(); ++i) {
    const std::string where = "output gain " + std::to_string(i + 1);
    preset.gains.push_back(
        {r.String(gains[i], "output", where), r.Gain(gains[i], "gainDb", where), r.Bool(gains[i], "muted", where)});
  }
  const json& points = r.Array(root, "crossPoints");
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string where = "cross point " + std::to_string(i + 1);
    preset.crossPoints.push_back({r.String(points[i], "output", where), r.String(points[i], "input", where),
                                  r.Gain(points[i], "gainDb", where), r.Bool(points[i], "connected", where)});
  }
  const json& switches = r.Member(root, "switches", "the preset");
  if (!switches.is_object()) r.Fail("the preset", "\"switches\" is not an object");
  for (const char* name : kSwitchNames)
    if (switches.contains(name)) preset.switches[name] = r.Bool(switches, name, "\"switches\"");
  const json& echo = r.Member(root, "echo", "the preset");
  // An echo object with an empty pairs list still yields an engaged optional. It loads no pairs
  // but still has LoadPreset check that the unit has the effect.
  if (!echo.is_null()) {
    const json& pairs = r.Array(echo, "pairs");
    preset.echo.emplace();
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string where = "echo pair " + std::to_string(i + 1);
      const EchoPair pair = {r.Unsigned(pairs[i], "leftChannel", where), r.Unsigned(pairs[i], "delayMs", where),
                             r.Unsigned(pairs[i], "amplification", where)};
      // Rejects 0 and even numbers: leftChannel 2 would be the second channel of pair 1/2.
      if (pair.leftChannel == 0 || pair.leftChannel % 2 == 0)
        r.Fail(where, "\"leftChannel\" is the odd, 1-based first channel of a pair");
      preset.echo->push_back(pair);
    }
  }
  return preset;
}

// ---------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------

// What a load applies: its key in the JSON report and its words in the text, one and more.
struct AppliedLabel {
  const char* key;
  const char* one;
  const char* more;
};
// Fixes the order of the counts on the text line, whatever order things were applied in. Each key
// must match a name passed to Report::Applied.
constexpr AppliedLabel kAppliedLabels[] = {{"outputGains", "output gain", "output gains"},
                                           {"crossPoints", "cross point", "cross points"},
                                           {"switches", "switch", "switches"},
                                           {"echoPairs", "echo pair", "echo pairs"}};

// What a load did and what it could not do.
class Report {
 public:
  // Counts per key, starting from 0 for a new key. A key that was never applied stays out of both
  // the JSON and the text.
  void Applied(const char* what) { applied_[what] = applied_.value(what, 0) + 1; }
  void NotApplied(const std::string& what, const std::string& reason) {
    notApplied_.push_back({{"what", what}, {"reason", reason}});
  }
  void Untouched(const std::string& what) { untouched_.push_back(what); }
  // Only refusals decide completeness. Pins left untouched because the preset does not name them
  // do not count.
  bool Complete() const { return notApplied_.empty(); }

  void Print(bool asJson, const std::string& file, const Preset& preset, const std::string& serial) const {
    if (asJson) {
      PrintJson({{"file", file},
                 {"from", preset.source},
                 {"unit", serial},
                 {"applied", applied_},
                 {"notApplied", notApplied_},
                 {"notInPreset", untouched_},
                 {"complete", Complete()}});
      return;
    }
    std::printf("preset %s (saved from %s) loaded on %s\n", file.c_str(), preset.source.c_str(), serial.c_str());
    std::string counts;
    for (const AppliedLabel& label : kAppliedLabels) {
      if (!applied_.contains(label.key)) continue;
      // The key was checked just above, so this lookup on the const object finds it.
      const int count = applied_[label.key].get<int>();
      // For example, 2 gains and 1 switch give "2 output gains, 1 switch".
      counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + (count == 1 ? label.one : label.more);
    }
    std::printf("applied: %s\n", counts.empty() ? "nothing" : counts.c_str());
    if (!notApplied_.empty()) {
      std::printf("not applied:\n");
      for (const json& entry : notApplied_)
        std::printf("  %s: %s\n", entry["what"].get<std::string>().c_str(), entry["reason"].get<std::string>().c_str());
    }
    if (!untouched_.empty()) {
      std::string list;
      for (const std::string& what : untouched_) list += (list.empty() ? "" : ", ") + what;
      std::printf("not in the preset, left as they are: %s\n", list.c_str());
    }
  }

 private:
  json applied_ = json::object();  // name -> count
  json notApplied_ = json::array();
  std::vector<std::string> untouched_;
};

// Counts of what a pin the unit lacks took with it.
struct Skipped {
  int gains = 0;
  int crossPoints = 0;
};

// Builds the parenthesised reason for a missing pin, such as "1 output gain, 3 cross points". A
// part with a count of 0 is left out.
std::string SkippedText(const Skipped& s) {
  std::string text;
  if (s.gains > 0) text += std::to_string(s.gains) + (s.gains == 1 ? " output gain" : " output gains");
  if (s.crossPoints > 0)
    text += (text.empty() ? "" : ", ") + std::to_string(s.crossPoints) +
            (s.crossPoints == 1 ? " cross point" : " cross points");
  return text;
}

// Returns a pointer into pins, valid only while that vector lives. It is null both when the name
// does not parse and when the unit has no such pin.
const OstrelMixerPinId* Lookup(const std::vector<OstrelMixerPinId>& pins, bool output, const std::string& name) {
  const std::optional<OstrelMixerPinId> wanted = ParsePinName(output, name);
  if (!wanted) return nullptr;
  for (const OstrelMixerPinId& pin : pins)
    if (SamePin(pin, *wanted)) return &pin;
  return nullptr;
}

// Pins are read fresh from the unit rather than taken from the preset's own pin lists, so whatever
// does not match is reported. Each value goes in its own request; a refusal is recorded and
// loading goes on, so one failure never stops the rest.
Report LoadPreset(OstrelDevice& unit, const Preset& preset) {
  Report report;
  const PinSet pins = ReadPins(unit);
  // Cross point inputs are matched against hardware inputs and playback together, since the file
  // keeps a single list of points.
  const std::vector<OstrelMixerPinId> inputs = pins.Inputs();
  // Pins the unit lacks, in the order the file names them.
  std::vector<std::pair<std::string, Skipped>> missingOutputs, missingInputs;
  // A linear search keeps first-seen order. Repeated mentions of the same missing pin all add to
  // one entry, so the report has one line per pin.
  auto missing = [](std::vector<std::pair<std::string, Skipped>>& list, const std::string& name) -> Skipped& {
    for (auto& [known, skipped] : list)
      if (known == name) return skipped;
    return list.emplace_back(name, Skipped{}).second;
  };

  // Names the file mentions, used after the writes to find unit pins the preset left alone.
  std::map<std::string, bool> gainInPreset;
  for (const GainValue& value : preset.gains) {
    gainInPreset[value.output] = true;
    const OstrelMixerPinId* pin = Lookup(pins.outputs, true, value.output);
    if (pin == nullptr) {
      ++missing(missingOutputs, value.output).gains;
      continue;
    }
    // Mute goes in as the mute bit, and gain as the hundredths that ReadPreset produced.
    OstrelMixerOutputGain entry = {*pin, 0, static_cast<BYTE>(value.muted ? OSTREL_MIXER_MUTED : 0), value.gain};
    if (const DWORD status = WriteOutputGain(unit, entry); status != 0)
      report.NotApplied("output gain " + value.output, StatusText("Set output gain failed.", status));
    else
      report.Applied("outputGains");
  }

  std::map<std::string, bool> outputInPoints, inputInPoints;
  for (const CrossPointValue& value : preset.crossPoints) {
    // Recorded before lookup, so a pin the unit lacks still counts as mentioned. These maps only
    // feed the untouched list below, which walks the unit's own pins.
    outputInPoints[value.output] = inputInPoints[value.input] = true;
    const OstrelMixerPinId* output = Lookup(pins.outputs, true, value.output);
    const OstrelMixerPinId* input = Lookup(inputs, false, value.input);
    if (output == nullptr || input == nullptr) {
      // Counted once, under the output when both are missing.
      ++(output == nullptr ? missing(missingOutputs, value.output) : missing(missingInputs, value.input)).crossPoints;
      continue;
    }
    OstrelMixerCrossPoint entry = {*output, *input, value.gain, static_cast<BYTE>(value.connected ? 1 : 0), 0};
    if (const DWORD status = WriteCrossPoint(unit, entry); status != 0)
      report.NotApplied("cross point " + value.input + " -> " + value.output,
                        StatusText("Set cross point failed.", status));
    else
      report.Applied("crossPoints");
  }
  // Lines for missing pins come after all write refusals, in the order the file first named those
  // pins.
  for (const auto& [name, skipped] : missingOutputs)
    report.NotApplied("output " + name, "the unit has no such output (" + SkippedText(skipped) + ")");
  for (const auto& [name, skipped] : missingInputs)
    report.NotApplied("input " + name, "the unit has no such input (" + SkippedText(skipped) + ")");
  // An output counts as touched if the preset names it in either the gains or the cross points.
  for (const OstrelMixerPinId& pin : pins.outputs)
    if (!gainInPreset.count(PinName(true, pin)) && !outputInPoints.count(PinName(true, pin)))
      report.Untouched("output " + PinName(true, pin));
  for (const OstrelMixerPinId& pin : inputs)
    if (!inputInPoints.count(PinName(false, pin))) report.Untouched("input " + PinName(false, pin));

  // The switches, with the device page's error texts.
  struct SwitchWrite {
    const char* name;
    const char* failure;
    DWORD (*write)(OstrelDevice&, bool);
  };
  // Captureless lambdas convert to plain function pointers, so the table can be static constexpr.
  // Its order is the order in which the writes are made.
  static constexpr SwitchWrite kSwitchWrites[] = {
      {"spdifPassThrough", "Set SPDIF pass through failed.",
       [](OstrelDevice& u, bool on) { return u.SetSpdifPassThrough(0, 0, on); }},
      {"bypassVolume", "Set Bypass volume failed.",
       [](OstrelDevice& u, bool on) { return u.SetBypassVolume(on ? 1 : 0); }},
      {"bypassMute", "Set Bypass mute failed.", [](OstrelDevice& u, bool on) { return u.SetBypassMute(on ? 1 : 0); }},
  };
  for (const SwitchWrite& s : kSwitchWrites) {
    auto it = preset.switches.find(s.name);
    // A switch the preset does not name keeps the unit's current setting.
    if (it == preset.switches.end()) continue;
    if (const DWORD status = s.write(unit, it->second); status != 0)
      report.NotApplied(std::string("switch ") + s.name, StatusText(s.failure, status));
    else
      report.Applied("switches");
  }

  if (preset.echo) {
    DWORD channels = 0, maxDelay = 0;
    // A single not-applied line covers the whole echo section when the unit has no effect or its
    // channel count cannot be read.
    if (!(unit.GetInfo().Flags & OSTREL_DEVICE_FLAG_EFFECT_PLUGIN)) {
      report.NotApplied("echo", "the unit has no echo effect (" + std::to_string(preset.echo->size()) + " pairs)");
    } else if (const DWORD status = ReadEchoValue(unit, OSTREL_PLUGIN_CHANNEL_COUNT, channels); status != 0) {
      report.NotApplied("echo", StatusText("Reading the echo channel count failed.", status));
    } else {
      // A failed maximum-delay read does not stop loading; the delay check below uses
      // kDefaultMaxEchoDelayMs instead.
      if (ReadEchoValue(unit, OSTREL_PLUGIN_MAX_DELAY, maxDelay) != 0) maxDelay = kDefaultMaxEchoDelayMs;
      for (const EchoPair& pair : *preset.echo) {
        const DWORD channel = pair.leftChannel - 1;
        const std::string what =
            "echo pair " + std::to_string(pair.leftChannel) + "/" + std::to_string(pair.leftChannel + 1);
        // For example, leftChannel 3 gives channel 2. With 4 channels, 3 < 4 and the pair passes;
        // with 3 channels the right channel would not exist, so it is refused.
        if (channel + 1 >= channels) {
          report.NotApplied(what, "the unit's echo effect has " + std::to_string(channels) + " channels");
        } else if (pair.delayMs > maxDelay) {
          report.NotApplied(what, "a delay of " + std::to_string(pair.delayMs) +
                                      " ms is beyond the unit's maximum of " + std::to_string(maxDelay) + " ms");
        } else if (pair.amplification > kMaxEchoAmplification) {
          report.NotApplied(what, "an amplification above 1000 thousandths");
        } else if (const DWORD d = WriteEchoPair(unit, OSTREL_PLUGIN_DELAY, channel, pair.delayMs); d != 0) {
          report.NotApplied(what, StatusText("Set echo delay failed.", d));
        } else if (const DWORD a = WriteEchoPair(unit, OSTREL_PLUGIN_AMPLIFICATION, channel, pair.amplification);
                   a != 0) {
          report.NotApplied(what, StatusText("Set echo amplification failed.", a));
        } else {
          report.Applied("echoPairs");
        }
      }
    }
  }
  return report;
}

}  // namespace

// All three words are taken and Done is checked before any file or unit is touched, so a wrong
// command line fails first.
int CmdPreset(Invocation& in) {
  const std::string action = in.args.Word("save or load");
  const std::string serial = in.args.Word("SERIAL");
  const std::string file = in.args.Word("FILE");
  in.args.Done();
  if (action == "save") {
    Session session(false);
    // The preset is built from the unit before the file is opened and truncated.
    const json preset = SavePreset(session.Unit(serial));
    errno = 0;
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream) throw FileFailure("write", file, errno);
    stream << preset.dump(2) << "\n";
    // Closing flushes the stream; checking it afterwards catches a write that only failed at the
    // flush.
    stream.close();
    if (!stream) throw FileFailure("write", file, errno);
    return kExitOk;
  }
  if (action != "load") throw UsageError{"preset takes save or load, not " + action};
  // The file is read and checked completely before any session is opened, so a malformed preset
  // never reaches the unit.
  const Preset preset = ReadPreset(file);
  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  const Report report = LoadPreset(unit, preset);
  report.Print(in.json, file, preset, serial);
  // Flushes the report before the exit status is returned.
  std::fflush(stdout);
  // Any not-applied entry makes the exit kExitRefused, even when everything else was written.
  return report.Complete() ? kExitOk : kExitRefused;
}

}  // namespace ctl
