// OstrelDevice: attaching to a unit and the per-unit I/O controls; OstrelDeviceCtrl's default
// hooks.
#include "OstrelDevice.h"

#include "WnString.h"

namespace {

// An array of `count` entries sent to the unit and answered in place.
template <class T>
DWORD ExchangeArray(OstrelApiContext& unit, DWORD code, T* entries, DWORD count) {
  const DWORD size = count * static_cast<DWORD>(sizeof(T));
  return unit.IoControl(code, entries, size, entries, size);
}

}  // namespace

OstrelDevice::OstrelDevice() : m_info{}, m_path{} {}

OstrelDevice::~OstrelDevice() = default;

DWORD OstrelDevice::OnOpened() { return ERROR_SUCCESS; }

void OstrelDevice::SetInfo(const OstrelDeviceInfo& info) {
  // The entry comes from the driver: its strings are read as strings (a registry key name,
  // the unit's name on a page), so they must end inside their fields.
  m_info = info;
  OstrelTerminate(m_info.SerialNumber);
  OstrelTerminate(m_info.DeviceName);
}

DWORD OstrelDevice::Open(LPCWSTR path, const OstrelDeviceInfo& info) {
  WnStringCopy(m_path, OSTREL_PATH_CHARS, path);
  SetInfo(info);
  DWORD status = OstrelApiContext::Open(path);
  if (status != ERROR_SUCCESS) return status;
  status = Attach(info.Key0, info.Key1);
  if (status == ERROR_SUCCESS) {
    status = OnOpened();
    if (status == ERROR_SUCCESS) return ERROR_SUCCESS;
  }
  Close();
  return status;
}

DWORD OstrelDevice::Attach(DWORD key0, DWORD key1) {
  const OstrelDeviceKey key = {key0, key1};
  return IoControl(IOCTL_OSTREL_ATTACH, &key, sizeof key, nullptr, 0);
}

DWORD OstrelDevice::GetSpdifInputStatus(DWORD index, OstrelSpdifStatus& status) {
  status = {};
  status.InputIndex = index;
  return IoControl(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, &status, sizeof status, &status, sizeof status);
}

DWORD OstrelDevice::SetSpdifPassThrough(DWORD index0, DWORD index1, bool enable) {
  const OstrelSpdifPassThrough record = {index0, index1, enable ? 1u : 0u};
  return IoControl(IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, &record, sizeof record, nullptr, 0);
}

DWORD OstrelDevice::GetSpdifPassThrough(DWORD index0, DWORD index1, bool& enable) {
  OstrelSpdifPassThrough record = {index0, index1, 0};
  const DWORD status = IoControl(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, &record, sizeof record, &record, sizeof record);
  if (status == ERROR_SUCCESS) enable = record.Enable != 0;
  return status;
}

DWORD OstrelDevice::SetBypassVolume(BYTE value) {
  return IoControl(IOCTL_OSTREL_SET_BYPASS_VOLUME, &value, 1, nullptr, 0);
}

DWORD OstrelDevice::GetBypassVolume(BYTE& value) {
  value = 0;
  return IoControl(IOCTL_OSTREL_GET_BYPASS_VOLUME, nullptr, 0, &value, 1);
}

DWORD OstrelDevice::SetBypassMute(BYTE value) {
  return IoControl(IOCTL_OSTREL_SET_BYPASS_MUTE, &value, 1, nullptr, 0);
}

DWORD OstrelDevice::GetBypassMute(BYTE& value) {
  value = 0;
  return IoControl(IOCTL_OSTREL_GET_BYPASS_MUTE, nullptr, 0, &value, 1);
}

DWORD OstrelDevice::GetMixerPins(DWORD kind, OstrelMixerPinId* pins, DWORD capacity, DWORD& count) {
  DWORD bytes = 0;
  const DWORD status = IoControl(IOCTL_OSTREL_GET_MIXER_PINS, &kind, sizeof kind, pins,
                                 capacity * static_cast<DWORD>(sizeof(OstrelMixerPinId)), &bytes);
  count = bytes / static_cast<DWORD>(sizeof(OstrelMixerPinId));
  return status;
}

DWORD OstrelDevice::GetInputLevels(OstrelMixerLevel* levels, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_GET_INPUT_LEVELS, levels, count);
}

DWORD OstrelDevice::GetOutputLevels(OstrelMixerLevel* levels, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_GET_OUTPUT_LEVELS, levels, count);
}

DWORD OstrelDevice::GetOutputGains(OstrelMixerOutputGain* gains, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_GET_OUTPUT_GAINS, gains, count);
}

DWORD OstrelDevice::SetOutputGains(OstrelMixerOutputGain* gains, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_SET_OUTPUT_GAINS, gains, count);
}

DWORD OstrelDevice::GetCrossPointGains(OstrelMixerCrossPoint* points, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_GET_CROSS_POINT_GAINS, points, count);
}

DWORD OstrelDevice::SetCrossPointGains(OstrelMixerCrossPoint* points, DWORD count) {
  return ExchangeArray(*this, IOCTL_OSTREL_SET_CROSS_POINT_GAINS, points, count);
}

DWORD OstrelDevice::SetPluginParameter(const OstrelPluginParameter& parameter, DWORD size) {
  return IoControl(IOCTL_OSTREL_SET_PLUGIN_PARAMETER, &parameter, size, nullptr, 0);
}

DWORD OstrelDevice::GetPluginParameter(OstrelPluginParameter& parameter, DWORD size) {
  return IoControl(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, &parameter, size, &parameter, size);
}

DWORD OstrelDevice::GetChannelLayout(OstrelChannelLayout& layout) {
  layout = {};
  return IoControl(IOCTL_OSTREL_GET_CHANNEL_LAYOUT, nullptr, 0, &layout, sizeof layout);
}

DWORD OstrelDevice::SetChannelConfiguration(const OstrelChannelConfiguration& configuration) {
  return IoControl(IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, &configuration, sizeof configuration, nullptr, 0);
}

DWORD OstrelDevice::SetChannelNames(const OstrelChannelNameTable& table) {
  return IoControl(IOCTL_OSTREL_SET_CHANNEL_NAMES, &table, sizeof table, nullptr, 0);
}

DWORD OstrelDevice::SetSoundDeviceNames(const OstrelSoundDeviceNameTable& table) {
  return IoControl(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, &table, sizeof table, nullptr, 0);
}

DWORD OstrelDevice::GetWdmVolume(DWORD kind, DWORD index, OstrelWdmVolume& volume) {
  volume = {};
  volume.NodeKind = kind;
  volume.NodeIndex = index;
  return IoControl(IOCTL_OSTREL_GET_WDM_VOLUME, &volume, sizeof volume, &volume, sizeof volume);
}

DWORD OstrelDevice::SetWdmVolume(const OstrelWdmVolume& volume) {
  return IoControl(IOCTL_OSTREL_SET_WDM_VOLUME, &volume, sizeof volume, nullptr, 0);
}

DWORD OstrelDevice::SetPortValue(DWORD port, DWORD value) {
  const OstrelPortCommand command = {port, value};
  return IoControl(IOCTL_OSTREL_SET_PORT_VALUE, &command, sizeof command, nullptr, 0);
}

DWORD OstrelDevice::SetPortState(DWORD port, DWORD value) {
  const OstrelPortCommand command = {port, value};
  return IoControl(IOCTL_OSTREL_SET_PORT_STATE, &command, sizeof command, nullptr, 0);
}

LPCWSTR OstrelDeviceCtrl::GetSerialNumber() { return m_info.SerialNumber; }
DWORD OstrelDeviceCtrl::OnBeforeTransition(DWORD, DWORD, DWORD) { return ERROR_SUCCESS; }
void OstrelDeviceCtrl::OnAfterTransition(DWORD, DWORD, DWORD) {}
void OstrelDeviceCtrl::OnTransitionFailed(DWORD, DWORD, DWORD) {}
void OstrelDeviceCtrl::OnMixerChanged() {}
void OstrelDeviceCtrl::OnCaptureVolumeChanged(DWORD) {}
void OstrelDeviceCtrl::OnRenderVolumeChanged(DWORD) {}
DWORD OstrelDeviceCtrl::OnRequestByte(BYTE) { return ERROR_SUCCESS; }
DWORD OstrelDeviceCtrl::OnBeforeStart() { return ERROR_SUCCESS; }
