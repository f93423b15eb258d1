// The parts the mixer window is assembled from: a source strip (FormStereoInputCtrl), an output
// strip (FormStereoOutputCtrl), a cell of four cross points (FormMixerConnection) and the modal
// editor of one cross point (FormWeightCtrl). None of them owns its data: each holds pointers to
// entries of the mixer window's arrays, writes a change into its entry and sends that entry to
// the unit at once, one entry per request. The gain and level scales they share are below.
#pragma once

#include <ui/Controls.h>

#include <memory>
#include <span>
#include <string>

#include "FormBase.h"
#include "OstrelDriver.h"
#include "resource.h"

// Gains are hundredths of a dB; a fader runs from +6.00 dB (position 0, the top) to -60.00 dB
// (position 6600); a meter bar from -60.00 dB (0) to full scale (6000).
inline constexpr int kMixerFaderMax = 6600;
inline constexpr int kMixerMeterMax = 6000;
inline constexpr SHORT kMixerGainTop = 600;
inline constexpr SHORT kMixerGainBottom = -6000;

// A gain as a fader position, clamped to the fader's range.
constexpr int FaderPositionOfGain(int gain) {
  if (gain < kMixerGainBottom) return kMixerFaderMax;
  if (gain > kMixerGainTop) return 0;
  return kMixerGainTop - gain;
}
// A fader position as a gain, clamped to the gain range.
constexpr SHORT GainOfFaderPosition(int position) {
  if (position < 0) return kMixerGainTop;
  if (position > kMixerFaderMax) return kMixerGainBottom;
  return static_cast<SHORT>(kMixerGainTop - position);
}
// A level as a meter bar position.
constexpr int BarPositionOfLevel(int level) {
  if (level < -kMixerMeterMax) return 0;
  if (level > 0) return kMixerMeterMax;
  return level + kMixerMeterMax;
}
// A meter bar moved to `position`, told only when that differs from `shown`, the position it was
// last given (a meter tick sets every bar of a window, most of them where they already are).
inline void ShowBarPosition(const CProgressBarCtrl& meter, int position, int& shown) {
  if (position == shown) return;
  shown = position;
  meter.SetPos(position);
}
// The whole-dB read-out of a gain: truncated toward zero, "%i".
std::u16string WholeDbText(int gain);
// The editor's read-out: "-0.50", "-12.50", "6.00".
std::u16string HundredthsDbText(int gain);

// The tooltip of window T: one balloon tooltip over the window with a tool for the window and
// each of its controls; the mouse messages that reach T are relayed to it.
template <class T>
class WtlToolTip {
 public:
  virtual ~WtlToolTip() = default;

 protected:
  // Creates the tooltip and adds the tools: the window itself (text: string `windowTextId`) and
  // each control of `ids` (text: the string numbered by its id).
  void CreateToolTip(UINT windowTextId, std::span<const int> ids) {
    T* self = static_cast<T*>(this);
    m_toolTip.Create(self->m_hWnd, m_toolTipStyle);
    m_toolTip.AddTool(self->m_hWnd, self->m_hWnd, MAKEINTRESOURCEW(windowTextId), m_toolFlags);
    for (int id : ids) {
      HWND control = self->GetDlgItem(id);
      if (control != nullptr) m_toolTip.AddTool(self->m_hWnd, control, MAKEINTRESOURCEW(id), m_toolFlags);
    }
    m_toolTip.SetMaxTipWidth(0);
    m_toolTip.Activate(TRUE);
  }
  void SetToolText(int id, LPCWSTR text) {
    T* self = static_cast<T*>(this);
    m_toolTip.UpdateTipText(self->m_hWnd, self->GetDlgItem(id), text);
  }
  // The tooltip's part of the window's message handling: mouse messages are relayed, never taken.
  void RelayToolTipMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message < WM_MOUSEFIRST || message > WM_MOUSELAST || !m_toolTip.IsWindow()) return;
    MSG relayed = {};
    relayed.hwnd = static_cast<T*>(this)->m_hWnd;
    relayed.message = message;
    relayed.wParam = wParam;
    relayed.lParam = lParam;
    m_toolTip.RelayEvent(&relayed);
  }

  CToolTipCtrl m_toolTip;
  DWORD m_toolTipStyle = TTS_NOPREFIX | TTS_BALLOON;
  UINT m_toolFlags = TTF_IDISHWND | TTF_SUBCLASS;
};

// A source strip (template 255): the label of a stereo source pair and its two meters.
class FormStereoInputCtrl : public FormBaseImpl<FormStereoInputCtrl> {
 public:
  enum { IDD = IDD_FORM_STEREO_INPUT };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  FormStereoInputCtrl(std::u16string label, OstrelMixerLevel* left, OstrelMixerLevel* right)
      : m_label(std::move(label)), m_leftLevel(left), m_rightLevel(right) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override {}
  // The bars from the two level entries.
  void ShowLevels();
  // Both bars to their low end.
  void ClearLevels();

 private:
  CProgressBarCtrl m_leftMeter;   // 1055
  CProgressBarCtrl m_rightMeter;  // 1057
  CStatic m_labelControl;         // 1065
  std::u16string m_label;
  OstrelMixerLevel* m_leftLevel;
  OstrelMixerLevel* m_rightLevel;
  int m_leftBar = -1;   // the position the left bar was last given (-1: none yet)
  int m_rightBar = -1;  // likewise, the right bar
};

// An output strip (template 254): two faders with their gain read-outs, two meters, link, mute
// and 0 dB, the pair's name, with tooltips.
class FormStereoOutputCtrl : public FormBaseImpl<FormStereoOutputCtrl>, public WtlToolTip<FormStereoOutputCtrl> {
 public:
  enum { IDD = IDD_FORM_STEREO_OUTPUT };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  // The unit is looked up in `client`'s device list before every write.
  FormStereoOutputCtrl(OstrelDriver& client, DWORD key0, DWORD key1, std::u16string name,
                       OstrelMixerOutputGain* leftGain, OstrelMixerOutputGain* rightGain, OstrelMixerLevel* leftLevel,
                       OstrelMixerLevel* rightLevel)
      : m_client(client), m_key0(key0), m_key1(key1), m_name(std::move(name)), m_leftGain(leftGain),
        m_rightGain(rightGain), m_leftLevel(leftLevel), m_rightLevel(rightLevel) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override {}
  // Faders, read-outs and toggles from the gain entries (after the mixer read them).
  void ShowGains();
  // The gains could not be read: faders at the top and disabled, read-outs "n/a", and the
  // buttons that would send a gain disabled, so that nothing unknown reaches the unit.
  void ShowUnavailable();
  void ShowLevels();
  void ClearLevels();

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnVScroll(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnLink(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnMute(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnZeroDb(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  // The unit, looked up afresh; null when it is gone.
  OstrelDevice* FindUnit() const { return m_client.FindDevice(m_key0, m_key1); }
  // Sends one entry; the result is not reported (the next read shows the unit's values).
  static void Send(OstrelDevice& unit, OstrelMixerOutputGain& entry) { unit.SetOutputGains(&entry, 1); }
  void ShowReadOuts();
  void EnableControls(bool enable);

  OstrelDriver& m_client;
  DWORD m_key0;
  DWORD m_key1;
  CTrackBarCtrl m_leftFader;      // 1061
  CTrackBarCtrl m_rightFader;     // 1059
  CProgressBarCtrl m_leftMeter;   // 1055
  CProgressBarCtrl m_rightMeter;  // 1057
  CButton m_linkButton;           // 1062
  CButton m_muteButton;           // 1063
  CButton m_zeroButton;           // 1080
  CStatic m_nameLabel;            // 1065
  CStatic m_leftReadOut;          // 1066
  CStatic m_rightReadOut;         // 1068
  bool m_linked = true;
  bool m_muted = false;
  std::u16string m_name;
  OstrelMixerOutputGain* m_leftGain;
  OstrelMixerOutputGain* m_rightGain;
  OstrelMixerLevel* m_leftLevel;
  OstrelMixerLevel* m_rightLevel;
  int m_leftBar = -1;   // the position meter 1055 was last given (-1: none yet)
  int m_rightBar = -1;  // likewise, meter 1057
};

class FormWeightCtrl;

// A cell (template 253): the four cross points between an output pair and a source pair, each a
// clickable read-out, green when connected. A click opens the editor of that cross point.
class FormMixerConnection : public FormBaseImpl<FormMixerConnection> {
 public:
  enum { IDD = IDD_FORM_MIXER_CONNECTION };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};
  static constexpr int kReadOutIds[4] = {IDC_MIXER_CROSS_LL, IDC_MIXER_CROSS_RL, IDC_MIXER_CROSS_LR,
                                         IDC_MIXER_CROSS_RR};

  // `entries`: output left <- source left, output right <- source left, output left <- source
  // right, output right <- source right.
  FormMixerConnection(OstrelDriver& client, DWORD key0, DWORD key1, OstrelMixerCrossPoint* entries[4]);
  // A cell that goes while its editor is open closes the editor first; the edit then lands
  // nowhere.
  ~FormMixerConnection();

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override {}
  void ShowGains();
  void ShowUnavailable();
  // Whether the editor of one of its cross points is open now.
  bool EditorOpen() const { return m_editor != nullptr; }

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnCtlColorStatic(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnReadOutClicked(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  void ShowEntry(int index);

  OstrelDriver& m_client;
  DWORD m_key0;
  DWORD m_key1;
  HWND m_readOuts[4] = {};                   // 1069, 1070, 1071, 1072
  OstrelMixerCrossPoint* m_entries[4] = {};  // in read-out order
  HBRUSH m_connectedBrush;                   // RGB(0, 255, 0)
  HBRUSH m_disconnectedBrush;                // RGB(255, 255, 255)
  FormWeightCtrl* m_editor = nullptr;        // the open editor (on the click handler's stack)
  // Set when the cell goes while its editor runs: the click handler then touches nothing of it.
  std::shared_ptr<bool> m_gone;
};

// The cross-point editor (template 256), run modally: a fader, the connect box and OK. Every
// change is sent at once; there is no cancel.
class FormWeightCtrl : public FormBaseImpl<FormWeightCtrl> {
 public:
  enum { IDD = IDD_FORM_WEIGHT };
  static constexpr std::span<const ui::ResizeEntry> kResizeMap{};

  FormWeightCtrl(OstrelDriver& client, DWORD key0, DWORD key1, int x, int y, OstrelMixerCrossPoint* entry)
      : m_client(client), m_key0(key0), m_key1(key1), m_x(x), m_y(y), m_entry(entry) {}

  // Operations
  LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled) override;
  void Update() override {}
  // The entry is about to go (the mixer is rebuilt or the unit's pages go): the editor lets go
  // of it and closes; nothing more is written or sent.
  void Abandon();

  // Message handlers
  BOOL ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  LRESULT OnVScroll(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  LRESULT OnConnected(WORD code, WORD id, HWND control, BOOL& handled);
  LRESULT OnOk(WORD code, WORD id, HWND control, BOOL& handled);

  // Implementation
  void SendEntry();
  void ShowValue();

  OstrelDriver& m_client;
  DWORD m_key0;
  DWORD m_key1;
  CTrackBarCtrl m_fader;  // 1074
  CButton m_checkBox;     // 1073
  CStatic m_readOut;      // 1076
  bool m_connected = false;
  int m_x;
  int m_y;
  OstrelMixerCrossPoint* m_entry;  // null once abandoned
};
