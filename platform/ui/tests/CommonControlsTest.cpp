// Tree view with images and item data, status bar parts, tooltips, resources (strings, icons),
// message boxes through the test recorder, and the tray icon with and without a tray.
#include "TestResources.h"
#include "UiTestUtil.h"

#include <shellapi.h>

using namespace uitest;

namespace {

constexpr int kTree = 1002;
constexpr int kStatus = 0xE801;
constexpr int kGain = 1061;
constexpr int kMute = 1063;

constexpr DialogItemTemplate kItems[] = {
    {kTree, WC_TREEVIEWW, nullptr,
     WS_VISIBLE | WS_BORDER | WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS, 0, 4,
     4, 110, 120},
    {kGain, u"Static", u"-6.0", WS_VISIBLE | SS_CENTER, 0, 120, 4, 40, 10},
    {kMute, u"Button", u"M", WS_VISIBLE | BS_AUTOCHECKBOX | BS_PUSHLIKE, 0, 120, 20, 20, 14},
    {kStatus, STATUSCLASSNAMEW, u"Ready", WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, 0},
};
constexpr DialogTemplate kTemplate = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT, 0, 0, 0, 260, 150, u"Pages", 8,
    u"MS Shell Dlg", kItems, 4,
};

class CommonControls : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ui::SetResources(&testres::kTable);
    dialog_ = Open(kTemplate);
    ASSERT_NE(dialog_, nullptr);
    Log().clear();
  }
  void TearDown() override {
    UiTest::TearDown();
    ui::SetResources(nullptr);
  }
  HTREEITEM Add(HWND tree, LPCWSTR text, HTREEITEM parent, int image, LPARAM data) {
    TVINSERTSTRUCTW insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    insert.item.pszText = const_cast<LPWSTR>(text);
    insert.item.iImage = image;
    insert.item.iSelectedImage = image;
    insert.item.lParam = data;
    return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  HWND dialog_ = nullptr;
};

TEST_F(CommonControls, TreeSelectionByMouseKeyboardAndProgramReachesTheParent) {
  HWND tree = GetDlgItem(dialog_, kTree);
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 2);
  for (WORD id : {WORD{128}, WORD{233}}) {
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(id));
    ASSERT_NE(icon, nullptr);
    EXPECT_GE(ImageList_AddIcon(images, icon), 0);
    DestroyIcon(icon);
  }
  EXPECT_EQ(ImageList_GetImageCount(images), 2);
  SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
  HTREEITEM rate = Add(tree, u"Sample Rate", TVI_ROOT, 0, 10);
  HTREEITEM devices = Add(tree, u"Devices", TVI_ROOT, 1, 20);
  HTREEITEM unit = Add(tree, u"Tavorn", devices, 1, 21);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(devices));
  Settle();
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)), rate);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(rate))), devices);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(devices))), unit);

  // The program selects the first item; a person clicks the unit, then presses Up.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(rate));
  EXPECT_EQ(ReadText(tree), u"Sample Rate");
  const RECT row = TreeItemRect(tree, devices);
  ASSERT_GT(row.bottom, row.top);
  ASSERT_TRUE(ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  EXPECT_EQ(ReadText(tree), u"Devices");
  SetFocus(tree);
  ASSERT_TRUE(PressKey(tree, 0x28 /* down */));
  EXPECT_EQ(ReadText(tree), u"Tavorn");
  const auto notes = Only(WM_NOTIFY);
  ASSERT_EQ(notes.size(), 3u);
  for (const Received& r : notes) {
    EXPECT_EQ(r.code, TVN_SELCHANGEDW);
    EXPECT_EQ(r.id, static_cast<UINT_PTR>(kTree));
  }
  TVITEMW item = {};
  item.mask = TVIF_PARAM | TVIF_IMAGE;
  item.hItem = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  ASSERT_TRUE(SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(item.lParam, 21);
  EXPECT_EQ(item.iImage, 1);
  // Deleting the selected item's parent removes both and leaves a valid selection or none.
  EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(devices)));
  EXPECT_EQ(SendMessageW(tree, TVM_GETCOUNT, 0, 0), 1);
  EXPECT_FALSE(SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(unit)));  // gone
  ImageList_Destroy(images);
}

TEST_F(CommonControls, TreeNotificationsTellHowTheSelectionChanged) {
  HWND tree = GetDlgItem(dialog_, kTree);
  HTREEITEM first = Add(tree, u"Buffer Settings", TVI_ROOT, 0, 1);
  HTREEITEM second = Add(tree, u"Status Info", TVI_ROOT, 0, 2);
  UINT action = 99;
  LPARAM oldData = -1, newData = -1;
  Hook() = [&](HWND, UINT message, WPARAM, LPARAM lParam, INT_PTR*) {
    if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == TVN_SELCHANGEDW) {
      const auto* change = reinterpret_cast<const NMTREEVIEWW*>(lParam);
      action = change->action;
      oldData = change->itemOld.lParam;
      newData = change->itemNew.lParam;
    }
    return false;
  };
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(first));
  EXPECT_EQ(action, TVC_UNKNOWN);
  EXPECT_EQ(newData, 1);
  SetFocus(tree);
  ASSERT_TRUE(PressKey(tree, 0x28));
  EXPECT_EQ(action, TVC_BYKEYBOARD);
  EXPECT_EQ(oldData, 1);
  EXPECT_EQ(newData, 2);
  const RECT row = TreeItemRect(tree, first);
  ASSERT_TRUE(ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  EXPECT_EQ(action, TVC_BYMOUSE);
  EXPECT_EQ(oldData, 2);
  EXPECT_EQ(newData, 1);
  EXPECT_EQ(reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), first);
  EXPECT_NE(second, first);
}

TEST_F(CommonControls, StatusBarPartsSitAlongTheBottom) {
  HWND status = GetDlgItem(dialog_, kStatus);
  RECT client;
  GetClientRect(dialog_, &client);
  const int edges[] = {client.right - 410, client.right - 190, -1};
  ASSERT_TRUE(SendMessageW(status, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges)));
  SendMessageW(status, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(u"Streaming state: Running"));
  SendMessageW(status, SB_SETTEXTW, 2, reinterpret_cast<LPARAM>(u"Current sampling rate: 44.100 kHz"));
  char16_t text[64] = {};
  EXPECT_EQ(SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text)), 24);
  EXPECT_EQ(std::u16string(text), u"Streaming state: Running");
  EXPECT_EQ(ReadText(status), u"Ready | Streaming state: Running | Current sampling rate: 44.100 kHz");
  RECT bar;
  GetWindowRect(status, &bar);
  POINT bottom{bar.left, bar.bottom};
  ScreenToClient(dialog_, &bottom);
  EXPECT_EQ(bottom.y, client.bottom);
  // It follows the window when a person makes it bigger.
  SetWindowPos(dialog_, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
  Settle();
  GetClientRect(dialog_, &client);
  GetWindowRect(status, &bar);
  bottom = POINT{bar.right, bar.bottom};
  ScreenToClient(dialog_, &bottom);
  EXPECT_EQ(bottom.y, client.bottom);
  EXPECT_EQ(bottom.x, client.right);
}

TEST_F(CommonControls, TooltipsShowTheirTextsAndEmptyTextsShowNone) {
  HWND tip = Keep(CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_BALLOON, 0, 0, 0, 0,
                                  dialog_, nullptr, nullptr, nullptr));
  ASSERT_NE(tip, nullptr);
  auto addTool = [&](HWND control, LPWSTR text) {
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = dialog_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = text;
    return SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  };
  HWND gain = GetDlgItem(dialog_, kGain);
  HWND mute = GetDlgItem(dialog_, kMute);
  EXPECT_TRUE(addTool(gain, MAKEINTRESOURCEW(kGain)));            // string 1061 exists
  EXPECT_TRUE(addTool(mute, MAKEINTRESOURCEW(kMute)));            // string 1063 does not
  EXPECT_TRUE(addTool(dialog_, MAKEINTRESOURCEW(254)));
  EXPECT_EQ(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 3);
  EXPECT_EQ(HoverTip(gain), u"Left gain");
  EXPECT_EQ(HoverTip(mute), u"");
  TTTOOLINFOW update = {};
  update.cbSize = sizeof update;
  update.uFlags = TTF_IDISHWND;
  update.hwnd = dialog_;
  update.uId = reinterpret_cast<UINT_PTR>(mute);
  update.lpszText = const_cast<LPWSTR>(u"Mute");
  SendMessageW(tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&update));
  EXPECT_EQ(HoverTip(mute), u"Mute");
  SendMessageW(tip, TTM_ACTIVATE, FALSE, 0);
  EXPECT_EQ(HoverTip(mute), u"");
}

TEST_F(CommonControls, BalloonTipsAreRoundedAndAMaximumWidthWrapsLongTexts) {
  auto makeTip = [&](DWORD style, HWND control, LPCWSTR text) {
    HWND tip = Keep(CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | style, 0, 0, 0, 0, dialog_, nullptr,
                                    nullptr, nullptr));
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = dialog_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<LPWSTR>(text);
    EXPECT_TRUE(SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool)));
    return tip;
  };
  HWND gain = GetDlgItem(dialog_, kGain);
  HWND mute = GetDlgItem(dialog_, kMute);
  makeTip(TTS_NOPREFIX, gain, u"Gain");
  HWND balloon = makeTip(TTS_NOPREFIX | TTS_BALLOON, mute, u"Mute");

  const TipLook plain = HoverTipLook(gain);
  EXPECT_EQ(plain.text, u"Gain");
  EXPECT_FALSE(plain.roundedCorners);
  const TipLook shortBalloon = HoverTipLook(mute);
  EXPECT_EQ(shortBalloon.text, u"Mute");
  EXPECT_TRUE(shortBalloon.roundedCorners);

  // A long text wraps within the maximum width and takes several lines.
  const char16_t kLong[] = u"Mutes both channels of the output pair until it is pressed again";
  EXPECT_EQ(SendMessageW(balloon, TTM_SETMAXTIPWIDTH, 0, 160), -1);
  TTTOOLINFOW update = {};
  update.cbSize = sizeof update;
  update.uFlags = TTF_IDISHWND;
  update.hwnd = dialog_;
  update.uId = reinterpret_cast<UINT_PTR>(mute);
  update.lpszText = const_cast<LPWSTR>(kLong);
  ASSERT_TRUE(SendMessageW(balloon, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&update)));
  const TipLook wrapped = HoverTipLook(mute);
  EXPECT_EQ(wrapped.text, kLong);
  EXPECT_TRUE(wrapped.roundedCorners);
  EXPECT_LE(wrapped.width, 160);
  // At least two more lines than the one-line tip (a line of the 8-point font is over 10 pixels).
  EXPECT_GE(wrapped.height - shortBalloon.height, 2 * 10) << "short " << shortBalloon.height;

  // Without a maximum the same text is one line, wider than the maximum was.
  EXPECT_EQ(SendMessageW(balloon, TTM_SETMAXTIPWIDTH, 0, -1), 160);
  const TipLook oneLine = HoverTipLook(mute);
  EXPECT_GT(oneLine.width, 160);
  EXPECT_EQ(oneLine.height, shortBalloon.height);
}

TEST_F(CommonControls, StringsAndIconsComeFromTheResourceTable) {
  char16_t buffer[64] = {};
  EXPECT_EQ(LoadStringW(nullptr, 128, buffer, 64), 20);
  EXPECT_EQ(std::u16string(buffer), u"Tavorn Control Panel");
  EXPECT_EQ(LoadStringW(nullptr, 128, buffer, 7), 6);  // cut to fit, terminated
  EXPECT_EQ(std::u16string(buffer), u"Tavorn");
  EXPECT_EQ(LoadStringW(nullptr, 9999, buffer, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(77)), nullptr);
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(233));
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
}

struct RecordedBox {
  HWND owner = nullptr;
  std::u16string text;
  std::u16string caption;
  UINT type = 0;
  int calls = 0;
};

int RecordBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, void* context) {
  auto* box = static_cast<RecordedBox*>(context);
  box->owner = owner;
  box->text = text;
  box->caption = caption;
  box->type = type;
  ++box->calls;
  return IDOK;
}

TEST_F(CommonControls, MessageBoxesAreRecordedAndAnsweredAtOnce) {
  RecordedBox box;
  SetMessageBoxRecorder(RecordBox, &box);
  EXPECT_EQ(MessageBoxW(dialog_, u"Set sample rate failed. (Status=OSTREL_STATUS_NO_DEVICES).\nThere are no devices connected.",
                        u"Tavorn Control Panel", MB_OK | MB_ICONERROR),
            IDOK);
  SetMessageBoxRecorder(nullptr, nullptr);
  EXPECT_EQ(box.calls, 1);
  EXPECT_EQ(box.owner, dialog_);
  EXPECT_EQ(box.caption, u"Tavorn Control Panel");
  EXPECT_EQ(box.text, u"Set sample rate failed. (Status=OSTREL_STATUS_NO_DEVICES).\nThere are no devices connected.");
  EXPECT_EQ(box.type, 0x10u);
}

// Shown for real: the window core's messages keep flowing while it is up, its owner takes no
// input, and a person's click gives the answer.
TEST_F(CommonControls, ARealMessageBoxWaitsForAPersonsAnswer) {
  class Answerer final : public CMessageFilter {
   public:
    // Every 10 ms: answer once the box is up; after two seconds close it, so a failure cannot
    // leave the test waiting.
    BOOL PreTranslateMessage(MSG* message) override {
      if (message->message != WM_TIMER || message->wParam != 5) return FALSE;
      if (++ticks > 200) {
        DismissMessageBox();
        return TRUE;
      }
      if (!answered && !ReadMessageBox().empty()) {
        text = ReadMessageBox();
        ownerDisabled = !IsWindowEnabled(owner);
        answered = AnswerMessageBox(IDNO);
      }
      return TRUE;
    }
    int ticks = 0;
    HWND owner = nullptr;
    std::u16string text;
    bool ownerDisabled = false;
    bool answered = false;
  } answerer;
  answerer.owner = dialog_;
  CMessageLoop loop;
  loop.AddMessageFilter(&answerer);
  ui::AddThreadMessageLoop(&loop);
  SetTimer(dialog_, 5, 10, nullptr);
  PostMessageW(dialog_, WM_APP + 6, 66, 0);
  const int answer = MessageBoxW(dialog_, u"Changing to this the sample rate prohibited.", u"Tavorn Control Panel",
                                 MB_YESNO | MB_ICONWARNING);
  ui::RemoveThreadMessageLoop();
  KillTimer(dialog_, 5);
  EXPECT_EQ(answer, IDNO);
  EXPECT_TRUE(answerer.answered);
  EXPECT_EQ(answerer.text, u"Changing to this the sample rate prohibited.");
  EXPECT_TRUE(answerer.ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(dialog_));
  const auto handled = Only(WM_APP + 6);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].id, 66u);
}

TEST_F(CommonControls, TheTrayRefusesIconsWithoutATrayAndTheTestTrayTakesClicks) {
  NOTIFYICONDATAW data = {};
  data.cbSize = NOTIFYICONDATAW_V2_SIZE;
  data.hWnd = dialog_;
  data.uID = 205;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_APP + 100;
  data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
  const std::u16string title = u"Tavorn Control Panel";
  std::copy(title.begin(), title.end(), data.szTip);
  // The headless desktop has no tray.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
  EXPECT_FALSE(TrayIconPresent(dialog_, 205));

  UseTestTray(true);
  data.cbSize = NOTIFYICONDATAW_V2_SIZE - 1;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
  data.cbSize = NOTIFYICONDATAW_V2_SIZE;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));  // once per window and id
  EXPECT_EQ(TrayIconTip(dialog_, 205), title);
  ASSERT_TRUE(ClickTrayIcon(dialog_, 205, false, true));
  ASSERT_TRUE(ClickTrayIcon(dialog_, 205, true, false));
  ASSERT_TRUE(WaitFor([] { return Only(WM_APP + 100).size() == 6; }));
  std::vector<LPARAM> mouse;
  for (const Received& r : Only(WM_APP + 100)) {
    EXPECT_EQ(r.id, 205u);
    mouse.push_back(r.lParam);
  }
  const std::vector<LPARAM> expected = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK,
                                        WM_LBUTTONUP,   WM_RBUTTONDOWN, WM_RBUTTONUP};
  EXPECT_EQ(mouse, expected);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_FALSE(TrayIconPresent(dialog_, 205));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
  UseTestTray(false);
  DestroyIcon(data.hIcon);
}

}  // namespace
