// The devices page on a scripted driver, used as a person uses it: one row per unit with its
// serial number and streaming mark, the radio group following the driver's streaming mode, the
// column widths following the list's width, the controls below the list following the page's
// bottom edge, a selected unit and a streaming mode sent to the service, refused changes in the
// error box, and a page without units.
#include "CplTestUtil.h"

#include <cstring>
#include <mutex>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

// A row as a person reads it: device, serial number, streaming mark.
using Row = std::vector<std::u16string>;
using Rows = std::vector<Row>;

OstrelMessage Notification(DWORD code) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  return message;
}

OstrelDeviceInfo Unit(DWORD key0, DWORD key1, const char16_t* serial, bool streaming) {
  OstrelDeviceInfo unit = MakeUnit(key0, key1, serial);
  if (streaming) unit.Flags |= OSTREL_DEVICE_FLAG_STREAMING;
  return unit;
}

OstrelStreamingStatus StatusWithMode(DWORD mode) {
  OstrelStreamingStatus status = {};
  status.State = OSTREL_STREAMING_STATE_RUNNING;
  status.Mode = mode;
  status.SampleRate = 48000;
  return status;
}

class DevicesPage : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    // The driver's scripts run under its own lock, so the units and the streaming status they
    // report are kept here, under this fixture's lock; the driver keeps the same units for the
    // calls that attach to them.
    units_ = {Unit(11, 12, u"TAV00001", true), Unit(21, 22, u"TAV00002", false)};
    status_ = StatusWithMode(OSTREL_STREAMING_MODE_SINGLE);
    driver_.SetDevices(units_);
    driver_.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(stateLock_);
      OstrelDeviceList list = {};
      list.Count = static_cast<DWORD>(units_.size());
      for (size_t i = 0; i < units_.size() && i < OSTREL_MAX_DEVICES; ++i) list.Devices[i] = units_[i];
      return ScriptedDriver::RecordAnswer(list);
    });
    driver_.SetScript(IOCTL_OSTREL_GET_STREAMING_STATUS, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(stateLock_);
      if (statusFails_) return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
      return ScriptedDriver::RecordAnswer(status_);
    });
    // The service: each request is answered with the status the test chose. An accepted
    // selection marks the chosen unit (or, for all devices, every unit) as streaming, takes
    // the mode over and announces the changed device list.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(stateLock_);
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      // The selections are recorded; the device pages' own requests are answered as the rest.
      if (request.Header.Code == OSTREL_REQUEST_SELECT_STREAMING_DEVICE) requests_.push_back(request);
      OstrelStreamingDeviceSelection selection = {};
      const bool accepted = replyStatus_ == 0 && request.Header.Code == OSTREL_REQUEST_SELECT_STREAMING_DEVICE &&
                            OstrelMessageGetDataExact(request, &selection, sizeof selection) == 0;
      if (accepted) {
        for (OstrelDeviceInfo& unit : units_) {
          const bool chosen = selection.AllDevices == OSTREL_STREAMING_MODE_ALL ||
                              (unit.Key0 == selection.Key0 && unit.Key1 == selection.Key1);
          unit.Flags = chosen ? unit.Flags | OSTREL_DEVICE_FLAG_STREAMING : unit.Flags & ~OSTREL_DEVICE_FLAG_STREAMING;
        }
        status_.Mode = selection.AllDevices;
      }
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      reply.Header.Status = replyStatus_;
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      if (accepted)
        driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
      return ScriptedDriver::Answer{};
    });
  }
  // The frame connected with the driver's units known to it, and the devices page shown.
  void OpenPage(DWORD units) {
    MainFrame& frame = OpenFrame();
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
    ASSERT_TRUE(uitest::WaitFor([this, units] { return client_.IsOpen() && client_.GetDeviceCount() == units; }));
    ASSERT_TRUE(OpenTreePage(frame, u"Devices", frame.DevicesPage()));
    FormDevices& page = frame.DevicesPage();
    list_ = page.GetDlgItem(IDC_DEVICE_LIST);
    select_ = page.GetDlgItem(IDC_SELECT_STREAMING);
    single_ = page.GetDlgItem(IDC_STREAMING_SINGLE);
    all_ = page.GetDlgItem(IDC_STREAMING_ALL);
  }
  // The units the driver reports from now on, announced as a changed device list.
  void ChangeUnits(const std::vector<OstrelDeviceInfo>& units) {
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      units_ = units;
    }
    driver_.SetDevices(units);
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  }
  // The streaming status the driver reports from now on; `fails` makes its reads fail.
  void SetStatus(DWORD mode, bool fails) {
    std::lock_guard<std::mutex> guard(stateLock_);
    status_ = StatusWithMode(mode);
    statusFails_ = fails;
  }
  void SetReplyStatus(DWORD status) {
    std::lock_guard<std::mutex> guard(stateLock_);
    replyStatus_ = status;
  }
  std::vector<OstrelMessage> Requests() {
    std::lock_guard<std::mutex> guard(stateLock_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> guard(stateLock_);
    requests_.clear();
  }
  Rows ReadRows() const {
    Rows rows;
    const int count = static_cast<int>(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row)
      rows.push_back(
          {uitest::ReadCell(list_, row, 0), uitest::ReadCell(list_, row, 1), uitest::ReadCell(list_, row, 2)});
    return rows;
  }
  // Which radio button is checked: 0 for one single device, 1 for all devices, -1 for none
  // (and -2 if both were, which a radio group never allows).
  int CheckedMode() const {
    const bool single = SendMessageW(single_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    const bool all = SendMessageW(all_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (single && all) return -2;
    return single ? 0 : all ? 1 : -1;
  }
  // The selections the service was asked for, as (key0, key1, all devices).
  std::vector<std::vector<DWORD>> Selections() {
    std::vector<std::vector<DWORD>> selections;
    for (const OstrelMessage& request : Requests()) {
      OstrelStreamingDeviceSelection selection = {};
      if (request.Header.Code != OSTREL_REQUEST_SELECT_STREAMING_DEVICE ||
          OstrelMessageGetDataExact(request, &selection, sizeof selection) != 0) {
        selections.push_back({0xDEAD, 0xDEAD, 0xDEAD});
        continue;
      }
      selections.push_back({selection.Key0, selection.Key1, selection.AllDevices});
    }
    return selections;
  }
  size_t StatusReads() { return driver_.CallCount(IOCTL_OSTREL_GET_STREAMING_STATUS); }
  LONG ListClientWidth() const {
    RECT rect = {};
    GetClientRect(list_, &rect);
    return rect.right;
  }
  std::vector<LRESULT> ColumnWidths() const {
    std::vector<LRESULT> widths;
    for (int column = 0; column < 3; ++column) widths.push_back(SendMessageW(list_, LVM_GETCOLUMNWIDTH, column, 0));
    return widths;
  }
  static std::vector<LRESULT> ExpectedWidths(LONG width) { return {width * 2 / 7, width * 2 / 6, width / 5}; }

  ScriptedDriver driver_;
  std::mutex stateLock_;  // guards the four members below
  std::vector<OstrelDeviceInfo> units_;
  OstrelStreamingStatus status_ = {};
  bool statusFails_ = false;
  std::vector<OstrelMessage> requests_;
  DWORD replyStatus_ = 0;
  HWND list_ = nullptr;
  HWND select_ = nullptr;
  HWND single_ = nullptr;
  HWND all_ = nullptr;
};

TEST_F(DevicesPage, EachUnitHasARowAndTheRadioGroupFollowsTheStreamingMode) {
  OpenPage(2);
  EXPECT_EQ(ReadRows(), (Rows{{u"Tavorn", u"TAV00001", u"X"}, {u"Tavorn", u"TAV00002", u""}}));
  EXPECT_EQ(CheckedMode(), 0);
  EXPECT_FALSE(IsWindowEnabled(select_));
  EXPECT_EQ(uitest::ReadText(select_), u"Select for Streaming");
  EXPECT_EQ(uitest::ReadText(GetDlgItem(frame_->DevicesPage(), IDC_STREAMING_MODE_GROUP)), u"Streaming Mode");
  EXPECT_EQ(uitest::ReadText(single_),
            u"Activate streaming for one single device. To pick one, mark the device in the list above and then "
            u"click the button to the right.");
  EXPECT_EQ(uitest::ReadText(all_),
            u"Activate streaming for all devices.\r"
            u"This REQUIRES that the sample clock of all devices is synchronized.");
  // Both long texts wrap inside their buttons and are read whole.
  EXPECT_TRUE(uitest::ShowsWholeText(single_));
  EXPECT_TRUE(uitest::ShowsWholeText(all_));
  const DWORD extended = static_cast<DWORD>(SendMessageW(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
  EXPECT_EQ(extended & (LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT), LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, "cpl-devices-page.png"));

  // Each step changes the rows, so the refresh after the device-list notification shows.
  const struct {
    const char* name;
    std::vector<OstrelDeviceInfo> units;
    DWORD mode;
    bool statusFails;
    Rows rows;
    int checked;
  } cases[] = {
      {"both units in mode all",
       {Unit(11, 12, u"TAV00001", true), Unit(21, 22, u"TAV00002", true)},
       OSTREL_STREAMING_MODE_ALL,
       false,
       {{u"Tavorn", u"TAV00001", u"X"}, {u"Tavorn", u"TAV00002", u"X"}},
       1},
      // A mode the page does not know leaves the radio buttons as they were.
      {"unknown mode",
       {Unit(11, 12, u"TAV00001", false), Unit(21, 22, u"TAV00002", true)},
       7,
       false,
       {{u"Tavorn", u"TAV00001", u""}, {u"Tavorn", u"TAV00002", u"X"}},
       1},
      // A status that cannot be read counts as zeros: one single device.
      {"status read fails",
       {Unit(11, 12, u"TAV00001", true), Unit(21, 22, u"TAV00002", false)},
       OSTREL_STREAMING_MODE_ALL,
       true,
       {{u"Tavorn", u"TAV00001", u"X"}, {u"Tavorn", u"TAV00002", u""}},
       0},
      {"three units, the third on its own",
       {Unit(11, 12, u"TAV00001", false), Unit(21, 22, u"TAV00002", false), Unit(31, 32, u"TAV00003", true)},
       OSTREL_STREAMING_MODE_SINGLE,
       false,
       {{u"Tavorn", u"TAV00001", u""}, {u"Tavorn", u"TAV00002", u""}, {u"Tavorn", u"TAV00003", u"X"}},
       0},
      {"one unit in mode all",
       {Unit(21, 22, u"TAV00002", true)},
       OSTREL_STREAMING_MODE_ALL,
       false,
       {{u"Tavorn", u"TAV00002", u"X"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(c.mode, c.statusFails);
    ChangeUnits(c.units);
    // Other units rebuild the tree, which shows its first page; a person opens "Devices" again.
    // The same units refresh the page while it stays current.
    FormBase* devices = &frame_->DevicesPage();
    EXPECT_TRUE(uitest::WaitFor([&] { return ReadRows() == c.rows || frame_->CurrentPage() != devices; }));
    if (frame_->CurrentPage() != devices) {
      ASSERT_TRUE(OpenTreePage(*frame_, u"Devices", frame_->DevicesPage()));
    }
    EXPECT_EQ(ReadRows(), c.rows);
    EXPECT_EQ(CheckedMode(), c.checked);
    EXPECT_FALSE(IsWindowEnabled(select_));
  }
  // Failed reads never show a message.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DevicesPage, TheButtonIsUsableOnlyWhileARowIsSelected) {
  OpenPage(2);
  ASSERT_FALSE(IsWindowEnabled(select_));
  ASSERT_TRUE(uitest::ClickListItem(list_, 1));
  EXPECT_TRUE(uitest::WaitFor([this] { return IsWindowEnabled(select_) != FALSE; }));
  // Reading the driver again rebuilds the rows: the selection is gone, and so is the button.
  frame_->DevicesPage().Update();
  EXPECT_EQ(SendMessageW(list_, LVM_GETSELECTEDCOUNT, 0, 0), 0);
  EXPECT_FALSE(IsWindowEnabled(select_));
  // The button's command without a selected row, as a click would send it, does nothing.
  frame_->DevicesPage().SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SELECT_STREAMING, BN_CLICKED),
                                    reinterpret_cast<LPARAM>(select_));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DevicesPage, APersonSelectsTheSecondUnitForStreaming) {
  OpenPage(2);
  ASSERT_TRUE(uitest::ClickListItem(list_, 1));
  ASSERT_TRUE(uitest::WaitFor([this] { return IsWindowEnabled(select_) != FALSE; }));
  ASSERT_TRUE(uitest::Click(select_));
  EXPECT_EQ(Selections(), (std::vector<std::vector<DWORD>>{{21, 22, 0}}));
  // The service's device-list notification moves the mark.
  const Rows moved = {{u"Tavorn", u"TAV00001", u""}, {u"Tavorn", u"TAV00002", u"X"}};
  EXPECT_TRUE(uitest::WaitFor([this, &moved] { return ReadRows() == moved; }));
  EXPECT_EQ(CheckedMode(), 0);
  EXPECT_FALSE(IsWindowEnabled(select_));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DevicesPage, APersonPicksTheStreamingMode) {
  OpenPage(2);
  ASSERT_TRUE(uitest::Click(all_));
  EXPECT_EQ(Selections(), (std::vector<std::vector<DWORD>>{{0, 0, 1}}));
  const Rows both = {{u"Tavorn", u"TAV00001", u"X"}, {u"Tavorn", u"TAV00002", u"X"}};
  EXPECT_TRUE(uitest::WaitFor([this, &both] { return ReadRows() == both; }));
  EXPECT_EQ(CheckedMode(), 1);
  ASSERT_TRUE(uitest::Click(single_));
  EXPECT_EQ(Selections(), (std::vector<std::vector<DWORD>>{{0, 0, 1}, {0, 0, 0}}));
  EXPECT_TRUE(uitest::WaitFor([this] { return ReadRows() == Rows{{u"Tavorn", u"TAV00001", u""},
                                                                  {u"Tavorn", u"TAV00002", u""}}; }));
  EXPECT_EQ(CheckedMode(), 0);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(DevicesPage, ARefusedChangeShowsTheErrorBoxAndThePageReadsTheDriverAgain) {
  const struct {
    const char* name;
    DWORD status;
    bool byButton;  // the button for the second unit, otherwise the radio button "all devices"
    std::vector<DWORD> selection;
    const char16_t* text;
  } cases[] = {
      {"unit refused", OSTREL_STATUS_SOUND_DEVICE_IN_USE, true, {21, 22, 0},
       u"Selecting the streaming device failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE)."},
      {"unit on a slow port", OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE, true, {21, 22, 0},
       u"Selecting the streaming device failed. (Status=OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE).\n"
       u"The device is not connected to a USB high-speed port."},
      {"mode refused", OSTREL_STATUS_NO_DEVICES, false, {0, 0, 1},
       u"Selecting the streaming device failed. (Status=OSTREL_STATUS_NO_DEVICES).\n"
       u"There are no devices connected."},
      {"mode without a streaming unit", OSTREL_STATUS_NO_STREAMING_DEVICE, false, {0, 0, 1},
       u"Selecting the streaming device failed. (Status=OSTREL_STATUS_NO_STREAMING_DEVICE).\n"
       u"There is no device selected for streaming."},
  };
  OpenPage(2);
  const Rows unchanged = {{u"Tavorn", u"TAV00001", u"X"}, {u"Tavorn", u"TAV00002", u""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boxes().clear();
    ClearRequests();
    SetReplyStatus(c.status);
    if (c.byButton) {
      ASSERT_TRUE(uitest::ClickListItem(list_, 1));
      ASSERT_TRUE(uitest::WaitFor([this] { return IsWindowEnabled(select_) != FALSE; }));
    }
    const size_t reads = StatusReads();
    ASSERT_TRUE(uitest::Click(c.byButton ? select_ : all_));
    EXPECT_EQ(Selections(), (std::vector<std::vector<DWORD>>{c.selection}));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, c.text) << Utf8(Boxes()[0].text);
    EXPECT_EQ(Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(Boxes()[0].caption, u"Tavorn Control Panel");
    EXPECT_EQ(Boxes()[0].owner, frame_->DevicesPage().m_hWnd);
    // The page read the driver again: the rows as they were, no selection, and the radio
    // button of the mode in force (one single device) checked again.
    EXPECT_EQ(StatusReads(), reads + 1);
    EXPECT_EQ(ReadRows(), unchanged);
    EXPECT_FALSE(IsWindowEnabled(select_));
    EXPECT_EQ(CheckedMode(), 0);
  }
}

TEST_F(DevicesPage, TheColumnsFollowTheListsWidth) {
  OpenPage(2);
  // Shown: the widths from the list's client width.
  EXPECT_EQ(ColumnWidths(), ExpectedWidths(ListClientWidth()));
  for (LONG wanted : {421L, 600L, 517L}) {
    SCOPED_TRACE(wanted);
    RECT frameRect = {};
    frame_->GetWindowRect(&frameRect);
    frame_->SetWindowPos(nullptr, 0, 0, frameRect.right - frameRect.left + wanted - ListClientWidth(),
                         frameRect.bottom - frameRect.top, SWP_NOMOVE | SWP_NOZORDER);
    uitest::Settle();
    ASSERT_EQ(ListClientWidth(), wanted);
    // The widths follow the same resize, without showing the page again.
    EXPECT_EQ(ColumnWidths(), ExpectedWidths(wanted));
  }
}

TEST_F(DevicesPage, TheStreamingMarkIsCentredInItsColumn) {
  OpenPage(2);
  // The mark of the first row: its dark pixels are in the middle of the cell, none at its
  // left edge, where a left-aligned text would start.
  const RECT cell = uitest::ListCellRect(list_, 0, 2);
  const LONG third = (cell.right - cell.left) / 3;
  const RECT left = {cell.left, cell.top, cell.left + third, cell.bottom};
  const RECT middle = {cell.left + third, cell.top, cell.right - third, cell.bottom};
  EXPECT_GT(uitest::CountPixels(list_, middle, RGB(0, 0, 0), 90), 5);
  EXPECT_EQ(uitest::CountPixels(list_, left, RGB(0, 0, 0), 90), 0);
  // The serial number, left-aligned, starts at its cell's left edge.
  const RECT serial = uitest::ListCellRect(list_, 0, 1);
  const RECT serialLeft = {serial.left, serial.top, serial.left + (serial.right - serial.left) / 3, serial.bottom};
  EXPECT_GT(uitest::CountPixels(list_, serialLeft, RGB(0, 0, 0), 90), 5);
}

TEST_F(DevicesPage, TheControlsBelowTheListFollowTheBottomEdge) {
  OpenPage(2);
  FormDevices& page = frame_->DevicesPage();
  const int ids[] = {IDC_SELECT_STREAMING, IDC_STREAMING_MODE_GROUP, IDC_STREAMING_SINGLE, IDC_STREAMING_ALL};
  // Screen rectangles: the frame keeps its place while it grows.
  const auto rectOf = [&page](int id) {
    RECT rect = {};
    ::GetWindowRect(page.GetDlgItem(id), &rect);
    return rect;
  };
  const RECT listBefore = rectOf(IDC_DEVICE_LIST);
  std::vector<RECT> before;
  for (int id : ids) before.push_back(rectOf(id));
  constexpr LONG kWider = 80;
  constexpr LONG kTaller = 60;
  RECT frameRect = {};
  frame_->GetWindowRect(&frameRect);
  frame_->SetWindowPos(nullptr, 0, 0, frameRect.right - frameRect.left + kWider,
                       frameRect.bottom - frameRect.top + kTaller, SWP_NOMOVE | SWP_NOZORDER);
  uitest::Settle();
  // The list grows in both directions by what the page grew.
  const RECT listAfter = rectOf(IDC_DEVICE_LIST);
  EXPECT_EQ(listAfter.left, listBefore.left);
  EXPECT_EQ(listAfter.top, listBefore.top);
  EXPECT_EQ(listAfter.right - listBefore.right, kWider);
  EXPECT_EQ(listAfter.bottom - listBefore.bottom, kTaller);
  // The button, the group and its radio buttons keep their size and move down by as much.
  for (size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i]);
    const RECT after = rectOf(ids[i]);
    EXPECT_EQ(after.left, before[i].left);
    EXPECT_EQ(after.right, before[i].right);
    EXPECT_EQ(after.top - before[i].top, kTaller);
    EXPECT_EQ(after.bottom - before[i].bottom, kTaller);
  }
}

TEST_F(DevicesPage, WithoutUnitsTheListIsEmptyAndTheButtonDisabled) {
  ChangeUnits({});
  OpenPage(0);
  EXPECT_TRUE(ReadRows().empty());
  EXPECT_FALSE(IsWindowEnabled(select_));
  EXPECT_EQ(CheckedMode(), 0);
  frame_->DevicesPage().SendMessage(WM_COMMAND, MAKEWPARAM(IDC_SELECT_STREAMING, BN_CLICKED),
                                    reinterpret_cast<LPARAM>(select_));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Boxes().empty());
}

}  // namespace
