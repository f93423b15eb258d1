// tavorn-ctl: the driver-wide commands: the units, the streaming status, the sample rate, the buffer
// sizes, the streaming unit and mode, the policy, a unit's sound-device configuration (a request
// like the others) and the notifications as they come.
#include <w32/utf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Ctl.h"

namespace ctl {

namespace {

// The state is used as an index into the names; any value beyond the last name is "unknown".
const char* StateName(DWORD state) {
  static const char* const kNames[] = {"undefined", "down", "ready", "prepared", "running", "error", "not supported"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

const char* ModeName(DWORD mode) {
  return mode == OSTREL_STREAMING_MODE_SINGLE ? "single" : mode == OSTREL_STREAMING_MODE_ALL ? "all" : "unknown";
}

// The two DSD rates: only an ASIO host sets them, so the control panel refuses them.
bool IsDsdRate(DWORD rate) { return rate == 2822400 || rate == 5644800; }

// The buffer-size levels by the names the buffer settings page shows.
constexpr const char* kWdmLevelNames[] = {"Minimum", "ExtraSmall", "Small", "Large", "ExtraLarge", "Safe"};
constexpr const char* kAsioLevelNames[] = {"Minimum", "Small", "Large", "Maximum"};

// Out-of-range levels give "unknown" rather than reading past the table.
template <size_t N>
const char* LevelName(const char* const (&names)[N], DWORD level) {
  return level < N ? names[level] : "unknown";
}

// A level by number or by name (any case).
template <size_t N>
DWORD ParseLevel(const char* const (&names)[N], const std::string& word, const char* what) {
  // Names are tried first, ignoring case, and then a number from 0 to N-1: for ASIO, "small" and
  // "1" are both level 1. The number's own error is replaced by one that also lists the names.
  for (size_t i = 0; i < N; ++i)
    if (strcasecmp(word.c_str(), names[i]) == 0) return static_cast<DWORD>(i);
  std::string known;
  for (size_t i = 0; i < N; ++i) known += (i == 0 ? "" : ", ") + std::string(names[i]);
  try {
    return ParseNumber(word, N - 1, what);
  } catch (const UsageError&) {
    throw UsageError{std::string(what) + " is 0 to " + std::to_string(N - 1) + " or one of " + known + "; not " + word};
  }
}

// "%u.%1u millisecs" of the buffer settings page: the tenths digit truncated.
std::string Latency(DWORD microseconds) {
  char text[48];
  // The tenths digit is cut off, not rounded: 1570 microseconds gives "1.5 millisecs".
  std::snprintf(text, sizeof text, "%u.%1u millisecs", microseconds / 1000, (microseconds % 1000) / 100);
  return text;
}

json BufferJson(const OstrelBufferSizeInfo& b) {
  return {{"wdmLevel", b.BufferSize},
          {"wdmLevelName", LevelName(kWdmLevelNames, b.BufferSize)},
          {"asioLevel", b.AsioBufferSize},
          {"asioLevelName", LevelName(kAsioLevelNames, b.AsioBufferSize)},
          {"latencyUs", b.LatencyFirstUs},
          {"asioLatencyUs", b.LatencySecondUs},
          {"asioLatencySamples", b.LatencySecondSamples}};
}

void PrintBuffers(const OstrelBufferSizeInfo& b) {
  std::printf("buffer size: %s (level %u), latency %s\n", LevelName(kWdmLevelNames, b.BufferSize), b.BufferSize,
              Latency(b.LatencyFirstUs).c_str());
  std::printf("ASIO buffer size: %s (level %u), latency %s, %u samples\n", LevelName(kAsioLevelNames, b.AsioBufferSize),
              b.AsioBufferSize, Latency(b.LatencySecondUs).c_str(), b.LatencySecondSamples);
}

// The sound-device configurations a unit's page offers, with the value each carries.
struct Configuration {
  const char* name;   // on the command line
  const char* label;  // as the device page lists it
  DWORD value;
};
// The table is in display order, not value order; "stereo-reduced" carries 5. Lookups therefore go
// by value.
constexpr Configuration kRenderConfigurations[] = {
    {"stereo-full", "Stereo full", 0},
    {"stereo-reduced", "Stereo reduced", 5},
    {"5.1", "Multichannel 5.1", 1},
    {"7.1", "Multichannel 7.1", 2},
    {"5.1-shadow", "Multichannel 5.1 + shadow", 3},
    {"7.1-shadow", "Multichannel 7.1 + shadow", 4},
};
constexpr Configuration kCaptureConfigurations[] = {
    {"stereo-full", "Stereo full", 0}, {"stereo-reduced", "Stereo reduced", 1}, {"multichannel", "Multichannel", 2}};

// Returns nullptr for a value no entry carries; the two callers below show that value as null or
// as "unknown".
template <size_t N>
const Configuration* FindConfiguration(const Configuration (&table)[N], DWORD value) {
  for (const Configuration& c : table)
    if (c.value == value) return &c;
  return nullptr;
}

template <size_t N>
DWORD ParseConfiguration(const Configuration (&table)[N], const std::string& word, const char* what) {
  std::string known;
  for (const Configuration& c : table) {
    // A word matches a name or the exact decimal text of a value; "7.1" and "2" both give 2, while
    // "02" matches nothing.
    if (word == c.name || word == std::to_string(c.value)) return c.value;
    known += (known.empty() ? "" : ", ") + std::string(c.name) + " (" + std::to_string(c.value) + ")";
  }
  throw UsageError{std::string("a ") + what + " configuration is one of " + known + "; not " + word};
}

template <size_t N>
json ConfigurationJson(const Configuration (&table)[N], DWORD value) {
  const Configuration* c = FindConfiguration(table, value);
  return {{"value", value},
          {"name", c != nullptr ? json(c->name) : json(nullptr)},
          {"label", c != nullptr ? json(c->label) : json(nullptr)}};
}

template <size_t N>
std::string ConfigurationText(const Configuration (&table)[N], DWORD value) {
  const Configuration* c = FindConfiguration(table, value);
  return c != nullptr ? std::string(c->label) + " (" + c->name + ", " + std::to_string(value) + ")"
                      : "unknown (" + std::to_string(value) + ")";
}

// Notifications a client receives, by the names `watch` prints.
struct NotificationName {
  DWORD code;
  const char* name;
  bool unitData;  // the data is a unit's key
};
constexpr NotificationName kNotificationNames[] = {
    {OSTREL_NOTIFICATION_SETTINGS_CHANGED, "settings-changed", false},
    {OSTREL_NOTIFICATION_STREAMING_CHANGED, "streaming-changed", false},
    {OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED, "sample-rate-changed", false},
    {OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED, "device-list-changed", false},
    {OSTREL_NOTIFICATION_DEVICE_CHANGED, "unit-changed", true},
    {OSTREL_NOTIFICATION_MIXER_PINS_CHANGED, "mixer-pins-changed", true},
    {OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED, "output-gains-changed", true},
    {OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED, "cross-points-changed", true},
};

// Prints one notification on one line, the unit named by its serial number where the data is a
// unit's key the driver still lists.
void PrintNotification(OstrelCplClient& client, const OstrelMessage& message, bool asJson) {
  const NotificationName* known = nullptr;
  // The scan goes to the end of the table, so if a code appeared twice the last entry would win;
  // with no match, the name printed is "notification".
  for (const NotificationName& entry : kNotificationNames)
    if (entry.code == message.Header.Code) known = &entry;
  DWORD length = 0;
  BYTE data[OSTREL_MESSAGE_MAX_DATA] = {};
  // If the data cannot be read, it is treated as empty and only the code and name are printed.
  if (OstrelMessageGetData(message, data, sizeof data, &length) != 0) length = 0;

  json line = {{"code", message.Header.Code}, {"name", known != nullptr ? known->name : "notification"}};
  std::string text = std::to_string(message.Header.Code) + " " + line["name"].get<std::string>();
  OstrelDeviceKey key = {};
  // The unit branch is taken only when the code is a unit notification and the data is exactly one
  // key. The serial comes from a fresh device list; a unit no longer listed is shown by its key,
  // and its "unit" field in JSON is null.
  if (known != nullptr && known->unitData && OstrelMessageGetDataExact(message, &key, sizeof key) == 0) {
    std::string unit;
    OstrelDeviceList list;
    if (client.GetDeviceList(list) == 0)
      for (DWORD i = 0; i < OstrelValidCount(list.Count, list.Devices); ++i)
        if (list.Devices[i].Key0 == key.Key0 && list.Devices[i].Key1 == key.Key1) unit = Serial(list.Devices[i]);
    char keyText[32];
    std::snprintf(keyText, sizeof keyText, "0x%08x:0x%08x", key.Key0, key.Key1);
    line["unit"] = unit.empty() ? json(nullptr) : json(unit);
    line["key"] = keyText;
    text += " " + (unit.empty() ? std::string(keyText) : unit);
  } else if (length > 0) {
    json words = json::array();
    text += " data";
    // The data is shown as 32-bit words; bytes after the last whole word are left out, so a length
    // of 6 shows one word.
    for (DWORD offset = 0; offset + sizeof(DWORD) <= length; offset += sizeof(DWORD)) {
      DWORD word;
      std::memcpy(&word, data + offset, sizeof word);
      words.push_back(word);
      char hex[16];
      std::snprintf(hex, sizeof hex, " 0x%08x", word);
      text += hex;
    }
    line["data"] = words;
    line["length"] = length;
  }
  if (asJson)
    PrintJson(line);
  else
    std::printf("%s\n", text.c_str());
  // Each line is flushed at once, so a program reading a running watch sees every notification as
  // it arrives.
  FlushOutput();
}

}  // namespace

int CmdUnits(Invocation& in) {
  // Arguments are checked before connecting, so a wrong command line gives the usage error even
  // when the driver is absent.
  in.args.Done();
  Session session(false);
  OstrelDeviceList list;
  Check(session.Client().GetDeviceList(list), "Reading the device list failed.");
  // The loop uses the count OstrelValidCount gives for the array, not the raw count field.
  const DWORD count = OstrelValidCount(list.Count, list.Devices);
  json units = json::array();
  if (!in.json && count > 0) std::printf("%-20s %-24s %-10s %s\n", "SERIAL", "NAME", "FLAGS", "STREAMING");
  for (DWORD i = 0; i < count; ++i) {
    const OstrelDeviceInfo& u = list.Devices[i];
    const bool streaming = (u.Flags & OSTREL_DEVICE_FLAG_STREAMING) != 0;
    units.push_back({{"serial", Serial(u)},
                     {"name", Name(u)},
                     {"key0", u.Key0},
                     {"key1", u.Key1},
                     {"vendorId", u.VendorId},
                     {"productId", u.ProductId},
                     {"flags", u.Flags},
                     {"highSpeed", (u.Flags & OSTREL_DEVICE_FLAG_HIGH_SPEED) != 0},
                     {"echo", (u.Flags & OSTREL_DEVICE_FLAG_EFFECT_PLUGIN) != 0},
                     {"streaming", streaming}});
    if (!in.json)
      std::printf("%-20s %-24s 0x%08x %s\n", Serial(u).c_str(), Name(u).c_str(), u.Flags, streaming ? "X" : "");
  }
  if (in.json)
    PrintJson(units);
  else if (count == 0)
    std::printf("no units\n");
  return kExitOk;
}

int CmdStatus(Invocation& in) {
  in.args.Done();
  Session session(false);
  OstrelCplClient& client = session.Client();
  OstrelStreamingStatus s;
  OstrelBufferSizeInfo b;
  OstrelErrorCounters e;
  DWORD policy = 0;
  // All four reads must succeed before anything is printed, so a failure leaves no partial report.
  Check(client.GetStreamingStatus(s), "Reading the streaming status failed.");
  Check(client.GetBufferSizes(b), "Get the buffer sizes failed.");
  Check(client.GetErrorCounters(e), "Reading the error counters failed.");
  Check(client.GetPolicy(policy), "Reading the policy failed.");
  if (in.json) {
    PrintJson({{"streaming",
                {{"state", s.State},
                 {"stateName", StateName(s.State)},
                 {"mode", ModeName(s.Mode)},
                 {"sampleRate", s.SampleRate},
                 {"activity", {{"a", s.ActivityA}, {"b", s.ActivityB}, {"c", s.ActivityC}, {"d", s.ActivityD}}},
                 {"configurationLock", s.ConfigurationLock}}},
               {"buffers", BufferJson(b)},
               {"errors",
                {{"streaming", e.StreamingErrors},
                 {"fifo", e.FifoErrors},
                 {"asio", e.AsioErrors},
                 {"wdmAudio", e.WdmAudioErrors},
                 {"wdmMidi", e.WdmMidiErrors}}},
               {"policy", policy},
               {"forbidRateChange", (policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0}});
    return kExitOk;
  }
  std::printf("streaming: %s (state %u), mode %s, rate %u Hz\n", StateName(s.State), s.State, ModeName(s.Mode),
              s.SampleRate);
  PrintBuffers(b);
  std::printf("activity: A %u, B %u, C %u, D %u; configuration lock %u\n", s.ActivityA, s.ActivityB, s.ActivityC,
              s.ActivityD, s.ConfigurationLock);
  std::printf("errors: streaming %u, FIFO %u, ASIO %u, WDM audio %u, WDM MIDI %u\n", e.StreamingErrors, e.FifoErrors,
              e.AsioErrors, e.WdmAudioErrors, e.WdmMidiErrors);
  std::printf("policy: 0x%08x, sample rate changes %s\n", policy,
              (policy & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) ? "forbidden" : "allowed");
  return kExitOk;
}

int CmdRate(Invocation& in) {
  const std::optional<std::string> word = in.args.OptionalWord();
  in.args.Done();
  if (word) {
    // The word is parsed and DSD rates are refused before connecting. Only the change needs a
    // connection with events; reading the rates uses a plain one.
    const DWORD rate = ParseNumber(*word, 0xFFFFFFFFu, "a sample rate in Hz");
    if (IsDsdRate(rate))
      throw Failure{
          "Changing to this the sample rate prohibited.\n"
          "It sample rate can be installed only from ASIO host for DSD mode."};
    Session session(true);
    Check(session.Client().RequestSampleRate(rate, OSTREL_REQUEST_TIMEOUT_MS), "Changing the sample rate failed.");
    return kExitOk;
  }
  Session session(false);
  OstrelSampleRateInfo rates;
  Check(session.Client().GetSampleRates(rates), "Reading the sample rates failed.");
  const DWORD count = OstrelValidCount(rates.Count, rates.Rates);
  if (in.json) {
    PrintJson({{"sampleRate", rates.CurrentRate},
               {"supported", std::vector<DWORD>(rates.Rates, rates.Rates + count)},
               {"dsd", IsDsdRate(rates.CurrentRate)}});
    return kExitOk;
  }
  std::printf("sample rate: %u Hz%s\nsupported:", rates.CurrentRate, IsDsdRate(rates.CurrentRate) ? " (DSD mode)" : "");
  for (DWORD i = 0; i < count; ++i) std::printf(" %u%s", rates.Rates[i], IsDsdRate(rates.Rates[i]) ? " (DSD)" : "");
  std::printf("\n");
  return kExitOk;
}

int CmdBuffers(Invocation& in) {
  // The ASIO level comes first; once it is given, the WDM level must follow, so "buffers small"
  // alone is a usage error.
  const std::optional<std::string> asioWord = in.args.OptionalWord();
  std::optional<std::string> wdmWord;
  if (asioWord) wdmWord = in.args.Word("WDM_LEVEL (both levels are given together)");
  in.args.Done();
  if (asioWord) {
    const DWORD asio = ParseLevel(kAsioLevelNames, *asioWord, "an ASIO buffer level");
    const DWORD wdm = ParseLevel(kWdmLevelNames, *wdmWord, "a WDM buffer level");
    Session session(true);
    // As the buffer settings page: the driver's third value goes back unchanged.
    OstrelBufferSizeInfo current;
    Check(session.Client().GetBufferSizes(current), "Get the buffer sizes failed.");
    // Both levels are parsed before connecting, and the current sizes are read again on the same
    // session just before the request, so that the third field is the one the driver holds now.
    const OstrelBufferSizeRequest request = {wdm, asio, current.PassBack};
    Check(session.Client().RequestBufferSizes(request), "Changing the buffer sizes failed.");
    return kExitOk;
  }
  Session session(false);
  OstrelBufferSizeInfo b;
  Check(session.Client().GetBufferSizes(b), "Get the buffer sizes failed.");
  if (in.json)
    PrintJson(BufferJson(b));
  else
    PrintBuffers(b);
  return kExitOk;
}

int CmdStreamingUnit(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  in.args.Done();
  Session session(true);
  const OstrelDeviceInfo& info = session.Unit(serial).GetInfo();
  // The keys come from the driver's entry for the serial, so an unknown serial fails in Unit
  // before any request is sent.
  Check(session.Client().RequestStreamingDevice(info.Key0, info.Key1, 0), "Selecting the streaming device failed.");
  return kExitOk;
}

int CmdStreamingMode(Invocation& in) {
  const std::string word = in.args.Word("single or all");
  in.args.Done();
  // The word is checked before connecting; the keys are 0 and only the mode is sent.
  if (word != "single" && word != "all") throw UsageError{"the streaming mode is single or all, not " + word};
  Session session(true);
  const DWORD all = word == "all" ? OSTREL_STREAMING_MODE_ALL : OSTREL_STREAMING_MODE_SINGLE;
  Check(session.Client().RequestStreamingDevice(0, 0, all), "Selecting the streaming device failed.");
  return kExitOk;
}

int CmdPolicy(Invocation& in) {
  const std::optional<std::string> forbid = in.args.Value("--forbid-rate-change");
  in.args.Done();
  if (forbid) {
    const bool on = ParseSwitch(*forbid, "--forbid-rate-change");
    Session session(true);
    // As the device page: the other bits as read, 0 when the read fails.
    DWORD flags = 0;
    if (session.Client().GetPolicy(flags) != 0) flags = 0;
    flags = on ? (flags | OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) : (flags & ~OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE);
    Check(session.Client().RequestPolicy(flags, OSTREL_REQUEST_TIMEOUT_MS), "Changing the policy failed.");
    return kExitOk;
  }
  Session session(false);
  DWORD flags = 0;
  Check(session.Client().GetPolicy(flags), "Reading the policy failed.");
  const bool forbidden = (flags & OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE) != 0;
  if (in.json)
    PrintJson({{"flags", flags}, {"forbidRateChange", forbidden}});
  else
    std::printf("forbid sample rate change: %s (flags 0x%08x)\n", forbidden ? "on" : "off", flags);
  return kExitOk;
}

int CmdSoundDevices(Invocation& in) {
  const std::string serial = in.args.Word("SERIAL");
  std::optional<DWORD> render, capture;
  // Each of "render" and "capture" must be followed by its value and may appear once; a second
  // "render" falls to the error branch.
  while (std::optional<std::string> word = in.args.OptionalWord()) {
    if (*word == "render" && !render)
      render = ParseConfiguration(kRenderConfigurations, in.args.Word("the render configuration"), "render");
    else if (*word == "capture" && !capture)
      capture = ParseConfiguration(kCaptureConfigurations, in.args.Word("the capture configuration"), "capture");
    else
      throw UsageError{"unexpected argument " + *word + " (render N and capture M, each at most once)"};
  }
  in.args.Done();
  Session session(true);
  OstrelCplClient& client = session.Client();
  const OstrelDeviceInfo& info = session.Unit(serial).GetInfo();
  DWORD currentRender = 0, currentCapture = 0;
  // The current values are read in every case. Their status matters only when one of the two is
  // missing: "render 5.1" sends render 1 with the capture value just read, and a failed read then
  // stops the change.
  const DWORD read = client.GetSoundDeviceConfiguration(info.Key0, info.Key1, currentRender, currentCapture);
  if (render || capture) {
    // The service takes both values at once; one not given stays as the service has it.
    if ((!render || !capture) && read != 0) Check(read, "Reading the SoundDevice configuration failed.");
    Check(client.SetSoundDeviceConfiguration(info.Key0, info.Key1, render.value_or(currentRender),
                                             capture.value_or(currentCapture)),
          "Set SoundDevice configuration failed.");
    return kExitOk;
  }
  Check(read, "Reading the SoundDevice configuration failed.");
  if (in.json) {
    PrintJson({{"render", ConfigurationJson(kRenderConfigurations, currentRender)},
               {"capture", ConfigurationJson(kCaptureConfigurations, currentCapture)}});
    return kExitOk;
  }
  std::printf("render: %s\ncapture: %s\n", ConfigurationText(kRenderConfigurations, currentRender).c_str(),
              ConfigurationText(kCaptureConfigurations, currentCapture).c_str());
  return kExitOk;
}

int CmdWatch(Invocation& in) {
  const std::optional<std::string> countWord = in.args.Value("--count");
  std::vector<DWORD> codes;  // only these, when given
  // Value removes each --code with its number, so this loop ends after the last one.
  while (std::optional<std::string> code = in.args.Value("--code"))
    codes.push_back(ParseNumber(*code, 0xFFFFFFFFu, "--code"));
  in.args.Done();
  // A plain value with its flag: the optimiser cannot follow an optional's state here.
  const bool limited = countWord.has_value();
  // With --count 0 the loop below never runs, and the command ends without waiting.
  const DWORD limit = limited ? ParseNumber(*countWord, 0xFFFFFFFFu, "--count") : 0;
  // The stop event is created before connecting, so Ctrl+C is caught for the whole wait. Each
  // second without an event, the driver info is read again; a failed read means the driver has
  // gone, and it ends the command with a Failure.
  HANDLE stop = StopEvent();
  Session session(true);
  OstrelCplClient& client = session.Client();
  // How long to wait before making sure the driver is still there.
  constexpr DWORD kAliveCheckMs = 1000;
  DWORD printed = 0;
  while (!limited || printed < limit) {
    const HANDLE handles[] = {stop, client.GetNotificationEvent()};
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, kAliveCheckMs);
    if (wait == WAIT_OBJECT_0) break;
    if (wait == WAIT_TIMEOUT) {
      OstrelDriverInfo info;
      if (client.GetDriverInfo(info) != 0) throw Failure{"Driver not available: the Ostrel USB driver went away."};
      continue;
    }
    if (wait != WAIT_OBJECT_0 + 1)
      throw Failure{"Waiting for notifications failed (error " + std::to_string(GetLastError()) + ")."};
    // The event is auto-reset: one wake-up may stand for several notifications.
    OstrelMessage message;
    // Messages that are not notifications, and codes not asked for, are skipped without counting
    // towards --count. The inner loop also stops once the limit is reached, so no more than the
    // limit are printed.
    while ((!limited || printed < limit) && client.ReadNotification(message) == 0) {
      if (message.Header.Type != OSTREL_MSG_TYPE_NOTIFICATION) continue;
      if (!codes.empty() && std::find(codes.begin(), codes.end(), message.Header.Code) == codes.end()) continue;
      PrintNotification(client, message, in.json);
      ++printed;
    }
  }
  return kExitOk;
}

}  // namespace ctl
