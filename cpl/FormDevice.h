// FormDevice: the page of one unit (template 249). Shows the unit's identity, whether it streams
// and its S/PDIF input; switches S/PDIF pass-through, the bypass volume and the bypass mute on the
// unit; sets the configuration of the unit's Windows sound devices and the rate-change policy
// through the service; opens the unit's two mixer windows.
#pragma once

#include <ui/Controls.h>

#include <span>
#include <string>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

// Shared by the device pages of the main frame: once a request to the service has timed out,
// the pages do not wait for the service again until the frame clears the mark (at the next tree
// build or a person's choice of a page), so a silent service costs one time-out, not one per page.
struct ServiceWaitState {
  bool timedOut = false;
};

class FormDevice : public FormBaseImpl<FormDevice> {
 public:
  enum { IDD = IDD_FORM_DEVICE };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  // One entry of a sound-device configuration list and the value the service stores for it.
  struct ConfigurationEntry {
    LPCWSTR text;
    DWORD value;
  };
  static constexpr ConfigurationEntry kRenderConfigurations[] = {
      {u"Stereo full", 0},
      {u"Stereo reduced", 5},
      {u"Multichannel 5.1", 1},
      {u"Multichannel 7.1", 2},
      {u"Multichannel 5.1 + shadow", 3},
      {u"Multichannel 7.1 + shadow", 4},
  };
  static constexpr ConfigurationEntry kCaptureConfigurations[] = {
      {u"Stereo full", 0},
      {u"Stereo reduced", 1},
      {u"Multichannel", 2},
  };

  // The page of the unit (key0, key1) of the main client's device list; `mainWindow` owns the
  // unit's mixer windows. The client and the wait state are the main frame's (not owned).
  FormDevice(HWND mainWindow, DWORD key0, DWORD key1, OstrelCplClient& client, ServiceWaitState& serviceWait);

  OstrelDeviceKey Key() const { return {m_key0, m_key1}; }

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // Reads the unit's state and the policy and writes texts and check boxes.
  void Update() override;
  // The two texts and the four check boxes: FALSE writes the members into the controls, TRUE
  // reads the check boxes into the members.
  void DoDataExchange(BOOL save);

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnShowWindow(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnOpenInputMixer(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnOpenOutputMixer(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnApplyConfiguration(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnSpdifPassThrough(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnBypassVolume(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnBypassMute(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnForbidRateChange(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  // Selects the service's configuration of the unit in the two lists.
  void ReadConfigurations();
  // The three switches read from the unit; each keeps its value when its read fails.
  void ReadSwitches(OstrelDevice& device);
  // The unit, looked up in the main client's list each time (null when it is gone).
  OstrelDevice* FindUnit() const;

  HWND m_mainWindow;
  DWORD m_key0;
  DWORD m_key1;
  std::u16string m_spdifText;  // 1054
  std::u16string m_unitText;   // 1053
  CComboBox m_renderList;      // 1077: each entry carries its configuration value
  CComboBox m_captureList;     // 1080: each entry carries its configuration value
  bool m_spdifPassThrough = false;   // 1079
  bool m_bypassVolume = false;       // 1093
  bool m_bypassMute = false;         // 1095
  bool m_forbidRateChange = true;    // 1097, policy bit 0
  OstrelCplClient& m_client;
  ServiceWaitState& m_serviceWait;
};

// The S/PDIF input status as the page shows it ("Locked (PCM 44100 Hz)"...).
std::u16string FormatSpdifStatus(const OstrelSpdifStatus& status);
