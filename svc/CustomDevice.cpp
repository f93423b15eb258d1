// CustomDevice: unit set-up, the naming tables, the sound-device configuration, port switching
// and the volume mirroring.
#include "CustomDevice.h"

#include <algorithm>
#include <iterator>

#include "RegistryKey.h"
#include "WnString.h"

namespace {

// The timer of a unit: a period that keeps the service thread's alertable wait turning.
constexpr LONG kTimerPeriodMs = 3000;

// Ports the service drives, and their values.
constexpr DWORD kPorts[] = {0, 2};
// Written with SetPortValue by PreparePort, and only when setting that port's state to 0 fails.
constexpr DWORD kPortFallbackValue = 8;

// Channels of the naming tables: kind, how many, name format.
struct ChannelGroup {
  // Channel kind copied into each entry; AppendChannels skips the group when this is analog and
  // the unit has no analog channels.
  DWORD kind;
  // Channels in the group, named 1 to count.
  DWORD count;
  // Format with one number, the channel's 1-based index within the group.
  const WCHAR* format;
};
// With analog channels this gives 16 + 2 = 18 output names; without them, only the 2 S/PDIF names.
constexpr ChannelGroup kAsioOutputs[] = {
    {OSTREL_CHANNEL_KIND_ANALOG, 16, u"Tavorn Out %u"},
    {OSTREL_CHANNEL_KIND_SPDIF, 2, u"Tavorn SPDIF %u"},
};
// With analog channels this gives 16 + 2 + 4 = 22 input names; without them, 6.
constexpr ChannelGroup kAsioInputs[] = {
    {OSTREL_CHANNEL_KIND_ANALOG, 16, u"Tavorn Analog In %u"},
    {OSTREL_CHANNEL_KIND_SPDIF, 2, u"Tavorn SPDIF In %u"},
    {OSTREL_CHANNEL_KIND_VIRTUAL, 4, u"Tavorn Virtual In %u"},
};

// Appends the channels of `groups` to one direction of the ASIO name table.
template <size_t N>
void AppendChannels(const ChannelGroup (&groups)[N], bool withAnalog, DWORD& count, OstrelChannelNameEntry* entries) {
  for (const ChannelGroup& group : groups) {
    if (group.kind == OSTREL_CHANNEL_KIND_ANALOG && !withAnalog) continue;
    // `count` carries across groups, so each group continues after the previous one. Appending
    // stops silently once OSTREL_MAX_CHANNEL_NAMES entries are filled.
    for (DWORD i = 0; i < group.count && count < OSTREL_MAX_CHANNEL_NAMES; ++i) {
      OstrelChannelNameEntry& entry = entries[count++];
      entry.Kind = group.kind;
      // Channels pair up by index: i = 5 gives Pair 2, Side 1 and the name number 6.
      entry.Pair = i / 2;
      entry.Side = i & 1;
      WnStringFormat(entry.Name, OSTREL_CHANNEL_NAME_CHARS, group.format, i + 1);
    }
  }
}

// Whether a unit's channel layout has a reserved item in a valid entry: such units have no
// analog ASIO channels.
bool LayoutWithoutAnalog(const OstrelChannelLayout& layout) {
  // Only the first OstrelValidCount entries are scanned, so items past the reported count are
  // never looked at.
  const DWORD count = OstrelValidCount(layout.Count, layout.Entries);
  for (DWORD e = 0; e < count; ++e) {
    for (DWORD i = 0; i < OSTREL_CHANNEL_LAYOUT_ITEMS; ++i) {
      // A reserved item in either the first or the second list of any scanned entry is enough.
      if (layout.Entries[e].FirstItems[i].Type == OSTREL_LAYOUT_ITEM_RESERVED ||
          layout.Entries[e].SecondItems[i].Type == OSTREL_LAYOUT_ITEM_RESERVED)
        return true;
    }
  }
  // Also reached when no entry is valid, so the unit then keeps its analog channels.
  return false;
}

// Windows sound devices of the tables: one per stereo pair of a kind, with the category and
// MIDI direction of the kind's devices and a name format that gets the pair's two channel
// numbers (2n + 1, 2n + 2).
struct SoundDeviceGroup {
  DWORD kind;
  // Number of devices in the group, one per stereo pair numbered from 0.
  DWORD pairs;
  // Category written into each device entry of the group.
  DWORD category;
  // MIDI direction written into each device entry; the analog, S/PDIF and virtual groups use
  // OSTREL_MIDI_DIRECTION_NONE.
  LONG midiDirection;
  const WCHAR* format;
};
// The MIDI format has no number, so the pair numbers passed to it go unused.
constexpr SoundDeviceGroup kRenderDevices[] = {
    {OSTREL_CHANNEL_KIND_ANALOG, 8, OSTREL_SOUND_DEVICE_CATEGORY_OTHER, OSTREL_MIDI_DIRECTION_NONE, u"Tavorn Out %u/%u"},
    {OSTREL_CHANNEL_KIND_SPDIF, 1, OSTREL_SOUND_DEVICE_CATEGORY_SPDIF_RENDER, OSTREL_MIDI_DIRECTION_NONE,
     u"Tavorn SPDIF %u/%u"},
    {OSTREL_CHANNEL_KIND_MIDI, 1, OSTREL_SOUND_DEVICE_CATEGORY_MIDI, OSTREL_MIDI_DIRECTION_RENDER, u"Tavorn Midi Out"},
};
// The two virtual pairs cover the four virtual ASIO inputs of kAsioInputs.
constexpr SoundDeviceGroup kCaptureDevices[] = {
    {OSTREL_CHANNEL_KIND_ANALOG, 8, OSTREL_SOUND_DEVICE_CATEGORY_OTHER, OSTREL_MIDI_DIRECTION_NONE,
     u"Tavorn Analog In %u/%u"},
    {OSTREL_CHANNEL_KIND_SPDIF, 1, OSTREL_SOUND_DEVICE_CATEGORY_OTHER, OSTREL_MIDI_DIRECTION_NONE,
     u"Tavorn SPDIF In %u/%u"},
    {OSTREL_CHANNEL_KIND_VIRTUAL, 2, OSTREL_SOUND_DEVICE_CATEGORY_OTHER, OSTREL_MIDI_DIRECTION_NONE,
     u"Tavorn Virtual In %u/%u"},
    {OSTREL_CHANNEL_KIND_MIDI, 1, OSTREL_SOUND_DEVICE_CATEGORY_MIDI, OSTREL_MIDI_DIRECTION_CAPTURE, u"Tavorn Midi In"},
};

// Appends the devices of `groups` to one direction of the sound-device table while it has room;
// the analog ones only `withAnalog`.
template <size_t N>
void AppendSoundDevices(const SoundDeviceGroup (&groups)[N], bool withAnalog, DWORD& count,
                        OstrelSoundDeviceEntry* entries) {
  for (const SoundDeviceGroup& group : groups) {
    const bool analog = group.kind == OSTREL_CHANNEL_KIND_ANALOG;
    if (analog && !withAnalog) continue;
    // Stops once OSTREL_MAX_SOUND_DEVICES entries are filled, dropping any later devices.
    for (DWORD n = 0; n < group.pairs && count < OSTREL_MAX_SOUND_DEVICES; ++n) {
      OstrelSoundDeviceEntry& entry = entries[count];
      entry.Kind = group.kind;
      entry.PairCount = 1;
      // Each device covers exactly one pair, so the MIDI device also gets pair 0.
      entry.Pairs[0] = n;
      entry.Category = group.category;
      entry.Attributes = analog ? OSTREL_SOUND_DEVICE_ANALOG_ATTRIBUTES : 0;
      entry.Level = analog ? OSTREL_SOUND_DEVICE_ANALOG_LEVEL : 0;
      entry.MidiDirection = group.midiDirection;
      // Position is the entry's index in its direction's table. Without analog devices the render
      // S/PDIF device gets 0 instead of 8.
      entry.Position = count;
      // Pair n = 3 is named "Tavorn Out 7/8".
      WnStringFormat(entry.Name, OSTREL_SOUND_DEVICE_NAME_CHARS, group.format, 2 * n + 1, 2 * n + 2);
      ++count;
    }
  }
}

}  // namespace

// Scales by 65536/100 in 64 bits, so gain -600 gives -393216; every SHORT result fits in a LONG.
LONG GainToLevel(SHORT gain) { return static_cast<LONG>(static_cast<LONGLONG>(gain) * 65536 / 100); }

SHORT LevelToGain(LONG level) {
  // The smallest LONG level maps straight to the lower limit.
  if (level == static_cast<LONG>(0x80000000u)) return -9000;
  // Division truncates toward zero: level -100000 gives -152, not -153. The result is then clamped
  // to ±9000.
  LONGLONG gain = static_cast<LONGLONG>(level) * 100 / 65536;
  if (gain < -9000) gain = -9000;
  if (gain > 9000) gain = 9000;
  return static_cast<SHORT>(gain);
}

// The sound-device table and the mirror cache start zeroed, so every cached Count is 0 until a
// device is mirrored. The forwarder routes timer callbacks to OnTimer.
CustomDevice::CustomDevice(LPCWSTR registryKey)
    : m_registryKey(registryKey), m_soundDevices{}, m_mirrored{}, m_timerForwarder(this, &CustomDevice::OnTimer) {}

CustomDevice::~CustomDevice() {
  // Cancelled before it is closed, so no callback is pending on a closed timer.
  m_timer.Cancel();
  m_timer.Close();
}

void CustomDevice::OnTimer(DWORD, DWORD) {}

// LoadConfiguration runs first because SendSoundDeviceNames reads the loaded configuration. Each
// step returns the first failure, and later steps are skipped.
DWORD CustomDevice::OnOpened() {
  LoadConfiguration();
  OstrelChannelConfiguration configuration = {};
  std::copy(std::begin(OSTREL_SERVICE_CHANNEL_CONFIGURATION), std::end(OSTREL_SERVICE_CHANNEL_CONFIGURATION),
            configuration.Words);
  DWORD status = SetChannelConfiguration(configuration);
  if (status != ERROR_SUCCESS) return status;
  status = SetDefaultRouting();
  if (status != ERROR_SUCCESS) return status;
  status = SendChannelNames();
  if (status != ERROR_SUCCESS) return status;
  status = SendSoundDeviceNames();
  if (status != ERROR_SUCCESS) return status;
  // Both ports are prepared even if the first fails; the first failure is the one reported.
  const DWORD first = PreparePort(kPorts[0]);
  const DWORD second = PreparePort(kPorts[1]);
  status = first != ERROR_SUCCESS ? first : second;
  if (status != ERROR_SUCCESS) return status;
  // A failure to create or set the timer is reported as OSTREL_STATUS_FAILED, not as the timer's
  // own status.
  if (m_timer.Create(false, nullptr, nullptr) != ERROR_SUCCESS ||
      m_timer.Set(kTimerPeriodMs, &m_timerForwarder, false) != ERROR_SUCCESS)
    return OSTREL_STATUS_FAILED;
  return ERROR_SUCCESS;
}

DWORD CustomDevice::SetDefaultRouting() {
  // The first virtual input pair of the mixer is fed by the first playback pair at 0 dB.
  OstrelMixerCrossPoint points[2] = {};
  // Channels 0 and 1 are the two sides of the first pair.
  for (BYTE channel = 0; channel < 2; ++channel) {
    points[channel].Output = {OSTREL_PIN_TYPE_VIRTUAL_IN, channel, {0, 0}};
    points[channel].Input = {OSTREL_PIN_TYPE_PLAYBACK, channel, {0, 0}};
    points[channel].Gain = 0;
    points[channel].Connected = 1;
  }
  return SetCrossPointGains(points, 2);
}

DWORD CustomDevice::OpenKey(RegistryKey& key) {
  WCHAR path[512];
  // The per-unit key is the service key, then "Devices", then the unit's serial number.
  WnStringFormat(path, 512, u"%s\\Devices\\%s", m_registryKey, GetSerialNumber());
  return key.Create(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE);
}

void CustomDevice::LoadConfiguration() {
  RegistryKey key;
  // If the key cannot be opened, both configuration members keep their current values. Each value
  // is read on its own.
  if (OpenKey(key) != ERROR_SUCCESS) return;
  DWORD value = 0;
  if (key.QueryDword(kRenderConfigurationValue, value) == ERROR_SUCCESS) m_renderConfiguration = value;
  if (key.QueryDword(kCaptureConfigurationValue, value) == ERROR_SUCCESS) m_captureConfiguration = value;
}

DWORD CustomDevice::SaveConfiguration() {
  RegistryKey key;
  const DWORD status = OpenKey(key);
  if (status != ERROR_SUCCESS) return status;
  // Write results are ignored; success only means the key opened.
  key.SetDword(kRenderConfigurationValue, m_renderConfiguration);
  key.SetDword(kCaptureConfigurationValue, m_captureConfiguration);
  return ERROR_SUCCESS;
}

DWORD CustomDevice::ApplyConfiguration(DWORD render, DWORD capture) {
  // Only 0 for both is accepted; anything else is rejected before any state changes.
  if (render != 0 || capture != 0) return OSTREL_STATUS_INVALID_PARAMETER;
  m_renderConfiguration = 0;
  m_captureConfiguration = 0;
  // A failed save does not stop the device table from being resent.
  SaveConfiguration();
  return SendSoundDeviceNames();
}

DWORD CustomDevice::SendChannelNames() {
  OstrelChannelLayout layout = {};
  // Analog names are kept whenever the layout cannot be read. They are dropped only when the
  // layout is read and contains a reserved item.
  const bool withAnalog = !(GetChannelLayout(layout) == ERROR_SUCCESS && LayoutWithoutAnalog(layout));
  // Allocated zeroed, so both counts start at 0. It is freed whatever SetChannelNames returns.
  auto* table = new (std::nothrow) OstrelChannelNameTable{};
  if (table == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  AppendChannels(kAsioOutputs, withAnalog, table->OutputCount, table->Outputs);
  AppendChannels(kAsioInputs, withAnalog, table->InputCount, table->Inputs);
  const DWORD status = SetChannelNames(*table);
  delete table;
  return status;
}

DWORD CustomDevice::SendSoundDeviceNames() {
  // Device indices may shift, so the mirror cache is emptied with the table, and the next
  // OnMixerChanged pushes every render device's volume.
  m_soundDevices = {};
  for (MirroredGains& mirrored : m_mirrored) mirrored.Count = 0;
  // Configuration 0 keeps the analog devices; ApplyConfiguration allows no other value.
  AppendSoundDevices(kRenderDevices, m_renderConfiguration == 0, m_soundDevices.RenderCount, m_soundDevices.Render);
  AppendSoundDevices(kCaptureDevices, m_captureConfiguration == 0, m_soundDevices.CaptureCount,
                     m_soundDevices.Capture);
  return SetSoundDeviceNames(m_soundDevices);
}

DWORD CustomDevice::PreparePort(DWORD port) {
  // The fallback value is tried only when the state change fails, and its status is returned.
  if (SetPortState(port, 0) != ERROR_SUCCESS) return SetPortValue(port, kPortFallbackValue);
  return ERROR_SUCCESS;
}

DWORD CustomDevice::SetPorts(DWORD value) {
  // Both ports are set even if the first fails; the first failure wins.
  const DWORD first = SetPortState(kPorts[0], value);
  const DWORD second = SetPortState(kPorts[1], value);
  return first != ERROR_SUCCESS ? first : second;
}

DWORD CustomDevice::OnBeforeTransition(DWORD state, DWORD targetState, DWORD) {
  // Entering RUNNING from any state sets 1; returning to READY from PREPARED or RUNNING sets 0.
  // Other transitions leave the ports alone.
  if (targetState == OSTREL_STREAMING_STATE_RUNNING) return SetPorts(1);
  if (targetState == OSTREL_STREAMING_STATE_READY &&
      (state == OSTREL_STREAMING_STATE_PREPARED || state == OSTREL_STREAMING_STATE_RUNNING))
    return SetPorts(0);
  return ERROR_SUCCESS;
}

DWORD CustomDevice::PrepareGains(const OstrelSoundDeviceEntry& entry, OstrelMixerOutputGain* gains) {
  // Every non-analog kind maps to the S/PDIF pin.
  const BYTE pinType = entry.Kind == OSTREL_CHANNEL_KIND_ANALOG ? OSTREL_PIN_TYPE_ANALOG : OSTREL_PIN_TYPE_SPDIF;
  const DWORD pairs = OstrelValidCount(entry.PairCount, entry.Pairs);
  DWORD count = 0;
  // Two gains per pair, on output channels 2·pair and 2·pair + 1, so pair 3 gives channels 6 and
  // 7. Stops before a pair that would not fit. Returns the number of gains, not a status.
  for (DWORD p = 0; p < pairs && count + 2 <= OSTREL_MAX_WDM_VOLUME_CHANNELS; ++p) {
    for (DWORD side = 0; side < 2; ++side) {
      gains[count] = {};
      gains[count].Output = {pinType, static_cast<BYTE>(2 * entry.Pairs[p] + side), {0, 0}};
      ++count;
    }
  }
  return count;
}

void CustomDevice::OnMixerChanged() {
  const DWORD entries = OstrelValidCount(m_soundDevices.RenderCount, m_soundDevices.Render);
  for (DWORD i = 0; i < entries; ++i) {
    const OstrelSoundDeviceEntry& entry = m_soundDevices.Render[i];
    if (entry.Category == OSTREL_SOUND_DEVICE_CATEGORY_MIDI) continue;
    OstrelMixerOutputGain gains[OSTREL_MAX_WDM_VOLUME_CHANNELS];
    const DWORD count = PrepareGains(entry, gains);
    // A failed read ends the whole pass, and later devices are not updated this time.
    if (GetOutputGains(gains, count) != ERROR_SUCCESS) return;
    // Values set from the WDM side are remembered by OnRenderVolumeChanged, so the mixer change
    // they cause is not written back.
    if (Mirrored(i, gains, count)) continue;
    OstrelWdmVolume volume = {};
    volume.NodeKind = OSTREL_WDM_NODE_RENDER;
    // Position equals the table index, which OnRenderVolumeChanged uses as the node index.
    volume.NodeIndex = entry.Position;
    for (DWORD k = 0; k < count; ++k) {
      volume.Levels[k] = GainToLevel(gains[k].Gain);
      // Only the muted bit is carried over.
      volume.Mutes[k] = gains[k].Mute & OSTREL_MIXER_MUTED;
    }
    if (SetWdmVolume(volume) != ERROR_SUCCESS) return;
    // Remembered only after the write succeeds, so a failed write is retried on the next change.
    RememberMirrored(i, gains, count);
  }
}

void CustomDevice::OnRenderVolumeChanged(DWORD index) {
  if (index >= OstrelValidCount(m_soundDevices.RenderCount, m_soundDevices.Render)) return;
  // The MIDI device has no outputs of its own: its pair 0 would name the S/PDIF outputs, whose
  // gains belong to the S/PDIF device.
  if (m_soundDevices.Render[index].Category == OSTREL_SOUND_DEVICE_CATEGORY_MIDI) return;
  OstrelWdmVolume volume;
  if (GetWdmVolume(OSTREL_WDM_NODE_RENDER, index, volume) != ERROR_SUCCESS) return;
  OstrelMixerOutputGain gains[OSTREL_MAX_WDM_VOLUME_CHANNELS];
  const DWORD count = PrepareGains(m_soundDevices.Render[index], gains);
  for (DWORD k = 0; k < count; ++k) {
    // Only bit 0 of the WDM mute is used; levels are clamped by LevelToGain.
    gains[k].Mute = static_cast<BYTE>(volume.Mutes[k] & 1);
    gains[k].Gain = LevelToGain(volume.Levels[k]);
  }
  if (SetOutputGains(gains, count) == ERROR_SUCCESS) RememberMirrored(index, gains, count);
}

bool CustomDevice::Mirrored(DWORD index, const OstrelMixerOutputGain* gains, DWORD count) const {
  // A different channel count never matches.
  if (index >= OSTREL_MAX_SOUND_DEVICES || m_mirrored[index].Count != count) return false;
  for (DWORD k = 0; k < count; ++k) {
    const OstrelMixerOutputGain& known = m_mirrored[index].Gains[k];
    // Only the muted bit and the gain are compared; other fields are ignored.
    if ((known.Mute & OSTREL_MIXER_MUTED) != (gains[k].Mute & OSTREL_MIXER_MUTED) || known.Gain != gains[k].Gain)
      return false;
  }
  return true;
}

void CustomDevice::RememberMirrored(DWORD index, const OstrelMixerOutputGain* gains, DWORD count) {
  // Out-of-range indices or counts leave the cache unchanged.
  if (index >= OSTREL_MAX_SOUND_DEVICES || count > OSTREL_MAX_WDM_VOLUME_CHANNELS) return;
  m_mirrored[index].Count = count;
  for (DWORD k = 0; k < count; ++k) m_mirrored[index].Gains[k] = gains[k];
}
