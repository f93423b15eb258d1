// Keys through the message loop: a person's key presses reach the thread's message filters as
// WM_KEYDOWN / WM_KEYUP / WM_SYSKEYDOWN / WM_CHAR of the focused window before the control sees
// them; accelerator tables turn them into commands; Alt+F4 closes a top-level window.
#include "Gallery.h"
#include "UiTestUtil.h"

#include <ui/Resources.h>

using namespace uitest;
using namespace gallery;

namespace {

// A key message as a filter saw it.
struct SeenKey {
  HWND window;
  UINT message;
  WPARAM key;
  LPARAM bits;
};

// Records every key message; takes the ones `take` names; with a table, offers each to
// TranslateAcceleratorW for `target` first.
class KeyFilter final : public CMessageFilter {
 public:
  BOOL PreTranslateMessage(MSG* message) override {
    if (message->message < WM_KEYFIRST || message->message > WM_KEYLAST) return FALSE;
    seen.push_back(SeenKey{message->hwnd, message->message, message->wParam, message->lParam});
    if (accelerators != nullptr && TranslateAcceleratorW(target, accelerators, message)) return TRUE;
    return take && take(*message) ? TRUE : FALSE;
  }
  std::vector<SeenKey> Of(UINT message) const {
    std::vector<SeenKey> found;
    for (const SeenKey& key : seen)
      if (key.message == message) found.push_back(key);
    return found;
  }
  std::vector<SeenKey> seen;
  std::function<bool(const MSG&)> take;
  HACCEL accelerators = nullptr;
  HWND target = nullptr;
};

class Keyboard : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_TRUE(ui::AddThreadMessageLoop(&loop_));
    loop_.AddMessageFilter(&filter);
  }
  void TearDown() override {
    loop_.RemoveMessageFilter(&filter);
    ui::RemoveThreadMessageLoop();
    ui::SetResources(nullptr);
    UiTest::TearDown();
  }
  HWND OpenGallery() {
    HWND dialog = Open(kTemplate);
    if (dialog != nullptr) Fill(dialog);
    return dialog;
  }

  KeyFilter filter;

 private:
  CMessageLoop loop_;
};

constexpr DWORD kKeyUpBits = (1u << 30) | (1u << 31);

TEST_F(Keyboard, AFilterSeesKeyMessagesOfTheFocusedControlAndATakenKeyNeverReachesIt) {
  HWND dialog = OpenGallery();
  ASSERT_NE(dialog, nullptr);
  HWND fader = GetDlgItem(dialog, kFader);

  // Not taken: the filter sees the press and the release, then the trackbar moves.
  ASSERT_TRUE(PressKey(fader, VK_DOWN));
  auto downs = filter.Of(WM_KEYDOWN);
  auto ups = filter.Of(WM_KEYUP);
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(downs[0].window, fader);
  EXPECT_EQ(downs[0].key, VK_DOWN);
  // Repeat count 1, scan code 0x50, extended key; neither Alt, nor down before, nor released.
  EXPECT_EQ(static_cast<DWORD>(downs[0].bits), 1u | (0x50u << 16) | (1u << 24)) << std::hex << downs[0].bits;
  EXPECT_EQ(static_cast<DWORD>(ups[0].bits), 1u | (0x50u << 16) | (1u << 24) | kKeyUpBits) << std::hex << ups[0].bits;
  EXPECT_EQ(SendMessageW(fader, TBM_GETPOS, 0, 0), 31);
  EXPECT_EQ(Only(WM_VSCROLL).size(), 2u);

  // Taken: the same key no longer moves it and the parent hears nothing.
  filter.take = [](const MSG& message) {
    return (message.message == WM_KEYDOWN || message.message == WM_KEYUP) && message.wParam == VK_DOWN;
  };
  Log().clear();
  ASSERT_TRUE(PressKey(fader, VK_DOWN));
  EXPECT_EQ(SendMessageW(fader, TBM_GETPOS, 0, 0), 31);
  EXPECT_TRUE(Only(WM_VSCROLL).empty());
  EXPECT_EQ(filter.Of(WM_KEYDOWN).size(), 2u);

  // A character: WM_CHAR follows WM_KEYDOWN, and taking it keeps it from the control too.
  filter.seen.clear();
  ASSERT_TRUE(PressKey(GetDlgItem(dialog, kApply), 'Q', kShift));
  const auto chars = filter.Of(WM_CHAR);
  ASSERT_EQ(chars.size(), 1u);
  EXPECT_EQ(chars[0].key, static_cast<WPARAM>(u'Q'));
  EXPECT_EQ(chars[0].window, GetDlgItem(dialog, kApply));
  const auto pressed = filter.Of(WM_KEYDOWN);
  ASSERT_EQ(pressed.size(), 2u);  // Shift, then Q
  EXPECT_EQ(pressed[0].key, VK_SHIFT);
  EXPECT_EQ(pressed[1].key, static_cast<WPARAM>('Q'));
  EXPECT_EQ((pressed[1].bits >> 16) & 0xFF, 0x10) << std::hex << pressed[1].bits;

  // Ctrl with a letter types its control character.
  filter.seen.clear();
  ASSERT_TRUE(PressKey(GetDlgItem(dialog, kApply), 'A', kControl));
  const auto control = filter.Of(WM_CHAR);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].key, 1u);
}

TEST_F(Keyboard, AcceleratorsFromAResourceGiveTheirCommands) {
  static constexpr ACCEL kEntries[] = {
      {FVIRTKEY | FCONTROL, 'S', 40001},  // Ctrl+S
      {FVIRTKEY, VK_F5, 40002},           // F5
      {FVIRTKEY | FALT, VK_RETURN, 40003},  // Alt+Enter
      {0, u'+', 40004},                   // the character +
  };
  static constexpr ui::AcceleratorResource kAccelerators[] = {{200, kEntries, 4}};
  static constexpr ui::ResourceTable kTable = {nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, kAccelerators, 1,
                                               nullptr, 0};
  ui::SetResources(&kTable);
  SetLastError(0);
  EXPECT_EQ(LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(201)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  HACCEL table = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(200));
  ASSERT_NE(table, nullptr);

  HWND dialog = OpenGallery();
  ASSERT_NE(dialog, nullptr);
  filter.accelerators = table;
  filter.target = dialog;
  HWND button = GetDlgItem(dialog, kManual);
  const struct {
    UINT key;
    UINT modifiers;
    int command;  // 0: none
  } cases[] = {
      {'S', kControl, 40001}, {VK_F5, 0, 40002},        {VK_RETURN, kAlt, 40003},
      {VK_OEM_PLUS, kShift, 40004}, {'S', 0, 0},         {'S', kControl | kShift, 0},
      {VK_F5, kControl, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " modifiers " << c.modifiers);
    Log().clear();
    ASSERT_TRUE(PressKey(button, c.key, c.modifiers));
    const auto commands = Only(WM_COMMAND);
    if (c.command == 0) {
      EXPECT_TRUE(commands.empty()) << commands.size() << " commands, the first " << commands[0].id;
      continue;
    }
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].id, static_cast<UINT_PTR>(c.command));
    EXPECT_EQ(commands[0].code, 1u);  // from an accelerator
    EXPECT_EQ(commands[0].control, nullptr);
  }
  filter.accelerators = nullptr;
  EXPECT_TRUE(DestroyAcceleratorTable(table));
  SetLastError(0);
  EXPECT_FALSE(DestroyAcceleratorTable(table));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Keyboard, AltF4SendsCloseAsTheCaptionsButtonDoes) {
  HWND dialog = OpenGallery();
  ASSERT_NE(dialog, nullptr);
  std::vector<WPARAM> commands;
  Hook() = [&](HWND window, UINT message, WPARAM wParam, LPARAM, INT_PTR*) {
    if (window == dialog && message == WM_SYSCOMMAND) commands.push_back(wParam);
    return false;
  };
  ASSERT_TRUE(PressKey(GetDlgItem(dialog, kEnable), VK_F4, kAlt));
  const auto system = filter.Of(WM_SYSKEYDOWN);
  ASSERT_EQ(system.size(), 2u);  // Alt, then F4 while Alt is held
  EXPECT_EQ(system[0].key, VK_MENU);
  EXPECT_EQ(system[1].key, VK_F4);
  EXPECT_NE(system[1].bits & (1 << 29), 0) << std::hex << system[1].bits;
  EXPECT_TRUE(filter.Of(WM_KEYDOWN).empty());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], SC_CLOSE);
  // The default of SC_CLOSE is WM_CLOSE, which the dialog answers as Cancel.
  EXPECT_EQ(Only(WM_CLOSE).size(), 1u);
  ASSERT_EQ(Only(WM_COMMAND).size(), 1u);
  EXPECT_EQ(Only(WM_COMMAND)[0].id, static_cast<UINT_PTR>(IDCANCEL));
  Hook() = nullptr;
}

constexpr DialogItemTemplate kAskItems[] = {
    {IDOK, u"Button", u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 10, 40, 50, 14},
    {IDCANCEL, u"Button", u"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 70, 40, 50, 14},
};
constexpr DialogTemplate kAsk = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 130, 60, u"Ask", 8, u"MS Shell Dlg",
    kAskItems, 2,
};

TEST_F(Keyboard, EscapeInAModalDialogIsStillCancelWhileFiltersLook) {
  HWND owner = OpenGallery();
  ASSERT_NE(owner, nullptr);
  HWND shown = nullptr;
  HWND pressed = nullptr;
  Hook() = [&](HWND dialog, UINT message, WPARAM, LPARAM, INT_PTR* answer) {
    if (message == WM_INITDIALOG) {
      shown = dialog;
      SetTimer(dialog, 1, 10, nullptr);
      return false;
    }
    if (message != WM_TIMER || dialog != shown) return false;
    KillTimer(dialog, 1);
    pressed = GetDlgItem(dialog, IDOK);
    PressKey(pressed, VK_ESCAPE);
    if (IsWindowVisible(dialog)) EndDialog(dialog, -2);  // the way out when the key did nothing
    *answer = TRUE;
    return true;
  };
  EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &kAsk, owner, RecordingDialogProc, 0), IDCANCEL);
  const auto downs = filter.Of(WM_KEYDOWN);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].key, VK_ESCAPE);
  EXPECT_EQ(downs[0].window, pressed);
  Hook() = nullptr;
}

}  // namespace
