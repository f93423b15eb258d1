// The main frame without a driver: its window, menu bar, status bar and text page, the page
// tree empty and disabled, the tray icon and its commands, the close button hiding to the tray,
// and the window placement kept per user in the registry, clamped to the screen.
#include "CplTestUtil.h"

#include <w32/dbt.h>

#include <cstring>
#include <memory>

#include <commctrl.h>

#include "RegistryKey.h"
#include "resource.h"

using namespace cpltest;

namespace {

constexpr LPCWSTR kKey = u"Software\\BRASKEN\\tavorn\\cpl";

// Stores a placement as an earlier run would have left it.
void StorePlacement(LONG x, LONG y, LONG width, LONG height) {
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, kKey, KEY_READ | KEY_WRITE), 0u);
  ASSERT_EQ(key.SetDword(u"PosX", static_cast<DWORD>(x)), 0u);
  ASSERT_EQ(key.SetDword(u"PosY", static_cast<DWORD>(y)), 0u);
  ASSERT_EQ(key.SetDword(u"Width", static_cast<DWORD>(width)), 0u);
  ASSERT_EQ(key.SetDword(u"Height", static_cast<DWORD>(height)), 0u);
}

// The stored placement as (left, top, right, bottom); all zero when a value is missing.
RECT StoredPlacement() {
  RegistryKey key;
  DWORD x = 0, y = 0, width = 0, height = 0;
  if (key.Open(HKEY_CURRENT_USER, kKey, KEY_READ) != 0 || key.QueryDword(u"PosX", x) != 0 ||
      key.QueryDword(u"PosY", y) != 0 || key.QueryDword(u"Width", width) != 0 || key.QueryDword(u"Height", height) != 0)
    return RECT{};
  const LONG left = static_cast<LONG>(x), top = static_cast<LONG>(y);
  return RECT{left, top, left + static_cast<LONG>(width), top + static_cast<LONG>(height)};
}

void ForgetPlacement() {
  RegistryKey key;
  if (key.Open(HKEY_CURRENT_USER, u"Software\\BRASKEN\\tavorn", KEY_READ | KEY_WRITE) == 0) key.DeleteSubKey(u"cpl");
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Describe(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ")";
}

class MainFrameTest : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    ForgetPlacement();
  }
  RECT WindowRect() {
    RECT rect = {};
    frame_->GetWindowRect(&rect);
    return rect;
  }
};

TEST_F(MainFrameTest, WithoutADriverTheTreeIsEmptyAndTheTextPageShows) {
  MainFrame& frame = OpenFrame();
  EXPECT_EQ(frame.GetWindowText(), u"Tavorn Control Panel");
  EXPECT_EQ(frame.GetStyle() & static_cast<LONG>(WS_MAXIMIZEBOX), 0);
  EXPECT_NE(frame.GetStyle() & static_cast<LONG>(WS_MINIMIZEBOX), 0);
  EXPECT_NE(frame.GetExStyle() & static_cast<LONG>(WS_EX_APPWINDOW), 0);
  const std::vector<std::u16string> panes = StatusPanes();
  ASSERT_EQ(panes.size(), 3u) << Utf8(uitest::ReadText(frame.StatusBar()));
  EXPECT_EQ(panes[0], u"Ready");
  EXPECT_EQ(panes[1], u"Driver not available.");
  EXPECT_EQ(panes[2], u"");
  EXPECT_TRUE(uitest::ShowsWholeText(frame.StatusBar(), 1));
  // The tree is shown, empty and disabled; the text page is the current page.
  HWND tree = frame.PageTree().GetDlgItem(IDC_PAGE_TREE);
  EXPECT_TRUE(uitest::IsShown(tree));
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.TextPage()));
  HWND text = frame.TextPage().GetDlgItem(IDC_STATIC_TEXT);
  EXPECT_TRUE(uitest::IsShown(text));
  EXPECT_EQ(uitest::ReadText(text), u"There is no Brasken device connected.");
  EXPECT_FALSE(uitest::IsShown(frame.SampleRatePage()));
  // The page tree is the splitter's left pane, 150 pixels wide.
  RECT treeRect = {};
  frame.PageTree().GetWindowRect(&treeRect);
  EXPECT_EQ(treeRect.right - treeRect.left, 150);
  // Every page gets a client edge when it is created.
  EXPECT_NE(frame.TextPage().GetExStyle() & static_cast<LONG>(WS_EX_CLIENTEDGE), 0);
  // Without a driver the rate page's controls are empty and disabled.
  frame.SampleRatePage().Update();
  EXPECT_EQ(SendMessageW(frame.SampleRatePage().GetDlgItem(IDC_RATE_LIST), CB_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(IsWindowEnabled(frame.SampleRatePage().GetDlgItem(IDC_RATE_LIST)));
  EXPECT_FALSE(IsWindowEnabled(frame.SampleRatePage().GetDlgItem(IDC_RATE_APPLY)));
  EXPECT_TRUE(uitest::SaveScreenshot(frame, "cpl-main-frame-no-driver.png"));
}

TEST_F(MainFrameTest, TheMenuBarCarriesTheCommandsWithTheirImages) {
  MainFrame& frame = OpenFrame();
  // Exit has the red door image, About the grey information disc.
  EXPECT_GT(uitest::CountMenuItemPixels(frame.CommandBar(), ID_APP_EXIT, RGB(0xC8, 0x32, 0x32), 24), 40);
  EXPECT_GT(uitest::CountMenuItemPixels(frame.CommandBar(), ID_APP_ABOUT, RGB(0x70, 0x78, 0x80), 16), 40);
  // Choosing Exit closes the window and ends the loop with 1.
  ASSERT_TRUE(uitest::ChooseMenuBarItem(frame.CommandBar(), ID_APP_EXIT));
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindow(); }));
  MSG quit = {};
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 1u);
}

TEST_F(MainFrameTest, CtrlQEndsTheProgram) {
  MainFrame& frame = OpenFrame();
  ASSERT_TRUE(uitest::PressKey(frame.PageTree().GetDlgItem(IDC_PAGE_TREE), 'Q', uitest::kControl));
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindow(); }));
  MSG quit = {};
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 1u);
}

TEST_F(MainFrameTest, AHiddenStartHasTheTrayIconAndNoWindowOnScreen) {
  MainFrame& frame = OpenFrame(true);
  uitest::Settle();
  EXPECT_FALSE(uitest::IsShown(frame));
  EXPECT_TRUE(uitest::TrayIconPresent(frame, IDT_TRAYICON));
  // The tray's double click brings it up.
  ASSERT_TRUE(uitest::ClickTrayIcon(frame, IDT_TRAYICON, false, true));
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame); }));
}

TEST_F(MainFrameTest, TheTrayIconCarriesTheTitleAndTheCloseButtonHidesToIt) {
  MainFrame& frame = OpenFrame();
  ASSERT_TRUE(uitest::TrayIconPresent(frame, IDT_TRAYICON));
  EXPECT_EQ(uitest::TrayIconTip(frame, IDT_TRAYICON), u"Tavorn Control Panel");
  // The caption's close button and Alt+F4 hide the window; it lives on in the tray.
  ASSERT_TRUE(uitest::Close(frame));
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindowVisible(); }));
  EXPECT_TRUE(frame.IsWindow());
  // A double click shows it again.
  ASSERT_TRUE(uitest::ClickTrayIcon(frame, IDT_TRAYICON, false, true));
  ASSERT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame); }));
  ASSERT_TRUE(uitest::PressKey(frame, VK_F4, uitest::kAlt));
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindowVisible(); }));
  EXPECT_TRUE(frame.IsWindow());
  // The low four bits of the command are the system's: still the close command.
  frame.ShowWindow(SW_SHOW);
  frame.SendMessage(WM_SYSCOMMAND, SC_CLOSE | 0x2);
  EXPECT_FALSE(frame.IsWindowVisible());
  EXPECT_TRUE(frame.IsWindow());
  // Hidden windows are not minimised: the tray's menu is the other way back.
  class Picker final : public CMessageFilter {
   public:
    explicit Picker(UINT id) : id_(id) {}
    // Chooses once the menu is up; after five seconds the menu is closed so that a failure
    // cannot leave the test waiting.
    BOOL PreTranslateMessage(MSG* message) override {
      if (message->message != WM_TIMER || message->hwnd != nullptr) return FALSE;
      if (++ticks_ > 100) uitest::DismissPopupMenu();
      else if (!picked) picked = uitest::ChoosePopupMenuItem(id_);
      return FALSE;
    }
    bool picked = false;

   private:
    UINT id_;
    int ticks_ = 0;
  };
  const struct {
    UINT command;
  } picks[] = {{ID_TRAY_OPEN}, {ID_APP_EXIT}};
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.command);
    Picker picker(pick.command);
    loop_.AddMessageFilter(&picker);
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
    ASSERT_TRUE(uitest::ClickTrayIcon(frame, IDT_TRAYICON, true, false));
    KillTimer(nullptr, timer);
    loop_.RemoveMessageFilter(&picker);
    EXPECT_TRUE(picker.picked);
    if (pick.command == ID_TRAY_OPEN) {
      EXPECT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame); }));
      EXPECT_EQ(GetForegroundWindow(), frame.m_hWnd);
    } else {
      // Exit ends the program: the window goes and takes its icon with it.
      EXPECT_TRUE(uitest::WaitFor([&] { return !frame.IsWindow(); }));
      EXPECT_FALSE(uitest::TrayIconPresent(frame.m_hWnd, IDT_TRAYICON));
    }
  }
}

TEST_F(MainFrameTest, WithoutTrayTheCloseButtonEndsTheProgramAndSavesThePlacement) {
  SetProgramCommandLine(u"-NOTRAY");
  MainFrame& frame = OpenFrame();
  HWND window = frame;
  EXPECT_FALSE(uitest::TrayIconPresent(window, IDT_TRAYICON));
  frame.SetWindowPos(nullptr, 120, 90, 600, 450, SWP_NOZORDER);
  uitest::Settle();
  RECT expected = WindowRect();
  MainFrame::ClampToScreen(expected);
  ASSERT_TRUE(uitest::Close(window));
  ASSERT_TRUE(uitest::WaitFor([&] { return !IsWindow(window); }));
  EXPECT_TRUE(SameRect(StoredPlacement(), expected)) << Describe(StoredPlacement()) << " " << Describe(expected);
  MSG quit = {};
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 1u);
}

TEST_F(MainFrameTest, MinimisingSavesThePlacementAndClosingWhileMinimisedDoesNot) {
  SetProgramCommandLine(u"-notray");
  MainFrame& frame = OpenFrame();
  frame.SetWindowPos(nullptr, 140, 70, 640, 480, SWP_NOZORDER);
  uitest::Settle();
  RECT expected = WindowRect();
  MainFrame::ClampToScreen(expected);
  ASSERT_TRUE(uitest::Minimise(frame));
  ASSERT_TRUE(uitest::WaitFor([&] { return frame.IsIconic() != FALSE; }));
  EXPECT_TRUE(SameRect(StoredPlacement(), expected)) << Describe(StoredPlacement()) << " " << Describe(expected);
  StorePlacement(7, 8, 600, 500);
  frame.PostMessage(WM_CLOSE);
  ASSERT_TRUE(uitest::WaitFor([&] { return !frame.IsWindow(); }));
  EXPECT_TRUE(SameRect(StoredPlacement(), RECT{7, 8, 607, 508})) << Describe(StoredPlacement());
}

TEST_F(MainFrameTest, ClampToScreenKeepsPartOfTheWindowOnTheScreen) {
  OpenFrame(true);  // the screen's metrics come with the first window
  const LONG cx = GetSystemMetrics(SM_CXSCREEN);
  const LONG cy = GetSystemMetrics(SM_CYSCREEN);
  ASSERT_GT(cx, 200);
  ASSERT_GT(cy, 200);
  const RECT centred = {cx / 2 - 25, cy / 2 - 25, cx / 2 + 25, cy / 2 + 25};
  const struct {
    RECT in;
    RECT out;
  } cases[] = {
      {{100, 80, 650, 500}, {100, 80, 650, 500}},            // on the screen: unchanged
      {{-500, 80, 100, 500}, {0, 80, 100, 500}},             // left edge off: at 0, right edge kept
      {{-500, 80, 40, 500}, {0, 80, 50, 500}},               // right edge under 50: moved to 50
      {{100, -30, 650, 500}, {100, 0, 650, 500}},            // top edge off
      {{100, 80, 110, 500}, centred},                        // width 10
      {{100, 80, 650, 90}, centred},                         // height 10
      {{cx - 10, 80, cx + 500, 500}, {cx - 50, 80, cx, 500}},  // right side off: 50 pixels stay
      {{100, cy + 100, 650, cy + 500}, {100, cy - 50, 650, cy}},  // below the screen: 50 pixels stay
      {{100, 80, 149, 500}, centred},                        // width 49
      {{-1000, -1000, cx + 1000, cy + 1000}, {0, 0, cx, cy}},  // larger than the screen
  };
  for (const auto& c : cases) {
    RECT rect = c.in;
    MainFrame::ClampToScreen(rect);
    EXPECT_TRUE(SameRect(rect, c.out)) << Describe(c.in) << " gave " << Describe(rect) << ", expected " << Describe(c.out);
  }
}

TEST_F(MainFrameTest, TheStoredPlacementIsClampedWhenTheWindowOpens) {
  StorePlacement(-500, 60, 700, 480);
  MainFrame& frame = OpenFrame(true);
  EXPECT_FALSE(frame.IsWindowVisible());  // created hidden; the entry shows it
  RECT rect = WindowRect();
  EXPECT_EQ(rect.left, 0) << Describe(rect);
  EXPECT_EQ(rect.top, 60) << Describe(rect);
  EXPECT_EQ(rect.right, 200) << Describe(rect);
}

TEST_F(MainFrameTest, ExtremeStoredValuesAreClampedWithoutOverflow) {
  // The right and bottom edges lie beyond what a LONG holds.
  StorePlacement(0x7FFFFFF0, 0x7FFFFF00, 0x7FFFFFFF, 0x7FFFFFFF);
  OpenFrame(true);
  const LONG cx = GetSystemMetrics(SM_CXSCREEN);
  const LONG cy = GetSystemMetrics(SM_CYSCREEN);
  const RECT rect = WindowRect();
  EXPECT_EQ(rect.left, cx - 50) << Describe(rect);
  EXPECT_EQ(rect.top, cy - 50) << Describe(rect);
}

TEST_F(MainFrameTest, ADeviceChangeRecordOfAnotherTypeIsNotReadAsAName) {
  MainFrame& frame = OpenFrame(true);
  // A volume record: twelve bytes of header and its own fields, no name at byte 28.
  struct {
    DEV_BROADCAST_HDR header;
  } volume = {{sizeof volume, DBT_DEVTYP_VOLUME, 0}};
  auto record = std::make_unique<BYTE[]>(sizeof volume);
  std::memcpy(record.get(), &volume, sizeof volume);
  EXPECT_EQ(frame.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(record.get())), 0);
  // A device-interface record too short for its name.
  DEV_BROADCAST_HDR shortInterface = {sizeof shortInterface, DBT_DEVTYP_DEVICEINTERFACE, 0};
  auto shortRecord = std::make_unique<BYTE[]>(sizeof shortInterface);
  std::memcpy(shortRecord.get(), &shortInterface, sizeof shortInterface);
  EXPECT_EQ(frame.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(shortRecord.get())), 0);
  EXPECT_FALSE(client_.IsOpen());
}

TEST_F(MainFrameTest, AStoredWidthOfTenCentresTheWindow) {
  StorePlacement(100, 60, 10, 480);
  OpenFrame(true);
  const LONG cx = GetSystemMetrics(SM_CXSCREEN);
  const LONG cy = GetSystemMetrics(SM_CYSCREEN);
  const RECT rect = WindowRect();
  // The 50 by 50 rectangle's corner; the window keeps at least its smallest tracking size.
  EXPECT_EQ(rect.left, cx / 2 - 25) << Describe(rect);
  EXPECT_EQ(rect.top, cy / 2 - 25) << Describe(rect);
}

TEST_F(MainFrameTest, AMalformedPlacementLeavesTheDefaultRectangle) {
  StorePlacement(300, 200, 700, 480);
  {
    RegistryKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, kKey, KEY_READ | KEY_WRITE), 0u);
    ASSERT_EQ(key.SetString(u"Width", u"700", REG_SZ), 0u);
  }
  OpenFrame(true);
  const RECT rect = WindowRect();
  EXPECT_TRUE(SameRect(rect, RECT{100, 80, 100 + CPL_MIN_WIDTH, 80 + CPL_MIN_HEIGHT})) << Describe(rect);
}

TEST_F(MainFrameTest, TheWindowKeepsItsSmallestSize) {
  MainFrame& frame = OpenFrame();
  frame.SetWindowPos(nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  uitest::Settle();
  MINMAXINFO info = {};
  frame.SendMessage(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, CPL_MIN_WIDTH);
  EXPECT_EQ(info.ptMinTrackSize.y, CPL_MIN_HEIGHT);
}

TEST_F(MainFrameTest, DeviceChangesWithoutANameAreIgnored) {
  MainFrame& frame = OpenFrame();
  EXPECT_EQ(frame.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0), 0);
  DEV_BROADCAST_DEVICEINTERFACE_W broadcast = {};
  broadcast.dbcc_size = sizeof broadcast;
  broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  EXPECT_EQ(frame.SendMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&broadcast)), 0);
  EXPECT_EQ(StatusPanes().at(1), u"Driver not available.");
}

}  // namespace
