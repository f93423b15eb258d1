// What the mixer windows ask of a window's look: a dialog's icons (WM_SETICON, WM_GETICON), the
// stock GUI font given to a control (GetStockObject, WM_SETFONT, WM_GETFONT), a window without a
// sizing border keeping the size the program gives it, and an owned window with a task-bar entry
// of its own (WS_EX_APPWINDOW) that still goes with its owner.
#include <ui/Resources.h>

#include "UiTestUtil.h"

using namespace uitest;

namespace {

constexpr DialogItemTemplate kItems[] = {
    {1001, u"Static", u"Hardware Outputs", WS_VISIBLE | SS_CENTER, 0, 7, 7, 80, 10},
};
constexpr DialogTemplate kFixed = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, WS_EX_APPWINDOW, 0, 0, 120, 40, u"Mixer", 8,
    u"MS Shell Dlg", kItems, 1,
};

constexpr DWORD kBlue = 0xFF2040C0u;
constexpr DWORD kPixels[16 * 16] = {kBlue};
constexpr ui::IconResource kIcons[] = {{128, 16, 16, kPixels}};
constexpr ui::ResourceTable kResources = {nullptr, 0, kIcons, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

class WindowLook : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ui::SetResources(&kResources);
  }
  void TearDown() override {
    UiTest::TearDown();
    ui::SetResources(nullptr);
  }
};

TEST_F(WindowLook, ADialogKeepsItsLargeAndSmallIconsAndReturnsTheOneBefore) {
  HWND dialog = Open(kFixed);
  ASSERT_NE(dialog, nullptr);
  HICON big = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
  HICON small = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_EQ(SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
  EXPECT_EQ(SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(small));
  // Setting another gives back the one before.
  EXPECT_EQ(SendMessageW(dialog, WM_SETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), 0);
  DestroyWindow(dialog);
  DestroyIcon(big);
  DestroyIcon(small);
}

TEST_F(WindowLook, AControlTakesTheStockGuiFontAndGivesItBack) {
  HWND dialog = Open(kFixed);
  ASSERT_NE(dialog, nullptr);
  HWND label = GetDlgItem(dialog, 1001);
  const auto font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(GetStockObject(DEFAULT_GUI_FONT), font) << "one stock font";
  EXPECT_EQ(SendMessageW(label, WM_GETFONT, 0, 0), 0) << "no font set yet: the dialog's";
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  EXPECT_EQ(SendMessageW(label, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(font));
  EXPECT_TRUE(ShowsWholeText(label));
  // A stock object survives DeleteObject.
  EXPECT_TRUE(DeleteObject(font));
  EXPECT_EQ(GetStockObject(DEFAULT_GUI_FONT), font);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetStockObject(9999), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DestroyWindow(dialog);
}

TEST_F(WindowLook, AWindowWithoutASizingBorderTakesTheSizesTheProgramGives) {
  HWND dialog = Open(kFixed);
  ASSERT_NE(dialog, nullptr);
  RECT window = {};
  RECT client = {};
  ASSERT_TRUE(GetWindowRect(dialog, &window));
  ASSERT_TRUE(GetClientRect(dialog, &client));
  const int frameX = (window.right - window.left) - client.right;
  const int frameY = (window.bottom - window.top) - client.bottom;
  for (const int cx : {300, 150, 500}) {
    ASSERT_TRUE(SetWindowPos(dialog, nullptr, 0, 0, cx + frameX, 200 + frameY, SWP_NOMOVE | SWP_NOZORDER));
    EXPECT_TRUE(WaitFor([&] {
      GetClientRect(dialog, &client);
      return client.right == cx && client.bottom == 200;
    })) << client.right << " x " << client.bottom;
  }
  DestroyWindow(dialog);
}

// Owned dialogs of a main window, one with WS_EX_APPWINDOW and one without: only the first gets
// a task-bar entry; both stay owned (GetParent names the owner), hide while the owner is
// minimised and come back when it is restored, and go when the owner is destroyed.
TEST_F(WindowLook, AnOwnedWindowWithTheAppWindowStyleHasItsOwnTaskBarEntryAndStillGoesWithItsOwner) {
  constexpr DialogTemplate kOwner = {WS_OVERLAPPEDWINDOW | DS_SETFONT, 0, 0, 0, 200, 100, u"Owner", 8,
                                     u"MS Shell Dlg", kItems, 1};
  HWND owner = Open(kOwner);
  ASSERT_NE(owner, nullptr) << GetLastError();
  EXPECT_TRUE(HasTaskbarEntry(owner));
  DialogTemplate plain = kFixed;
  plain.exStyle = 0;
  const struct {
    const char* name;
    const DialogTemplate* dialogTemplate;
    bool entry;
  } cases[] = {{"WS_EX_APPWINDOW", &kFixed, true}, {"no extended style", &plain, false}};
  HWND owned[2] = {};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    owned[i] = Keep(CreateDialogIndirectParamW(nullptr, cases[i].dialogTemplate, owner, RecordingDialogProc, 0));
    ASSERT_NE(owned[i], nullptr) << GetLastError();
    ShowWindow(owned[i], SW_SHOW);
    ASSERT_TRUE(WaitFor([&] { return IsShown(owned[i]); }));
    EXPECT_EQ(HasTaskbarEntry(owned[i]), cases[i].entry);
    EXPECT_EQ(GetParent(owned[i]), owner);
  }
  // The owner minimised: the window with an entry of its own goes from the screen with it (the
  // window manager does that for the transient one), and comes back when the owner is restored.
  ASSERT_TRUE(Minimise(owner));
  ASSERT_TRUE(WaitFor([owner] { return IsIconic(owner) != FALSE; }));
  EXPECT_TRUE(WaitFor([&] { return !IsShown(owned[0]); }));
  EXPECT_FALSE(HasTaskbarEntry(owned[0]));
  ShowWindow(owner, SW_RESTORE);
  EXPECT_TRUE(WaitFor([&] { return IsShown(owned[0]) && HasTaskbarEntry(owned[0]); }));
  // Shown by the program while the owner is minimised, it waits for the owner.
  ShowWindow(owned[0], SW_HIDE);
  ShowWindow(owner, SW_MINIMIZE);
  Settle();
  ShowWindow(owned[0], SW_SHOW);
  Settle();
  EXPECT_FALSE(IsShown(owned[0]));
  ShowWindow(owner, SW_RESTORE);
  EXPECT_TRUE(WaitFor([&] { return IsShown(owned[0]); }));
  // Hidden by the program, it stays hidden when the owner is restored.
  ShowWindow(owned[0], SW_HIDE);
  ShowWindow(owner, SW_MINIMIZE);
  Settle();
  ShowWindow(owner, SW_RESTORE);
  Settle();
  EXPECT_FALSE(IsShown(owned[0]));
  ShowWindow(owned[0], SW_SHOW);
  EXPECT_TRUE(WaitFor([&] { return IsShown(owned[0]); }));
  DestroyWindow(owner);
  Settle();
  EXPECT_FALSE(IsWindow(owned[0]));
  EXPECT_FALSE(IsWindow(owned[1]));
}

}  // namespace
