// tavorn-ctl: the commands of one unit, written straight to the unit as the device page and the
// mixer windows do: S/PDIF input and pass-through, the bypass switches, output gains, cross points
// and the level meters.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Ctl.h"

namespace ctl {

namespace {

// The S/PDIF input line of the device page; "" when the read failed for another reason.
std::string SpdifText(DWORD status, const OstrelSpdifStatus& s) {
  if (status == OSTREL_STATUS_OBJECT_NOT_FOUND) return "SPDIF not available";
  if (status != 0) return "";
  switch (s.LockState) {
    case OSTREL_SPDIF_NOT_STREAMING: return "Not Streaming";
    case OSTREL_SPDIF_NO_SIGNAL: return "No Signal";
    case OSTREL_SPDIF_SYNCHRONISING: return "Synchronizing";
    case OSTREL_SPDIF_LOCKED:
      switch (s.Format) {
        case OSTREL_SPDIF_FORMAT_UNKNOWN: return "Locked (unknown Format)";
        case OSTREL_SPDIF_FORMAT_PCM: return "Locked (PCM " + std::to_string(s.SampleRate) + " Hz)";
        case OSTREL_SPDIF_FORMAT_NON_PCM: return "Locked (Non-PCM)";
      }
      return "invalid Format";
  }
  return "invalid State";
}

// A bypass switch and how the device page reads, writes and names it.
struct BypassSwitch {
  const char* name;
  DWORD (OstrelDevice::*get)(BYTE&);
  DWORD (OstrelDevice::*set)(BYTE);
  const char* failure;  // the page's error text
};
constexpr BypassSwitch kBypassSwitches[] = {
    {"volume", &OstrelDevice::GetBypassVolume, &OstrelDevice::SetBypassVolume, "Set Bypass volume failed."},
    {"mute", &OstrelDevice::GetBypassMute, &OstrelDevice::SetBypassMute, "Set Bypass mute failed."},
};

json GainJson(const OstrelMixerOutputGain& g) {
  return {{"output", PinName(true, g.Output)},
          {"gain", g.Gain},
          {"gainDb", Db(g.Gain)},
          {"muted", (g.Mute & OSTREL_MIXER_MUTED) != 0}};
}

json CrossPointJson(const OstrelMixerCrossPoint& p) {
  return {{"output", PinName(true, p.Output)},
          {"input", PinName(false, p.Input)},
          {"gain", p.Gain},
          {"gainDb", Db(p.Gain)},
          {"connected", p.Connected == 1}};
}

// Meters as text: a bar over the meters' range, -60 dB to full scale, as in the mixer.
constexpr int kBarFloor = -6000;
constexpr int kBarWidth = 40;

std::string Bar(SHORT level) {
  const int clamped = std::clamp<int>(level, kBarFloor, 0);
  const int filled = (clamped - kBarFloor) * kBarWidth / -kBarFloor;
  return "|" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), '.') + "|";
}

// One reading of all meters of a unit: outputs, then hardware inputs and playback channels. The
// level arrays are filled with the pins once; each reading is one request per group, as in the
// mixer window.
class Meters {
 public:
  explicit Meters(OstrelDevice& unit) : unit_(unit) {
    const PinSet pins = ReadPins(unit);
    for (const OstrelMixerPinId& pin : pins.outputs) outputs_.push_back({pin, 0, {}});
    for (const OstrelMixerPinId& pin : pins.Inputs()) inputs_.push_back({pin, 0, {}});
  }

  void Read() {
    if (!outputs_.empty())
      Check(unit_.GetOutputLevels(outputs_.data(), static_cast<DWORD>(outputs_.size())),
            "Reading the output levels failed.");
    if (!inputs_.empty())
      Check(unit_.GetInputLevels(inputs_.data(), static_cast<DWORD>(inputs_.size())),
            "Reading the input levels failed.");
  }

  json Json() const {
    json j = {{"outputs", json::array()}, {"inputs", json::array()}};
    for (const OstrelMixerLevel& l : outputs_)
      j["outputs"].push_back({{"pin", PinName(true, l.Pin)}, {"level", l.Level}, {"levelDb", Db(l.Level)}});
    for (const OstrelMixerLevel& l : inputs_)
      j["inputs"].push_back({{"pin", PinName(false, l.Pin)}, {"level", l.Level}, {"levelDb", Db(l.Level)}});
    return j;
  }

  // The text block; its number of lines does not change between readings.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    auto add = [&](const char* title, bool output, const std::vector<OstrelMixerLevel>& levels) {
      lines.push_back(title);
      for (const OstrelMixerLevel& l : levels) {
        char text[160];
        std::snprintf(text, sizeof text, "  %-18s %8s dB %s", PinName(output, l.Pin).c_str(), FormatDb(l.Level).c_str(),
                      Bar(l.Level).c_str());
        lines.push_back(text);
      }
    };
    add("outputs", true, outputs_);
    add("inputs", false, inputs_);
    return lines;
  }

 private:
  OstrelDevice& unit_;
  std::vector<OstrelMixerLevel> outputs_;
  std::vector<OstrelMixerLevel> inputs_;
};

// The amplification in thousandths from "0.5" or "1" (0 to 1, three decimals at most).
DWORD ParseAmplification(const std::string& word) {
  const std::optional<long long> thousandths = ParseDecimal(word, 1000);
  if (!thousandths || *thousandths < 0 || *thousandths > kMaxEchoAmplification)
    throw UsageError{"an amplification is 0 to 1 in steps of 0.001, not " + word};
  return static_cast<DWORD>(*thousandths);
}

// "%u.%02u" of the echo page: 500 thousandths show as 0.50.
std::string AmplificationText(DWORD thousandths) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%02u", thousandths / 1000, (thousandths % 1000) / 10);
  return text;
}

}  // namespace

int CmdSpdif(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  std::optional<bool> passThrough;
  if (std::optional<std::string> word = in.args.OptionalWord()) {
    if (*word != "pass-through") throw UsageError{"unexpected argument " + *word + " (pass-through on|off)"};
    passThrough = ParseSwitch(in.args.Word("on or off"), "pass-through");
  }
  in.args.Done();
  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  if (passThrough) {
    Check(unit.SetSpdifPassThrough(0, 0, *passThrough), "Set SPDIF pass through failed.");
    return kExitOk;
  }
  OstrelSpdifStatus input;
  const DWORD inputStatus = unit.GetSpdifInputStatus(0, input);
  bool enabled = false;
  Check(unit.GetSpdifPassThrough(0, 0, enabled), "Reading the SPDIF pass through failed.");
  if (inputStatus != 0 && inputStatus != OSTREL_STATUS_OBJECT_NOT_FOUND)
    Check(inputStatus, "Reading the SPDIF IN status failed.");
  if (in.json) {
    json inputJson = nullptr;
    if (inputStatus == 0)
      inputJson = {{"lockState", input.LockState},
                   {"format", input.Format},
                   {"sampleRate", input.SampleRate},
                   {"text", SpdifText(inputStatus, input)}};
    PrintJson({{"input", inputJson}, {"passThrough", enabled}});
    return kExitOk;
  }
  std::printf("input: %s\npass-through: %s\n", SpdifText(inputStatus, input).c_str(), enabled ? "on" : "off");
  return kExitOk;
}

int CmdBypass(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  const std::string which = in.args.Word("volume or mute");
  const std::optional<std::string> value = in.args.OptionalWord();
  in.args.Done();
  const BypassSwitch* bypass = nullptr;
  for (const BypassSwitch& entry : kBypassSwitches)
    if (which == entry.name) bypass = &entry;
  if (bypass == nullptr) throw UsageError{"the bypass switch is volume or mute, not " + which};
  const std::optional<bool> on = value ? std::optional(ParseSwitch(*value, "a bypass switch")) : std::nullopt;
  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  if (on) {
    Check((unit.*bypass->set)(*on ? 1 : 0), bypass->failure);
    return kExitOk;
  }
  BYTE state = 0;
  Check((unit.*bypass->get)(state), std::string("Reading the bypass ") + bypass->name + " switch failed.");
  if (in.json)
    PrintJson({{"switch", bypass->name}, {"on", state != 0}});
  else
    std::printf("bypass %s: %s\n", bypass->name, state != 0 ? "on" : "off");
  return kExitOk;
}

int CmdGain(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  const std::string output = in.args.Word("OUTPUT");
  const std::optional<std::string> value = in.args.OptionalWord();
  in.args.Done();
  std::optional<SHORT> gain;
  if (value) gain = ParseGain(*value);
  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  OstrelMixerOutputGain entry = {};
  entry.Output = FindPin(ReadPins(unit).outputs, true, output);
  Check(ReadOutputGain(unit, entry), "Reading the output gain failed.");
  if (value) {
    // -inf mutes and keeps the gain, as the mixer's mute toggle; a gain in dB sets it and unmutes.
    if (gain) {
      entry.Gain = *gain;
      entry.Mute = static_cast<BYTE>(entry.Mute & ~OSTREL_MIXER_MUTED);
    } else {
      entry.Mute = static_cast<BYTE>(entry.Mute | OSTREL_MIXER_MUTED);
    }
    Check(WriteOutputGain(unit, entry), "Set output gain failed.");
    return kExitOk;
  }
  if (in.json)
    PrintJson(GainJson(entry));
  else
    std::printf("%s: %s dB%s\n", PinName(true, entry.Output).c_str(), FormatDb(entry.Gain).c_str(),
                (entry.Mute & OSTREL_MIXER_MUTED) ? ", muted" : "");
  return kExitOk;
}

int CmdCrossPoint(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  const std::string output = in.args.Word("OUTPUT");
  const std::string input = in.args.Word("INPUT");
  const std::optional<std::string> value = in.args.OptionalWord();
  in.args.Done();
  std::optional<SHORT> gain;
  if (value) gain = ParseGain(*value);
  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  const PinSet pins = ReadPins(unit);
  OstrelMixerCrossPoint point = {};
  point.Output = FindPin(pins.outputs, true, output);
  point.Input = FindPin(pins.Inputs(), false, input);
  Check(ReadCrossPoint(unit, point), "Reading the cross point failed.");
  if (value) {
    // A gain connects the input at that gain; -inf disconnects it and keeps the gain, as the
    // cross-point editor's check box does.
    if (gain) point.Gain = *gain;
    point.Connected = gain ? 1 : 0;
    Check(WriteCrossPoint(unit, point), "Set cross point failed.");
    return kExitOk;
  }
  if (in.json)
    PrintJson(CrossPointJson(point));
  else
    std::printf("%s -> %s: %s\n", PinName(false, point.Input).c_str(), PinName(true, point.Output).c_str(),
                point.Connected == 1 ? (FormatDb(point.Gain) + " dB").c_str()
                                     : ("off (gain " + FormatDb(point.Gain) + " dB)").c_str());
  return kExitOk;
}

int CmdLevels(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  const bool watch = in.args.Flag("--watch");
  in.args.Done();
  HANDLE stop = watch ? StopEvent() : nullptr;
  Session session(false);
  Meters meters(session.Unit(serial));
  // A reading ten times a second is enough for eyes and scripts; the mixer's meters take 50.
  constexpr DWORD kWatchPeriodMs = 100;
  const bool redraw = watch && !in.json && isatty(STDOUT_FILENO);
  size_t drawn = 0;
  for (;;) {
    meters.Read();
    if (in.json) {
      PrintJson(meters.Json());
    } else {
      const std::vector<std::string> lines = meters.Lines();
      // On a terminal each reading overwrites the last; elsewhere readings follow each other.
      if (redraw && drawn > 0) std::printf("\x1b[%zuA", drawn);
      for (const std::string& line : lines) std::printf(redraw ? "%s\x1b[K\n" : "%s\n", line.c_str());
      if (watch && !redraw) std::printf("\n");
      drawn = lines.size();
    }
    FlushOutput();
    if (!watch || WaitForSingleObject(stop, kWatchPeriodMs) == WAIT_OBJECT_0) break;
  }
  return kExitOk;
}

}  // namespace ctl

namespace ctl {

int CmdEcho(Invocation& in) {
  const std::optional<std::string> delayWord = in.args.Value("--delay");
  const std::optional<std::string> amplificationWord = in.args.Value("--amplification");
  const std::string serial = in.args.Word("SERIAL");
  const std::optional<std::string> pairWord = in.args.OptionalWord();
  in.args.Done();
  if ((delayWord || amplificationWord) && !pairWord) throw UsageError{"a change names the PAIR it is for"};
  // A pair by its channels, "3/4", or by its first channel, "3"; channels count from 1.
  std::optional<DWORD> first;
  if (pairWord) {
    const size_t slash = pairWord->find('/');
    first = ParseNumber(pairWord->substr(0, slash), 64, "a pair's first channel");
    if (*first == 0 || *first % 2 == 0 ||
        (slash != std::string::npos &&
         ParseNumber(pairWord->substr(slash + 1), 64, "a pair's second channel") != *first + 1))
      throw UsageError{"a pair is its two channels, 1/2, 3/4 ..., or its odd first channel; not " + *pairWord};
  }
  // Plain values with their flags: the optimiser cannot follow an optional's state here.
  const bool setDelay = delayWord.has_value();
  const DWORD delay = setDelay ? ParseNumber(*delayWord, 0xFFFF, "--delay") : 0;
  const bool setAmplification = amplificationWord.has_value();
  const DWORD amplification = setAmplification ? ParseAmplification(*amplificationWord) : 0;

  Session session(false);
  OstrelDevice& unit = session.Unit(serial);
  if (!(unit.GetInfo().Flags & OSTREL_DEVICE_FLAG_EFFECT_PLUGIN))
    throw Failure{"The unit " + serial + " has no echo effect."};
  DWORD channels = 0, maxDelay = 0;
  Check(ReadEchoValue(unit, OSTREL_PLUGIN_CHANNEL_COUNT, channels), "Reading the echo channel count failed.");
  // As the echo page: 100 ms when the unit does not say.
  if (ReadEchoValue(unit, OSTREL_PLUGIN_MAX_DELAY, maxDelay) != 0) maxDelay = kDefaultMaxEchoDelayMs;
  if (first && *first + 1 > channels)
    throw Failure{"The echo effect of " + serial + " has " + std::to_string(channels) + " channels."};
  if (setDelay && delay > maxDelay)
    throw Failure{"The echo delay of " + serial + " is 0 to " + std::to_string(maxDelay) + " ms."};
  if (setDelay || setAmplification) {
    if (setDelay) Check(WriteEchoPair(unit, OSTREL_PLUGIN_DELAY, *first - 1, delay), "Set echo delay failed.");
    if (setAmplification)
      Check(WriteEchoPair(unit, OSTREL_PLUGIN_AMPLIFICATION, *first - 1, amplification),
            "Set echo amplification failed.");
    return kExitOk;
  }

  json pairs = json::array();
  std::string text;
  for (DWORD channel = 0; channel + 1 < channels; channel += 2) {
    if (first && channel != *first - 1) continue;
    DWORD d = 0, a = 0;
    Check(ReadEchoChannel(unit, OSTREL_PLUGIN_DELAY, channel, d), "Reading the echo delay failed.");
    Check(ReadEchoChannel(unit, OSTREL_PLUGIN_AMPLIFICATION, channel, a), "Reading the echo amplification failed.");
    pairs.push_back({{"leftChannel", channel + 1}, {"delayMs", d}, {"amplification", a}});
    char line[96];
    std::snprintf(line, sizeof line, "Channel %02u/%02u: delay %u ms, amplification %s\n", channel + 1, channel + 2, d,
                  AmplificationText(a).c_str());
    text += line;
  }
  if (in.json)
    PrintJson({{"channels", channels}, {"maxDelayMs", maxDelay}, {"pairs", pairs}});
  else
    std::printf("echo: %u channels, delay up to %u ms\n%s", channels, maxDelay, text.c_str());
  return kExitOk;
}

}  // namespace ctl
