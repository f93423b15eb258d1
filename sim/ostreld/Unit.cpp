// One simulated unit: its state and its answers to the per-unit I/O controls.
#include "Unit.h"

#include <cmath>

#include <w32/devinterface.h>
#include <w32/utf.h>

#include <algorithm>
#include <cstdio>

#include "Record.h"

namespace ostreld {

namespace {

// Bounded, always terminated copy into a fixed string field; the rest of the field is zero.
template <size_t N>
void CopyString(WCHAR (&field)[N], std::u16string_view text) {
  // The whole field is zeroed first, so whatever an earlier, longer string left behind is gone,
  // and copying at most N - 1 characters keeps the last slot zero. For example, a 50-character
  // text going into a 42-slot field keeps its first 41 characters and a terminator.
  std::fill(std::begin(field), std::end(field), u'\0');
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field);
}

// Terminates a string field that came from a caller and clears what follows the terminator.
template <size_t N>
void Terminate(WCHAR (&field)[N]) {
  // Forcing the last slot to zero first guarantees that the search below finds a terminator inside
  // the field. Clearing everything after it means no bytes left past the end of the caller's
  // string are stored or echoed back.
  field[N - 1] = 0;
  auto end = std::find(std::begin(field), std::end(field), u'\0');
  std::fill(end, std::end(field), u'\0');
}

// Serial characters are ASCII letters, digits, '-' and '_'. The serial also goes into the instance
// ID built by InstanceId.
bool IsSerialCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

}  // namespace

// Returns an empty string when the description is acceptable, otherwise one error text; the first
// failing check decides which. SetPins reuses it on a copy of the description, so changing pin
// counts goes through the same checks as creating a unit.
std::string ValidateDesc(const UnitDesc& desc) {
  // The size must stay below OSTREL_SERIAL_NUMBER_CHARS because CopyString keeps one slot of the
  // field for the terminator.
  if (desc.serial.empty() || desc.serial.size() >= OSTREL_SERIAL_NUMBER_CHARS)
    return "a serial number has 1 to 19 characters";
  if (!std::all_of(desc.serial.begin(), desc.serial.end(), IsSerialCharacter))
    return "a serial number holds only letters, digits, '-' and '_'";
  // The name is measured after conversion to UTF-16, since that is the form stored in DeviceName.
  // A name of fewer bytes can still be refused if it turns into too many UTF-16 units.
  if (desc.name.empty() || w32::Utf8ToUtf16(desc.name).size() >= OSTREL_DEVICE_NAME_CHARS)
    return "a device name has 1 to 41 characters";
  // The echo channel count must be non-zero, even and no larger than OSTREL_MAX_PLUGIN_ENTRIES,
  // the most entries one plugin parameter record can carry.
  if (desc.echoChannels == 0 || desc.echoChannels > OSTREL_MAX_PLUGIN_ENTRIES || desc.echoChannels % 2 != 0)
    return "the echo effect has an even number of channels, 2 to 64";
  if (desc.echoMaxDelayMs == 0 || desc.echoMaxDelayMs > 0xFFFF) return "the maximum echo delay is 1 to 65535 ms";
  const PinCounts& p = desc.pins;
  // These sums match the lists PinList builds: outputs are analog, S/PDIF and virtual inputs;
  // hardware inputs and playback are two separate input lists, each checked against the same
  // limit.
  if (p.analogOut + p.spdifOut + p.virtualIn > OSTREL_MAX_MIXER_OUTPUT_PINS)
    return "the mixer has at most 26 output pins";
  if (p.analogIn + p.spdifIn > OSTREL_MAX_MIXER_INPUT_PINS ||
      p.playback + p.playbackSpdif > OSTREL_MAX_MIXER_INPUT_PINS)
    return "each input list has at most 18 pins";
  return "";
}

// Fills the device information reported for the unit from the description and the key. Flags start
// with only the high-speed and effect-plugin bits; the streaming bit is added later through
// SetStreaming.
Unit::Unit(const UnitDesc& desc, OstrelDeviceKey key) : desc_(desc) {
  info_.Key0 = key.Key0;
  info_.Key1 = key.Key1;
  info_.VendorId = desc.vendorId;
  info_.ProductId = desc.productId;
  CopyString(info_.SerialNumber, w32::Utf8ToUtf16(desc.serial));
  CopyString(info_.DeviceName, w32::Utf8ToUtf16(desc.name));
  info_.Flags =
      (desc.highSpeed ? OSTREL_DEVICE_FLAG_HIGH_SPEED : 0) | (desc.echo ? OSTREL_DEVICE_FLAG_EFFECT_PLUGIN : 0);
  // Every echo channel starts with delay and amplification 0. SetEchoEffect later resizes these
  // vectors, keeping existing values.
  echoDelays_.assign(desc.echoChannels, 0);
  echoAmplifications_.assign(desc.echoChannels, 0);
  // BuildMixer runs with empty maps here, so every pin gets its default level, gain and cross
  // point.
  BuildMixer();
}

// Returns true only when the streaming bit actually flips, so a caller can tell whether anything
// changed. Setting the current state again returns false and leaves Flags as they are.
bool Unit::SetStreaming(bool streaming) {
  const DWORD flags =
      streaming ? info_.Flags | OSTREL_DEVICE_FLAG_STREAMING : info_.Flags & ~OSTREL_DEVICE_FLAG_STREAMING;
  if (flags == info_.Flags) return false;
  info_.Flags = flags;
  return true;
}

std::string Unit::InstanceId() const {
  char prefix[32];
  // For example, vendor 0x1234, product 0xABCD and serial "A1" give "USB\VID_1234&PID_ABCD\A1".
  // The prefix is formatted into a fixed buffer and the serial is appended as a std::string.
  std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", desc_.vendorId, desc_.productId);
  return prefix + desc_.serial;
}

// The interface link is derived from the instance ID and kInterfaceClass, so a unit with the same
// IDs and serial always gets the same path.
std::string Unit::InterfaceLink() const {
  return w32::Utf16ToUtf8(w32::DeviceInterfacePath(kInterfaceClass, w32::Utf8ToUtf16(InstanceId())));
}

// Builds the pins of one mixer list in a fixed order: by type in the order of the add calls, then
// by channel. An unknown list kind yields an empty list.
std::vector<OstrelMixerPinId> Unit::PinList(DWORD listKind) const {
  std::vector<OstrelMixerPinId> pins;
  auto add = [&](BYTE type, DWORD count) {
    for (DWORD channel = 0; channel < count; ++channel) {
      OstrelMixerPinId pin = {};
      pin.PinType = type;
      pin.Channel = static_cast<BYTE>(channel);
      pin.Opaque[0] = static_cast<BYTE>(pins.size());  // the pin's place in its list
      // For example, with 2 analog and 1 S/PDIF outputs, the output list is analog channel 0
      // (place 0), analog channel 1 (place 1) and S/PDIF channel 0 (place 2), and each pin also
      // carries the list kind.
      pin.Opaque[1] = static_cast<BYTE>(listKind);
      pins.push_back(pin);
    }
  };
  const PinCounts& p = desc_.pins;
  switch (listKind) {
    case OSTREL_MIXER_LIST_OUTPUTS:
      add(OSTREL_PIN_TYPE_ANALOG, p.analogOut);
      add(OSTREL_PIN_TYPE_SPDIF, p.spdifOut);
      add(OSTREL_PIN_TYPE_VIRTUAL_IN, p.virtualIn);
      break;
    case OSTREL_MIXER_LIST_HARDWARE_INPUTS:
      add(OSTREL_PIN_TYPE_ANALOG, p.analogIn);
      add(OSTREL_PIN_TYPE_SPDIF, p.spdifIn);
      break;
    case OSTREL_MIXER_LIST_PLAYBACK:
      add(OSTREL_PIN_TYPE_PLAYBACK, p.playback);
      add(OSTREL_PIN_TYPE_PLAYBACK_SPDIF, p.playbackSpdif);
      break;
  }
  return pins;
}

// Rebuilds the mixer maps from the current pin counts. A pin or cross point that still exists
// keeps its setting, a new one gets a default, and one whose pin is gone is dropped. SetPins
// relies on this to change counts without resetting the rest.
void Unit::BuildMixer() {
  std::vector<PinKey> outputs, inputs;
  for (const OstrelMixerPinId& pin : PinList(OSTREL_MIXER_LIST_OUTPUTS)) outputs.push_back(MakePinKey(pin));
  for (DWORD kind : {OSTREL_MIXER_LIST_HARDWARE_INPUTS, OSTREL_MIXER_LIST_PLAYBACK})
    for (const OstrelMixerPinId& pin : PinList(kind)) inputs.push_back(MakePinKey(pin));

  // A level starts somewhere below full scale, a little lower for each channel.
  auto initialLevel = [](PinKey key) { return Level{static_cast<SHORT>(-1800 - 150 * (key & 0xFF)), false}; };
  // The new maps are filled apart from the old ones, so lookups into the old maps stay valid while
  // building, and the swap at the end replaces all four together.
  std::map<PinKey, Level> inputLevels, outputLevels;
  std::map<PinKey, OutputGain> gains;
  std::map<DWORD, CrossPoint> crossPoints;
  // Inputs cover both the hardware-input and the playback lists, so one map holds the levels of
  // both.
  for (PinKey key : inputs) {
    auto old = inputLevels_.find(key);
    inputLevels[key] = old != inputLevels_.end() ? old->second : initialLevel(key);
  }
  for (PinKey key : outputs) {
    auto oldLevel = outputLevels_.find(key);
    outputLevels[key] = oldLevel != outputLevels_.end() ? oldLevel->second : initialLevel(key);
    auto oldGain = gains_.find(key);
    gains[key] = oldGain != gains_.end() ? oldGain->second : OutputGain{};
    for (PinKey input : inputs) {
      // A cross point key puts the output pin key in the upper 16 bits and the input pin key in
      // the lower 16. All points of one output therefore sort together in the map, which
      // MoveLevels walks in order.
      const DWORD cross = (DWORD{key} << 16) | input;
      auto oldCross = crossPoints_.find(cross);
      if (oldCross != crossPoints_.end()) {
        crossPoints[cross] = oldCross->second;
        continue;
      }
      // By default each hardware output plays the playback channel of the same number.
      const BYTE outType = static_cast<BYTE>(key >> 8), inType = static_cast<BYTE>(input >> 8);
      // As read throughout this file, the pin type sits in the key's second byte and the channel
      // in its low byte.
      const bool sameChannel = (key & 0xFF) == (input & 0xFF);
      const bool diagonal =
          sameChannel && ((outType == OSTREL_PIN_TYPE_ANALOG && inType == OSTREL_PIN_TYPE_PLAYBACK) ||
                          (outType == OSTREL_PIN_TYPE_SPDIF && inType == OSTREL_PIN_TYPE_PLAYBACK_SPDIF));
      // A new point starts with gain 0 and is connected only on the diagonal. For example, analog
      // output 3 gets playback 3 connected and every other input unconnected; virtual-input
      // outputs get no connection.
      crossPoints[cross] = CrossPoint{0, static_cast<BYTE>(diagonal ? 1 : 0)};
    }
  }
  // Old maps are swapped out and destroyed with the locals.
  inputLevels_.swap(inputLevels);
  outputLevels_.swap(outputLevels);
  gains_.swap(gains);
  crossPoints_.swap(crossPoints);
}

// Dispatches one per-unit I/O control to its handler and returns that handler's status. Handlers
// that change mixer or unit state set bits in changes for the caller; codes not listed here end
// with OSTREL_STATUS_INVALID_IOCTL.
DWORD Unit::IoControl(DWORD code, std::span<const BYTE> input, DWORD outputSize, std::vector<BYTE>& output,
                      unsigned& changes, const UnitContext& context) {
  switch (code) {
    case IOCTL_OSTREL_GET_CHANNEL_LAYOUT:
      return GetChannelLayout(output);
    case IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION:
      // The configuration record is stored as received, replacing any earlier one, with no field
      // checks.
      channelConfiguration_ =
          std::make_unique<OstrelChannelConfiguration>(ReadRecord<OstrelChannelConfiguration>(input));
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_SET_CHANNEL_NAMES:
      return SetChannelNames(input);
    case IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES:
      return SetSoundDeviceNames(input);
    case IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS:
      return GetSpdifInputStatus(input, output, context);
    case IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH:
      return SetPassThrough(input, changes);
    case IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH:
      return GetPassThrough(input, output);
    case IOCTL_OSTREL_GET_INPUT_LEVELS:
      return GetLevels(inputLevels_, input, output);
    case IOCTL_OSTREL_GET_OUTPUT_LEVELS:
      return GetLevels(outputLevels_, input, output);
    case IOCTL_OSTREL_GET_MIXER_PINS:
      return GetMixerPins(input, output, outputSize);
    case IOCTL_OSTREL_GET_OUTPUT_GAINS:
      return GetOutputGains(input, output);
    case IOCTL_OSTREL_SET_OUTPUT_GAINS:
      return SetOutputGains(input, output, changes);
    case IOCTL_OSTREL_GET_CROSS_POINT_GAINS:
      return GetCrossPoints(input, output);
    case IOCTL_OSTREL_SET_CROSS_POINT_GAINS:
      return SetCrossPoints(input, output, changes);
    case IOCTL_OSTREL_SET_BYPASS_VOLUME:
      return SetSwitch(bypassVolume_, input, changes);
    case IOCTL_OSTREL_GET_BYPASS_VOLUME:
      WriteRecord(output, bypassVolume_);
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_SET_BYPASS_MUTE:
      return SetSwitch(bypassMute_, input, changes);
    case IOCTL_OSTREL_GET_BYPASS_MUTE:
      WriteRecord(output, bypassMute_);
      return OSTREL_STATUS_SUCCESS;
    case IOCTL_OSTREL_GET_WDM_VOLUME:
      return GetWdmVolume(input, output);
    case IOCTL_OSTREL_SET_WDM_VOLUME:
      return SetWdmVolume(input);
    case IOCTL_OSTREL_SET_PLUGIN_PARAMETER:
      return SetPluginParameter(input);
    case IOCTL_OSTREL_GET_PLUGIN_PARAMETER:
      return GetPluginParameter(input, output);
    case IOCTL_OSTREL_SET_PORT_VALUE:
      return SetPort(input, false);
    case IOCTL_OSTREL_SET_PORT_STATE:
      return SetPort(input, true);
  }
  return OSTREL_STATUS_INVALID_IOCTL;
}

// Three entries: the analog, S/PDIF and virtual channels, each with its inputs in the first and its
// outputs in the second item array. Item type 1 is a channel in use, 2 a reserved one.
DWORD Unit::GetChannelLayout(std::vector<BYTE>& output) const {
  auto layout = std::make_unique<OstrelChannelLayout>();  // zero-filled
  const PinCounts& p = desc_.pins;
  // Analog items are marked reserved (2) instead of in use (1) when the description sets
  // analogReserved.
  const DWORD analogType = desc_.analogReserved ? 2 : 1;
  struct Group {
    DWORD inputs, outputs, type;
  } groups[] = {{p.analogIn, p.analogOut, analogType}, {p.spdifIn, p.spdifOut, 1}, {p.virtualIn, 0, 1}};
  for (const Group& group : groups) {
    // Count is both the next free entry and, after the loop, the number of entries, always three
    // here.
    OstrelChannelLayoutEntry& entry = layout->Entries[layout->Count++];
    // Item counts beyond OSTREL_CHANNEL_LAYOUT_ITEMS are cut off, and the rest of the items keep
    // type 0.
    for (DWORD i = 0; i < group.inputs && i < OSTREL_CHANNEL_LAYOUT_ITEMS; ++i) entry.FirstItems[i].Type = group.type;
    for (DWORD i = 0; i < group.outputs && i < OSTREL_CHANNEL_LAYOUT_ITEMS; ++i) entry.SecondItems[i].Type = group.type;
  }
  WriteRecord(output, *layout);
  return OSTREL_STATUS_SUCCESS;
}

// The table is read into a private copy and checked in full before it replaces the stored one. A
// refused table leaves the earlier names in place.
DWORD Unit::SetChannelNames(std::span<const BYTE> input) {
  auto table = std::make_unique<OstrelChannelNameTable>(ReadRecord<OstrelChannelNameTable>(input));
  // The counts are checked before the loops use them as bounds on the Inputs and Outputs arrays.
  if (table->InputCount > OSTREL_MAX_CHANNEL_NAMES || table->OutputCount > OSTREL_MAX_CHANNEL_NAMES)
    return OSTREL_STATUS_INVALID_PARAMETER;
  for (auto* entries : {table->Inputs, table->Outputs}) {
    // Because the loop visits the two arrays themselves, comparing the pointer picks the count
    // that belongs to the array being checked.
    const DWORD count = entries == table->Inputs ? table->InputCount : table->OutputCount;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD kind = entries[i].Kind;
      if (kind != OSTREL_CHANNEL_KIND_ANALOG && kind != OSTREL_CHANNEL_KIND_SPDIF &&
          kind != OSTREL_CHANNEL_KIND_VIRTUAL)
        return OSTREL_STATUS_INVALID_PARAMETER;
      // Each accepted name is terminated in the copy that gets stored, so later readers find a
      // bounded string.
      Terminate(entries[i].Name);
    }
  }
  channelNames_ = std::move(table);
  return OSTREL_STATUS_SUCCESS;
}

// Same pattern as SetChannelNames: check a private copy, then replace. Here MIDI is also an
// accepted kind, and each entry must have 1 to OSTREL_MAX_SOUND_DEVICE_PAIRS pairs.
DWORD Unit::SetSoundDeviceNames(std::span<const BYTE> input) {
  auto table = std::make_unique<OstrelSoundDeviceNameTable>(ReadRecord<OstrelSoundDeviceNameTable>(input));
  if (table->CaptureCount > OSTREL_MAX_SOUND_DEVICES || table->RenderCount > OSTREL_MAX_SOUND_DEVICES)
    return OSTREL_STATUS_INVALID_PARAMETER;
  for (auto* entries : {table->Capture, table->Render}) {
    const DWORD count = entries == table->Capture ? table->CaptureCount : table->RenderCount;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD kind = entries[i].Kind;
      if (kind != OSTREL_CHANNEL_KIND_ANALOG && kind != OSTREL_CHANNEL_KIND_SPDIF && kind != OSTREL_CHANNEL_KIND_MIDI &&
          kind != OSTREL_CHANNEL_KIND_VIRTUAL)
        return OSTREL_STATUS_INVALID_PARAMETER;
      if (entries[i].PairCount == 0 || entries[i].PairCount > OSTREL_MAX_SOUND_DEVICE_PAIRS)
        return OSTREL_STATUS_INVALID_PARAMETER;
      Terminate(entries[i].Name);
    }
  }
  // One Windows volume node per sound device; nodes that remain keep their settings.
  auto resize = [](std::vector<OstrelWdmVolume>& nodes, DWORD count, DWORD kind) {
    // Growing keeps existing nodes and adds zeroed ones that carry their kind and their index in
    // the list. Shrinking drops the nodes at the end. For example, going from 2 to 4 render
    // devices keeps nodes 0 and 1 and adds nodes 2 and 3 at zero.
    const size_t old = nodes.size();
    nodes.resize(count);
    for (size_t i = old; i < count; ++i) {
      nodes[i] = {};
      nodes[i].NodeKind = kind;
      nodes[i].NodeIndex = static_cast<DWORD>(i);
    }
  };
  resize(renderVolumes_, table->RenderCount, OSTREL_WDM_NODE_RENDER);
  resize(captureVolumes_, table->CaptureCount, OSTREL_WDM_NODE_CAPTURE);
  // The volume lists are resized only after every check has passed, so they always match the table
  // last accepted.
  soundDevices_ = std::move(table);
  return OSTREL_STATUS_SUCCESS;
}

DWORD Unit::GetSpdifInputStatus(std::span<const BYTE> input, std::vector<BYTE>& output,
                                const UnitContext& context) const {
  if (!desc_.spdifInput) return OSTREL_STATUS_OBJECT_NOT_FOUND;
  OstrelSpdifStatus status = ReadRecord<OstrelSpdifStatus>(input);
  if (status.InputIndex != 0) return OSTREL_STATUS_INVALID_PARAMETER;
  // Only a unit selected for streaming takes part in the driver's streaming state.
  const bool streaming = Streaming() && context.streamingState >= OSTREL_STREAMING_STATE_READY &&
                         context.streamingState <= OSTREL_STREAMING_STATE_RUNNING;
  // A unit that is not streaming, or a driver state outside READY..RUNNING, reports
  // OSTREL_SPDIF_NOT_STREAMING whatever signal was set.
  status.LockState = streaming ? spdif_.lockState : OSTREL_SPDIF_NOT_STREAMING;
  const bool locked = status.LockState == OSTREL_SPDIF_LOCKED;
  status.Format = locked ? spdif_.format : OSTREL_SPDIF_FORMAT_UNKNOWN;
  // The format is reported only while locked, and the sample rate only for a locked PCM signal.
  // For example, a locked non-PCM signal reports its format with rate 0.
  status.SampleRate = locked && spdif_.format == OSTREL_SPDIF_FORMAT_PCM ? spdif_.sampleRate : 0;
  WriteRecord(output, status);
  return OSTREL_STATUS_SUCCESS;
}

DWORD Unit::SetPassThrough(std::span<const BYTE> input, unsigned& changes) {
  const auto record = ReadRecord<OstrelSpdifPassThrough>(input);
  // Only index pair (0, 0) exists, and Enable must be 0 or 1.
  if (record.Index0 != 0 || record.Index1 != 0 || record.Enable > 1) return OSTREL_STATUS_INVALID_PARAMETER;
  if (passThrough_ != (record.Enable == 1)) {
    passThrough_ = record.Enable == 1;
    changes |= kUnitStateChanged;
  }
  return OSTREL_STATUS_SUCCESS;
}

// The reply is the request record with Enable filled in, so the caller's indices come back
// unchanged.
DWORD Unit::GetPassThrough(std::span<const BYTE> input, std::vector<BYTE>& output) const {
  auto record = ReadRecord<OstrelSpdifPassThrough>(input);
  if (record.Index0 != 0 || record.Index1 != 0) return OSTREL_STATUS_INVALID_PARAMETER;
  record.Enable = passThrough_ ? 1 : 0;
  WriteRecord(output, record);
  return OSTREL_STATUS_SUCCESS;
}

// Serves both level queries: the caller passes the input or the output map, and each requested pin
// gets its current level. The first unknown pin ends the call with INVALID_PARAMETER, and output
// then holds only the entries before it.
DWORD Unit::GetLevels(const std::map<PinKey, Level>& levels, std::span<const BYTE> input,
                      std::vector<BYTE>& output) const {
  output.clear();
  for (size_t i = 0; i < EntryCount<OstrelMixerLevel>(input); ++i) {
    auto entry = ReadEntry<OstrelMixerLevel>(input, i);
    auto it = levels.find(MakePinKey(entry.Pin));
    if (it == levels.end()) return OSTREL_STATUS_INVALID_PARAMETER;
    entry.Level = it->second.value;
    AppendRecord(output, entry);
  }
  return OSTREL_STATUS_SUCCESS;
}

DWORD Unit::GetMixerPins(std::span<const BYTE> input, std::vector<BYTE>& output, size_t room) const {
  const DWORD kind = ReadRecord<DWORD>(input);
  if (kind > OSTREL_MIXER_LIST_PLAYBACK) return OSTREL_STATUS_INVALID_PARAMETER;
  const std::vector<OstrelMixerPinId> pins = PinList(kind);
  // The size check runs before output is cleared. For example, 5 pins need 5 *
  // sizeof(OstrelMixerPinId) bytes of room, or the call fails and output is not touched.
  if (pins.size() * sizeof(OstrelMixerPinId) > room) return OSTREL_STATUS_INVALID_OUTBUFFER_SIZE;
  output.clear();
  for (const OstrelMixerPinId& pin : pins) AppendRecord(output, pin);
  return OSTREL_STATUS_SUCCESS;
}

DWORD Unit::GetOutputGains(std::span<const BYTE> input, std::vector<BYTE>& output) const {
  output.clear();
  for (size_t i = 0; i < EntryCount<OstrelMixerOutputGain>(input); ++i) {
    auto entry = ReadEntry<OstrelMixerOutputGain>(input, i);
    auto it = gains_.find(MakePinKey(entry.Output));
    if (it == gains_.end()) return OSTREL_STATUS_INVALID_PARAMETER;
    // The reply reuses each request entry, overwriting Mute and Gain with stored values and
    // setting Zero to 0.
    entry.Zero = 0;
    entry.Mute = it->second.mute;
    entry.Gain = it->second.gain;
    AppendRecord(output, entry);
  }
  return OSTREL_STATUS_SUCCESS;
}

// Duplicate pins in one request are all applied in order, so the last one wins.
// kOutputGainsChanged is set only when a stored value actually differs.
DWORD Unit::SetOutputGains(std::span<const BYTE> input, std::vector<BYTE>& output, unsigned& changes) {
  const size_t count = EntryCount<OstrelMixerOutputGain>(input);
  // All entries are checked before any is applied: a refused call changes nothing.
  for (size_t i = 0; i < count; ++i) {
    const auto entry = ReadEntry<OstrelMixerOutputGain>(input, i);
    if (gains_.count(MakePinKey(entry.Output)) == 0 || entry.Gain < kMinGain || entry.Gain > kMaxGain)
      return OSTREL_STATUS_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto entry = ReadEntry<OstrelMixerOutputGain>(input, i);
    OutputGain& gain = gains_[MakePinKey(entry.Output)];
    // Only the OSTREL_MIXER_MUTED bit of Mute is kept; other bits the caller sets are dropped.
    const OutputGain wanted = {static_cast<BYTE>(entry.Mute & OSTREL_MIXER_MUTED), entry.Gain};
    if (gain.mute != wanted.mute || gain.gain != wanted.gain) {
      gain = wanted;
      changes |= kOutputGainsChanged;
    }
  }
  // The reply is built from the stored state, so the caller sees the masked mute values.
  return GetOutputGains(input, output);
}

DWORD Unit::GetCrossPoints(std::span<const BYTE> input, std::vector<BYTE>& output) const {
  output.clear();
  for (size_t i = 0; i < EntryCount<OstrelMixerCrossPoint>(input); ++i) {
    auto entry = ReadEntry<OstrelMixerCrossPoint>(input, i);
    auto it = crossPoints_.find((DWORD{MakePinKey(entry.Output)} << 16) | MakePinKey(entry.Input));
    if (it == crossPoints_.end()) return OSTREL_STATUS_INVALID_PARAMETER;
    entry.Gain = it->second.gain;
    entry.Connected = it->second.connected;
    entry.Zero = 0;
    AppendRecord(output, entry);
  }
  return OSTREL_STATUS_SUCCESS;
}

// Works like SetOutputGains: all entries are checked first, then applied. The key is formed the
// same way as in BuildMixer, and the reply is read back through GetCrossPoints.
DWORD Unit::SetCrossPoints(std::span<const BYTE> input, std::vector<BYTE>& output, unsigned& changes) {
  const size_t count = EntryCount<OstrelMixerCrossPoint>(input);
  for (size_t i = 0; i < count; ++i) {
    const auto entry = ReadEntry<OstrelMixerCrossPoint>(input, i);
    const DWORD key = (DWORD{MakePinKey(entry.Output)} << 16) | MakePinKey(entry.Input);
    if (crossPoints_.count(key) == 0 || entry.Gain < kMinGain || entry.Gain > kMaxGain || entry.Connected > 1)
      return OSTREL_STATUS_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < count; ++i) {
    const auto entry = ReadEntry<OstrelMixerCrossPoint>(input, i);
    CrossPoint& point = crossPoints_[(DWORD{MakePinKey(entry.Output)} << 16) | MakePinKey(entry.Input)];
    if (point.gain != entry.Gain || point.connected != entry.Connected) {
      point = {entry.Gain, entry.Connected};
      changes |= kCrossPointsChanged;
    }
  }
  return GetCrossPoints(input, output);
}

// Shared by the bypass volume and bypass mute controls: one byte, 0 or 1. kUnitStateChanged is set
// only on a real change.
DWORD Unit::SetSwitch(BYTE& value, std::span<const BYTE> input, unsigned& changes) {
  const BYTE wanted = ReadRecord<BYTE>(input);
  if (wanted > 1) return OSTREL_STATUS_INVALID_PARAMETER;
  if (value != wanted) {
    value = wanted;
    changes |= kUnitStateChanged;
  }
  return OSTREL_STATUS_SUCCESS;
}

// Resolves a volume node and reports why it failed through status: INVALID_PARAMETER for a kind
// other than render or capture, OBJECT_NOT_FOUND for an index past the list. Before any sound
// device table is accepted, both lists are empty and every index fails.
OstrelWdmVolume* Unit::FindWdmVolume(DWORD kind, DWORD index, DWORD& status) {
  if (kind != OSTREL_WDM_NODE_CAPTURE && kind != OSTREL_WDM_NODE_RENDER) {
    status = OSTREL_STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  // A node exists for each sound device of the table the service sent.
  std::vector<OstrelWdmVolume>& nodes = kind == OSTREL_WDM_NODE_CAPTURE ? captureVolumes_ : renderVolumes_;
  if (index >= nodes.size()) {
    status = OSTREL_STATUS_OBJECT_NOT_FOUND;
    return nullptr;
  }
  status = OSTREL_STATUS_SUCCESS;
  return &nodes[index];
}

DWORD Unit::GetWdmVolume(std::span<const BYTE> input, std::vector<BYTE>& output) {
  const auto request = ReadRecord<OstrelWdmVolume>(input);
  DWORD status;
  const OstrelWdmVolume* node = FindWdmVolume(request.NodeKind, request.NodeIndex, status);
  if (node == nullptr) return status;
  WriteRecord(output, *node);
  return OSTREL_STATUS_SUCCESS;
}

DWORD Unit::SetWdmVolume(std::span<const BYTE> input) {
  const auto request = ReadRecord<OstrelWdmVolume>(input);
  DWORD status;
  OstrelWdmVolume* node = FindWdmVolume(request.NodeKind, request.NodeIndex, status);
  if (node == nullptr) return status;
  // All OSTREL_MAX_WDM_VOLUME_CHANNELS channels are copied from the request, with mutes cut to
  // their low bit. NodeKind and NodeIndex stay as the node was created.
  for (DWORD channel = 0; channel < OSTREL_MAX_WDM_VOLUME_CHANNELS; ++channel) {
    node->Levels[channel] = request.Levels[channel];
    node->Mutes[channel] = request.Mutes[channel] & 1;
  }
  return OSTREL_STATUS_SUCCESS;
}

// Only delay and amplification can be written; channel count and maximum delay come from the
// description and change through SetEchoEffect. Unknown selectors end with INVALID_PARAMETER.
DWORD Unit::SetPluginParameter(std::span<const BYTE> input) {
  if (!desc_.echo) return OSTREL_STATUS_NOT_SUPPORTED;
  const auto parameter = ReadRecord<OstrelPluginParameter>(input);
  switch (parameter.Selector) {
    case OSTREL_PLUGIN_CHANNEL_COUNT:
    case OSTREL_PLUGIN_MAX_DELAY:
      return OSTREL_STATUS_NOT_ALLOWED;  // properties of the effect, read only
    case OSTREL_PLUGIN_DELAY:
    case OSTREL_PLUGIN_AMPLIFICATION: {
      const bool delay = parameter.Selector == OSTREL_PLUGIN_DELAY;
      // A delay may not exceed the unit's maximum delay, and an amplification may not exceed
      // kMaxEchoAmplification.
      const DWORD limit = delay ? desc_.echoMaxDelayMs : kMaxEchoAmplification;
      std::vector<DWORD>& values = delay ? echoDelays_ : echoAmplifications_;
      if (parameter.EntryCount == 0 || parameter.EntryCount > OSTREL_MAX_PLUGIN_ENTRIES)
        return OSTREL_STATUS_INVALID_PARAMETER;
      for (DWORD i = 0; i < parameter.EntryCount; ++i)
        if (parameter.Entries[i].Channel >= values.size() || parameter.Entries[i].Value > limit)
          return OSTREL_STATUS_INVALID_PARAMETER;
      // Values are written only after every entry has passed the checks, so a refused request
      // leaves all channels unchanged. Duplicate channels take the last value.
      for (DWORD i = 0; i < parameter.EntryCount; ++i)
        values[parameter.Entries[i].Channel] = parameter.Entries[i].Value;
      return OSTREL_STATUS_SUCCESS;
    }
  }
  return OSTREL_STATUS_INVALID_PARAMETER;
}

// The reply is the request record with the selected field filled in. For delay and amplification,
// each entry's Value is replaced by that channel's stored value.
DWORD Unit::GetPluginParameter(std::span<const BYTE> input, std::vector<BYTE>& output) const {
  if (!desc_.echo) return OSTREL_STATUS_NOT_SUPPORTED;
  auto parameter = ReadRecord<OstrelPluginParameter>(input);
  switch (parameter.Selector) {
    case OSTREL_PLUGIN_CHANNEL_COUNT:
      parameter.ChannelCount = desc_.echoChannels;
      break;
    case OSTREL_PLUGIN_MAX_DELAY:
      parameter.MaxDelayMs = desc_.echoMaxDelayMs;
      break;
    case OSTREL_PLUGIN_DELAY:
    case OSTREL_PLUGIN_AMPLIFICATION: {
      const std::vector<DWORD>& values = parameter.Selector == OSTREL_PLUGIN_DELAY ? echoDelays_ : echoAmplifications_;
      if (parameter.EntryCount == 0 || parameter.EntryCount > OSTREL_MAX_PLUGIN_ENTRIES)
        return OSTREL_STATUS_INVALID_PARAMETER;
      for (DWORD i = 0; i < parameter.EntryCount; ++i) {
        if (parameter.Entries[i].Channel >= values.size()) return OSTREL_STATUS_INVALID_PARAMETER;
        parameter.Entries[i].Value = values[parameter.Entries[i].Channel];
      }
      break;
    }
    default:
      return OSTREL_STATUS_INVALID_PARAMETER;
  }
  WriteRecord(output, parameter);
  return OSTREL_STATUS_SUCCESS;
}

// Serves both port controls. With state set, the value is a 0 or 1 switch stored as the port's
// state; otherwise any value is stored as the port's value.
DWORD Unit::SetPort(std::span<const BYTE> input, bool state) {
  const auto command = ReadRecord<OstrelPortCommand>(input);
  if (command.Port >= kPortCount) return OSTREL_STATUS_INVALID_PARAMETER;
  if (state) {
    if (command.Value > 1) return OSTREL_STATUS_INVALID_PARAMETER;
    ports_[command.Port].state = command.Value;
  } else {
    ports_[command.Port].value = command.Value;
  }
  return OSTREL_STATUS_SUCCESS;
}

// Advances the simulated levels by one step. Input levels take a bounded random walk or drop to
// silence, and output levels are computed from the inputs through the mixer. Held or metered
// levels are left alone.
void Unit::MoveLevels(std::mt19937& random, bool audioClientActive) {
  std::uniform_int_distribution<int> step(-400, 400);
  const auto wander = [&](SHORT value) {
    // A silent source starts again from a moderate level.
    const int from = value <= kSilence ? -2400 : value;
    // Each step moves at most 400 up or down and is clamped between just above kSilence and 0. For
    // example, a value of -100 with a step of +300 becomes 0.
    return static_cast<SHORT>(std::clamp(from + step(random), int{kSilence + 1}, 0));
  };
  for (auto& [key, level] : inputLevels_) {
    if (level.held || level.metered) continue;
    const BYTE type = static_cast<BYTE>(key >> 8);
    const bool playback = type == OSTREL_PIN_TYPE_PLAYBACK || type == OSTREL_PIN_TYPE_PLAYBACK_SPDIF;
    // Playback inputs are silent while no audio client is active, and S/PDIF inputs while the
    // S/PDIF signal is not locked; analog and virtual inputs always wander.
    const bool silent = playback ? !audioClientActive
                                 : type == OSTREL_PIN_TYPE_SPDIF && spdif_.lockState != OSTREL_SPDIF_LOCKED;
    level.value = silent ? kSilence : wander(level.value);
  }
  for (auto& [key, level] : outputLevels_) {
    if (level.held || level.metered) continue;
    // An output missing from gains_ is treated as unmuted at default gain.
    const auto found = gains_.find(key);
    const OutputGain gain = found != gains_.end() ? found->second : OutputGain{};
    double power = 0;
    if ((gain.mute & OSTREL_MIXER_MUTED) == 0) {
      // This output's cross points are keyed (output, input), so they run in input order as the
      // inputs do: one walk through both instead of a search per input.
      auto cross = crossPoints_.lower_bound(DWORD{key} << 16);
      const auto crossEnd = crossPoints_.lower_bound((DWORD{key} + 1) << 16);
      for (const auto& [input, source] : inputLevels_) {
        const DWORD wanted = (DWORD{key} << 16) | input;
        while (cross != crossEnd && cross->first < wanted) ++cross;
        if (cross == crossEnd) break;
        if (cross->first != wanted || cross->second.connected != 1 || source.value <= kSilence) continue;
        // Levels are hundredths of a dB, so value / 1000 is the exponent of 10 for power. For
        // example, two connected inputs at -2000 with cross gain 0 add 0.01 each, giving power
        // 0.02.
        power += std::pow(10.0, (source.value + cross->second.gain) / 1000.0);
      }
    }
    // Power goes back to hundredths of a dB and the output gain is added. With power 0.02 that
    // gives 1000 * log10(0.02), about -1699, plus the gain. With no power the output is silent.
    const double db100 = power > 0 ? 1000.0 * std::log10(power) + gain.gain : kSilence;
    level.value = static_cast<SHORT>(std::clamp(std::lround(db100), long{kSilence}, 0L));
  }
}

// Replaces simulated levels with metered ones. Each pin takes one bus value, or silence when it
// lies past the metered bus. Pins are marked metered so MoveLevels leaves them alone until
// EndMetering. Held levels are marked but keep their value.
void Unit::MeterLevels(const MeteredLevels& levels) {
  // The bus channel a pin shows, or -1 for a pin beyond the bus (silent).
  auto busChannel = [](PinKey key, bool playback) -> int {
    const BYTE type = static_cast<BYTE>(key >> 8);
    const size_t channel = key & 0xFF;
    const bool analog = type == (playback ? OSTREL_PIN_TYPE_PLAYBACK : OSTREL_PIN_TYPE_ANALOG);
    const bool spdif = type == (playback ? OSTREL_PIN_TYPE_PLAYBACK_SPDIF : OSTREL_PIN_TYPE_SPDIF);
    // Analog channels come first on the bus, and S/PDIF channels follow them. For example, S/PDIF
    // channel 1 reads bus entry kMeteredAnalogChannels + 1.
    if (analog && channel < kMeteredAnalogChannels) return static_cast<int>(channel);
    if (spdif && channel < kMeteredSpdifChannels) return static_cast<int>(kMeteredAnalogChannels + channel);
    // Virtual inputs fold onto bus channels 0 and 1 by the parity of their channel.
    if (type == OSTREL_PIN_TYPE_VIRTUAL_IN && !playback) return static_cast<int>(channel % 2);
    return -1;
  };
  auto meter = [](Level& level, int channel, const std::array<SHORT, kMeteredChannels>& values) {
    level.metered = true;
    if (!level.held) level.value = channel >= 0 ? values[static_cast<size_t>(channel)] : kSilence;
  };
  for (auto& [key, level] : inputLevels_) {
    const BYTE type = static_cast<BYTE>(key >> 8);
    const bool playback = type == OSTREL_PIN_TYPE_PLAYBACK || type == OSTREL_PIN_TYPE_PLAYBACK_SPDIF;
    // Playback pins read the playback values, and every other pin reads the bus values; outputs
    // use the bus values in the loop below.
    meter(level, busChannel(key, playback), playback ? levels.playback : levels.bus);
  }
  for (auto& [key, level] : outputLevels_) meter(level, busChannel(key, false), levels.bus);
  metered_ = true;
}

// Clears the metered mark on every level, so the next MoveLevels step simulates them again from
// their last metered value.
void Unit::EndMetering() {
  for (auto* levels : {&inputLevels_, &outputLevels_})
    for (auto& [key, level] : *levels) level.metered = false;
  metered_ = false;
}

// Both values are checked before either is stored. This path accepts any channel count from 1 to
// OSTREL_MAX_PLUGIN_ENTRIES.
std::string Unit::SetEchoEffect(std::optional<DWORD> channels, std::optional<DWORD> maxDelayMs) {
  if (!desc_.echo) return "the unit has no echo effect";
  if (channels && (*channels == 0 || *channels > OSTREL_MAX_PLUGIN_ENTRIES))
    return "the echo effect has 1 to 64 channels";
  if (maxDelayMs && (*maxDelayMs == 0 || *maxDelayMs > 0xFFFF)) return "the maximum echo delay is 1 to 65535 ms";
  if (channels) desc_.echoChannels = *channels;
  if (maxDelayMs) desc_.echoMaxDelayMs = *maxDelayMs;
  // Resizing keeps the values of channels that remain, and added channels start at 0.
  echoDelays_.resize(desc_.echoChannels, 0);
  echoAmplifications_.resize(desc_.echoChannels, 0);
  // Stored delays above a lowered maximum are cut to it. For example, a delay of 800 with a new
  // maximum of 500 becomes 500.
  for (DWORD& delay : echoDelays_) delay = std::min(delay, desc_.echoMaxDelayMs);
  return "";
}

// Sets the simulated S/PDIF input signal. It reports through changed whether any field differs,
// and stores the signal even when none does.
std::string Unit::SetSpdifSignal(const SpdifSignal& signal, bool& changed) {
  if (!desc_.spdifInput) return "unit " + desc_.serial + " has no S/PDIF input";
  if (signal.lockState < OSTREL_SPDIF_NO_SIGNAL || signal.lockState > OSTREL_SPDIF_LOCKED)
    return "the S/PDIF lock state is 1 (no signal), 2 (synchronising) or 3 (locked)";
  if (signal.lockState == OSTREL_SPDIF_LOCKED && signal.format == OSTREL_SPDIF_FORMAT_PCM && signal.sampleRate == 0)
    return "a locked PCM signal has a sample rate";
  changed =
      signal.lockState != spdif_.lockState || signal.format != spdif_.format || signal.sampleRate != spdif_.sampleRate;
  spdif_ = signal;
  return "";
}

// With a value, the level is set and held against simulation and metering. Without one, the hold
// is released and the value stays until the next step. Without a pin, every pin of the chosen list
// is affected.
std::string Unit::SetLevel(bool input, const std::optional<OstrelMixerPinId>& pin, std::optional<SHORT> value) {
  if (value && (*value < kSilence || *value > 0)) return "a level is -9000 to 0 hundredths of a dB";
  std::map<PinKey, Level>& levels = input ? inputLevels_ : outputLevels_;
  auto apply = [&](Level& level) {
    level.held = value.has_value();
    if (value) level.value = *value;
  };
  if (!pin) {
    for (auto& [key, level] : levels) apply(level);
    return "";
  }
  auto it = levels.find(MakePinKey(*pin));
  if (it == levels.end()) return "unit " + desc_.serial + " has no such " + (input ? "input" : "output") + " pin";
  apply(it->second);
  return "";
}

std::string Unit::SetPins(const PinCounts& counts) {
  // The new counts are checked on a copy, so a refused change leaves the description and mixer
  // untouched.
  UnitDesc desc = desc_;
  desc.pins = counts;
  if (std::string error = ValidateDesc(desc); !error.empty()) return error;
  desc_.pins = counts;
  // BuildMixer keeps the settings of pins that exist under both the old and the new counts.
  BuildMixer();
  return "";
}

// Sets one channel of a volume node, or all of its channels when channel is absent, and turns the
// FindWdmVolume status into an error text.
std::string Unit::SetWdmVolume(DWORD kind, DWORD index, std::optional<DWORD> channel, LONG level, bool mute) {
  DWORD status;
  OstrelWdmVolume* node = FindWdmVolume(kind, index, status);
  if (node == nullptr)
    return status == OSTREL_STATUS_OBJECT_NOT_FOUND ? "unit " + desc_.serial + " has no such sound device"
                                                    : "a volume node is render or capture";
  if (channel && *channel >= OSTREL_MAX_WDM_VOLUME_CHANNELS) return "a volume node has channels 0 to 15";
  for (DWORD c = 0; c < OSTREL_MAX_WDM_VOLUME_CHANNELS; ++c) {
    if (channel && c != *channel) continue;
    node->Levels[c] = level;
    node->Mutes[c] = mute ? 1 : 0;
  }
  return "";
}

}  // namespace ostreld
