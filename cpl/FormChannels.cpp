// FormChannels: the channel list's columns and rows.
#include "FormChannels.h"

#include <string>

namespace {

// Any width serves until the first size reaches the page.
constexpr int kInitialColumnWidth = 100;

// A name field of a record, up to its terminator or its end.
template <size_t N>
std::u16string NameOf(const WCHAR (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != u'\0') ++length;
  return std::u16string(field, length);
}

}  // namespace

LRESULT FormChannels::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  m_list = GetDlgItem(IDC_CHANNEL_LIST);
  const DWORD extended = m_list.GetExtendedListViewStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT;
  m_list.SetExtendedListViewStyle(extended, extended);
  m_list.InsertColumn(0, u"Device", LVCFMT_LEFT, kInitialColumnWidth);
  m_list.InsertColumn(1, u"Channel name", LVCFMT_LEFT, kInitialColumnWidth);
  return 0;
}

void FormChannels::OnSize() {
  RECT client = {};
  m_list.GetClientRect(&client);
  const LONG width = client.right - client.left;
  if (width == 0) return;
  // Half the width each, as the 16-bit width the column message carries.
  const int half = static_cast<WORD>(width / 2);
  m_list.SetColumnWidth(0, half);
  m_list.SetColumnWidth(1, half);
}

void FormChannels::Update() {
  m_list.DeleteAllItems();
  OstrelAsioChannelList channels = {};
  if (GetChannelList(channels) != 0) return;
  // The count is signed: 0 or less gives no rows. The record holds at most
  // OSTREL_MAX_ASIO_CHANNELS references whatever count the driver reports.
  const LONG count = static_cast<LONG>(channels.Count);
  for (LONG i = 0; i < count && static_cast<DWORD>(i) < OSTREL_MAX_ASIO_CHANNELS; ++i) {
    OstrelAsioChannelInfo info = {};
    // A channel the driver cannot describe, or of a unit not in the device list, gets no row.
    if (m_client.GetAsioChannelInfo(channels.Channels[i], info) != 0) continue;
    const OstrelDevice* device = m_client.FindDevice(info.Key0, info.Key1);
    if (device == nullptr) continue;
    const std::u16string deviceName = NameOf(device->GetInfo().DeviceName);
    const int row = m_list.InsertItem(m_list.GetItemCount(), deviceName.c_str());
    if (row < 0) continue;
    const std::u16string channelName = NameOf(info.Name);
    m_list.SetItemText(row, 1, channelName.c_str());
  }
}
