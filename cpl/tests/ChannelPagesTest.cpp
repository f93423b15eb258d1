// The ASIO channel pages on a scripted driver: each row names the owning unit and the channel
// in the driver's order; channels the driver cannot describe or whose unit is not listed get no
// row; a failed list or a count of 0 or less leaves the page empty; both columns share the
// list's width; and a device-list change refreshes the selected page.
#include "CplTestUtil.h"

#include <cstring>
#include <map>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

OstrelDeviceInfo NamedUnit(DWORD key0, DWORD key1, const char16_t* serial, const char16_t* name) {
  OstrelDeviceInfo unit = MakeUnit(key0, key1, serial);
  std::memset(unit.DeviceName, 0, sizeof unit.DeviceName);
  std::memcpy(unit.DeviceName, name, std::char_traits<char16_t>::length(name) * sizeof(WCHAR));
  return unit;
}

// One channel the driver describes: its reference, its unit and its name.
struct Channel {
  OstrelAsioChannelRef ref;
  DWORD key0;
  DWORD key1;
  const char16_t* name;
};

using Rows = std::vector<std::pair<std::u16string, std::u16string>>;

OstrelMessage Notification(DWORD code) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  return message;
}

class ChannelPages : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    driver_.SetDevices({NamedUnit(11, 12, u"TAV00001", u"Tavorn One"), NamedUnit(21, 22, u"TAV00002", u"Tavorn Two")});
    // The service refuses at once what the units' device pages ask of it.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      reply.Header.Status = OSTREL_STATUS_NOT_POSSIBLE;
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
    // Every described channel, by its reference; others are refused.
    const std::vector<Channel> described = {
        {{1, 100}, 11, 12, u"Analog In 1"}, {{1, 101}, 11, 12, u"Analog In 2"}, {{2, 100}, 21, 22, u"S/PDIF In L"},
        {{9, 9}, 77, 78, u"Gone unit"},     {{1, 200}, 11, 12, u"Analog Out 1"}, {{2, 200}, 21, 22, u"S/PDIF Out L"},
    };
    driver_.SetScript(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, [described](const std::vector<BYTE>& input) {
      OstrelAsioChannelRef ref = {};
      if (input.size() != sizeof ref) return ScriptedDriver::Answer{OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      std::memcpy(&ref, input.data(), sizeof ref);
      for (const Channel& channel : described) {
        if (channel.ref.Ref0 != ref.Ref0 || channel.ref.Ref1 != ref.Ref1) continue;
        OstrelAsioChannelInfo info = {};
        info.Key0 = channel.key0;
        info.Key1 = channel.key1;
        std::memcpy(info.Name, channel.name, std::char_traits<char16_t>::length(channel.name) * sizeof(WCHAR));
        return ScriptedDriver::RecordAnswer(info);
      }
      return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
    });
  }
  // The references the driver lists for inputs or outputs from now on.
  void SetList(DWORD code, DWORD count, std::vector<OstrelAsioChannelRef> refs, DWORD status = 0) {
    OstrelAsioChannelList list = {};
    list.Count = count;
    for (size_t i = 0; i < refs.size() && i < OSTREL_MAX_ASIO_CHANNELS; ++i) list.Channels[i] = refs[i];
    driver_.SetRecord(code, list, status);
  }
  // The frame connected, with the driver's units known to it.
  MainFrame& OpenConnected() {
    MainFrame& frame = OpenFrame();
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
    EXPECT_TRUE(uitest::WaitFor([this] { return client_.GetDeviceCount() == 2; }));
    return frame;
  }
  static Rows ReadRows(HWND list) {
    Rows rows;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row)
      rows.emplace_back(uitest::ReadCell(list, row, 0), uitest::ReadCell(list, row, 1));
    return rows;
  }
  size_t CallsOf(DWORD code) { return driver_.CallCount(code); }

  ScriptedDriver driver_;
};

// The two pages: their tree labels, the list each fetches, what each shows.
struct PageCase {
  const char16_t* label;
  DWORD code;
  std::vector<OstrelAsioChannelRef> refs;
  Rows rows;
};

TEST_F(ChannelPages, EachRowNamesItsUnitAndChannelInTheDriversOrder) {
  const PageCase cases[] = {
      // The second reference cannot be described; the fourth belongs to a unit not listed.
      {u"ASIO IN Channels",
       IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS,
       {{2, 100}, {5, 5}, {1, 100}, {9, 9}, {1, 101}},
       {{u"Tavorn Two", u"S/PDIF In L"}, {u"Tavorn One", u"Analog In 1"}, {u"Tavorn One", u"Analog In 2"}}},
      {u"ASIO OUT Channels",
       IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS,
       {{1, 200}, {7, 7}, {2, 200}},
       {{u"Tavorn One", u"Analog Out 1"}, {u"Tavorn Two", u"S/PDIF Out L"}}},
  };
  SetList(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, static_cast<DWORD>(cases[0].refs.size()), cases[0].refs);
  SetList(IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, static_cast<DWORD>(cases[1].refs.size()), cases[1].refs);
  MainFrame& frame = OpenConnected();
  FormChannels* pages[] = {&frame.InChannelsPage(), &frame.OutChannelsPage()};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(Utf8(cases[i].label));
    ASSERT_TRUE(OpenTreePage(frame, cases[i].label, *pages[i]));
    HWND list = pages[i]->GetDlgItem(IDC_CHANNEL_LIST);
    EXPECT_EQ(ReadRows(list), cases[i].rows);
    const DWORD extended = static_cast<DWORD>(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    EXPECT_EQ(extended & (LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT), LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    // Each page asks only for its own list.
    driver_.ClearCalls();
    pages[i]->Update();
    EXPECT_EQ(CallsOf(cases[i].code), 1u);
    EXPECT_EQ(CallsOf(cases[1 - i].code), 0u);
    EXPECT_EQ(CallsOf(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO), cases[i].refs.size());
  }
  EXPECT_TRUE(uitest::SaveScreenshot(frame, "cpl-asio-channels-page.png"));
}

TEST_F(ChannelPages, AListThatCannotBeReadOrCountsNothingLeavesThePageEmpty) {
  const std::vector<OstrelAsioChannelRef> refs = {{1, 100}, {1, 101}};
  const struct {
    const char* name;
    DWORD count;
    DWORD status;
  } cases[] = {
      {"refused", 2, OSTREL_STATUS_NOT_POSSIBLE},
      {"count 0", 0, 0},
      {"count -1", 0xFFFFFFFF, 0},
      {"count -96", static_cast<DWORD>(-96), 0},
  };
  SetList(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, 2, refs);
  MainFrame& frame = OpenConnected();
  ASSERT_TRUE(OpenTreePage(frame, u"ASIO IN Channels", frame.InChannelsPage()));
  HWND list = frame.InChannelsPage().GetDlgItem(IDC_CHANNEL_LIST);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetList(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, 2, refs);
    frame.InChannelsPage().Update();
    ASSERT_EQ(ReadRows(list).size(), 2u);
    SetList(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, c.count, refs, c.status);
    driver_.ClearCalls();
    frame.InChannelsPage().Update();
    EXPECT_TRUE(ReadRows(list).empty());
    EXPECT_EQ(CallsOf(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO), 0u);
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ChannelPages, BothColumnsShareTheListsWidth) {
  MainFrame& frame = OpenConnected();
  ASSERT_TRUE(OpenTreePage(frame, u"ASIO OUT Channels", frame.OutChannelsPage()));
  FormChannels& page = frame.OutChannelsPage();
  HWND list = page.GetDlgItem(IDC_CHANNEL_LIST);
  const auto clientWidth = [list] {
    RECT rect = {};
    GetClientRect(list, &rect);
    return rect.right;
  };
  const auto columns = [list] {
    return std::pair<LRESULT, LRESULT>(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0),
                                       SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0));
  };
  // Shown: each column half of the list.
  EXPECT_EQ(columns().first, clientWidth() / 2);
  EXPECT_EQ(columns().second, clientWidth() / 2);
  // A window wider by so much that the list's client area is `wanted` pixels wide (odd widths:
  // the halves are truncated).
  for (LONG wanted : {421L, 563L}) {
    SCOPED_TRACE(wanted);
    RECT frameRect = {};
    frame.GetWindowRect(&frameRect);
    frame.SetWindowPos(nullptr, 0, 0, frameRect.right - frameRect.left + wanted - clientWidth(),
                       frameRect.bottom - frameRect.top, SWP_NOMOVE | SWP_NOZORDER);
    uitest::Settle();
    ASSERT_EQ(clientWidth(), wanted);
    // Both columns follow the same resize, without showing the page again.
    EXPECT_EQ(columns().first, wanted / 2);
    EXPECT_EQ(columns().second, wanted / 2);
  }
}

TEST_F(ChannelPages, ADeviceListChangeRefreshesTheSelectedPage) {
  SetList(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, 2, {{1, 100}, {2, 100}});
  MainFrame& frame = OpenConnected();
  ASSERT_TRUE(OpenTreePage(frame, u"ASIO IN Channels", frame.InChannelsPage()));
  HWND list = frame.InChannelsPage().GetDlgItem(IDC_CHANNEL_LIST);
  EXPECT_EQ(ReadRows(list), (Rows{{u"Tavorn One", u"Analog In 1"}, {u"Tavorn Two", u"S/PDIF In L"}}));
  // The same units report again, the second under another name: the tree stays as it is and
  // the selected page reads the driver again.
  driver_.SetDevices({NamedUnit(11, 12, u"TAV00001", u"Tavorn One"), NamedUnit(21, 22, u"TAV00002", u"Tavorn Zwei")});
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  const Rows renamed = {{u"Tavorn One", u"Analog In 1"}, {u"Tavorn Zwei", u"S/PDIF In L"}};
  EXPECT_TRUE(uitest::WaitFor([&] { return ReadRows(list) == renamed; }));
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.InChannelsPage()));
}

}  // namespace
