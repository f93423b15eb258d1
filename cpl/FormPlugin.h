// FormPlugin: the echo effect page of a unit that offers the effect (template 258). A person picks
// a stereo pair of effect channels and sets the pair's echo delay and amplification with two
// inverted faders; each change is written to the unit at once and read back.
#pragma once

#include <ui/Controls.h>

#include <span>
#include <string>

#include "FormBase.h"
#include "OstrelClient.h"
#include "resource.h"

class FormPlugin : public FormBaseImpl<FormPlugin> {
 public:
  enum { IDD = IDD_FORM_PLUGIN };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};
  // The delay range until the unit reports its own, and the amplification's range (thousandths).
  static constexpr DWORD kDefaultMaxDelay = 100;
  static constexpr DWORD kMaxAmplification = 1000;

  // The page of the unit (key0, key1) of the main client's device list (client not owned).
  FormPlugin(HWND mainWindow, DWORD key0, DWORD key1, OstrelCplClient& client);

  OstrelDeviceKey Key() const { return {m_key0, m_key1}; }
  DWORD MaxDelay() const { return m_delayMax; }

  // Operations
  // Sets the faders up; only the maximum delay is read.
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  // Fills the channel-pair list, selects its first pair and reads that pair's values.
  void Update() override;

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnChannelChanged(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnVScroll(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

  // Implementation
  // One parameter of the selected pair's left channel: false when nothing is selected, the unit
  // is gone or the read fails.
  bool ReadParameter(DWORD selector, DWORD& value);
  void ReadDelay();
  void ReadAmplification();
  // Writes `value` to both channels of the selected pair.
  void WriteParameter(DWORD selector, DWORD value);
  // The left channel of the selected pair; false when none is selected.
  bool SelectedChannel(DWORD& channel) const;

  HWND m_owner;
  DWORD m_key0;
  DWORD m_key1;
  CComboBox m_channelList;                     // 1089: each pair carries its left channel
  CTrackBarCtrl m_delayFader;                  // 1085: position = maximum delay - delay
  DWORD m_delayMin = 0;
  DWORD m_delayMax = kDefaultMaxDelay;
  CTrackBarCtrl m_amplificationFader;          // 1086: position = 1000 - amplification
  DWORD m_amplificationMin = 0;
  DWORD m_amplificationMax = kMaxAmplification;
  CStatic m_delayText;                         // 1087
  CStatic m_amplificationText;                 // 1088
  OstrelCplClient& m_client;
};

// The amplification read-out, "%u.%02u" of thousandths cut to hundredths: 500 gives "0.50".
std::u16string FormatAmplification(DWORD thousandths);
