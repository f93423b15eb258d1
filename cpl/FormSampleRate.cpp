// FormSampleRate: reads the rate list from the driver and sends the user's choice to the service.
#include "FormSampleRate.h"

#include <w32/strsafe.h>

#include <string_view>

namespace {

constexpr DWORD kDsd64Rate = 2822400;
constexpr DWORD kDsd128Rate = 5644800;

}  // namespace

std::u16string FormatSampleRate(DWORD rate) {
  WCHAR text[32] = {};
  StringCchPrintfW(text, std::size(text), u"%u.%03u kHz", rate / 1000, rate % 1000);
  return text;
}

bool IsDsdSampleRate(DWORD rate) { return rate == kDsd64Rate || rate == kDsd128Rate; }

LRESULT FormSampleRate::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_rateList = GetDlgItem(IDC_RATE_LIST);
  m_apply = GetDlgItem(IDC_RATE_APPLY);
  m_dsdText = GetDlgItem(IDC_DSD_ACTIVE);
  return 0;
}

BOOL FormSampleRate::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormSampleRate> kMessageMap[] = {
      ui::OnCommand(BN_CLICKED, IDC_RATE_APPLY, &FormSampleRate::OnApply),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormSampleRate::Update() {
  OstrelSampleRateInfo rates = {};
  if (!m_client.IsOpen() || m_client.GetSampleRates(rates) != 0) {
    // No driver, or no list: nothing to choose from. The DSD note keeps its visibility.
    m_rateList.ResetContent();
    m_rateList.EnableWindow(FALSE);
    m_apply.EnableWindow(FALSE);
    return;
  }
  m_rateList.ResetContent();
  // The record holds at most OSTREL_MAX_SAMPLE_RATES rates whatever count the driver reports.
  const DWORD count = rates.Count < OSTREL_MAX_SAMPLE_RATES ? rates.Count : OSTREL_MAX_SAMPLE_RATES;
  for (DWORD i = 0; i < count; ++i) {
    const int index = m_rateList.AddString(FormatSampleRate(rates.Rates[i]).c_str());
    if (index >= 0) m_rateList.SetItemData(index, rates.Rates[i]);
  }
  m_rateList.EnableWindow(TRUE);
  m_apply.EnableWindow(TRUE);
  // No entry is selected unless one shows the current rate.
  m_rateList.SetCurSel(-1);
  const std::u16string current = FormatSampleRate(rates.CurrentRate);
  for (int i = 0; i < m_rateList.GetCount(); ++i) {
    if (m_rateList.GetLBText(i).starts_with(current)) {
      m_rateList.SetCurSel(i);
      break;
    }
  }
  m_dsdText.ShowWindow(IsDsdSampleRate(rates.CurrentRate) ? SW_SHOW : SW_HIDE);
}

LRESULT FormSampleRate::OnApply(WORD, WORD, HWND, BOOL&) {
  const int selected = m_rateList.GetCurSel();
  if (!m_client.IsOpen() || selected < 0) return 0;
  const DWORD rate = static_cast<DWORD>(m_rateList.GetItemData(selected));
  if (IsDsdSampleRate(rate)) {
    const std::u16string title = ProgramTitle();
    ::MessageBoxW(m_hWnd,
                  u"Changing to this the sample rate prohibited.\n"
                  u"It sample rate can be installed only from ASIO host for DSD mode.",
                  title.c_str(), MB_OK | MB_ICONWARNING);
    Update();
    return 0;
  }
  const DWORD status = m_client.RequestSampleRate(rate, OSTREL_REQUEST_TIMEOUT_MS);
  if (status != 0) ShowStatusError(u"Changing the sample rate failed.", status);
  Update();
  return 0;
}
