// OstrelDevice: one unit of the Ostrel USB driver, on a handle of its own bound to the unit, with
// every per-unit I/O control. OstrelDeviceCtrl adds the hooks the service's server calls around
// streaming changes and driver notifications.
#pragma once

#include "OstrelApiContext.h"

inline constexpr DWORD OSTREL_PATH_CHARS = 100;

class OstrelDevice : public OstrelApiContext {
 public:
  OstrelDevice();
  ~OstrelDevice() override;
  // Called once the handle is attached to the unit; a non-zero result closes it again.
  virtual DWORD OnOpened();

  // Stores path and info, opens the driver and attaches the handle to the unit's key.
  DWORD Open(LPCWSTR path, const OstrelDeviceInfo& info);
  DWORD Attach(DWORD key0, DWORD key1);
  // The unit's entry of the last device list (refreshed in place). Its serial number and name
  // are always terminated inside their fields.
  const OstrelDeviceInfo& GetInfo() const { return m_info; }
  void SetInfo(const OstrelDeviceInfo& info);
  LPCWSTR GetPath() const { return m_path; }

  DWORD GetSpdifInputStatus(DWORD index, OstrelSpdifStatus& status);
  DWORD SetSpdifPassThrough(DWORD index0, DWORD index1, bool enable);
  // The flag is written only when the call succeeds.
  DWORD GetSpdifPassThrough(DWORD index0, DWORD index1, bool& enable);
  DWORD SetBypassVolume(BYTE value);
  DWORD GetBypassVolume(BYTE& value);
  DWORD SetBypassMute(BYTE value);
  DWORD GetBypassMute(BYTE& value);
  // count = bytes returned / 4, set also when the call fails.
  DWORD GetMixerPins(DWORD kind, OstrelMixerPinId* pins, DWORD capacity, DWORD& count);
  DWORD GetInputLevels(OstrelMixerLevel* levels, DWORD count);
  DWORD GetOutputLevels(OstrelMixerLevel* levels, DWORD count);
  DWORD GetOutputGains(OstrelMixerOutputGain* gains, DWORD count);
  DWORD SetOutputGains(OstrelMixerOutputGain* gains, DWORD count);
  DWORD GetCrossPointGains(OstrelMixerCrossPoint* points, DWORD count);
  DWORD SetCrossPointGains(OstrelMixerCrossPoint* points, DWORD count);
  DWORD SetPluginParameter(const OstrelPluginParameter& parameter, DWORD size);
  DWORD GetPluginParameter(OstrelPluginParameter& parameter, DWORD size);
  // Clears the record first, so a short answer leaves no entries behind.
  DWORD GetChannelLayout(OstrelChannelLayout& layout);
  DWORD SetChannelConfiguration(const OstrelChannelConfiguration& configuration);
  DWORD SetChannelNames(const OstrelChannelNameTable& table);
  DWORD SetSoundDeviceNames(const OstrelSoundDeviceNameTable& table);
  DWORD GetWdmVolume(DWORD kind, DWORD index, OstrelWdmVolume& volume);
  DWORD SetWdmVolume(const OstrelWdmVolume& volume);
  DWORD SetPortValue(DWORD port, DWORD value);
  DWORD SetPortState(DWORD port, DWORD value);

 protected:
  OstrelDeviceInfo m_info;
  WCHAR m_path[OSTREL_PATH_CHARS];
};

// A unit as the service sees it: the server calls these hooks on its own thread.
class OstrelDeviceCtrl : public OstrelDevice {
 public:
  // The unit's serial number, the name of its registry key.
  virtual LPCWSTR GetSerialNumber();
  // Before each streaming command; a non-zero result aborts a start sequence.
  virtual DWORD OnBeforeTransition(DWORD state, DWORD targetState, DWORD sampleRate);
  virtual void OnAfterTransition(DWORD state, DWORD targetState, DWORD sampleRate);
  virtual void OnTransitionFailed(DWORD state, DWORD targetState, DWORD error);
  virtual void OnMixerChanged();
  virtual void OnCaptureVolumeChanged(DWORD index);
  virtual void OnRenderVolumeChanged(DWORD index);
  // Request 1004; a non-zero result ends the round over the units and is the reply.
  virtual DWORD OnRequestByte(BYTE value);
  // At the start of every start sequence; a non-zero result aborts it.
  virtual DWORD OnBeforeStart();
};
