// The controls driven as a person would, with what reaches the parent: buttons and radio
// groups, statics (clicks and colours), drop-down lists, the list view (selection and custom
// draw), trackbars (keys, page clicks, drags) and progress bars.
#include "Gallery.h"
#include "TestResources.h"
#include "UiTestUtil.h"

#include <algorithm>
#include <map>

using namespace uitest;
using namespace gallery;

namespace {

class Controls : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The tree's page images: the two icons of the test resources.
    ui::SetResources(&testres::kTable);
    images_ = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 0);
    for (WORD id : {WORD{128}, WORD{233}}) {
      HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(id));
      ImageList_AddIcon(images_, icon);
      DestroyIcon(icon);
    }
    dialog_ = Open(kTemplate);
    ASSERT_NE(dialog_, nullptr) << GetLastError();
    Fill(dialog_, images_);
    Settle();
    Log().clear();
  }
  void TearDown() override {
    UiTest::TearDown();
    ImageList_Destroy(images_);
    ui::SetResources(nullptr);
  }
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  std::vector<Received> Commands() const { return Only(WM_COMMAND); }

  HWND dialog_ = nullptr;
  HIMAGELIST images_ = nullptr;
};

TEST_F(Controls, ButtonsNotifyAndAutomaticStylesChangeTheirState) {
  const struct {
    int id;
    UINT afterOne;  // BM_GETCHECK after one click
    UINT afterTwo;
  } cases[] = {
      {kApply, BST_UNCHECKED, BST_UNCHECKED},
      {kEnable, BST_UNCHECKED, BST_CHECKED},  // it starts checked (Fill)
      {kLink, BST_CHECKED, BST_UNCHECKED},
      {kManual, BST_UNCHECKED, BST_UNCHECKED},  // not automatic: the parent decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Log().clear();
    ASSERT_TRUE(Click(Item(c.id)));
    EXPECT_EQ(SendMessageW(Item(c.id), BM_GETCHECK, 0, 0), static_cast<LRESULT>(c.afterOne));
    ASSERT_TRUE(Click(Item(c.id)));
    EXPECT_EQ(SendMessageW(Item(c.id), BM_GETCHECK, 0, 0), static_cast<LRESULT>(c.afterTwo));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    for (const Received& r : commands) {
      EXPECT_EQ(r.code, static_cast<UINT>(BN_CLICKED));
      EXPECT_EQ(r.id, static_cast<UINT_PTR>(c.id));
      EXPECT_EQ(r.control, Item(c.id));
    }
  }
}

TEST_F(Controls, SettingACheckSendsNothingAndDisabledButtonsIgnoreClicks) {
  CheckDlgButton(dialog_, kManual, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kManual), static_cast<UINT>(BST_CHECKED));
  EnableWindow(Item(kApply), FALSE);
  Settle();
  EXPECT_FALSE(IsWindowEnabled(Item(kApply)));
  Click(Item(kApply));
  EXPECT_TRUE(Commands().empty());
  EnableWindow(Item(kApply), TRUE);
  Settle();
  ASSERT_TRUE(Click(Item(kApply)));
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(Controls, ARadioButtonUnchecksOnlyItsOwnGroup) {
  ASSERT_TRUE(Click(Item(kSecond)));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kSecond), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kFirst), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kRight), static_cast<UINT>(BST_CHECKED));  // other group
  ASSERT_TRUE(Click(Item(kLeft)));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kRight), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, kSecond), static_cast<UINT>(BST_CHECKED));
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].id, static_cast<UINT_PTR>(kSecond));
  EXPECT_EQ(commands[1].id, static_cast<UINT_PTR>(kLeft));
}

TEST_F(Controls, AMultiLineCheckOrRadioButtonWrapsItsTextInsteadOfCuttingIt) {
  const char16_t* text = u"Activate streaming for all devices.\rThis REQUIRES that the sample clock of all devices is "
                         u"synchronized.";
  struct Case {
    DWORD type;
    DWORD multiLine;
  };
  for (const Case& c : {Case{BS_AUTORADIOBUTTON, BS_MULTILINE}, Case{BS_AUTORADIOBUTTON, 0},
                        Case{BS_AUTOCHECKBOX, BS_MULTILINE}, Case{BS_AUTOCHECKBOX, 0}}) {
    HWND button = CreateWindowExW(0, u"Button", text, WS_CHILD | WS_VISIBLE | c.type | c.multiLine, 10, 10, 160, 110,
                                  dialog_, nullptr, nullptr, nullptr);
    ASSERT_NE(button, nullptr);
    Settle();
    EXPECT_EQ(ShowsWholeText(button), c.multiLine != 0) << c.type << " " << c.multiLine;
    // One line sits in the middle of the button; wrapped lines reach well above it.
    const int topInk = CountPixels(button, RECT{20, 0, 160, 40}, RGB(0, 0, 0), 90);
    if (c.multiLine != 0) EXPECT_GT(topInk, 10) << c.type;
    else EXPECT_EQ(topInk, 0) << c.type;
    DestroyWindow(button);
  }
}

TEST_F(Controls, ANotifyingStaticReportsClicksAndDoubleClicks) {
  ASSERT_TRUE(Click(Item(kClickableText)));
  ASSERT_TRUE(DoubleClick(Item(kClickableText)));
  ASSERT_TRUE(Click(Item(kColouredText)));  // no SS_NOTIFY: nothing
  std::vector<std::pair<UINT, UINT_PTR>> seen;
  for (const Received& r : Commands()) seen.push_back({r.code, r.id});
  // The double click starts with a click of its own.
  const std::vector<std::pair<UINT, UINT_PTR>> expected = {
      {STN_CLICKED, kClickableText}, {STN_CLICKED, kClickableText}, {STN_DBLCLK, kClickableText}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ReadText(Item(kClickableText)), u"Click me");  // the prefix mark is not shown
}

TEST_F(Controls, AStaticTakesItsColoursFromTheParent) {
  HBRUSH yellow = CreateSolidBrush(RGB(255, 255, 0));
  HWND coloured = Item(kColouredText);
  int asked = 0;
  Hook() = [&](HWND, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* answer) {
    if (message != WM_CTLCOLORSTATIC || reinterpret_cast<HWND>(lParam) != coloured) return false;
    ++asked;
    auto dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, RGB(255, 0, 0));
    SetBkColor(dc, RGB(255, 255, 0));
    *answer = reinterpret_cast<INT_PTR>(yellow);
    return true;
  };
  InvalidateRect(coloured, nullptr, TRUE);
  RECT client;
  ASSERT_TRUE(GetClientRect(coloured, &client));
  const int area = client.right * client.bottom;
  const int yellowPixels = CountPixels(coloured, client, RGB(255, 255, 0), 10);
  const int redPixels = CountPixels(coloured, client, RGB(255, 0, 0), 90);
  EXPECT_GT(asked, 0);
  EXPECT_GT(yellowPixels, area / 2) << yellowPixels << " of " << area;
  EXPECT_GT(redPixels, 5) << redPixels;
  // The other static is drawn as usual: no yellow.
  HWND plain = Item(kClickableText);
  RECT plainRect;
  GetClientRect(plain, &plainRect);
  EXPECT_EQ(CountPixels(plain, plainRect, RGB(255, 255, 0), 10), 0);
  Hook() = nullptr;
  DeleteObject(yellow);
}

TEST_F(Controls, DropDownListsSortKeepItemDataAndNotifyOnlyAPersonsChoice) {
  HWND sorted = Item(kSortedList);
  // Fill added 48000, 44100, 96000: sorted, they read 44100, 48000, 96000.
  const std::u16string expected[] = {u"44100 Hz", u"48000 Hz", u"96000 Hz"};
  for (int i = 0; i < 3; ++i) {
    char16_t buffer[32] = {};
    EXPECT_EQ(SendMessageW(sorted, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0), 8);
    EXPECT_EQ(SendMessageW(sorted, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer)), 8);
    EXPECT_EQ(std::u16string(buffer), expected[i]);
    SendMessageW(sorted, CB_SETITEMDATA, static_cast<WPARAM>(i), 1000 + i);
  }
  EXPECT_EQ(SendMessageW(sorted, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"192000 Hz")), 0);  // sorts first
  EXPECT_EQ(SendMessageW(sorted, CB_GETITEMDATA, 3, 0), 1002);
  EXPECT_EQ(SendMessageW(sorted, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"48000 hz")), 2);
  EXPECT_EQ(SendMessageW(sorted, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(sorted, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(sorted, CB_SETCURSEL, 1, 0), 1);
  EXPECT_TRUE(Commands().empty()) << "programmatic selection notified";

  ASSERT_TRUE(SelectComboItem(sorted, 3));
  EXPECT_EQ(SendMessageW(sorted, CB_GETCURSEL, 0, 0), 3);
  EXPECT_EQ(ReadText(sorted), u"96000 Hz");
  EXPECT_EQ(SendMessageW(sorted, CB_GETITEMDATA, 3, 0), 1002);
  std::vector<UINT> codes;
  for (const Received& r : Commands()) {
    EXPECT_EQ(r.id, static_cast<UINT_PTR>(kSortedList));
    codes.push_back(r.code);
  }
  // The selection change may come before or after the list closes; here it comes after.
  EXPECT_EQ(codes, (std::vector<UINT>{CBN_DROPDOWN, CBN_CLOSEUP, CBN_SELCHANGE}));
  char16_t text[32] = {};
  EXPECT_EQ(GetWindowTextW(sorted, text, 32), 8);
  EXPECT_EQ(std::u16string(text), u"96000 Hz");

  // Items added to a list without a selection leave it without one.
  HWND plain = Item(kPlainList);
  SendMessageW(plain, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageW(plain, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Small")), 0);
  EXPECT_EQ(SendMessageW(plain, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(u"Tiny")), 0);
  EXPECT_EQ(SendMessageW(plain, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_TRUE(ReadText(plain).empty());
}

TEST_F(Controls, ListViewSelectionChangesReachTheParent) {
  HWND list = Item(kCounters);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);
  EXPECT_EQ(ReadCell(list, 1, 0), u"Dropped frames");
  EXPECT_EQ(ReadCell(list, 1, 1), u"3");
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 70);

  ASSERT_TRUE(ClickListItem(list, 1));
  auto changes = Only(WM_NOTIFY);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].code, LVN_ITEMCHANGED);
  EXPECT_EQ(changes[0].id, static_cast<UINT_PTR>(kCounters));
  EXPECT_EQ(changes[0].item, 1);
  EXPECT_EQ(changes[0].oldState, 0u);
  EXPECT_EQ(changes[0].newState, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(changes[0].itemData, 101);

  Log().clear();
  ASSERT_TRUE(ClickListItem(list, 2));
  changes = Only(WM_NOTIFY);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].item, 1);  // the old row loses its state first
  EXPECT_EQ(changes[0].newState, 0u);
  EXPECT_EQ(changes[1].item, 2);
  EXPECT_EQ(changes[1].newState, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(changes[1].itemData, 102);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
  EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);

  // Setting the state is reported too, as the control does.
  Log().clear();
  LVITEMW state = {};
  state.stateMask = LVIS_SELECTED;
  state.state = 0;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
  changes = Only(WM_NOTIFY);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].item, 2);
  EXPECT_EQ(changes[0].oldState, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(changes[0].newState, static_cast<UINT>(LVIS_FOCUSED));
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
}

TEST_F(Controls, ListViewCustomDrawColoursTheCellsTheParentChooses) {
  HWND list = Item(kCounters);
  std::map<DWORD, int> stages;
  std::vector<std::pair<DWORD_PTR, int>> subItems;
  Hook() = [&](HWND, UINT message, WPARAM, LPARAM lParam, INT_PTR* answer) {
    if (message != WM_NOTIFY || reinterpret_cast<const NMHDR*>(lParam)->code != NM_CUSTOMDRAW) return false;
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
    ++stages[draw->nmcd.dwDrawStage];
    switch (draw->nmcd.dwDrawStage) {
      case CDDS_PREPAINT: *answer = CDRF_NOTIFYITEMDRAW; break;
      case CDDS_ITEMPREPAINT: *answer = CDRF_NOTIFYSUBITEMDRAW; break;
      case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
        subItems.push_back({draw->nmcd.dwItemSpec, draw->iSubItem});
        // Red for a non-zero value in column 1 (the row with item data 101), black elsewhere.
        const bool red = draw->iSubItem == 1 && draw->nmcd.lItemlParam == 101;
        draw->clrText = red ? RGB(255, 0, 0) : RGB(0, 0, 0);
        *answer = CDRF_DODEFAULT;
        break;
      }
      default: *answer = CDRF_DODEFAULT;
    }
    SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, *answer);
    *answer = TRUE;
    return true;
  };
  InvalidateRect(list, nullptr, TRUE);
  const RECT redCell = ListCellRect(list, 1, 1);
  const RECT blackCell = ListCellRect(list, 2, 1);
  const RECT nameCell = ListCellRect(list, 1, 0);
  EXPECT_GT(CountPixels(list, redCell, RGB(255, 0, 0), 90), 3);
  EXPECT_EQ(CountPixels(list, blackCell, RGB(255, 0, 0), 90), 0);
  EXPECT_EQ(CountPixels(list, nameCell, RGB(255, 0, 0), 90), 0);
  EXPECT_GT(stages[CDDS_PREPAINT], 0);
  EXPECT_GT(stages[CDDS_ITEMPREPAINT], 0);
  EXPECT_TRUE(std::find(subItems.begin(), subItems.end(), std::make_pair(DWORD_PTR{1}, 1)) != subItems.end());
  Hook() = nullptr;
}

TEST_F(Controls, TrackbarKeysGiveTheirScrollCodes) {
  HWND fader = Item(kFader);
  const struct {
    UINT key;
    int code;
    int position;  // after the key, from 30
  } cases[] = {
      {0x28 /* down */, TB_LINEDOWN, 31}, {0x26 /* up */, TB_LINEUP, 29},  {0x22 /* page down */, TB_PAGEDOWN, 40},
      {0x21 /* page up */, TB_PAGEUP, 20}, {0x24 /* home */, TB_TOP, 0},    {0x23 /* end */, TB_BOTTOM, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SendMessageW(fader, TBM_SETPOS, TRUE, 30);
    Log().clear();
    ASSERT_TRUE(PressKey(fader, c.key));
    const auto scrolls = Only(WM_VSCROLL);
    ASSERT_EQ(scrolls.size(), 2u);
    EXPECT_EQ(scrolls[0].code, static_cast<UINT>(c.code));
    EXPECT_EQ(scrolls[0].control, fader);
    EXPECT_EQ(scrolls[0].id, static_cast<UINT_PTR>(kFader));
    EXPECT_EQ(scrolls[1].code, static_cast<UINT>(TB_ENDTRACK));
    EXPECT_EQ(SendMessageW(fader, TBM_GETPOS, 0, 0), c.position);
  }
  EXPECT_TRUE(Only(WM_HSCROLL).empty());
}

TEST_F(Controls, DraggingTheThumbTracksThenSetsThePosition) {
  HWND fader = Item(kFader);
  SendMessageW(fader, TBM_SETPOS, TRUE, 10);
  Settle();
  const RECT thumb = TrackbarThumbRect(fader);
  ASSERT_GT(thumb.bottom, thumb.top);
  const POINT from{(thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2};
  const POINT to = TrackbarPointOf(fader, 60);
  ASSERT_TRUE(Drag(fader, from, to));
  const auto scrolls = Only(WM_VSCROLL);
  ASSERT_GE(scrolls.size(), 3u);
  int last = 10;
  for (size_t i = 0; i + 2 < scrolls.size(); ++i) {
    EXPECT_EQ(scrolls[i].code, static_cast<UINT>(TB_THUMBTRACK));
    EXPECT_GT(scrolls[i].position, last);  // downwards: larger positions
    last = scrolls[i].position;
  }
  const Received& final = scrolls[scrolls.size() - 2];
  EXPECT_EQ(final.code, static_cast<UINT>(TB_THUMBPOSITION));
  EXPECT_NEAR(final.position, 60, 1);
  EXPECT_EQ(scrolls.back().code, static_cast<UINT>(TB_ENDTRACK));
  EXPECT_EQ(SendMessageW(fader, TBM_GETPOS, 0, 0), final.position);
}

TEST_F(Controls, AClickOnTheChannelPagesTowardsIt) {
  HWND fader = Item(kBareFader);
  SendMessageW(fader, TBM_SETPOS, TRUE, 50);
  Settle();
  const POINT below = TrackbarPointOf(fader, 95);
  ASSERT_TRUE(ClickAt(fader, below.x, below.y));
  const POINT above = TrackbarPointOf(fader, 5);
  ASSERT_TRUE(ClickAt(fader, above.x, above.y));
  std::vector<UINT> codes;
  for (const Received& r : Only(WM_VSCROLL)) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<UINT>{TB_PAGEDOWN, TB_ENDTRACK, TB_PAGEUP, TB_ENDTRACK}));
  EXPECT_EQ(SendMessageW(fader, TBM_GETPOS, 0, 0), 50);  // +10, -10
}

TEST_F(Controls, ProgressBarsKeepRangePositionAndStep) {
  HWND level = Item(kLevel);
  EXPECT_EQ(SendMessageW(level, PBM_GETPOS, 0, 0), 120);
  EXPECT_EQ(SendMessageW(level, PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(level, PBM_GETRANGE, FALSE, 0), 200);
  EXPECT_EQ(SendMessageW(level, PBM_SETPOS, 500, 0), 120);  // returns the previous position
  EXPECT_EQ(SendMessageW(level, PBM_GETPOS, 0, 0), 200);     // clamped
  EXPECT_EQ(SendMessageW(level, PBM_SETSTEP, 30, 0), 10);
  SendMessageW(level, PBM_SETPOS, 190, 0);
  SendMessageW(level, PBM_STEPIT, 0, 0);
  EXPECT_EQ(SendMessageW(level, PBM_GETPOS, 0, 0), 20);  // past the end it starts over
  EXPECT_EQ(SendMessageW(level, PBM_DELTAPOS, 5, 0), 20);
  EXPECT_EQ(SendMessageW(level, PBM_GETPOS, 0, 0), 25);
  EXPECT_EQ(SendMessageW(level, PBM_SETRANGE, 0, MAKELPARAM(0, 10)), MAKELONG(0, 200));
  EXPECT_EQ(SendMessageW(level, PBM_GETPOS, 0, 0), 10);
}

// A new position is painted later, in the loop, with every other change: only the part of the
// bar between its old and new end, nothing of the dialog below it; a position that leaves the
// end on the same pixel paints nothing.
TEST_F(Controls, AProgressBarPaintsOnlyWhatItsNewPositionChangesAndOnlyInTheLoop) {
  HWND meter = Item(kMeter);  // vertical
  SendMessageW(meter, PBM_SETRANGE32, 0, 1000);
  SendMessageW(meter, PBM_SETPOS, 100, 0);
  Settle();
  RECT client = {};
  ASSERT_TRUE(GetClientRect(meter, &client));
  const long long whole = static_cast<long long>(client.right) * client.bottom;
  ASSERT_GT(client.bottom, 20);
  ASSERT_LT(client.bottom, 1000);
  WatchPaints(true);
  SendMessageW(meter, PBM_SETPOS, 600, 0);
  EXPECT_EQ(PaintedPixels(meter), 0) << "painted at once";
  Settle();
  const long long painted = PaintedPixels(meter);
  EXPECT_GT(painted, whole / 4);
  EXPECT_LT(painted, whole * 6 / 10) << "half of the bar changed; " << whole << " pixels in all";
  EXPECT_EQ(PaintedPixels(dialog_), 0) << "the dialog below the bar";
  SendMessageW(meter, PBM_SETPOS, 0, 0);
  Settle();
  WatchPaints(true);
  SendMessageW(meter, PBM_SETPOS, 0, 0);
  SendMessageW(meter, PBM_SETPOS, 1, 0);  // less than a pixel of a bar shorter than 1000
  Settle();
  EXPECT_EQ(PaintedPixels(meter), 0);
  WatchPaints(false);
}

void RecordAddress(const std::u16string& address, void* context) {
  static_cast<std::vector<std::u16string>*>(context)->push_back(address);
}

TEST_F(Controls, AHyperlinkOpensItsAddressWhenClicked) {
  std::vector<std::u16string> opened;
  SetUrlOpener(RecordAddress, &opened);
  ASSERT_TRUE(Click(Item(kHyperlink)));
  SetUrlOpener(nullptr, nullptr);
  EXPECT_EQ(opened, std::vector<std::u16string>{u"https://www.example.com/"});
  EXPECT_EQ(ReadText(Item(kHyperlink)), u"www.example.com");
  // Drawn as a link: blue text.
  RECT client;
  GetClientRect(Item(kHyperlink), &client);
  EXPECT_GT(CountPixels(Item(kHyperlink), client, RGB(0, 0, 204), 60), 5);
}

TEST_F(Controls, TheGalleryScreenshotShowsEveryControl) {
  // The parent colours one static and the non-zero counter value, as pages do.
  HBRUSH yellow = CreateSolidBrush(RGB(255, 255, 0));
  HWND coloured = Item(kColouredText);
  Hook() = [&](HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, INT_PTR* answer) {
    if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == coloured) {
      SetTextColor(reinterpret_cast<HDC>(wParam), RGB(192, 0, 0));
      *answer = reinterpret_cast<INT_PTR>(yellow);
      return true;
    }
    if (message != WM_NOTIFY || reinterpret_cast<const NMHDR*>(lParam)->code != NM_CUSTOMDRAW) return false;
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
    LRESULT result = CDRF_DODEFAULT;
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) result = CDRF_NOTIFYITEMDRAW;
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) result = CDRF_NOTIFYSUBITEMDRAW;
    if (draw->nmcd.dwDrawStage == (CDDS_ITEMPREPAINT | CDDS_SUBITEM))
      draw->clrText = draw->iSubItem == 1 && draw->nmcd.lItemlParam == 101 ? RGB(255, 0, 0) : RGB(0, 0, 0);
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
    *answer = TRUE;
    return true;
  };
  InvalidateRect(dialog_, nullptr, TRUE);
  RECT client;
  ASSERT_TRUE(GetClientRect(dialog_, &client));
  EXPECT_GT(client.right, 300);
  for (const DialogItemTemplate& item : kItems) {
    SCOPED_TRACE(item.id);
    HWND control = Item(item.id);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(IsShown(control));
    if (item.id == kStatus) continue;  // the status bar places itself along the bottom
    RECT area = {item.x, item.y, item.x + item.cx, item.y + item.cy};
    ASSERT_TRUE(MapDialogRect(dialog_, &area));
    RECT placed;
    ASSERT_TRUE(GetWindowRect(control, &placed));
    POINT origin{placed.left, placed.top};
    ScreenToClient(dialog_, &origin);
    EXPECT_EQ(origin.x, area.left);
    EXPECT_EQ(origin.y, area.top);
    EXPECT_LE(placed.right - placed.left, area.right - area.left + 1);
    EXPECT_LE(placed.right, client.right + placed.left - origin.x);  // inside the dialog
  }
  // Every status pane shows its whole text, the rate beside the size grip too.
  for (int part = 0; part < 3; ++part) EXPECT_TRUE(ShowsWholeText(Item(kStatus), part)) << "pane " << part;
  EXPECT_TRUE(ShowsWholeText(Item(kColouredText)));
  // The tree's items show their images: green and blue discs in turn.
  HWND tree = Item(kPages);
  const auto first = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
  const auto second = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(first)));
  ASSERT_NE(second, nullptr);
  const COLORREF green = RGB(0x20, 0xA0, 0x40);
  const COLORREF blue = RGB(0x20, 0x40, 0xC0);
  EXPECT_GT(CountPixels(tree, TreeItemRect(tree, first), green, 24), 100);
  EXPECT_EQ(CountPixels(tree, TreeItemRect(tree, first), blue, 24), 0);
  EXPECT_GT(CountPixels(tree, TreeItemRect(tree, second), blue, 24), 100);
  EXPECT_EQ(CountPixels(tree, TreeItemRect(tree, second), green, 24), 0);
  ASSERT_TRUE(SaveScreenshot(dialog_, UI_GALLERY_PNG));
  Hook() = nullptr;
  DeleteObject(yellow);
}

}  // namespace
