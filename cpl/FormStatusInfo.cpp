// FormStatusInfo: the counter list, its refresh while the page is current, the colours of the
// values and the description of the selected counter.
#include "FormStatusInfo.h"

#include <w32/strsafe.h>

namespace {

constexpr int kNameColumnWidth = 150;
constexpr int kValueColumnWidth = 100;
// Text colour of a value cell whose counter is not zero; kTextColor is used for every other cell.
constexpr COLORREF kNonZeroColor = RGB(255, 0, 0);
constexpr COLORREF kTextColor = RGB(0, 0, 0);

}  // namespace

LRESULT FormStatusInfo::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_description = GetDlgItem(IDC_COUNTER_DESCRIPTION);
  m_list = GetDlgItem(IDC_COUNTER_LIST);
  // Passing the same flags as mask and value sets these two extended styles and leaves the others
  // as they are.
  m_list.SetExtendedListViewStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  m_list.InsertColumn(0, u"Counter", LVCFMT_LEFT, kNameColumnWidth);
  m_list.InsertColumn(1, u"Value", LVCFMT_RIGHT, kValueColumnWidth);
  // Zeroed before the rows are built, so until the first successful read every Counter points at 0
  // and custom draw paints each value black.
  m_values = {};
  // Each entry holds a pointer into m_values, so Update refreshes every row by copying the whole
  // struct into m_values; the order here is the row order of the list.
  m_counters = {
      {&m_values.StreamingErrors, u"Streaming Error Count",
       u"This counter is incremented if an interruption in the isochronous USB stream is detected by the driver. "
       u"If this counter is incremented then sample data was lost."},
      {&m_values.FifoErrors, u"FIFO Error Count",
       u"This counter is incremented if an interruption in the isochronous USB stream is detected by the hardware. "
       u"This could be caused by CRC errors on the USB. Try to use another cable, or a shorter cable, or try to use "
       u"a different USB port on your PC."},
      {&m_values.AsioErrors, u"ASIO Error Count",
       u"This counter is incremented if the ASIO thread missed a switch event issued by the driver. This happens if "
       u"thread latency in user mode is too long for the currently selected ASIO buffer size. If this counter is "
       u"incremented then sample data was lost."},
      {&m_values.WdmAudioErrors, u"WDM Audio Error Count",
       u"This counter is incremented every time a WDM audio buffer is missing in the driver. This happens if WDM "
       u"audio based user mode applications do not provide buffers in time, e.g. due to excessive thread latency. "
       u"If this counter is incremented then sample data was lost."},
      {&m_values.WdmMidiErrors, u"WDM MIDI Error Count",
       u"This counter is incremented every time a WDM MIDI buffer is missing in the driver. This happens if WDM "
       u"MIDI based user mode applications do not provide buffers in time, e.g. due to excessive thread latency. "
       u"If this counter is incremented then MIDI data was lost."},
  };
  // The value column stays empty until the first successful read.
  for (size_t row = 0; row < m_counters.size(); ++row)
    m_list.InsertItem(static_cast<int>(row), m_counters[row].name.c_str());
  // No row is selected yet, so this writes the hint text.
  ShowDescription();
  return 0;
}

BOOL FormStatusInfo::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // Messages outside this map return FALSE and fall to the page's default handling.
  static constexpr ui::MessageEntry<FormStatusInfo> kMessageMap[] = {
      ui::OnNotify(LVN_ITEMCHANGED, IDC_COUNTER_LIST, &FormStatusInfo::OnItemChanged),
      ui::OnNotify(NM_CUSTOMDRAW, IDC_COUNTER_LIST, &FormStatusInfo::OnCustomDraw),
      ui::OnMessage(WM_DESTROY, &FormStatusInfo::OnDestroy),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormStatusInfo::Show() {
  // m_timer is nonzero while a timer runs, so showing an already shown page does not start a
  // second one.
  if (m_timer == 0) m_timer = SetTimer(kRefreshTimerId, kRefreshPeriodMs);
  // Reads at once instead of waiting for the first tick, so the page never opens with values older
  // than needed.
  Update();
  ShowWindow(SW_SHOW);
}

void FormStatusInfo::Hide() {
  // A hidden page stops reading the driver; Show restarts the timer.
  StopTimer();
  ShowWindow(SW_HIDE);
}

void FormStatusInfo::OnTimer(UINT_PTR) { Update(); }

void FormStatusInfo::Update() {
  OstrelErrorCounters counters = {};
  // A failed read leaves the last values on screen.
  if (!m_client.IsOpen() || m_client.GetErrorCounters(counters) != 0) return;
  // Copying the whole struct is enough: each row reads its value through its pointer into
  // m_values.
  m_values = counters;
  for (size_t row = 0; row < m_counters.size(); ++row) {
    // 16 characters hold any 32-bit unsigned number in decimal (at most 10 digits) plus the
    // terminator.
    WCHAR text[16] = {};
    StringCchPrintfW(text, std::size(text), u"%u", *m_counters[row].value);
    m_list.SetItemText(static_cast<int>(row), 1, text);
  }
  ShowDescription();
}

void FormStatusInfo::ShowDescription() {
  // GetSelectedIndex gives -1 when no row is selected, which the range test sends to the hint.
  const int selected = m_list.GetSelectedIndex();
  if (selected >= 0 && static_cast<size_t>(selected) < m_counters.size())
    m_description.SetWindowText(m_counters[static_cast<size_t>(selected)].description.c_str());
  else
    m_description.SetWindowText(u"Select a counter to see its description.");
}

void FormStatusInfo::StopTimer() {
  if (m_timer == 0) return;
  KillTimer(m_timer);
  m_timer = 0;
}

LRESULT FormStatusInfo::OnItemChanged(int, LPNMHDR, BOOL&) {
  ShowDescription();
  return 0;
}

LRESULT FormStatusInfo::OnCustomDraw(int, LPNMHDR header, BOOL&) {
  auto* draw = reinterpret_cast<LPNMLVCUSTOMDRAW>(header);
  // Asks for item, then sub-item notifications, so the text colour can be chosen cell by cell.
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      // Red for the value of a counter that is not zero, black for every other cell.
      const size_t row = static_cast<size_t>(draw->nmcd.dwItemSpec);
      // Sub-item 1 is the value column; the row bound keeps an item index outside the counter list
      // from dereferencing a pointer.
      const bool nonZero = draw->iSubItem == 1 && row < m_counters.size() && *m_counters[row].value != 0;
      draw->clrText = nonZero ? kNonZeroColor : kTextColor;
      // The default drawing uses the colour set in clrText just above.
      return CDRF_DODEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

LRESULT FormStatusInfo::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The timer is stopped here too, since the page can be destroyed while shown; handled stays
  // FALSE so the default handling of WM_DESTROY still runs.
  StopTimer();
  handled = FALSE;
  return 0;
}
