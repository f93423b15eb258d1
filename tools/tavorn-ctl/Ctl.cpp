// tavorn-ctl: the shared parts: error texts, the command-line words, the driver connection, the
// names of mixer pins and the dB notation of gains.
#include "Ctl.h"

#include <w32/utf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ctl {

std::string StatusText(const std::string& text, DWORD status) {
  const char* name = OstrelStatusName(status);
  std::string message = text + " (Status=" + name + ").";
  if (std::strcmp(name, "???") == 0) {
    char code[32];
    std::snprintf(code, sizeof code, " Code 0x%08X.", static_cast<unsigned>(status));
    message += code;
  }
  switch (status) {
    case OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE:
      message += "\nThe device is not connected to a USB high-speed port.";
      break;
    case OSTREL_STATUS_NO_DEVICES: message += "\nThere are no devices connected."; break;
    case OSTREL_STATUS_NO_STREAMING_DEVICE: message += "\nThere is no device selected for streaming."; break;
  }
  return message;
}

void Check(DWORD status, const std::string& text) {
  if (status != 0) throw Failure{StatusText(text, status)};
}

Arguments::Arguments(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) words_.push_back(argv[i]);
}

// The option and its value are both removed, so Done no longer sees them, and a repeated call
// finds the next occurrence; CmdWatch relies on that to collect every --code. The following word
// is taken as the value even when it begins with "--".
std::optional<std::string> Arguments::Value(const std::string& name) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] != name) continue;
    if (i + 1 >= words_.size()) throw UsageError{name + " needs a value"};
    std::string value = words_[i + 1];
    words_.erase(words_.begin() + static_cast<long>(i), words_.begin() + static_cast<long>(i) + 2);
    return value;
  }
  return std::nullopt;
}

// Only the first occurrence is removed; a second copy of the same flag stays behind and Done
// reports it.
bool Arguments::Flag(const std::string& name) {
  auto it = std::find(words_.begin(), words_.end(), name);
  if (it == words_.end()) return false;
  words_.erase(it);
  return true;
}

// Words that begin with "--" are passed over and left in place, so an option the command never
// asked for is still there when Done reports it as an unknown option.
std::optional<std::string> Arguments::OptionalWord() {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i].rfind("--", 0) == 0) continue;
    std::string word = words_[i];
    words_.erase(words_.begin() + static_cast<long>(i));
    return word;
  }
  return std::nullopt;
}

std::string Arguments::Word(const char* what) {
  std::optional<std::string> word = OptionalWord();
  if (!word) throw UsageError{std::string("missing ") + what};
  return *word;
}

// Only the first word left over is reported; it is named an option when it begins with "--",
// otherwise an argument.
void Arguments::Done() const {
  if (words_.empty()) return;
  const std::string& word = words_.front();
  throw UsageError{(word.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + word};
}

bool ParseSwitch(const std::string& word, const char* what) {
  if (word == "on") return true;
  if (word == "off") return false;
  throw UsageError{std::string(what) + " is on or off, not " + word};
}

// The sign checks are needed because strtoull accepts a leading '-' and wraps the value round;
// `*end != 0` rejects trailing text, errno catches values beyond unsigned long long, and the limit
// check catches the rest. For example, "300" with limit 255 is a UsageError, and an empty word is
// one too.
DWORD ParseNumber(const std::string& word, DWORD limit, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
  if (word.empty() || word[0] == '-' || word[0] == '+' || *end != 0 || errno != 0 || value > limit)
    throw UsageError{std::string(what) + " is a number from 0 to " + std::to_string(limit) + ", not " + word};
  return static_cast<DWORD>(value);
}

Session::Session(bool withEvents) {
  const DWORD status = withEvents ? client_.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT)
                                  : client_.ConnectPlain(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_AUXILIARY_A);
  if (status == 0) return;
  const char* name = OstrelStatusName(status);
  char detail[96];
  if (std::strcmp(name, "???") == 0)
    std::snprintf(detail, sizeof detail, "error %u", static_cast<unsigned>(status));
  else
    std::snprintf(detail, sizeof detail, "%s", name);
  throw Failure{std::string("Driver not available: the Ostrel USB driver cannot be opened (") + detail + ")."};
}

// The device list is refreshed at most once per Session, on the first lookup. The match on the
// serial number is exact; when no unit matches, the message lists every serial seen, or "none".
OstrelDevice& Session::Unit(const std::string& serial) {
  if (!refreshed_) {
    bool changed = false;
    Check(client_.RefreshDevices(changed), "Reading the device list failed.");
    refreshed_ = true;
  }
  std::string known;
  for (DWORD i = 0; i < client_.GetDeviceCount(); ++i) {
    OstrelDevice* unit = client_.GetDevice(i);
    if (unit == nullptr) continue;
    if (Serial(unit->GetInfo()) == serial) return *unit;
    known += (known.empty() ? "" : ", ") + Serial(unit->GetInfo());
  }
  throw Failure{"There is no unit " + serial + " (units: " + (known.empty() ? "none" : known) + ")."};
}

// Works on a copy, so terminating the fixed-size field does not change the caller's info.
std::string Serial(const OstrelDeviceInfo& info) {
  OstrelDeviceInfo copy = info;
  OstrelTerminate(copy.SerialNumber);
  return w32::Utf16ToUtf8(copy.SerialNumber);
}

std::string Name(const OstrelDeviceInfo& info) {
  OstrelDeviceInfo copy = info;
  OstrelTerminate(copy.DeviceName);
  return w32::Utf16ToUtf8(copy.DeviceName);
}

// ---------------------------------------------------------------------------------------------
// Mixer pins
// ---------------------------------------------------------------------------------------------

namespace {

// The name of each pin type in the two pin spaces.
struct PinTypeName {
  bool output;  // the mixer-output space; else the space of both input lists
  BYTE type;
  const char* name;
};
constexpr PinTypeName kPinTypeNames[] = {
    {true, OSTREL_PIN_TYPE_ANALOG, "analog-out"},
    {true, OSTREL_PIN_TYPE_SPDIF, "spdif-out"},
    {true, OSTREL_PIN_TYPE_VIRTUAL_IN, "virtual-in"},
    {false, OSTREL_PIN_TYPE_ANALOG, "analog-in"},
    {false, OSTREL_PIN_TYPE_SPDIF, "spdif-in"},
    {false, OSTREL_PIN_TYPE_PLAYBACK, "playback"},
    {false, OSTREL_PIN_TYPE_PLAYBACK_SPDIF, "playback-spdif"},
    {false, OSTREL_PIN_TYPE_VIRTUAL_IN, "virtual-in"},
};

// A type without a name of its own is written "pin<type>".
constexpr const char* kUnnamedTypePrefix = "pin";

// A failed read counts as an empty list; the min keeps a count larger than the room offered from
// growing the vector past what the driver could have filled.
std::vector<OstrelMixerPinId> ReadPinList(OstrelDevice& unit, DWORD kind, DWORD capacity) {
  std::vector<OstrelMixerPinId> pins(capacity);
  DWORD count = 0;
  if (unit.GetMixerPins(kind, pins.data(), capacity, count) != 0) count = 0;
  pins.resize(std::min(count, capacity));
  return pins;
}

}  // namespace

std::vector<OstrelMixerPinId> PinSet::Inputs() const {
  std::vector<OstrelMixerPinId> all = hardwareInputs;
  all.insert(all.end(), playback.begin(), playback.end());
  return all;
}

// The braces fill outputs, hardwareInputs and playback in the order they are declared in PinSet.
PinSet ReadPins(OstrelDevice& unit) {
  return {ReadPinList(unit, OSTREL_MIXER_LIST_OUTPUTS, OSTREL_MAX_MIXER_OUTPUT_PINS),
          ReadPinList(unit, OSTREL_MIXER_LIST_HARDWARE_INPUTS, OSTREL_MAX_MIXER_INPUT_PINS),
          ReadPinList(unit, OSTREL_MIXER_LIST_PLAYBACK, OSTREL_MAX_MIXER_INPUT_PINS)};
}

// The label counts from 1: type spdif-out, channel 0 in the output space gives "spdif-out-1". A
// type the table lacks gives for example "pin9-3" for type 9, channel 2.
std::string PinName(bool output, const OstrelMixerPinId& pin) {
  const std::string number = std::to_string(pin.Channel + 1);
  for (const PinTypeName& entry : kPinTypeNames)
    if (entry.output == output && entry.type == pin.PinType) return std::string(entry.name) + "-" + number;
  return kUnnamedTypePrefix + std::to_string(pin.PinType) + "-" + number;
}

std::optional<OstrelMixerPinId> ParsePinName(bool output, const std::string& name) {
  OstrelMixerPinId pin = {};
  // TYPE:CHANNEL, both decimal, the channel 0-based.
  if (const size_t colon = name.find(':'); colon != std::string::npos) {
    try {
      pin.PinType = static_cast<BYTE>(ParseNumber(name.substr(0, colon), 0xFF, "a pin type"));
      pin.Channel = static_cast<BYTE>(ParseNumber(name.substr(colon + 1), 0xFF, "a channel"));
    } catch (const UsageError&) {
      return std::nullopt;
    }
    return pin;
  }
  // The last dash splits the name, so "playback-spdif-2" gives the prefix "playback-spdif" and the
  // number 2.
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 >= name.size()) return std::nullopt;
  const std::string prefix = name.substr(0, dash);
  DWORD number = 0;
  try {
    // The limit is 0x100, because label N stands for channel N-1: "analog-in-256" is channel 255,
    // and 0 is rejected just below.
    number = ParseNumber(name.substr(dash + 1), 0x100, "a channel number");
  } catch (const UsageError&) {
    return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  pin.Channel = static_cast<BYTE>(number - 1);
  for (const PinTypeName& entry : kPinTypeNames)
    if (entry.output == output && prefix == entry.name) {
      pin.PinType = entry.type;
      return pin;
    }
  // The "pin<type>" form that PinName writes for unnamed types is read back here: "pin9-3" is type
  // 9, channel 2. A bare "pin-3" fails, since ParseNumber rejects the empty type.
  if (prefix.rfind(kUnnamedTypePrefix, 0) == 0) {
    try {
      pin.PinType = static_cast<BYTE>(ParseNumber(prefix.substr(std::strlen(kUnnamedTypePrefix)), 0xFF, "a type"));
    } catch (const UsageError&) {
      return std::nullopt;
    }
    return pin;
  }
  return std::nullopt;
}

bool SamePin(const OstrelMixerPinId& a, const OstrelMixerPinId& b) {
  return a.PinType == b.PinType && a.Channel == b.Channel;
}

// The pin returned is the unit's own entry, not the parsed one, so the bytes the driver gave it
// are what later requests carry. A word that is no pin name is a usage error; a valid name the
// unit lacks is a Failure that lists the pins it has.
OstrelMixerPinId FindPin(const std::vector<OstrelMixerPinId>& pins, bool output, const std::string& name) {
  const std::optional<OstrelMixerPinId> wanted = ParsePinName(output, name);
  if (!wanted)
    throw UsageError{"no " + std::string(output ? "output" : "input") + " is called " + name +
                     (output ? " (outputs: analog-out-N, spdif-out-N, virtual-in-N or TYPE:CHANNEL)"
                             : " (inputs: analog-in-N, spdif-in-N, playback-N, playback-spdif-N, "
                               "virtual-in-N or TYPE:CHANNEL)")};
  for (const OstrelMixerPinId& pin : pins)
    if (SamePin(pin, *wanted)) return pin;
  std::string known;
  for (const OstrelMixerPinId& pin : pins) known += (known.empty() ? "" : " ") + PinName(output, pin);
  throw Failure{"The unit has no " + std::string(output ? "output " : "input ") + name +
                " (it has: " + (known.empty() ? "none" : known) + ")."};
}

// ---------------------------------------------------------------------------------------------
// Gains
// ---------------------------------------------------------------------------------------------

std::optional<long long> ParseDecimal(const std::string& word, int scale) {
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // Plain decimal notation only: no exponents, hexadecimal, infinities or NaNs.
  if (word.empty() || *end != 0 || !std::isfinite(value) || word.find_first_of("eExXnN") != std::string::npos)
    return std::nullopt;
  // The 1e15 bound keeps the value inside what llround can return. A scaled value that is not
  // within 1e-6 of a whole unit is rejected: "1.234" with scale 100 is 123.4, which rounds to 123
  // and is refused.
  const double scaled = value * scale;
  if (std::fabs(scaled) > 1e15) return std::nullopt;
  const long long units = std::llround(scaled);
  if (std::fabs(scaled - static_cast<double>(units)) > 1e-6) return std::nullopt;
  return units;
}

std::optional<SHORT> ParseGain(const std::string& word) {
  // "-inf" is the only spelling of silence; "inf" and "+inf" go on to ParseDecimal, which rejects
  // them.
  if (word == "-inf") return std::nullopt;
  const std::optional<long long> hundredths = ParseDecimal(word, 100);
  if (!hundredths || *hundredths < kMinCommandGain || *hundredths > kMaxCommandGain)
    throw UsageError{"a gain is -60 to +6 dB in steps of 0.01 dB, or -inf; not " + word};
  return static_cast<SHORT>(*hundredths);
}

std::string FormatDb(int hundredths) {
  // The sign is written apart from the digits so that values between -99 and -1 keep it: -5 gives
  // "-0.05", and -650 gives "-6.50".
  const int magnitude = hundredths < 0 ? -hundredths : hundredths;
  char text[32];
  std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", magnitude / 100, magnitude % 100);
  return text;
}

double Db(int hundredths) { return hundredths / 100.0; }

DWORD ReadOutputGain(OstrelDevice& unit, OstrelMixerOutputGain& gain) { return unit.GetOutputGains(&gain, 1); }
DWORD WriteOutputGain(OstrelDevice& unit, OstrelMixerOutputGain& gain) { return unit.SetOutputGains(&gain, 1); }
DWORD ReadCrossPoint(OstrelDevice& unit, OstrelMixerCrossPoint& point) { return unit.GetCrossPointGains(&point, 1); }
DWORD WriteCrossPoint(OstrelDevice& unit, OstrelMixerCrossPoint& point) { return unit.SetCrossPointGains(&point, 1); }

// ---------------------------------------------------------------------------------------------
// Echo effect
// ---------------------------------------------------------------------------------------------

DWORD ReadEchoValue(OstrelDevice& unit, DWORD selector, DWORD& value) {
  OstrelPluginParameter p = {};
  p.Selector = selector;
  const DWORD status = unit.GetPluginParameter(p, sizeof p);
  // For these selectors the answer comes back in the ChannelCount field, and not in an entry.
  if (status == 0) value = p.ChannelCount;  // the selector's one-word answer
  return status;
}

// A pair is read on its left channel.
DWORD ReadEchoChannel(OstrelDevice& unit, DWORD selector, DWORD channel, DWORD& value) {
  OstrelPluginParameter p = {};
  p.Selector = selector;
  p.EntryCount = 1;
  p.Entries[0].Channel = channel;
  const DWORD status = unit.GetPluginParameter(p, sizeof p);
  if (status == 0) value = p.Entries[0].Value;
  return status;
}

// A write sets both channels of the pair to the same value.
DWORD WriteEchoPair(OstrelDevice& unit, DWORD selector, DWORD channel, DWORD value) {
  OstrelPluginParameter p = {};
  p.Selector = selector;
  p.EntryCount = 2;
  // Entry 0 is the given channel and entry 1 is the next one; both carry the same value.
  p.Entries[0] = {channel, value};
  p.Entries[1] = {channel + 1, value};
  return unit.SetPluginParameter(p, sizeof p);
}

void PrintJson(const json& value) { std::printf("%s\n", value.dump().c_str()); }

void FlushOutput() {
  // errno is cleared first, so a code left over from earlier is not reported as the reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int error = errno;
  throw Failure{std::string("Cannot write the output: ") +
                (error != 0 ? std::strerror(error) : "the system gave no reason") + "."};
}

namespace {

HANDLE g_stopEvent = nullptr;

// Setting the event is the only thing the handler does. Returning TRUE marks the event handled, so
// the default handler, which would end the process, does not run.
BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stopEvent);
  return TRUE;
}

}  // namespace

HANDLE StopEvent() {
  if (g_stopEvent == nullptr) {
    // The event is manual-reset and starts unsignalled, so once Ctrl+C is pressed it stays
    // signalled for every later wait. It and the handler are set up on the first call only.
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stopEvent == nullptr || !SetConsoleCtrlHandler(OnConsoleControl, TRUE))
      throw Failure{"Cannot watch for Ctrl+C (error " + std::to_string(GetLastError()) + ")."};
  }
  return g_stopEvent;
}

}  // namespace ctl
