// The commands of ostrelctl and the status report.
#include "SimCommands.h"

#include <OstrelStatus.h>
#include <w32/utf.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>

#include "IoctlTable.h"

namespace ostreld {

using nlohmann::json;

namespace {

// A request the simulator refuses, with the reason shown to the user.
struct Refusal {
  std::string message;
};

void Check(const std::string& error) {
  if (!error.empty()) throw Refusal{error};
}

std::optional<uint64_t> ParseNumber(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || text[0] == '-') return std::nullopt;
  return number;
}

// An unsigned 32-bit member; absent gives nullopt, anything else that is not one is refused.
std::optional<DWORD> U32(const json& request, const char* name) {
  if (!request.contains(name) || request[name].is_null()) return std::nullopt;
  const std::optional<uint64_t> number = ParseNumber(request[name]);
  if (!number || *number > std::numeric_limits<DWORD>::max())
    throw Refusal{std::string("\"") + name + "\" is an unsigned 32-bit number"};
  return static_cast<DWORD>(*number);
}

DWORD RequiredU32(const json& request, const char* name) {
  const std::optional<DWORD> value = U32(request, name);
  if (!value) throw Refusal{std::string("\"") + name + "\" is missing"};
  return *value;
}

std::optional<LONG> S32(const json& request, const char* name) {
  if (!request.contains(name) || request[name].is_null()) return std::nullopt;
  const json& value = request[name];
  if (!value.is_number_integer() || value.get<int64_t>() < std::numeric_limits<LONG>::min() ||
      value.get<int64_t>() > std::numeric_limits<LONG>::max())
    throw Refusal{std::string("\"") + name + "\" is a signed 32-bit number"};
  return static_cast<LONG>(value.get<int64_t>());
}

std::string String(const json& request, const char* name, bool required = true) {
  if (!request.contains(name) || request[name].is_null()) {
    if (required) throw Refusal{std::string("\"") + name + "\" is missing"};
    return "";
  }
  if (!request[name].is_string()) throw Refusal{std::string("\"") + name + "\" is a string"};
  return request[name].get<std::string>();
}

bool Flag(const json& request, const char* name) {
  if (!request.contains(name) || request[name].is_null()) return false;
  if (!request[name].is_boolean()) throw Refusal{std::string("\"") + name + "\" is true or false"};
  return request[name].get<bool>();
}

// "TYPE:CHANNEL", both small numbers.
std::optional<OstrelMixerPinId> ParsePin(const std::string& text) {
  unsigned type = 0, channel = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &type, &channel, &tail) != 2 || type > 0xFF || channel > 0xFF)
    return std::nullopt;
  OstrelMixerPinId pin = {};
  pin.PinType = static_cast<BYTE>(type);
  pin.Channel = static_cast<BYTE>(channel);
  return pin;
}

// "gain": hundredths of a dB, -9000 to 9000; absent or null for -inf.
std::optional<SHORT> Gain(const json& request) {
  const std::optional<LONG> gain = S32(request, "gain");
  if (!gain) return std::nullopt;
  if (*gain < kMinGain || *gain > kMaxGain) throw Refusal{"a gain is -90 to +90 dB"};
  return static_cast<SHORT>(*gain);
}

std::string PinText(PinKey key) { return std::to_string(key >> 8) + ":" + std::to_string(key & 0xFF); }

template <size_t N>
std::string Utf8(const WCHAR (&field)[N]) {
  return w32::Utf16ToUtf8(std::u16string_view(field, std::find(field, field + N, u'\0') - field));
}

const char* StateName(DWORD state) {
  static const char* const kNames[] = {"undefined", "down", "ready", "prepared", "running", "error", "not supported"};
  return state < std::size(kNames) ? kNames[state] : "?";
}

const char* KindName(const std::optional<DWORD>& kind) {
  if (!kind) return "unregistered";
  switch (*kind) {
    case OSTREL_CONNECTION_SERVER:
      return "server";
    case OSTREL_CONNECTION_CLIENT:
      return "client";
    case OSTREL_CONNECTION_AUXILIARY_A:
      return "plain3";
    case OSTREL_CONNECTION_AUXILIARY_B:
      return "plain4";
  }
  return "?";
}

json UnitStatus(const Unit& unit) {
  const OstrelDeviceInfo& info = unit.Info();
  json j = {
      {"serial", unit.Serial()},
      {"key0", info.Key0},
      {"key1", info.Key1},
      {"vendorId", info.VendorId},
      {"productId", info.ProductId},
      {"name", Utf8(info.DeviceName)},
      {"flags", info.Flags},
      {"highSpeed", unit.HighSpeed()},
      {"echo", unit.Desc().echo},
      {"analogReserved", unit.Desc().analogReserved},
      {"streaming", unit.Streaming()},
      {"interface", unit.InterfaceLink()},
      {"passThrough", unit.PassThrough()},
      {"bypassVolume", unit.BypassVolume()},
      {"bypassMute", unit.BypassMute()},
  };
  j["spdifInput"] = unit.Desc().spdifInput ? json{{"lockState", unit.Spdif().lockState},
                                                  {"format", unit.Spdif().format},
                                                  {"sampleRate", unit.Spdif().sampleRate}}
                                           : json(nullptr);
  const PinCounts& p = unit.Pins();
  j["pins"] = {{"analogOut", p.analogOut},        {"spdifOut", p.spdifOut}, {"virtualIn", p.virtualIn},
               {"analogIn", p.analogIn},          {"spdifIn", p.spdifIn},   {"playback", p.playback},
               {"playbackSpdif", p.playbackSpdif}};

  json gains = json::array();
  for (const auto& [key, gain] : unit.OutputGains())
    gains.push_back({{"pin", PinText(key)}, {"gain", gain.gain}, {"muted", (gain.mute & OSTREL_MIXER_MUTED) != 0}});
  j["outputGains"] = gains;
  // Cross points that are connected or carry a gain; the others are disconnected at 0 dB.
  json crossPoints = json::array();
  for (const auto& [key, point] : unit.CrossPoints())
    if (point.connected || point.gain != 0)
      crossPoints.push_back({{"output", PinText(static_cast<PinKey>(key >> 16))},
                             {"input", PinText(static_cast<PinKey>(key & 0xFFFF))},
                             {"gain", point.gain},
                             {"connected", point.connected == 1}});
  j["crossPoints"] = crossPoints;
  json held = json::array();
  for (bool input : {true, false})
    for (const auto& [key, level] : input ? unit.InputLevels() : unit.OutputLevels())
      if (level.held)
        held.push_back({{"space", input ? "input" : "output"}, {"pin", PinText(key)}, {"value", level.value}});
  j["heldLevels"] = held;
  json levels = {{"input", json::object()}, {"output", json::object()}};
  for (bool input : {true, false})
    for (const auto& [key, level] : input ? unit.InputLevels() : unit.OutputLevels())
      levels[input ? "input" : "output"][PinText(key)] = level.value;
  j["levels"] = levels;

  json ports = json::array();
  for (const Port& port : unit.Ports()) ports.push_back({{"state", port.state}, {"value", port.value}});
  j["ports"] = ports;

  if (const OstrelChannelConfiguration* configuration = unit.ChannelConfiguration())
    j["channelConfiguration"] = std::vector<DWORD>(std::begin(configuration->Words), std::end(configuration->Words));
  else
    j["channelConfiguration"] = nullptr;

  if (const OstrelChannelNameTable* names = unit.ChannelNames()) {
    auto list = [](const OstrelChannelNameEntry* entries, DWORD count) {
      json array = json::array();
      for (DWORD i = 0; i < count; ++i)
        array.push_back({{"kind", entries[i].Kind},
                         {"pair", entries[i].Pair},
                         {"side", entries[i].Side},
                         {"name", Utf8(entries[i].Name)}});
      return array;
    };
    j["channelNames"] = {{"inputs", list(names->Inputs, names->InputCount)},
                         {"outputs", list(names->Outputs, names->OutputCount)}};
  } else {
    j["channelNames"] = nullptr;
  }

  if (const OstrelSoundDeviceNameTable* devices = unit.SoundDevices()) {
    auto list = [](const OstrelSoundDeviceEntry* entries, DWORD count) {
      json array = json::array();
      for (DWORD i = 0; i < count; ++i) {
        const OstrelSoundDeviceEntry& e = entries[i];
        array.push_back({{"kind", e.Kind},
                         {"pairs", std::vector<DWORD>(e.Pairs, e.Pairs + e.PairCount)},
                         {"category", e.Category},
                         {"attributes", e.Attributes},
                         {"name", Utf8(e.Name)},
                         {"midiDirection", e.MidiDirection},
                         {"position", e.Position},
                         {"level", e.Level}});
      }
      return array;
    };
    j["soundDevices"] = {{"capture", list(devices->Capture, devices->CaptureCount)},
                         {"render", list(devices->Render, devices->RenderCount)}};
  } else {
    j["soundDevices"] = nullptr;
  }

  json volumes = json::object();
  for (DWORD kind : {OSTREL_WDM_NODE_RENDER, OSTREL_WDM_NODE_CAPTURE}) {
    json nodes = json::array();
    for (const OstrelWdmVolume& node : unit.WdmVolumes(kind))
      nodes.push_back({{"index", node.NodeIndex},
                       {"levels", std::vector<LONG>(std::begin(node.Levels), std::end(node.Levels))},
                       {"mutes", std::vector<DWORD>(std::begin(node.Mutes), std::end(node.Mutes))}});
    volumes[kind == OSTREL_WDM_NODE_RENDER ? "render" : "capture"] = nodes;
  }
  j["wdmVolumes"] = volumes;

  if (unit.Desc().echo)
    j["echoParameters"] = {{"channels", unit.Desc().echoChannels},
                           {"maxDelay", unit.Desc().echoMaxDelayMs},
                           {"delays", unit.EchoDelays()},
                           {"amplifications", unit.EchoAmplifications()}};
  else
    j["echoParameters"] = nullptr;
  return j;
}

// A unit description from a plug request.
UnitDesc DescFromRequest(const json& request) {
  UnitDesc desc;
  desc.serial = String(request, "serial", false);
  if (std::string name = String(request, "name", false); !name.empty()) desc.name = name;
  if (auto vid = U32(request, "vendorId")) {
    if (*vid > 0xFFFF) throw Refusal{"a vendor id has 16 bits"};
    desc.vendorId = static_cast<WORD>(*vid);
  }
  if (auto pid = U32(request, "productId")) {
    if (*pid > 0xFFFF) throw Refusal{"a product id has 16 bits"};
    desc.productId = static_cast<WORD>(*pid);
  }
  desc.highSpeed = !Flag(request, "usb11");
  desc.echo = Flag(request, "echo");
  desc.spdifInput = !Flag(request, "noSpdif");
  desc.analogReserved = Flag(request, "analogReserved");
  if (auto channels = U32(request, "echoChannels")) desc.echoChannels = *channels;
  if (auto delay = U32(request, "echoMaxDelay")) desc.echoMaxDelayMs = *delay;
  return desc;
}

}  // namespace

std::optional<DWORD> ParseIoctlCode(const json& value) {
  if (value.is_string())
    if (const IoctlSpec* desc = FindIoctlByName(value.get<std::string>())) return desc->code;
  const std::optional<uint64_t> number = ParseNumber(value);
  if (!number || *number > std::numeric_limits<DWORD>::max()) return std::nullopt;
  return static_cast<DWORD>(*number);
}

std::optional<DWORD> ParseStatus(const json& value) {
  if (value.is_string()) {
    std::string name = value.get<std::string>();
    if (name.rfind("OSTREL_STATUS_", 0) != 0) name = "OSTREL_STATUS_" + name;
    for (DWORD code = 0xE0000000u; code <= 0xE0000100u; ++code)
      if (name == OstrelStatusName(code)) return code;
  }
  const std::optional<uint64_t> number = ParseNumber(value);
  if (!number || *number > std::numeric_limits<DWORD>::max()) return std::nullopt;
  return static_cast<DWORD>(*number);
}

json SimCommands::Status() const {
  const UsbDriverModel& d = driver_;
  const DriverVersion& v = d.Version();
  const StreamingSettings& s = d.Streaming();
  const OstrelBufferSizeInfo buffers = d.BufferSizes();
  json status;
  status["driver"] = {{"interfaceVersion", {v.interfaceMajor, v.interfaceMinor}},
                      {"driverVersion", {v.major, v.minor, v.patch}},
                      {"flags", v.flags}};
  std::string streamingUnit;
  for (const auto& unit : d.Units())
    if (s.streamingUnit == unit->Key()) streamingUnit = unit->Serial();
  status["streaming"] = {
      {"state", s.state},
      {"stateName", StateName(s.state)},
      {"mode", s.mode},
      {"sampleRate", s.sampleRate},
      {"announcedRate", s.announcedRate},
      {"sampleRates", std::vector<DWORD>(UsbDriverModel::SampleRates().begin(), UsbDriverModel::SampleRates().end())},
      {"bufferSize", s.bufferSize},
      {"asioBufferSize", s.asioBufferSize},
      {"latencyFirstUs", buffers.LatencyFirstUs},
      {"latencySecondUs", buffers.LatencySecondUs},
      {"latencySecondSamples", buffers.LatencySecondSamples},
      {"policy", s.policy},
      {"activity", {{"a", s.activityA}, {"b", s.activityB}, {"c", s.activityC}, {"d", s.activityD}}},
      {"configurationLock", s.configurationLock},
      {"lastArgument", s.lastArgument},
      {"streamingUnit", streamingUnit.empty() ? json(nullptr) : json(streamingUnit)},
  };
  const OstrelErrorCounters& e = d.ErrorCounters();
  status["errors"] = {{"streaming", e.StreamingErrors},
                      {"fifo", e.FifoErrors},
                      {"asio", e.AsioErrors},
                      {"wdmAudio", e.WdmAudioErrors},
                      {"wdmMidi", e.WdmMidiErrors}};
  json units = json::array();
  for (const auto& unit : d.Units()) {
    units.push_back(UnitStatus(*unit));
    if (kernel_.unitStatus) units.back()["kernel"] = kernel_.unitStatus(unit->Serial());
  }
  status["units"] = units;

  json byKind = {{"server", 0}, {"client", 0}, {"plain3", 0}, {"plain4", 0}, {"unregistered", 0}};
  json list = json::array();
  for (const auto& [id, connection] : d.Connections()) {
    const char* kind = KindName(connection.kind);
    byKind[kind] = byKind[kind].get<int>() + 1;
    std::string attached;
    if (connection.attached)
      for (const auto& unit : d.Units())
        if (unit->Key() == *connection.attached) attached = unit->Serial();
    list.push_back(
        {{"id", id},
         {"kind", kind},
         {"attached", connection.attached ? (attached.empty() ? json("gone") : json(attached)) : json(nullptr)},
         {"messages", connection.messages.size()},
         {"notifications", connection.notifications.size()},
         {"messageEvent", connection.messageEvent != 0},
         {"notificationEvent", connection.notificationEvent != 0}});
  }
  status["connections"] = {{"byKind", byKind}, {"list", list}};
  const RelayCounters& r = d.Relay();
  status["relay"] = {{"droppedReplies", r.droppedReplies},
                     {"droppedNotifications", r.droppedNotifications},
                     {"refusedPosts", r.refusedPosts}};
  json failures = json::array();
  for (const InjectedFailure& f : d.Failures()) {
    const IoctlSpec* desc = FindIoctl(f.code);
    failures.push_back({{"code", f.code},
                        {"name", desc != nullptr ? desc->name : "?"},
                        {"status", f.status},
                        {"statusName", OstrelStatusName(f.status)},
                        {"remaining", f.always ? json("always") : json(f.remaining)},
                        {"unit", f.serial.empty() ? json(nullptr) : json(f.serial)}});
  }
  status["failures"] = failures;
  return status;
}

json SimCommands::Handle(const json& request) {
  using Command = std::function<json(const json&)>;
  UsbDriverModel& d = driver_;
  const std::map<std::string, Command> commands = {
      {"status", [this](const json&) { return Status(); }},
      {"midi-in",
       [this](const json& r) {
         if (!kernel_.midiIn) throw Refusal{"the kernel streaming driver is not loaded"};
         if (!r.contains("bytes") || !r["bytes"].is_array() || r["bytes"].empty())
           throw Refusal{"\"bytes\" is a list of bytes"};
         std::vector<BYTE> bytes;
         for (const json& b : r["bytes"]) {
           if (!b.is_number_unsigned() || b.get<uint64_t>() > 0xFF) throw Refusal{"\"bytes\" holds 0 to 255"};
           bytes.push_back(static_cast<BYTE>(b.get<unsigned>()));
         }
         Check(kernel_.midiIn(String(r, "serial"), bytes));
         return json::object();
       }},
      {"plug",
       [&d](const json& r) {
         const Unit* unit = nullptr;
         Check(d.Plug(DescFromRequest(r), &unit));
         return json{{"serial", unit->Serial()}, {"key0", unit->Key().Key0}, {"key1", unit->Key().Key1}};
       }},
      {"unplug",
       [&d](const json& r) {
         Check(d.Unplug(String(r, "serial")));
         return json::object();
       }},
      {"spdif",
       [&d](const json& r) {
         static const std::map<std::string, SpdifSignal> kSignals = {
             {"nosignal", {OSTREL_SPDIF_NO_SIGNAL, OSTREL_SPDIF_FORMAT_UNKNOWN, 0}},
             {"sync", {OSTREL_SPDIF_SYNCHRONISING, OSTREL_SPDIF_FORMAT_UNKNOWN, 0}},
             {"pcm", {OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_PCM, 0}},
             {"nonpcm", {OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_NON_PCM, 0}},
         };
         auto it = kSignals.find(String(r, "signal"));
         if (it == kSignals.end()) throw Refusal{"the S/PDIF signal is nosignal, sync, pcm or nonpcm"};
         SpdifSignal signal = it->second;
         if (signal.format == OSTREL_SPDIF_FORMAT_PCM) signal.sampleRate = RequiredU32(r, "rate");
         Check(d.SetSpdifSignal(String(r, "serial"), signal));
         return json::object();
       }},
      {"switch",
       [&d](const json& r) {
         static const std::map<std::string, UnitSwitch> kSwitches = {
             {"passthrough", UnitSwitch::PassThrough},
             {"bypass-volume", UnitSwitch::BypassVolume},
             {"bypass-mute", UnitSwitch::BypassMute},
         };
         auto it = kSwitches.find(String(r, "name"));
         if (it == kSwitches.end()) throw Refusal{"a switch is passthrough, bypass-volume or bypass-mute"};
         if (!r.contains("on") || !r["on"].is_boolean()) throw Refusal{"\"on\" is true or false"};
         Check(d.SetSwitch(String(r, "serial"), it->second, r["on"].get<bool>()));
         return json::object();
       }},
      {"echo",
       [&d](const json& r) {
         EchoChange change;
         change.channels = U32(r, "channels");
         change.maxDelayMs = U32(r, "maxDelay");
         change.delayMs = U32(r, "delay");
         change.amplification = U32(r, "amplification");
         if (r.contains("targets") && !r["targets"].is_null()) {
           if (!r["targets"].is_array()) throw Refusal{"\"targets\" is a list of channel numbers"};
           for (const json& target : r["targets"]) {
             const std::optional<uint64_t> channel = ParseNumber(target);
             if (!channel || *channel >= OSTREL_MAX_PLUGIN_ENTRIES)
               throw Refusal{"\"targets\" holds 0-based channel numbers below 64"};
             change.targets.push_back(static_cast<DWORD>(*channel));
           }
         }
         Check(d.SetEcho(String(r, "serial"), change));
         return json::object();
       }},
      {"rate",
       [&d](const json& r) {
         Check(d.SetSampleRateFromClient(String(r, "serial"), RequiredU32(r, "rate")));
         return json::object();
       }},
      {"level",
       [&d](const json& r) {
         const std::string space = String(r, "space");
         if (space != "input" && space != "output") throw Refusal{"the level space is input or output"};
         const std::string pinText = String(r, "pin");
         std::optional<OstrelMixerPinId> pin;
         if (pinText != "all" && !(pin = ParsePin(pinText))) throw Refusal{"a pin is TYPE:CHANNEL or all"};
         std::optional<SHORT> value;
         if (const std::optional<LONG> level = S32(r, "value")) {
           if (*level < kSilence || *level > 0) throw Refusal{"a level is -9000 to 0 hundredths of a dB"};
           value = static_cast<SHORT>(*level);
         }
         Check(d.SetLevel(String(r, "serial"), space == "input", pin, value));
         return json::object();
       }},
      {"gain",
       [&d](const json& r) {
         const std::optional<OstrelMixerPinId> pin = ParsePin(String(r, "pin"));
         if (!pin) throw Refusal{"an output is TYPE:CHANNEL"};
         Check(d.SetOutputGain(String(r, "serial"), *pin, Gain(r), Flag(r, "mute")));
         return json::object();
       }},
      {"crosspoint",
       [&d](const json& r) {
         const std::optional<OstrelMixerPinId> output = ParsePin(String(r, "output"));
         const std::optional<OstrelMixerPinId> input = ParsePin(String(r, "input"));
         if (!output || !input) throw Refusal{"an output and an input are TYPE:CHANNEL"};
         Check(d.SetCrossPoint(String(r, "serial"), *output, *input, Gain(r)));
         return json::object();
       }},
      {"errors",
       [&d](const json& r) {
         OstrelErrorCounters counters = d.ErrorCounters();
         counters.StreamingErrors = U32(r, "streaming").value_or(counters.StreamingErrors);
         counters.FifoErrors = U32(r, "fifo").value_or(counters.FifoErrors);
         counters.AsioErrors = U32(r, "asio").value_or(counters.AsioErrors);
         counters.WdmAudioErrors = U32(r, "wdmAudio").value_or(counters.WdmAudioErrors);
         counters.WdmMidiErrors = U32(r, "wdmMidi").value_or(counters.WdmMidiErrors);
         d.SetErrorCounters(counters);
         return json::object();
       }},
      {"activity",
       [&d](const json& r) {
         d.SetActivity({U32(r, "a"), U32(r, "b"), U32(r, "c"), U32(r, "d"), U32(r, "lock")});
         return json::object();
       }},
      {"stream",
       [&d](const json& r) {
         const std::string action = String(r, "action");
         if (action == "open")
           Check(d.OpenStream());
         else if (action == "close")
           Check(d.CloseStream());
         else if (action == "break")
           Check(d.BreakStream());
         else
           throw Refusal{"a stream action is open, close or break"};
         return json::object();
       }},
      {"asio",
       [&d](const json& r) {
         const std::string action = String(r, "action");
         if (action == "start")
           Check(d.StartAsioClient());
         else if (action == "stop")
           Check(d.StopAsioClient());
         else
           throw Refusal{"an ASIO action is start or stop"};
         return json::object();
       }},
      {"wdm-volume",
       [&d](const json& r) {
         const std::string node = String(r, "node");
         if (node != "render" && node != "capture") throw Refusal{"a volume node is render or capture"};
         const std::optional<LONG> level = S32(r, "level");
         if (!level) throw Refusal{"\"level\" is missing"};
         Check(d.SetWdmVolume(String(r, "serial"), node == "render" ? OSTREL_WDM_NODE_RENDER : OSTREL_WDM_NODE_CAPTURE,
                              RequiredU32(r, "index"), U32(r, "channel"), *level, Flag(r, "mute")));
         return json::object();
       }},
      {"pins",
       [&d](const json& r) {
         const std::string serial = String(r, "serial");
         const Unit* unit = d.FindUnit(serial);
         if (unit == nullptr) throw Refusal{"no unit with serial number " + serial + " is plugged in"};
         PinCounts counts = unit->Pins();
         counts.analogOut = U32(r, "analogOut").value_or(counts.analogOut);
         counts.spdifOut = U32(r, "spdifOut").value_or(counts.spdifOut);
         counts.virtualIn = U32(r, "virtualIn").value_or(counts.virtualIn);
         counts.analogIn = U32(r, "analogIn").value_or(counts.analogIn);
         counts.spdifIn = U32(r, "spdifIn").value_or(counts.spdifIn);
         counts.playback = U32(r, "playback").value_or(counts.playback);
         counts.playbackSpdif = U32(r, "playbackSpdif").value_or(counts.playbackSpdif);
         Check(d.SetPins(serial, counts));
         return json::object();
       }},
      {"notify",
       [&d](const json& r) {
         const DWORD code = RequiredU32(r, "code");
         std::vector<BYTE> data;
         auto append = [&data](DWORD word) {
           const BYTE* bytes = reinterpret_cast<const BYTE*>(&word);
           data.insert(data.end(), bytes, bytes + sizeof word);
         };
         if (const std::string serial = String(r, "unit", false); !serial.empty()) {
           const Unit* unit = d.FindUnit(serial);
           if (unit == nullptr) throw Refusal{"no unit with serial number " + serial + " is plugged in"};
           append(unit->Key().Key0);
           append(unit->Key().Key1);
         }
         if (r.contains("data")) {
           if (!r["data"].is_array()) throw Refusal{"\"data\" is a list of unsigned 32-bit numbers"};
           for (const json& word : r["data"]) {
             const std::optional<uint64_t> number = ParseNumber(word);
             if (!number || *number > std::numeric_limits<DWORD>::max())
               throw Refusal{"\"data\" is a list of unsigned 32-bit numbers"};
             append(static_cast<DWORD>(*number));
           }
         }
         Receivers receivers = DefaultReceivers(code);
         if (const std::string to = String(r, "to", false); !to.empty()) {
           if (to == "server")
             receivers = kToServer;
           else if (to == "clients")
             receivers = kToClients;
           else if (to == "all")
             receivers = kToBoth;
           else
             throw Refusal{"the receivers are server, clients or all"};
         }
         Check(d.PostNotification(code, data, receivers));
         return json::object();
       }},
      {"fail",
       [&d](const json& r) {
         if (Flag(r, "clear")) {
           d.ClearFailures();
           return json::object();
         }
         InjectedFailure failure;
         const std::optional<DWORD> code = r.contains("code") ? ParseIoctlCode(r["code"]) : std::nullopt;
         if (!code) throw Refusal{"\"code\" is an I/O control code, by number or name"};
         const std::optional<DWORD> status = r.contains("status") ? ParseStatus(r["status"]) : std::nullopt;
         if (!status) throw Refusal{"\"status\" is a status, by number or name"};
         failure.code = *code;
         failure.status = *status;
         failure.always = Flag(r, "always");
         failure.remaining = U32(r, "times").value_or(1);
         failure.serial = String(r, "unit", false);
         Check(d.InjectFailure(failure));
         return json::object();
       }},
  };

  try {
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
      throw Refusal{"a request is an object with a \"command\""};
    auto it = commands.find(request["command"].get<std::string>());
    if (it == commands.end()) throw Refusal{"no such command: " + request["command"].get<std::string>()};
    json reply = it->second(request);
    reply["ok"] = true;
    return reply;
  } catch (const Refusal& refusal) {
    return json{{"ok", false}, {"error", refusal.message}};
  } catch (const json::exception& error) {
    return json{{"ok", false}, {"error", std::string("malformed request: ") + error.what()}};
  }
}

}  // namespace ostreld
