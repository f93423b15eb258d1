// The page framework on a scripted driver in the test process: the error box's text and style,
// the status bar's texts for each streaming state, the notification path (the thread's wake-up,
// the drain, the routing table and the device key of unit notifications), the device list
// notification rebuilding the tree or disconnecting, the second connection while visible, and
// the fixed pages' tree items in order with their images.
#include "CplTestUtil.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

// Builds a notification-type message with the given code and copies length bytes of data into it;
// a nonzero result from setting the data is recorded as a test failure, but the message is still
// returned and used.
OstrelMessage Notification(DWORD code, const void* data = nullptr, DWORD length = 0) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  EXPECT_EQ(OstrelMessageSetData(message, data, length), 0u);
  return message;
}

// Fills the rate record in the order given and counts the entries, so RatesAnswer(48000, {44100,
// 48000, 88200, 96000}) yields Count 4 with CurrentRate 48000, recorded as the driver's answer.
ScriptedDriver::Answer RatesAnswer(DWORD current, std::initializer_list<DWORD> rates) {
  OstrelSampleRateInfo info = {};
  info.CurrentRate = current;
  for (DWORD rate : rates) info.Rates[info.Count++] = rate;
  return ScriptedDriver::RecordAnswer(info);
}

// Each test owns a scripted driver; scripts and status set on it before OpenFrame decide what the
// frame reads while opening, and those set afterwards decide what later refreshes read.
class PageFramework : public CplTest {
 protected:
  // The base setup runs first; then every sample-rate query is answered with 48000 as current out
  // of four rates, which is why a freshly opened frame shows "48.000 kHz" unless a test replaces
  // this script.
  void SetUp() override {
    CplTest::SetUp();
    driver_.SetScript(IOCTL_OSTREL_GET_SAMPLE_RATES, [](const std::vector<BYTE>&) {
      return RatesAnswer(48000, {44100, 48000, 88200, 96000});
    });
  }
  // Sets only the state and rate of the streaming status the driver reports; every other field is
  // zero.
  void SetState(DWORD state, DWORD rate) {
    OstrelStreamingStatus status = {};
    status.State = state;
    status.SampleRate = rate;
    driver_.SetStatus(status);
  }
  // Counts every recorded call with this control code since the last ClearCalls, so tests clear
  // the calls right before the action they measure.
  size_t CallsOf(DWORD code) {
    const std::vector<ScriptedDriver::Call> calls = driver_.Calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [code](const auto& c) { return c.code == code; }));
  }
  // The connection kinds registered with the driver, in order.
  std::vector<DWORD> Registrations() {
    std::vector<DWORD> kinds;
    for (const ScriptedDriver::Call& call : driver_.Calls()) {
      DWORD kind = 0;
      // Only register calls whose input is exactly one DWORD count as a registration; any other
      // call is skipped.
      if (call.code != IOCTL_OSTREL_REGISTER || call.input.size() != sizeof kind) continue;
      // The input is a byte vector, so the kind is copied out with memcpy instead of being read
      // through a cast pointer.
      std::memcpy(&kind, call.input.data(), sizeof kind);
      kinds.push_back(kind);
    }
    return kinds;
  }
  // The rate combo box on the sample rate page; its shown text is the current rate as the page
  // formats it.
  HWND RateList() { return frame_->SampleRatePage().GetDlgItem(IDC_RATE_LIST); }

  ScriptedDriver driver_;
};

// For every status the box text is the caller's text followed by "(Status=NAME).", and only some
// statuses add a second explaining line; timeout and device-in-use get none.
TEST_F(PageFramework, TheErrorBoxNamesTheStatusAndExplainsSome) {
  MainFrame& frame = OpenFrame();
  const struct {
    DWORD status;
    const char16_t* text;
  } cases[] = {
      {OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE,
       u"Changing the sample rate failed. (Status=OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE).\n"
       u"The device is not connected to a USB high-speed port."},
      {OSTREL_STATUS_NO_DEVICES,
       u"Changing the sample rate failed. (Status=OSTREL_STATUS_NO_DEVICES).\nThere are no devices connected."},
      {OSTREL_STATUS_NO_STREAMING_DEVICE,
       u"Changing the sample rate failed. (Status=OSTREL_STATUS_NO_STREAMING_DEVICE).\n"
       u"There is no device selected for streaming."},
      {OSTREL_STATUS_TIMEOUT, u"Changing the sample rate failed. (Status=OSTREL_STATUS_TIMEOUT)."},
      {OSTREL_STATUS_SOUND_DEVICE_IN_USE, u"Changing the sample rate failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE)."},
  };
  for (const auto& c : cases) {
    // Cleared on each pass so that a size of 1 means this one call showed exactly one box.
    Boxes().clear();
    frame.TextPage().ShowStatusError(u"Changing the sample rate failed.", c.status);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, c.text) << Utf8(Boxes()[0].text);
    EXPECT_EQ(Boxes()[0].caption, u"Tavorn Control Panel");
    EXPECT_EQ(Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    // The box is owned by the text page's window, not by the frame.
    EXPECT_EQ(Boxes()[0].owner, frame.TextPage().m_hWnd);
  }
}

// States 0 to 6 each have their own pane text; the rate is shown in kHz with three decimals, so
// 2822400 gives "2822.400" and 7 gives "0.007".
TEST_F(PageFramework, TheStatusBarShowsTheStreamingStateAndRate) {
  MainFrame& frame = OpenFrame();
  const struct {
    DWORD state;
    DWORD rate;
    const char16_t* statePane;
    const char16_t* ratePane;
  } cases[] = {
      {0, 44100, u"Streaming state: Undefined", u"Current sampling rate: 44.100 kHz"},
      {1, 48000, u"Streaming state: Down", u"Current sampling rate: 48.000 kHz"},
      {2, 96000, u"Streaming state: Ready", u"Current sampling rate: 96.000 kHz"},
      {3, 88200, u"Streaming state: Prepared", u"Current sampling rate: 88.200 kHz"},
      {4, 2822400, u"Streaming state: Running", u"Current sampling rate: 2822.400 kHz"},
      {5, 32000, u"Streaming state: Error", u"Current sampling rate: 32.000 kHz"},
      {6, 44100, u"Streaming not supported on USB 1.1 port.", u"Current sampling rate: 44.100 kHz"},
      // A state above 6 leaves the state pane as it was; the rate still follows.
      {7, 192000, u"Streaming not supported on USB 1.1 port.", u"Current sampling rate: 192.000 kHz"},
      {0xFFFFFFFF, 7, u"Streaming not supported on USB 1.1 port.", u"Current sampling rate: 0.007 kHz"},
  };
  for (const auto& c : cases) {
    SetState(c.state, c.rate);
    frame.UpdateStatusBar();
    const std::vector<std::u16string> panes = StatusPanes();
    // The bar has three panes; pane 0 is not checked here.
    ASSERT_EQ(panes.size(), 3u);
    EXPECT_EQ(panes[1], c.statePane) << "state " << c.state;
    EXPECT_EQ(panes[2], c.ratePane) << "state " << c.state;
    // The pane must be wide enough to show its text without cutting it.
    EXPECT_TRUE(uitest::ShowsWholeText(frame.StatusBar(), 1)) << "state " << c.state;
    EXPECT_TRUE(uitest::ShowsWholeText(frame.StatusBar(), 2)) << "state " << c.state;
  }
  // A status the driver refuses to give.
  driver_.SetScript(IOCTL_OSTREL_GET_STREAMING_STATUS, [](const std::vector<BYTE>&) {
    // A refused status query with no data: both panes fall back to their "unknown" texts.
    return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
  });
  frame.UpdateStatusBar();
  EXPECT_EQ(StatusPanes().at(1), u"Streaming state unknown");
  EXPECT_EQ(StatusPanes().at(2), u"Current sampling rate: unknown");
}

// Opening registers the client connection first and then auxiliary A, in that order.
TEST_F(PageFramework, AConnectedFrameListsTheSampleRatePageAndShowsIt) {
  MainFrame& frame = OpenFrame();
  EXPECT_EQ(Registrations(), (std::vector<DWORD>{OSTREL_CONNECTION_CLIENT, OSTREL_CONNECTION_AUXILIARY_A}));
  EXPECT_TRUE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(RootLabels(frame.PageTree().Tree()), kFixedTreeLabels);
  // The first item is selected and its page shown.
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.SampleRatePage()));
  EXPECT_TRUE(uitest::IsShown(frame.SampleRatePage()));
  EXPECT_FALSE(uitest::IsShown(frame.TextPage()));
  // "48.000 kHz" comes from the SetUp script's current rate of 48000.
  EXPECT_EQ(uitest::ReadText(RateList()), u"48.000 kHz");
  // No status was set here, so both panes show the status the driver reports without SetState.
  EXPECT_EQ(StatusPanes().at(1), u"Streaming state: Down");
  EXPECT_EQ(StatusPanes().at(2), u"Current sampling rate: 48.000 kHz");
}

TEST_F(PageFramework, TheTreeShowsItsImagesAndThePagesFollowTheWindowsSize) {
  MainFrame& frame = OpenFrame();
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  // The root item is "Sample Rate", the first fixed label.
  const RECT row = uitest::TreeItemRect(tree, tree.GetRootItem());
  // The settings image (a teal dial) beside "Sample Rate".
  EXPECT_GT(uitest::CountPixels(tree, row, RGB(0x16, 0x8C, 0x8C), 24), 30);
  // A larger window: the tree and the current page fill their panes.
  frame.SetWindowPos(nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER);
  // Lets the resize and layout messages be handled before anything is measured.
  uitest::Settle();
  RECT page = {};
  RECT treeRect = {};
  frame.PageTree().GetClientRect(&page);
  tree.GetWindowRect(&treeRect);
  // The tree's height and width equal the page tree's client area, so it fills its pane.
  EXPECT_EQ(treeRect.bottom - treeRect.top, page.bottom);
  EXPECT_EQ(treeRect.right - treeRect.left, page.right);
  RECT pane = {};
  RECT rightPage = {};
  GetClientRect(GetParent(frame.SampleRatePage()), &pane);
  frame.SampleRatePage().GetWindowRect(&rightPage);
  EXPECT_EQ(rightPage.bottom - rightPage.top, pane.bottom);
  // The right page is narrower than its parent's client area by 150 plus the splitter bar's width,
  // which leaves 150 for the left pane.
  EXPECT_EQ(rightPage.right - rightPage.left, pane.right - 150 - SPLITTER_BAR_WIDTH);
}

TEST_F(PageFramework, EachFixedPageHasItsItemAndImageInTheTree) {
  constexpr COLORREF kSettings = RGB(0x16, 0x8C, 0x8C);  // teal dial
  constexpr COLORREF kChannels = RGB(0x2E, 0x9E, 0x4A);  // green level bars
  constexpr COLORREF kInfo = RGB(0x70, 0x78, 0x80);      // grey disc
  constexpr COLORREF kDevices = RGB(0xE0, 0x8A, 0x1E);   // orange box
  MainFrame& frame = OpenFrame();
  const struct {
    const char16_t* label;
    FormBase* page;
    COLORREF image;
  } cases[] = {
      {u"Sample Rate", &frame.SampleRatePage(), kSettings},
      {u"Buffer Settings", &frame.BufferSettingsPage(), kSettings},
      {u"Devices", &frame.DevicesPage(), kDevices},
      {u"ASIO IN Channels", &frame.InChannelsPage(), kChannels},
      {u"ASIO OUT Channels", &frame.OutChannelsPage(), kChannels},
      {u"Status Info", &frame.StatusInfoPage(), kInfo},
      {u"Driver Info", &frame.DrvInfoPage(), kInfo},
  };
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  // The labels are checked first, so the walk below meets the items in the order of the cases.
  ASSERT_EQ(RootLabels(tree), kFixedTreeLabels);
  HTREEITEM item = tree.GetRootItem();
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.label));
    ASSERT_NE(item, nullptr);
    // Each item's data holds a pointer to its page, which is how a selection finds the page it
    // shows.
    EXPECT_EQ(reinterpret_cast<FormBase*>(tree.GetItemData(item)), c.page);
    // The image sits before the label, in the row's first 42 pixels; its colour outnumbers
    // the others there by far (the tree's lines and edges give a few of them).
    RECT row = uitest::TreeItemRect(tree, item);
    row.right = row.left + 42;
    const int shown = uitest::CountPixels(tree, row, c.image, 24);
    EXPECT_GT(shown, 40);
    for (COLORREF other : {kSettings, kChannels, kInfo, kDevices}) {
      if (other == c.image) continue;
      // The item's own colour must outnumber each other image colour more than three to one; for
      // example, 60 shown pixels pass only if each other colour counts at most 19.
      EXPECT_GT(shown, 3 * uitest::CountPixels(tree, row, other, 24)) << std::hex << other;
    }
    // Steps to the next sibling; ASSERT_NE at the top of the loop stops the test if fewer than
    // seven items exist.
    item = tree.GetNextItem(item, TVGN_NEXT);
  }
}

// With every registration refused the frame stays disconnected: the tree is empty and disabled,
// the status pane says "Driver not available.", and no message box appears.
TEST_F(PageFramework, ARefusedRegistrationLeavesTheFrameDisconnected) {
  driver_.SetScript(IOCTL_OSTREL_REGISTER, [](const std::vector<BYTE>&) {
    return ScriptedDriver::Answer{OSTREL_STATUS_REJECTED, {}};
  });
  MainFrame& frame = OpenFrame();
  EXPECT_FALSE(client_.IsOpen());
  EXPECT_FALSE(frame.SecondConnectionOpen());
  EXPECT_EQ(SendMessageW(frame.PageTree().GetDlgItem(IDC_PAGE_TREE), TVM_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(StatusPanes().at(1), u"Driver not available.");
  EXPECT_TRUE(Boxes().empty());  // no message
}

TEST_F(PageFramework, SelectingATreeItemUpdatesItsPageTwice) {
  MainFrame& frame = OpenFrame();
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  HTREEITEM item = tree.GetRootItem();
  ASSERT_NE(item, nullptr);
  // Away from the item (nothing selected), then a person clicks it.
  tree.SelectItem(nullptr);
  uitest::Settle();
  // Calls made while opening and deselecting are dropped, so the count below covers only the
  // click.
  driver_.ClearCalls();
  const RECT row = uitest::TreeItemRect(tree, item);
  // Clicks the middle of the item's row, as a person would.
  ASSERT_TRUE(uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  ASSERT_TRUE(uitest::WaitFor([&] { return tree.GetSelectedItem() == item; }));
  // One click leads to two sample-rate queries for the page.
  EXPECT_EQ(CallsOf(IOCTL_OSTREL_GET_SAMPLE_RATES), 2u);
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.SampleRatePage()));
}

TEST_F(PageFramework, TwoNotificationsBehindOneWakeUpAreBothDispatched) {
  MainFrame& frame = OpenFrame();
  EXPECT_EQ(StatusPanes().at(2), u"Current sampling rate: 48.000 kHz");
  // Both arrive while the window thread is busy; one WM_APP + 10 handles them.
  SetState(OSTREL_STREAMING_STATE_RUNNING, 96000);
  driver_.SetScript(IOCTL_OSTREL_GET_SAMPLE_RATES, [](const std::vector<BYTE>&) {
    return RatesAnswer(96000, {44100, 48000, 88200, 96000});
  });
  // A key that names no unit, so the device-changed notification finds no page.
  const OstrelDeviceKey unknown = {77, 78};
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED));
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true,
                       Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &unknown, sizeof unknown));
  driver_.ClearCalls();
  // SendMessage returns only after the handler is done, so the whole drain has finished before the
  // checks.
  frame.SendMessage(WM_CPL_NOTIFICATION);
  // Two reads found a notification, the third an empty queue.
  EXPECT_EQ(CallsOf(IOCTL_OSTREL_READ_NOTIFICATION), 3u);
  // The rate list shows 96000 from the new script, so the sample-rate notification was handled as
  // well as the device one.
  EXPECT_EQ(uitest::ReadText(RateList()), u"96.000 kHz");
  EXPECT_EQ(StatusPanes().at(1), u"Streaming state: Running");
  EXPECT_EQ(StatusPanes().at(2), u"Current sampling rate: 96.000 kHz");
}

TEST_F(PageFramework, TheNotificationThreadWakesTheWindow) {
  MainFrame& frame = OpenFrame();
  // A unit notification with 8 bytes naming no known unit: no page, but the status bar follows.
  SetState(OSTREL_STREAMING_STATE_PREPARED, 88200);
  // A device key naming no unit.
  const OstrelDeviceKey unknown = {5, 6};
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true,
                       Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &unknown, sizeof unknown));
  // The notification thread wakes the window asynchronously, hence the wait.
  EXPECT_TRUE(uitest::WaitFor([this] { return StatusPanes().at(2) == u"Current sampling rate: 88.200 kHz"; }));
  EXPECT_EQ(StatusPanes().at(1), u"Streaming state: Prepared");
  // Settings changed: the rate page and the status bar read again.
  SetState(OSTREL_STREAMING_STATE_READY, 44100);
  driver_.SetScript(IOCTL_OSTREL_GET_SAMPLE_RATES, [](const std::vector<BYTE>&) {
    return RatesAnswer(44100, {44100, 48000});
  });
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_SETTINGS_CHANGED));
  // The settings notification makes the rate page read the new script, which lists two rates with
  // 44100 current.
  EXPECT_TRUE(uitest::WaitFor([this] { return uitest::ReadText(RateList()) == u"44.100 kHz"; }));
  EXPECT_EQ(SendMessageW(RateList(), CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(StatusPanes().at(1), u"Streaming state: Ready");
  // A notification the program does not act on changes nothing.
  frame.StatusBar().SetPaneText(ID_PANE_STREAMING_STATE, u"unchanged");
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(3099));
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED));
  // The notifications are handled in order, so seeing the pane restored by the sample-rate refresh
  // shows the drain went past code 3099.
  EXPECT_TRUE(uitest::WaitFor([this] { return StatusPanes().at(1) == u"Streaming state: Ready"; }));
}

TEST_F(PageFramework, TheDeviceKeyOfAUnitNotificationIsExactlyEightBytes) {
  // Three little-endian DWORDs 1, 2 and 3; a good key takes the first eight bytes, giving Key0 1
  // and Key1 2.
  const BYTE data[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const struct {
    DWORD length;
    DWORD status;
  } cases[] = {{8, 0}, {9, OSTREL_STATUS_INVALID_LENGTH}, {12, OSTREL_STATUS_INVALID_LENGTH},
               {7, OSTREL_STATUS_INVALID_MSG_SIZE}, {0, OSTREL_STATUS_INVALID_MSG_SIZE}};
  for (const auto& c : cases) {
    // Preset values so a failed read can be seen to leave the key untouched.
    OstrelDeviceKey key = {0xAAAA, 0xBBBB};
    EXPECT_EQ(ReadNotificationDeviceKey(Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, data, c.length), key), c.status)
        << c.length << " bytes";
    if (c.status == 0) {
      EXPECT_EQ(key.Key0, 1u);
      EXPECT_EQ(key.Key1, 2u);
    } else {
      EXPECT_EQ(key.Key0, 0xAAAAu);  // untouched
    }
  }
  // A 3040 whose key cannot be read still refreshes the status bar.
  MainFrame& frame = OpenFrame();
  SetState(OSTREL_STREAMING_STATE_RUNNING, 32000);
  // Dispatched directly rather than through the thread; the 9-byte key fails to read, yet the rate
  // pane still updates to 32.000.
  frame.DispatchNotification(Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, data, 9));
  EXPECT_EQ(StatusPanes().at(2), u"Current sampling rate: 32.000 kHz");
}

TEST_F(PageFramework, TheDeviceListNotificationRebuildsTheTreeAndDisconnectsWithoutUnits) {
  // One unit in the device list, so the rebuilt tree keeps the fixed pages.
  driver_.SetDevices({MakeUnit(11, 12, u"TAV00001")});
  MainFrame& frame = OpenFrame();
  HWND tree = frame.PageTree().GetDlgItem(IDC_PAGE_TREE);
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  // Waits until the client has reread the list and sees one device.
  ASSERT_TRUE(uitest::WaitFor([this] { return client_.GetDeviceCount() == 1; }));
  EXPECT_TRUE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(RootLabels(frame.PageTree().Tree()), kFixedTreeLabels);
  // The last unit goes: the frame disconnects and shows only the text page.
  driver_.SetDevices({});
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  ASSERT_TRUE(uitest::WaitFor([this] { return !client_.IsOpen(); }));
  EXPECT_FALSE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.TextPage()));
  EXPECT_TRUE(uitest::IsShown(frame.TextPage()));
  EXPECT_EQ(StatusPanes().at(1), u"Driver not available.");
  // When disconnected the rate pane is left empty.
  EXPECT_EQ(StatusPanes().at(2), u"");
}

TEST_F(PageFramework, TheSecondConnectionIsOpenWhileTheWindowIsVisible) {
  // The frame is not visible at first: the client connection is open but the second one is not.
  MainFrame& frame = OpenFrame(true);
  EXPECT_TRUE(client_.IsOpen());
  EXPECT_FALSE(frame.SecondConnectionOpen());
  frame.ShowWindow(SW_SHOW);
  // Showing the window opens the second connection.
  EXPECT_TRUE(frame.SecondConnectionOpen());
  // Hidden to the tray by the close button: closed; back from the tray: open again.
  ASSERT_TRUE(uitest::Close(frame));
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindowVisible(); }));
  EXPECT_FALSE(frame.SecondConnectionOpen());
  ASSERT_TRUE(uitest::ClickTrayIcon(frame, IDT_TRAYICON, false, true));
  ASSERT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame); }));
  EXPECT_TRUE(frame.SecondConnectionOpen());
  // Only auxiliary A registers again on return from the tray; the client stays registered from the
  // start.
  EXPECT_EQ(Registrations(), (std::vector<DWORD>{OSTREL_CONNECTION_CLIENT, OSTREL_CONNECTION_AUXILIARY_A,
                                                  OSTREL_CONNECTION_AUXILIARY_A}));
  // Destroying the window closes both.
  frame.DestroyWindow();
  EXPECT_FALSE(client_.IsOpen());
  EXPECT_FALSE(frame.SecondConnectionOpen());
}

}  // namespace
