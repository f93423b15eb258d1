// FormPlugin: the echo effect's parameters exchanged with the unit in OstrelPluginParameter
// records; the channel count and the maximum delay come from the unit and bound what the page
// offers and writes.
#include "FormPlugin.h"

#include <w32/strsafe.h>

#include <algorithm>

namespace {

// The largest delay a fader can show: its range is a 16-bit value.
constexpr DWORD kMaxFaderDelay = 0x7FFF;
// Pairs the list offers at most: a write names both channels of a pair, and the channels of
// one record are bounded.
constexpr DWORD kMaxChannels = OSTREL_MAX_PLUGIN_ENTRIES;

}  // namespace

std::u16string FormatAmplification(DWORD thousandths) {
  WCHAR text[32] = {};
  StringCchPrintfW(text, std::size(text), u"%u.%02u", thousandths / 1000, (thousandths % 1000) / 10);
  return text;
}

FormPlugin::FormPlugin(HWND mainWindow, DWORD key0, DWORD key1, OstrelCplClient& client)
    : m_owner(mainWindow), m_key0(key0), m_key1(key1), m_client(client) {}

LRESULT FormPlugin::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_channelList = GetDlgItem(IDC_ECHO_CHANNELS);
  m_delayText = GetDlgItem(IDC_ECHO_DELAY_TEXT);
  m_amplificationText = GetDlgItem(IDC_ECHO_AMPLIFICATION_TEXT);
  m_delayFader = GetDlgItem(IDC_ECHO_DELAY);
  m_amplificationFader = GetDlgItem(IDC_ECHO_AMPLIFICATION);

  m_delayMax = kDefaultMaxDelay;
  if (OstrelDevice* device = m_client.FindDevice(m_key0, m_key1); device != nullptr) {
    OstrelPluginParameter parameter = {};
    parameter.Selector = OSTREL_PLUGIN_MAX_DELAY;
    // A maximum of 0 leaves no range to set; one above what a fader holds is cut to it.
    if (device->GetPluginParameter(parameter, sizeof parameter) == 0 && parameter.MaxDelayMs != 0)
      m_delayMax = std::min(parameter.MaxDelayMs, kMaxFaderDelay);
  }
  m_delayFader.SetRange(static_cast<int>(m_delayMin), static_cast<int>(m_delayMax));
  m_delayFader.SetPos(0);
  m_delayFader.SetTicFreq(static_cast<int>(std::max<DWORD>(m_delayMax / 10, 1)));
  m_amplificationFader.SetRange(static_cast<int>(m_amplificationMin), static_cast<int>(m_amplificationMax));
  m_amplificationFader.SetPos(0);
  m_amplificationFader.SetTicFreq(100);
  return 0;
}

BOOL FormPlugin::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormPlugin> kMessageMap[] = {
      ui::OnCommand(CBN_SELCHANGE, IDC_ECHO_CHANNELS, &FormPlugin::OnChannelChanged),
      ui::OnMessage(WM_VSCROLL, &FormPlugin::OnVScroll),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormPlugin::Update() {
  m_channelList.ResetContent();
  OstrelDevice* device = m_client.FindDevice(m_key0, m_key1);
  if (device == nullptr) return;
  OstrelPluginParameter parameter = {};
  parameter.Selector = OSTREL_PLUGIN_CHANNEL_COUNT;
  if (device->GetPluginParameter(parameter, sizeof parameter) != 0) return;
  // An odd last channel has no partner and is left out.
  const DWORD channels = std::min(parameter.ChannelCount, kMaxChannels);
  for (DWORD pair = 0; pair < channels / 2; ++pair) {
    WCHAR text[32] = {};
    StringCchPrintfW(text, std::size(text), u"Channel %02u/%02u", 2 * pair + 1, 2 * pair + 2);
    const int index = m_channelList.AddString(text);
    if (index >= 0) m_channelList.SetItemData(index, 2 * pair);
  }
  m_channelList.SetCurSel(0);
  ReadDelay();
  ReadAmplification();
}

bool FormPlugin::SelectedChannel(DWORD& channel) const {
  const int selected = m_channelList.GetCurSel();
  if (selected < 0) return false;
  channel = static_cast<DWORD>(m_channelList.GetItemData(selected));
  return true;
}

bool FormPlugin::ReadParameter(DWORD selector, DWORD& value) {
  DWORD channel = 0;
  if (!SelectedChannel(channel)) return false;
  OstrelDevice* device = m_client.FindDevice(m_key0, m_key1);
  if (device == nullptr) return false;
  OstrelPluginParameter parameter = {};
  parameter.Selector = selector;
  parameter.EntryCount = 1;
  parameter.Entries[0].Channel = channel;
  if (device->GetPluginParameter(parameter, sizeof parameter) != 0) return false;
  value = parameter.Entries[0].Value;
  return true;
}

void FormPlugin::ReadDelay() {
  DWORD delay = 0;
  if (!ReadParameter(OSTREL_PLUGIN_DELAY, delay)) return;
  // A delay beyond the range shows at the range's end, the read-out as the unit reports it.
  m_delayFader.SetPos(static_cast<int>(m_delayMax - std::min(delay, m_delayMax)));
  WCHAR text[32] = {};
  StringCchPrintfW(text, std::size(text), u"%u ms", delay);
  m_delayText.SetWindowText(text);
}

void FormPlugin::ReadAmplification() {
  DWORD amplification = 0;
  if (!ReadParameter(OSTREL_PLUGIN_AMPLIFICATION, amplification)) return;
  m_amplificationFader.SetPos(static_cast<int>(m_amplificationMax - std::min(amplification, m_amplificationMax)));
  m_amplificationText.SetWindowText(FormatAmplification(amplification).c_str());
}

void FormPlugin::WriteParameter(DWORD selector, DWORD value) {
  DWORD channel = 0;
  if (!SelectedChannel(channel)) return;
  OstrelDevice* device = m_client.FindDevice(m_key0, m_key1);
  if (device == nullptr) return;
  OstrelPluginParameter parameter = {};
  parameter.Selector = selector;
  parameter.EntryCount = 2;
  parameter.Entries[0] = {channel, value};
  parameter.Entries[1] = {channel + 1, value};
  // The page shows what the unit reports afterwards, so the write's result is not needed.
  device->SetPluginParameter(parameter, sizeof parameter);
}

LRESULT FormPlugin::OnChannelChanged(WORD, WORD, HWND, BOOL&) {
  ReadDelay();
  ReadAmplification();
  return 0;
}

LRESULT FormPlugin::OnVScroll(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // Line, page, thumb position and thumb track; the others only end a movement.
  if (LOWORD(wParam) > TB_THUMBTRACK) return 0;
  const auto fader = reinterpret_cast<HWND>(lParam);
  if (fader == m_delayFader.m_hWnd) {
    // Positions outside the range (none in a sound fader) count as its ends.
    const DWORD position = static_cast<DWORD>(std::clamp(m_delayFader.GetPos(), 0, static_cast<int>(m_delayMax)));
    WriteParameter(OSTREL_PLUGIN_DELAY, m_delayMax - position);
    ReadDelay();
  } else if (fader == m_amplificationFader.m_hWnd) {
    const DWORD position =
        static_cast<DWORD>(std::clamp(m_amplificationFader.GetPos(), 0, static_cast<int>(m_amplificationMax)));
    WriteParameter(OSTREL_PLUGIN_AMPLIFICATION, m_amplificationMax - position);
    ReadAmplification();
  }
  return 0;
}
