// FormDevices: the list of units, the choice of the streaming unit and the streaming mode; the
// changes go to the service as requests of the main client.
#include "FormDevices.h"

#include <string>

namespace {

// The columns' widths until the first size reaches the page.
constexpr int kInitialDeviceWidth = 40;
constexpr int kInitialSerialWidth = 40;
constexpr int kInitialStreamingWidth = 30;

// A text field of a record, up to its terminator or its end.
template <size_t N>
std::u16string TextOf(const WCHAR (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != u'\0') ++length;
  return std::u16string(field, length);
}

}  // namespace

LRESULT FormDevices::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_list = GetDlgItem(IDC_DEVICE_LIST);
  m_selectButton = GetDlgItem(IDC_SELECT_STREAMING);
  const DWORD extended = m_list.GetExtendedListViewStyle() | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES;
  m_list.SetExtendedListViewStyle(extended, extended);
  m_list.InsertColumn(0, u"Device", LVCFMT_LEFT, kInitialDeviceWidth);
  m_list.InsertColumn(1, u"Serial number", LVCFMT_LEFT, kInitialSerialWidth);
  m_list.InsertColumn(2, u"Streaming", LVCFMT_CENTER, kInitialStreamingWidth);
  m_streamingMode = kModeSingle;
  DoDataExchange(FALSE);
  return 0;
}

void FormDevices::DoDataExchange(BOOL save) { DDX_Radio(IDC_STREAMING_SINGLE, m_streamingMode, save); }

BOOL FormDevices::ProcessPageMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  static constexpr ui::MessageEntry<FormDevices> kMessageMap[] = {
      ui::OnNotify(LVN_ITEMCHANGED, IDC_DEVICE_LIST, &FormDevices::OnItemChanged),
      ui::OnCommand(BN_CLICKED, IDC_SELECT_STREAMING, &FormDevices::OnSelectForStreaming),
      ui::OnCommand(BN_CLICKED, IDC_STREAMING_SINGLE, &FormDevices::OnStreamingMode),
      ui::OnCommand(BN_CLICKED, IDC_STREAMING_ALL, &FormDevices::OnStreamingMode),
  };
  return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

void FormDevices::OnSize() {
  RECT client = {};
  m_list.GetClientRect(&client);
  const LONG width = client.right - client.left;
  if (width == 0) return;
  m_list.SetColumnWidth(0, static_cast<int>(width * 2 / 7));
  m_list.SetColumnWidth(1, static_cast<int>(width * 2 / 6));
  m_list.SetColumnWidth(2, static_cast<int>(width / 5));
}

void FormDevices::Update() {
  m_list.DeleteAllItems();
  const DWORD count = m_client.GetDeviceCount();
  m_keys.assign(count, OstrelDeviceKey{});
  // A status that cannot be read counts as zeros: no unit streams, mode one single unit.
  OstrelStreamingStatus status = {};
  if (m_client.GetStreamingStatus(status) != 0) status = {};
  for (DWORD i = 0; i < count; ++i) {
    const OstrelDevice* device = m_client.GetDevice(i);
    if (device == nullptr) continue;
    const OstrelDeviceInfo& info = device->GetInfo();
    const int row = m_list.InsertItem(m_list.GetItemCount(), u"Tavorn", static_cast<LPARAM>(i));
    if (row < 0) continue;
    const std::u16string serial = TextOf(info.SerialNumber);
    m_list.SetItemText(row, 1, serial.c_str());
    m_list.SetItemText(row, 2, (info.Flags & OSTREL_DEVICE_FLAG_STREAMING) != 0 ? u"X" : u"");
    m_keys[i] = OstrelDeviceKey{info.Key0, info.Key1};
  }
  EnableSelectButton();
  // Any other mode leaves the radio buttons as they are.
  if (status.Mode == OSTREL_STREAMING_MODE_SINGLE || status.Mode == OSTREL_STREAMING_MODE_ALL) {
    m_streamingMode = static_cast<int>(status.Mode);
    DoDataExchange(FALSE);
  }
}

void FormDevices::EnableSelectButton() { m_selectButton.EnableWindow(m_list.GetSelectedIndex() >= 0 ? TRUE : FALSE); }

LRESULT FormDevices::OnItemChanged(int, LPNMHDR, BOOL&) {
  EnableSelectButton();
  return 0;
}

LRESULT FormDevices::OnSelectForStreaming(WORD, WORD, HWND, BOOL&) {
  const int selected = m_list.GetSelectedIndex();
  if (selected < 0) return 0;
  // The row carries its unit's index in the device list the keys were taken from.
  const auto index = static_cast<size_t>(m_list.GetItemData(selected));
  if (index >= m_keys.size()) return 0;
  const OstrelDeviceKey key = m_keys[index];
  if (const DWORD status = m_client.RequestStreamingDevice(key.Key0, key.Key1, OSTREL_STREAMING_MODE_SINGLE);
      status != 0)
    ShowStatusError(u"Selecting the streaming device failed.", status);
  Update();
  return 0;
}

LRESULT FormDevices::OnStreamingMode(WORD, WORD, HWND, BOOL&) {
  DoDataExchange(TRUE);
  if (m_streamingMode != kModeSingle && m_streamingMode != kModeAll) return 0;
  // Without a unit key the request changes only the mode.
  if (const DWORD status = m_client.RequestStreamingDevice(0, 0, static_cast<DWORD>(m_streamingMode)); status != 0)
    ShowStatusError(u"Selecting the streaming device failed.", status);
  Update();
  return 0;
}
