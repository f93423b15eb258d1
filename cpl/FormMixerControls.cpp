// The mixer's strips, cells and cross-point editor: their initialisation, refresh operations
// and the handlers that write a person's changes to the unit.
#include "FormMixerControls.h"

#include <w32/strsafe.h>

#include <cstdlib>

namespace {

// The controls of an output strip that get a tool of their own, in template order.
constexpr int kOutputStripTools[] = {IDC_MIXER_GAIN_LEFT,  IDC_MIXER_GAIN_RIGHT, IDC_MIXER_LEVEL_LEFT,
                                     IDC_MIXER_FADER_LEFT, IDC_MIXER_FADER_RIGHT, IDC_MIXER_LEVEL_RIGHT,
                                     IDC_MIXER_LINK,       IDC_MIXER_ZERO_DB,     IDC_MIXER_MUTE,
                                     IDC_MIXER_LABEL};

// Fader notifications that carry a value a person chose: line, page, thumb position and track.
// TB_TOP and TB_BOTTOM (Home, End) and TB_ENDTRACK send nothing.
bool IsMoveCode(WORD code) { return code <= TB_THUMBTRACK; }

std::u16string Format(LPCWSTR format, int a) {
  WCHAR text[32] = {};
  StringCchPrintfW(text, std::size(text), format, a);
  return text;
}

}  // namespace

std::u16string WholeDbText(int gain) { return Format(u"%i", gain / 100); }

std::u16string HundredthsDbText(int gain) {
  WCHAR text[32] = {};
  StringCchPrintfW(text, std::size(text), u"%s%i.%02i", gain < 0 ? u"-" : u"", std::abs(gain / 100),
                   std::abs(gain % 100));
  return text;
}

// ---------------------------------------------------------------------------------------------
// FormStereoInputCtrl
// ---------------------------------------------------------------------------------------------

LRESULT FormStereoInputCtrl::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_leftMeter = GetDlgItem(IDC_MIXER_LEVEL_LEFT);
  m_rightMeter = GetDlgItem(IDC_MIXER_LEVEL_RIGHT);
  m_labelControl = GetDlgItem(IDC_MIXER_LABEL);
  for (const CProgressBarCtrl& meter : {m_leftMeter, m_rightMeter}) {
    meter.SetRange32(0, kMixerMeterMax);
    meter.SetStep(1);
  }
  m_labelControl.SetWindowText(m_label.c_str());
  return 0;
}

void FormStereoInputCtrl::ShowLevels() {
  ShowBarPosition(m_leftMeter, BarPositionOfLevel(m_leftLevel->Level), m_leftBar);
  ShowBarPosition(m_rightMeter, BarPositionOfLevel(m_rightLevel->Level), m_rightBar);
}

void FormStereoInputCtrl::ClearLevels() {
  ShowBarPosition(m_leftMeter, 0, m_leftBar);
  ShowBarPosition(m_rightMeter, 0, m_rightBar);
}

// ---------------------------------------------------------------------------------------------
// FormStereoOutputCtrl
// ---------------------------------------------------------------------------------------------

LRESULT FormStereoOutputCtrl::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_leftFader = GetDlgItem(IDC_MIXER_FADER_LEFT);
  m_rightFader = GetDlgItem(IDC_MIXER_FADER_RIGHT);
  m_leftMeter = GetDlgItem(IDC_MIXER_LEVEL_LEFT);
  m_rightMeter = GetDlgItem(IDC_MIXER_LEVEL_RIGHT);
  m_linkButton = GetDlgItem(IDC_MIXER_LINK);
  m_muteButton = GetDlgItem(IDC_MIXER_MUTE);
  m_zeroButton = GetDlgItem(IDC_MIXER_ZERO_DB);
  m_nameLabel = GetDlgItem(IDC_MIXER_LABEL);
  m_leftReadOut = GetDlgItem(IDC_MIXER_GAIN_LEFT);
  m_rightReadOut = GetDlgItem(IDC_MIXER_GAIN_RIGHT);
  for (const CTrackBarCtrl& fader : {m_leftFader, m_rightFader}) fader.SetRange(0, kMixerFaderMax);
  for (const CProgressBarCtrl& meter : {m_leftMeter, m_rightMeter}) {
    meter.SetRange32(0, kMixerMeterMax);
    meter.SetStep(1);
  }
  m_nameLabel.SetWindowText(m_name.c_str());
  // The string table names none of the controls' tools, so only the three buttons show a tip.
  CreateToolTip(IDD_FORM_STEREO_OUTPUT, kOutputStripTools);
  SetToolText(IDC_MIXER_LINK, u"Link L and R");
  SetToolText(IDC_MIXER_MUTE, u"Mute");
  SetToolText(IDC_MIXER_ZERO_DB, u"Set gain to 0dB");
  m_linkButton.SetCheck(m_linked ? BST_CHECKED : BST_UNCHECKED);
  m_muteButton.SetCheck(m_muted ? BST_CHECKED : BST_UNCHECKED);
  return 0;
}

BOOL FormStereoOutputCtrl::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormStereoOutputCtrl> kMessageMap[] = {
      ui::OnMessage(WM_VSCROLL, &FormStereoOutputCtrl::OnVScroll),
      ui::OnCommand(BN_CLICKED, IDC_MIXER_LINK, &FormStereoOutputCtrl::OnLink),
      ui::OnCommand(BN_CLICKED, IDC_MIXER_MUTE, &FormStereoOutputCtrl::OnMute),
      ui::OnCommand(BN_CLICKED, IDC_MIXER_ZERO_DB, &FormStereoOutputCtrl::OnZeroDb),
  };
  RelayToolTipMessage(message, wParam, lParam);
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormStereoOutputCtrl::ShowGains() {
  m_leftFader.SetPos(FaderPositionOfGain(m_leftGain->Gain));
  m_rightFader.SetPos(FaderPositionOfGain(m_rightGain->Gain));
  ShowReadOuts();
  m_muted = (m_leftGain->Mute & OSTREL_MIXER_MUTED) != 0 || (m_rightGain->Mute & OSTREL_MIXER_MUTED) != 0;
  m_linkButton.SetCheck(m_linked ? BST_CHECKED : BST_UNCHECKED);
  m_muteButton.SetCheck(m_muted ? BST_CHECKED : BST_UNCHECKED);
  EnableControls(true);
  m_leftFader.EnableWindow(!m_muted);
  m_rightFader.EnableWindow(!m_muted);
}

void FormStereoOutputCtrl::ShowUnavailable() {
  m_leftFader.SetPos(0);
  m_rightFader.SetPos(0);
  m_leftReadOut.SetWindowText(u"n/a");
  m_rightReadOut.SetWindowText(u"n/a");
  EnableControls(false);
}

void FormStereoOutputCtrl::ShowLevels() {
  ShowBarPosition(m_leftMeter, BarPositionOfLevel(m_leftLevel->Level), m_leftBar);
  ShowBarPosition(m_rightMeter, BarPositionOfLevel(m_rightLevel->Level), m_rightBar);
}

void FormStereoOutputCtrl::ClearLevels() {
  ShowBarPosition(m_leftMeter, 0, m_leftBar);
  ShowBarPosition(m_rightMeter, 0, m_rightBar);
}

LRESULT FormStereoOutputCtrl::OnVScroll(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  const HWND fader = reinterpret_cast<HWND>(lParam);
  const bool left = fader == m_leftFader.m_hWnd;
  if ((!left && fader != m_rightFader.m_hWnd) || !IsMoveCode(LOWORD(wParam))) {
    handled = left || fader == m_rightFader.m_hWnd;
    return 0;
  }
  const SHORT gain = GainOfFaderPosition(left ? m_leftFader.GetPos() : m_rightFader.GetPos());
  OstrelDevice* unit = FindUnit();
  if (m_linked) {
    (left ? m_rightFader : m_leftFader).SetPos(FaderPositionOfGain(gain));
    m_leftGain->Gain = gain;
    m_rightGain->Gain = gain;
    if (unit != nullptr) {
      Send(*unit, *m_leftGain);
      Send(*unit, *m_rightGain);
      ShowReadOuts();
    }
  } else {
    OstrelMixerOutputGain& entry = left ? *m_leftGain : *m_rightGain;
    entry.Gain = gain;
    if (unit != nullptr) {
      Send(*unit, entry);
      ShowReadOuts();
    }
  }
  return 0;
}

LRESULT FormStereoOutputCtrl::OnLink(WORD, WORD, HWND, BOOL&) {
  m_linked = m_linkButton.GetCheck() == BST_CHECKED;
  m_muted = m_muteButton.GetCheck() == BST_CHECKED;
  if (!m_linked) return 0;
  const int a = GainOfFaderPosition(m_leftFader.GetPos());
  const int b = GainOfFaderPosition(m_rightFader.GetPos());
  const auto gain = static_cast<SHORT>((a + b) / 2);
  m_leftFader.SetPos(FaderPositionOfGain(gain));
  m_rightFader.SetPos(FaderPositionOfGain(gain));
  m_leftGain->Gain = gain;
  m_rightGain->Gain = gain;
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) {
    Send(*unit, *m_leftGain);
    Send(*unit, *m_rightGain);
    ShowReadOuts();
  }
  return 0;
}

LRESULT FormStereoOutputCtrl::OnMute(WORD, WORD, HWND, BOOL&) {
  m_linked = m_linkButton.GetCheck() == BST_CHECKED;
  m_muted = m_muteButton.GetCheck() == BST_CHECKED;
  for (OstrelMixerOutputGain* entry : {m_leftGain, m_rightGain}) {
    if (m_muted) entry->Mute |= OSTREL_MIXER_MUTED;
    else entry->Mute &= static_cast<BYTE>(~OSTREL_MIXER_MUTED);
  }
  m_leftFader.EnableWindow(!m_muted);
  m_rightFader.EnableWindow(!m_muted);
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) {
    Send(*unit, *m_leftGain);
    Send(*unit, *m_rightGain);
  }
  ShowReadOuts();
  return 0;
}

LRESULT FormStereoOutputCtrl::OnZeroDb(WORD, WORD, HWND, BOOL&) {
  m_linked = m_linkButton.GetCheck() == BST_CHECKED;
  m_muted = m_muteButton.GetCheck() == BST_CHECKED;
  m_leftGain->Gain = 0;
  m_rightGain->Gain = 0;
  if (OstrelDevice* unit = FindUnit(); unit != nullptr) {
    Send(*unit, *m_leftGain);
    Send(*unit, *m_rightGain);
  }
  ShowGains();
  return 0;
}

void FormStereoOutputCtrl::ShowReadOuts() {
  const auto text = [](const OstrelMixerOutputGain& entry) {
    return (entry.Mute & OSTREL_MIXER_MUTED) != 0 ? std::u16string(u"M") : WholeDbText(entry.Gain);
  };
  m_leftReadOut.SetWindowText(text(*m_leftGain).c_str());
  m_rightReadOut.SetWindowText(text(*m_rightGain).c_str());
}

void FormStereoOutputCtrl::EnableControls(bool enable) {
  for (const CWindow& control : {CWindow(m_leftFader), CWindow(m_rightFader), CWindow(m_linkButton),
                                 CWindow(m_muteButton), CWindow(m_zeroButton)})
    control.EnableWindow(enable);
}

// ---------------------------------------------------------------------------------------------
// FormMixerConnection
// ---------------------------------------------------------------------------------------------

FormMixerConnection::FormMixerConnection(OstrelDriver& client, DWORD key0, DWORD key1,
                                         OstrelMixerCrossPoint* entries[4])
    : m_client(client), m_key0(key0), m_key1(key1), m_connectedBrush(::CreateSolidBrush(RGB(0, 255, 0))),
      m_disconnectedBrush(::CreateSolidBrush(RGB(255, 255, 255))) {
  for (int i = 0; i < 4; ++i) m_entries[i] = entries[i];
}

FormMixerConnection::~FormMixerConnection() {
  if (m_editor != nullptr) {
    m_editor->Abandon();
    *m_gone = true;
  }
  ::DeleteObject(m_connectedBrush);
  ::DeleteObject(m_disconnectedBrush);
}

LRESULT FormMixerConnection::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  for (int i = 0; i < 4; ++i) m_readOuts[i] = GetDlgItem(kReadOutIds[i]);
  return 0;
}

BOOL FormMixerConnection::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormMixerConnection> kMessageMap[] = {
      ui::OnMessage(WM_CTLCOLORSTATIC, &FormMixerConnection::OnCtlColorStatic),
      ui::OnCommand(STN_CLICKED, IDC_MIXER_CROSS_LL, &FormMixerConnection::OnReadOutClicked),
      ui::OnCommand(STN_CLICKED, IDC_MIXER_CROSS_RL, &FormMixerConnection::OnReadOutClicked),
      ui::OnCommand(STN_CLICKED, IDC_MIXER_CROSS_LR, &FormMixerConnection::OnReadOutClicked),
      ui::OnCommand(STN_CLICKED, IDC_MIXER_CROSS_RR, &FormMixerConnection::OnReadOutClicked),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormMixerConnection::ShowGains() {
  for (int i = 0; i < 4; ++i) ShowEntry(i);
}

void FormMixerConnection::ShowUnavailable() {
  for (HWND readOut : m_readOuts) ::SetWindowTextW(readOut, u"n/a");
}

void FormMixerConnection::ShowEntry(int index) {
  const OstrelMixerCrossPoint& entry = *m_entries[index];
  const std::u16string text = (entry.Connected & 1) != 0 ? WholeDbText(entry.Gain) : std::u16string(u"x");
  ::SetWindowTextW(m_readOuts[index], text.c_str());
  ::InvalidateRect(m_readOuts[index], nullptr, TRUE);
}

LRESULT FormMixerConnection::OnCtlColorStatic(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  const HWND control = reinterpret_cast<HWND>(lParam);
  for (int i = 0; i < 4; ++i) {
    if (m_readOuts[i] != control) continue;
    const bool connected = (m_entries[i]->Connected & 1) != 0;
    const HDC dc = reinterpret_cast<HDC>(wParam);
    ::SetBkColor(dc, connected ? RGB(0, 255, 0) : RGB(255, 255, 255));
    return reinterpret_cast<LRESULT>(connected ? m_connectedBrush : m_disconnectedBrush);
  }
  handled = FALSE;
  return 0;
}

LRESULT FormMixerConnection::OnReadOutClicked(WORD, WORD id, HWND, BOOL&) {
  int index = 0;
  while (index < 4 && kReadOutIds[index] != id) ++index;
  if (index == 4 || m_editor != nullptr) return 0;
  RECT rect = {};
  ::GetWindowRect(m_readOuts[index], &rect);
  FormWeightCtrl editor(m_client, m_key0, m_key1, rect.left, rect.top, m_entries[index]);
  // The cell may go while the editor runs (a rebuild, a changed device list): then it closes
  // the editor and marks `gone`, and nothing of the cell is touched afterwards.
  const std::shared_ptr<bool> gone = std::make_shared<bool>(false);
  m_gone = gone;
  m_editor = &editor;
  editor.DoModal(::GetActiveWindow());
  if (*gone) return 0;
  m_editor = nullptr;
  m_gone.reset();
  ShowEntry(index);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// FormWeightCtrl
// ---------------------------------------------------------------------------------------------

LRESULT FormWeightCtrl::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_fader = GetDlgItem(IDC_WEIGHT_FADER);
  m_checkBox = GetDlgItem(IDC_WEIGHT_CONNECTED);
  m_readOut = GetDlgItem(IDC_WEIGHT_VALUE);
  m_fader.SetRange(0, kMixerFaderMax);
  ShowWindow(SW_SHOW);
  SetWindowPos(nullptr, m_x, m_y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  m_connected = (m_entry->Connected & 1) != 0;
  m_fader.SetPos(FaderPositionOfGain(m_entry->Gain));
  m_fader.EnableWindow(m_connected);
  ShowValue();
  m_checkBox.SetCheck(m_connected ? BST_CHECKED : BST_UNCHECKED);
  return 0;
}

void FormWeightCtrl::Abandon() {
  m_entry = nullptr;
  if (IsWindow()) EndDialog(IDCANCEL);
}

BOOL FormWeightCtrl::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormWeightCtrl> kMessageMap[] = {
      ui::OnMessage(WM_VSCROLL, &FormWeightCtrl::OnVScroll),
      ui::OnCommand(BN_CLICKED, IDC_WEIGHT_CONNECTED, &FormWeightCtrl::OnConnected),
      ui::OnCommand(BN_CLICKED, IDOK, &FormWeightCtrl::OnOk),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

LRESULT FormWeightCtrl::OnVScroll(UINT, WPARAM wParam, LPARAM lParam, BOOL& handled) {
  if (reinterpret_cast<HWND>(lParam) != m_fader.m_hWnd) {
    handled = FALSE;
    return 0;
  }
  if (!IsMoveCode(LOWORD(wParam)) || m_entry == nullptr) return 0;
  m_entry->Gain = GainOfFaderPosition(m_fader.GetPos());
  SendEntry();
  ShowValue();
  return 0;
}

LRESULT FormWeightCtrl::OnConnected(WORD, WORD, HWND, BOOL&) {
  if (m_entry == nullptr) return 0;
  m_connected = m_checkBox.GetCheck() == BST_CHECKED;
  if (m_connected) {
    m_entry->Connected |= 1;
    m_entry->Gain = 0;
  } else {
    m_entry->Connected &= static_cast<BYTE>(~1u);
  }
  ShowValue();
  m_fader.SetPos(FaderPositionOfGain(m_entry->Gain));
  m_checkBox.SetCheck(m_connected ? BST_CHECKED : BST_UNCHECKED);
  m_fader.EnableWindow(m_connected);
  SendEntry();
  return 0;
}

LRESULT FormWeightCtrl::OnOk(WORD, WORD, HWND, BOOL&) {
  EndDialog(IDOK);
  return 0;
}

void FormWeightCtrl::SendEntry() {
  if (m_entry == nullptr) return;
  if (OstrelDevice* unit = m_client.FindDevice(m_key0, m_key1); unit != nullptr) unit->SetCrossPointGains(m_entry, 1);
}

void FormWeightCtrl::ShowValue() {
  if (m_entry != nullptr) m_readOut.SetWindowText(HundredthsDbText(m_entry->Gain).c_str());
}
