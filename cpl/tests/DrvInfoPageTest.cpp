// The driver info page on a scripted driver (the driver's versions and build type, the text kept
// when nothing can be read) and the About box as a person opens it from the main menu, reads it,
// follows its link and closes it (OK, Escape, the close button).
#include "CplTestUtil.h"

#include <cstring>
#include <functional>

#include "AboutDlg.h"
#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

constexpr const char16_t* kPlaceholder = u"No driver information.";
constexpr const char16_t* kAboutTitle = u"About Tavorn Control Panel";

class DrvInfoPage : public CplTest {
 protected:
  // What the driver answers to the driver information query from now on.
  void SetInfo(const OstrelDriverInfo& info, DWORD status = 0) {
    driver_.SetRecord(IOCTL_OSTREL_GET_DRIVER_INFO, info, status);
  }
  HWND Text() { return frame_->DrvInfoPage().GetDlgItem(IDC_DRV_INFO_TEXT); }

  ScriptedDriver driver_;
};

TEST_F(DrvInfoPage, ThePageShowsTheDriversVersionsAndBuildType) {
  const struct {
    OstrelDriverInfo info;
    const char16_t* text;
  } cases[] = {
      {{2, 0, 1, 37, 5, 0}, u"\nDriver version: \t  1.37.5\nBuild type: \t  release \n\nInterface version: 2.0\n"},
      {{2, 3, 4, 0, 12, OSTREL_DRIVER_FLAG_DEBUG},
       u"\nDriver version: \t  4.0.12\nBuild type: \t  debug \n\nInterface version: 2.3\n"},
      // Only bit 0 tells the build type.
      {{2, 1, 1, 2, 3, 0xFFFFFFFE}, u"\nDriver version: \t  1.2.3\nBuild type: \t  release \n\nInterface version: 2.1\n"},
      {{2, 4294967295u, 4294967295u, 0, 65536, 3},
       u"\nDriver version: \t  4294967295.0.65536\nBuild type: \t  debug \n\nInterface version: 2.4294967295\n"},
  };
  SetInfo(cases[0].info);
  MainFrame& frame = OpenFrame();
  // Nothing read yet: the template's text.
  EXPECT_EQ(uitest::ReadText(Text()), kPlaceholder);
  ASSERT_TRUE(OpenTreePage(frame, u"Driver Info", frame.DrvInfoPage()));
  EXPECT_TRUE(uitest::SaveScreenshot(frame, "cpl-driver-info-page.png"));
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    SetInfo(c.info);
    frame.DrvInfoPage().Update();
    EXPECT_EQ(CWindow(Text()).GetWindowText(), c.text) << Utf8(CWindow(Text()).GetWindowText());
  }
}

TEST_F(DrvInfoPage, WithoutInformationThePageKeepsItsText) {
  SetInfo({2, 0, 1, 37, 5, 0});
  MainFrame& frame = OpenFrame();
  // Without a connection the placeholder stays, and nothing is asked.
  frame.Disconnect();
  driver_.ClearCalls();
  frame.DrvInfoPage().Update();
  EXPECT_TRUE(driver_.Calls().empty());
  EXPECT_EQ(uitest::ReadText(Text()), kPlaceholder);
  // Connected, once read; then a refused read keeps what was shown.
  frame.Connect();
  ASSERT_TRUE(client_.IsOpen());
  frame.DrvInfoPage().Update();
  const std::u16string shown = CWindow(Text()).GetWindowText();
  EXPECT_EQ(shown, u"\nDriver version: \t  1.37.5\nBuild type: \t  release \n\nInterface version: 2.0\n");
  SetInfo({}, OSTREL_STATUS_NOT_POSSIBLE);
  driver_.ClearCalls();
  frame.DrvInfoPage().Update();
  EXPECT_EQ(driver_.Calls().size(), 1u);
  EXPECT_EQ(CWindow(Text()).GetWindowText(), shown);
  EXPECT_TRUE(Boxes().empty());
}

// The About box: a thread timer acts for the person from inside the modal loop, as the box
// holds the window thread until it closes.
class AboutBox : public CplTest {
 protected:
  struct Seen {
    HWND dialog = nullptr;
    std::u16string version;
    std::u16string link;
    bool ownerDisabled = false;
    RECT rect = {};
  };
  // Runs `open` (which returns when the box is closed) with `act` run once the box is up.
  void WithAboutBox(const std::function<void()>& open, const std::function<void(HWND)>& act) {
    s_act = [this, act](HWND dialog) {
      seen_.dialog = dialog;
      seen_.version = uitest::ReadText(GetDlgItem(dialog, IDC_ABOUT_VERSION));
      seen_.link = uitest::ReadText(GetDlgItem(dialog, IDC_ABOUT_LINK));
      seen_.ownerDisabled = !frame_->IsWindowEnabled();
      GetWindowRect(dialog, &seen_.rect);
      act(dialog);
      // Whatever the person did must have closed the box; if not, the test fails instead of
      // waiting.
      if (IsWindow(dialog) && IsWindowVisible(dialog)) EndDialog(dialog, -2);
    };
    s_timer = SetTimer(nullptr, 0, 20, OnTimer);
    ASSERT_NE(s_timer, 0u);
    open();
    if (s_timer != 0) KillTimer(nullptr, s_timer);
    s_timer = 0;
    s_act = nullptr;
  }
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    HWND dialog = FindWindowW(u"#32770", kAboutTitle);
    if (dialog == nullptr || !IsWindowVisible(dialog) || s_act == nullptr) return;
    KillTimer(nullptr, s_timer);
    s_timer = 0;
    const auto act = s_act;
    act(dialog);
  }
  static void RecordUrl(const std::u16string& address, void* context) {
    static_cast<std::vector<std::u16string>*>(context)->push_back(address);
  }

  static inline std::function<void(HWND)> s_act;
  static inline UINT_PTR s_timer = 0;
  Seen seen_;
};

TEST_F(AboutBox, TheMainMenusAboutCommandShowsTheVersionAndTheMakersLink) {
  MainFrame& frame = OpenFrame();
  // The person works in the main window: it is the active one.
  SetForegroundWindow(frame);
  ASSERT_TRUE(uitest::WaitFor([&] { return GetActiveWindow() == frame.m_hWnd; })) << GetActiveWindow();
  std::vector<std::u16string> opened;
  uitest::SetUrlOpener(RecordUrl, &opened);
  WithAboutBox([&] { EXPECT_TRUE(uitest::ChooseMenuBarItem(frame.CommandBar(), ID_APP_ABOUT)); },
               [&](HWND dialog) {
                 EXPECT_TRUE(uitest::SaveScreenshot(dialog, "cpl-about-box.png"));
                 EXPECT_TRUE(uitest::Click(GetDlgItem(dialog, IDC_ABOUT_LINK)));
                 EXPECT_TRUE(uitest::Click(GetDlgItem(dialog, IDOK)));
               });
  uitest::SetUrlOpener(nullptr, nullptr);
  ASSERT_NE(seen_.dialog, nullptr) << "the About box did not show";
  EXPECT_EQ(seen_.version, u"Brasken Device Driver\nVersion 1.37.5\nCopyright (C) Brasken. All rights reserved.")
      << Utf8(seen_.version);
  EXPECT_EQ(seen_.link, u"https://www.brasken.example/");
  EXPECT_EQ(opened, (std::vector<std::u16string>{u"https://www.brasken.example/"}));
  // Modal over the main window, centred on it; the window is usable again afterwards.
  EXPECT_TRUE(seen_.ownerDisabled);
  EXPECT_TRUE(frame.IsWindowEnabled());
  EXPECT_FALSE(IsWindow(seen_.dialog));
  RECT owner = {};
  frame.GetWindowRect(&owner);
  EXPECT_NEAR((seen_.rect.left + seen_.rect.right) / 2, (owner.left + owner.right) / 2, 1);
  EXPECT_NEAR((seen_.rect.top + seen_.rect.bottom) / 2, (owner.top + owner.bottom) / 2, 1);
}

TEST_F(AboutBox, TheBoxEndsWithOkOnlyByItsOkButton) {
  enum class Ending { ClickOk, PressEscape, CloseButton };
  const struct {
    Ending ending;
    INT_PTR result;
  } cases[] = {{Ending::ClickOk, IDOK}, {Ending::PressEscape, IDCANCEL}, {Ending::CloseButton, IDCANCEL}};
  MainFrame& frame = OpenFrame();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    seen_ = {};
    INT_PTR result = 0;
    WithAboutBox(
        [&] {
          CAboutDlg dialog;
          result = dialog.DoModal(frame);
        },
        [&](HWND dialog) {
          switch (c.ending) {
            case Ending::ClickOk: uitest::Click(GetDlgItem(dialog, IDOK)); break;
            case Ending::PressEscape: uitest::PressKey(dialog, VK_ESCAPE); break;
            case Ending::CloseButton: uitest::Close(dialog); break;
          }
        });
    ASSERT_NE(seen_.dialog, nullptr) << "the About box did not show";
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
