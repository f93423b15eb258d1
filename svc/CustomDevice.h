// CustomDevice: the service's object for one unit. It sets the unit up (channel configuration,
// default routing, ASIO channel names, Windows sound devices, output ports), keeps the unit's
// sound-device configuration in the registry, switches the ports around streaming changes and
// mirrors the hardware output gains and the Windows render volumes in both directions.
#pragma once

#include "OstrelDevice.h"
#include "WnHandle.h"

// The registry values of a unit's sound-device configuration.
inline constexpr const WCHAR* kRenderConfigurationValue = u"WdmRenderSoundDeviceConfiguration";
inline constexpr const WCHAR* kCaptureConfigurationValue = u"WdmCaptureSoundDeviceConfiguration";

// Hardware gains (s16, hundredths of a dB) and Windows levels (s32, dB in 16.16 fixed point).
LONG GainToLevel(SHORT gain);
SHORT LevelToGain(LONG level);

class CustomDevice : public OstrelDeviceCtrl {
 public:
  // `registryKey` is the service's key under HKEY_LOCAL_MACHINE (the server's, which outlives
  // its units); the unit keeps its configuration below it, in Devices\<serial number>.
  explicit CustomDevice(LPCWSTR registryKey);
  // Cancels and closes the timer, then closes the unit.
  ~CustomDevice() override;

  DWORD OnOpened() override;
  DWORD OnBeforeTransition(DWORD state, DWORD targetState, DWORD sampleRate) override;
  void OnMixerChanged() override;
  void OnRenderVolumeChanged(DWORD index) override;

  // Reads both configuration values; a value that cannot be read keeps its default.
  void LoadConfiguration();
  DWORD SaveConfiguration();
  // Only the standard layout (0, 0) is accepted; it is saved and the sound devices resent.
  DWORD ApplyConfiguration(DWORD render, DWORD capture);
  DWORD SendChannelNames();
  DWORD SendSoundDeviceNames();

  DWORD PreparePort(DWORD port);
  DWORD SetPorts(DWORD value);
  DWORD SetDefaultRouting();

  DWORD GetRenderConfiguration() const { return m_renderConfiguration; }
  DWORD GetCaptureConfiguration() const { return m_captureConfiguration; }
  const OstrelSoundDeviceNameTable& GetSoundDeviceTable() const { return m_soundDevices; }

 private:
  // The timer's routine: nothing; its APC only keeps the service thread's alertable wait busy.
  void OnTimer(DWORD timerLowValue, DWORD timerHighValue);
  // The registry key of this unit, created when missing.
  DWORD OpenKey(class RegistryKey& key);
  // Gains of the channels of a render entry's pairs (at most 16); returns the count.
  DWORD PrepareGains(const OstrelSoundDeviceEntry& entry, OstrelMixerOutputGain* gains);
  // Whether `gains` of render entry `index` are those the node and the unit last agreed on.
  bool Mirrored(DWORD index, const OstrelMixerOutputGain* gains, DWORD count) const;
  void RememberMirrored(DWORD index, const OstrelMixerOutputGain* gains, DWORD count);

  LPCWSTR m_registryKey;
  DWORD m_renderConfiguration = 0;
  DWORD m_captureConfiguration = 0;
  OstrelSoundDeviceNameTable m_soundDevices;
  // Per render entry, the output gains that its volume node and the unit last agreed on (set from
  // the node on 3060, or written to the node on 3051). A 3051 that reports exactly these gains is
  // the unit telling of the service's own mirroring: the node is left alone then, because a later
  // Windows change may already be in it, with its own 3060 on the way.
  struct MirroredGains {
    DWORD Count;  // 0: none yet
    OstrelMixerOutputGain Gains[OSTREL_MAX_WDM_VOLUME_CHANNELS];
  };
  MirroredGains m_mirrored[OSTREL_MAX_SOUND_DEVICES];
  WnWaitableTimer m_timer;
  WnWaitableTimerCallbackForwarderT<CustomDevice> m_timerForwarder;
};
