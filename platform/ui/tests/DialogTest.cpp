// Dialogs from templates: modal results (a button, Escape, the close button), the owner
// disabled while a modal dialog runs, WM_INITDIALOG, child pages placed in dialog units, and
// templates that cannot be built.
#include "Gallery.h"
#include "UiTestUtil.h"

using namespace uitest;

namespace {

constexpr DialogItemTemplate kAskItems[] = {
    {IDC_STATIC, u"Static", u"Apply the new sample rate?", WS_VISIBLE | SS_LEFT, 0, 7, 7, 150, 10},
    {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 46, 26, 50, 14},
    {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 100, 26, 50, 14},
};
constexpr DialogTemplate kAsk = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 164, 47, u"Question", 8,
    u"MS Shell Dlg", kAskItems, 3,
};

constexpr DialogItemTemplate kPageItems[] = {
    {1030, u"Static", u"There is no device connected.", WS_VISIBLE | SS_CENTER, 0, 10, 20, 120, 24},
};
constexpr DialogTemplate kPage = {
    WS_CHILD | DS_CONTROL | DS_SETFONT, 0, 0, 0, 140, 60, nullptr, 8, u"MS Shell Dlg", kPageItems, 1,
};

class Dialogs : public UiTest {};

// How a person ends the modal dialog, and the result DialogBox gives.
enum class Ending { ClickOk, ClickCancel, PressEscape, PressEnter, CloseButton };

TEST_F(Dialogs, AModalDialogReturnsWhatEndedIt) {
  const struct {
    Ending ending;
    INT_PTR result;
  } cases[] = {
      {Ending::ClickOk, IDOK},          {Ending::ClickCancel, IDCANCEL}, {Ending::PressEscape, IDCANCEL},
      {Ending::PressEnter, IDOK},       {Ending::CloseButton, IDCANCEL},
  };
  HWND owner = Open(gallery::kTemplate);
  ASSERT_NE(owner, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    Log().clear();
    HWND shown = nullptr;
    bool ownerDisabled = false;
    // Once the dialog is up, a timer acts for the person from inside the modal loop.
    Hook() = [&](HWND dialog, UINT message, WPARAM, LPARAM, INT_PTR* answer) {
      if (message == WM_INITDIALOG) {
        shown = dialog;
        SetTimer(dialog, 1, 10, nullptr);
        return false;
      }
      if (message != WM_TIMER || dialog != shown) return false;
      KillTimer(dialog, 1);
      ownerDisabled = !IsWindowEnabled(owner);
      switch (c.ending) {
        case Ending::ClickOk: Click(GetDlgItem(dialog, IDOK)); break;
        case Ending::ClickCancel: Click(GetDlgItem(dialog, IDCANCEL)); break;
        case Ending::PressEscape: PressKey(dialog, 0x1B); break;
        case Ending::PressEnter: PressKey(dialog, 0x0D); break;
        case Ending::CloseButton: Close(dialog); break;
      }
      // Whatever the person did must have ended the dialog; if not, end it here so that the
      // test fails instead of waiting.
      if (IsWindowVisible(dialog)) EndDialog(dialog, -2);
      *answer = TRUE;
      return true;
    };
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kAsk, owner, RecordingDialogProc, 0), c.result);
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(IsWindow(shown));
    const auto commands = Only(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, static_cast<UINT_PTR>(c.result));
    EXPECT_EQ(commands[0].code, static_cast<UINT>(BN_CLICKED));
  }
}

// Without EndDialog the result is the dialog's initial one, 0.
TEST_F(Dialogs, AQuitMessageEndsTheModalLoopAndReachesTheOuterLoop) {
  Hook() = [](HWND dialog, UINT message, WPARAM, LPARAM, INT_PTR*) {
    if (message == WM_INITDIALOG) PostQuitMessage(7);
    (void)dialog;
    return false;
  };
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kAsk, nullptr, RecordingDialogProc, 0), 0);
  EXPECT_EQ(FindWindowW(u"#32770", u"Question"), nullptr);
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
}

TEST_F(Dialogs, InitDialogCarriesItsParameterAndAChildPageIsPlacedInDialogUnits) {
  HWND host = Open(gallery::kTemplate);
  LPARAM received = 0;
  HWND focus = nullptr;
  Hook() = [&](HWND, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR*) {
    if (message == WM_INITDIALOG) {
      received = lParam;
      focus = reinterpret_cast<HWND>(wParam);
    }
    return false;
  };
  HWND page = Keep(CreateDialogIndirectParamW(nullptr, &kPage, host, RecordingDialogProc, 0x5EED));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(received, 0x5EED);
  EXPECT_EQ(focus, nullptr);  // the page has no tab stop
  EXPECT_EQ(GetParent(page), host);
  EXPECT_FALSE(IsWindowVisible(page));  // the template has no WS_VISIBLE
  ShowWindow(page, SW_SHOW);
  ASSERT_TRUE(WaitFor([page] { return IsShown(page); }));
  RECT size = {0, 0, 140, 60};
  ASSERT_TRUE(MapDialogRect(page, &size));
  RECT client;
  ASSERT_TRUE(GetClientRect(page, &client));
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
  EXPECT_EQ(ReadText(GetDlgItem(page, 1030)), u"There is no device connected.");
  SetDlgItemTextW(page, 1030, u"Ready");
  Settle();
  EXPECT_EQ(ReadText(GetDlgItem(page, 1030)), u"Ready");
  char16_t text[16] = {};
  EXPECT_EQ(GetDlgItemTextW(page, 1030, text, 16), 5u);
  // Destroying the host destroys the page with it.
  DestroyWindow(host);
  EXPECT_FALSE(IsWindow(page));
}

TEST_F(Dialogs, TemplatesThatCannotBeBuiltAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateDialogIndirectParamW(nullptr, nullptr, nullptr, RecordingDialogProc, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  static constexpr DialogItemTemplate unknown[] = {{5, u"NoSuchClass", nullptr, WS_VISIBLE, 0, 0, 0, 10, 10}};
  static constexpr DialogTemplate withUnknown = {WS_POPUP, 0, 0, 0, 50, 50, u"Broken", 0, nullptr, unknown, 1};
  EXPECT_EQ(CreateDialogIndirectParamW(nullptr, &withUnknown, nullptr, RecordingDialogProc, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(FindWindowW(u"#32770", u"Broken"), nullptr);  // nothing is left behind
}

}  // namespace
