// FormBufferSettings: reads the buffer settings from the driver and sends the user's levels to
// the service.
#include "FormBufferSettings.h"

#include <w32/strsafe.h>

#include <iterator>

namespace {

constexpr LPCWSTR kBufferSizeNames[] = {u"Minimum", u"ExtraSmall", u"Small", u"Large", u"ExtraLarge", u"Safe"};
constexpr LPCWSTR kAsioBufferSizeNames[] = {u"Minimum", u"Small", u"Large", u"Maximum"};
constexpr LPCWSTR kUnknownLevel = u"unknown";

// Empties the list and adds one entry per name, carrying its level.
void FillLevels(const CComboBox& list, std::span<const LPCWSTR> names) {
  list.ResetContent();
  for (size_t level = 0; level < names.size(); ++level) {
    const int index = list.AddString(names[level]);
    if (index >= 0) list.SetItemData(index, level);
  }
}

// Selects the first entry whose text begins with `name`; without one the selection stays.
void SelectByName(const CComboBox& list, LPCWSTR name) {
  const std::u16string_view prefix = name;
  for (int i = 0; i < list.GetCount(); ++i) {
    if (list.GetLBText(i).starts_with(prefix)) {
      list.SetCurSel(i);
      return;
    }
  }
}

// The level of the selected entry; a list without a selection gives its error value (CB_ERR).
DWORD SelectedLevel(const CComboBox& list) {
  const int selected = list.GetCurSel();
  if (selected < 0) return static_cast<DWORD>(CB_ERR);
  return static_cast<DWORD>(list.GetItemData(selected));
}

}  // namespace

LPCWSTR BufferSizeLevelName(DWORD level) {
  return level < std::size(kBufferSizeNames) ? kBufferSizeNames[level] : kUnknownLevel;
}

LPCWSTR AsioBufferSizeLevelName(DWORD level) {
  return level < std::size(kAsioBufferSizeNames) ? kAsioBufferSizeNames[level] : kUnknownLevel;
}

LRESULT FormBufferSettings::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_bufferSizeList = GetDlgItem(IDC_BUFFER_SIZE_LIST);
  m_bufferSizeLatency = GetDlgItem(IDC_BUFFER_SIZE_LATENCY);
  m_asioBufferSizeList = GetDlgItem(IDC_ASIO_BUFFER_SIZE_LIST);
  m_asioBufferSizeLatency = GetDlgItem(IDC_ASIO_BUFFER_SIZE_LATENCY);
  m_apply = GetDlgItem(IDC_BUFFER_APPLY);
  FillLevels(m_bufferSizeList, kBufferSizeNames);
  FillLevels(m_asioBufferSizeList, kAsioBufferSizeNames);
  return 0;
}

BOOL FormBufferSettings::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormBufferSettings> kMessageMap[] = {
      ui::OnCommand(BN_CLICKED, IDC_BUFFER_APPLY, &FormBufferSettings::OnApply),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormBufferSettings::EnableControls(BOOL enable) {
  m_bufferSizeList.EnableWindow(enable);
  m_bufferSizeLatency.EnableWindow(enable);
  m_asioBufferSizeList.EnableWindow(enable);
  m_asioBufferSizeLatency.EnableWindow(enable);
  m_apply.EnableWindow(enable);
}

void FormBufferSettings::Update() {
  OstrelBufferSizeInfo sizes = {};
  if (!m_client.IsOpen() || m_client.GetBufferSizes(sizes) != 0) {
    // The controls keep what they showed last.
    EnableControls(FALSE);
    return;
  }
  SelectByName(m_bufferSizeList, BufferSizeLevelName(sizes.BufferSize));
  SelectByName(m_asioBufferSizeList, AsioBufferSizeLevelName(sizes.AsioBufferSize));
  EnableControls(TRUE);
  // Milliseconds with the tenths digit, truncated: 5333 microseconds read 5.3.
  WCHAR text[64] = {};
  StringCchPrintfW(text, std::size(text), u"%u.%1u millisecs\n", sizes.LatencyFirstUs / 1000,
                   sizes.LatencyFirstUs % 1000 / 100);
  m_bufferSizeLatency.SetWindowText(text);
  StringCchPrintfW(text, std::size(text), u"%u.%1u millisecs\n%u samples", sizes.LatencySecondUs / 1000,
                   sizes.LatencySecondUs % 1000 / 100, sizes.LatencySecondSamples);
  m_asioBufferSizeLatency.SetWindowText(text);
}

LRESULT FormBufferSettings::OnApply(WORD, WORD, HWND, BOOL&) {
  if (!m_client.IsOpen()) return 0;
  OstrelBufferSizeInfo sizes = {};
  if (const DWORD status = m_client.GetBufferSizes(sizes); status != 0) {
    ShowStatusError(u"Get the buffer sizes failed.", status);
  } else {
    // The third value goes back as the driver gave it.
    const OstrelBufferSizeRequest request = {SelectedLevel(m_bufferSizeList), SelectedLevel(m_asioBufferSizeList),
                                             sizes.PassBack};
    if (const DWORD result = m_client.RequestBufferSizes(request); result != 0)
      ShowStatusError(u"Changing the buffer sizes failed.", result);
  }
  Update();
  return 0;
}
