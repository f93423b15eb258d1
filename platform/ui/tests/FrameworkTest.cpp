// The window and dialog classes: message maps as tables, a dialog on a template resource with
// its resize map and data exchange, and a top-level window implemented by a class that hears a
// person's close and minimise as WM_SYSCOMMAND and keeps its minimum tracking size.
#include "UiTestUtil.h"

#include "Gallery.h"

#include <ui/Controls.h>
#include <ui/Dialog.h>
#include <ui/Resources.h>

#include <span>

using namespace uitest;

namespace {

// Control ids of the devices page; each must be unique within kPageItems and must match its
// entries in the resize and message maps.
constexpr int kList = 1050;
constexpr int kSelect = 1081;
constexpr int kGroup = 1090;
constexpr int kFirstMode = 1091;
constexpr int kSecondMode = 1092;
constexpr int kSpdif = 1052;
constexpr int kName = 1030;

// Each entry holds id, class, text, style, extended style, then x, y, width and height in dialog
// units. kFirstMode starts a radio group with WS_GROUP and kSecondMode joins it; kSpdif's own
// WS_GROUP ends that group, which the data exchange test relies on.
constexpr DialogItemTemplate kPageItems[] = {
    {kList, WC_LISTVIEWW, nullptr, WS_VISIBLE | WS_BORDER | LVS_REPORT | LVS_SINGLESEL, 0, 7, 7, 196, 100},
    {kSelect, u"Button", u"Select for Streaming", WS_VISIBLE | WS_TABSTOP, 0, 7, 112, 90, 14},
    {kGroup, u"Button", u"Mode", WS_VISIBLE | BS_GROUPBOX, 0, 100, 110, 103, 36},
    {kFirstMode, u"Button", u"Normal", WS_VISIBLE | WS_GROUP | BS_AUTORADIOBUTTON, 0, 106, 120, 90, 10},
    {kSecondMode, u"Button", u"Low latency", WS_VISIBLE | BS_AUTORADIOBUTTON, 0, 106, 132, 90, 10},
    {kSpdif, u"Button", u"S/PDIF pass through", WS_VISIBLE | BS_AUTOCHECKBOX | WS_GROUP, 0, 7, 132, 90, 10},
    {kName, u"Static", u"Unit", WS_VISIBLE, 0, 7, 148, 90, 10},
};
// A popup of 210 by 160 dialog units titled Devices, in 8 point MS Shell Dlg; the count 7 must
// equal the entries of kPageItems, and WS_THICKFRAME lets the resize test change its size.
constexpr DialogTemplate kPage = {
    WS_POPUP | WS_CAPTION | WS_THICKFRAME | DS_SETFONT, 0, 0, 0, 210, 160, u"Devices", 8, u"MS Shell Dlg",
    kPageItems, 7,
};
// Dialog 106 is the one DevicesPage names as its IDD.
constexpr ui::DialogResource kDialogs[] = {{106, &kPage}};
constexpr ui::ResourceTable kResources = {nullptr, 0, nullptr, 0, kDialogs, 1, nullptr, 0, nullptr, 0, nullptr, 0};

class DevicesPage final : public CDialogImpl<DevicesPage>,
                          public CDialogResize<DevicesPage>,
                          public CWinDataExchange<DevicesPage> {
 public:
  // Template id looked up in the resource table when Create is called.
  enum { IDD = 106 };
  // The list grows with the dialog in both directions, and the button and the mode group move down
  // with the bottom edge; kSpdif and kName are not listed and stay where the template puts them.
  static constexpr ui::ResizeEntry kResizeMap[] = {
      {kList, DLSZ_SIZE_X | DLSZ_SIZE_Y},
      {kSelect, DLSZ_MOVE_Y},
      {kGroup, DLSZ_MOVE_Y},
      {kFirstMode, DLSZ_MOVE_Y},
      {kSecondMode, DLSZ_MOVE_Y},
  };
  // The table is tried first; messages it does not take go to ProcessResizeMessage, which moves
  // the controls as kResizeMap says.
  BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
    static constexpr ui::MessageEntry<DevicesPage> kMessageMap[] = {
        ui::OnMessage(WM_INITDIALOG, &DevicesPage::OnInitDialog),
        ui::OnCommand(BN_CLICKED, kSelect, &DevicesPage::OnSelect),
        ui::OnCommand(BN_CLICKED, kFirstMode, &DevicesPage::OnMode),
        ui::OnCommand(BN_CLICKED, kSecondMode, &DevicesPage::OnMode),
        ui::OnNotify(LVN_ITEMCHANGED, kList, &DevicesPage::OnItemChanged),
    };
    if (ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result)) return TRUE;
    return ProcessResizeMessage(message, wParam, lParam, result);
  }

  // Data exchange.
  BOOL DoDataExchange(BOOL save) {
    // With save FALSE each member is written into its control; with TRUE the controls are read
    // back into the members.
    DDX_Check(kSpdif, passThrough, save);
    // mode is the zero-based index of the checked button in the group that begins at kFirstMode: 0
    // is Normal and 1 is Low latency.
    DDX_Radio(kFirstMode, mode, save);
    DDX_Text(kName, name, save);
    return TRUE;
  }

  bool passThrough = false;
  // Starts on Low latency, which the data exchange test checks after initialisation.
  int mode = 1;
  std::u16string name = u"Tavorn (unit 1)";
  int selects = 0;
  int modeClicks = 0;
  std::vector<int> changedItems;
  // The lParam passed to Create, as delivered with WM_INITDIALOG.
  LPARAM initParam = 0;

 private:
  // Message handlers.
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM lParam, BOOL&) {
    initParam = lParam;
    // Called while the controls sit at their template places, which become the starting layout;
    // the resize test shows the dialog is then kept from becoming smaller than its starting size.
    DlgResize_Init(false, true, 0);
    // Pushes the member defaults into the controls before the dialog is shown.
    DoDataExchange(FALSE);
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 120;
    column.pszText = const_cast<LPWSTR>(u"Device");
    // One column of 120 pixels and one row at index 0, which the message map test clicks.
    SendDlgItemMessageW(m_hWnd, kList, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.pszText = const_cast<LPWSTR>(u"Tavorn");
    SendDlgItemMessageW(m_hWnd, kList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // Returning TRUE lets the dialog manager set the default focus.
    return TRUE;
  }
  LRESULT OnSelect(WORD, WORD, HWND, BOOL&) {
    ++selects;
    return 0;
  }
  LRESULT OnMode(WORD, WORD, HWND, BOOL& handled) {
    // With one click on each mode button, the first click is handled and the second is passed on,
    // so modeClicks ends at 2 and no handler runs twice.
    ++modeClicks;
    handled = modeClicks % 2 == 1;  // every second click is left to later entries
    return 0;
  }
  LRESULT OnItemChanged(int, LPNMHDR header, BOOL&) {
    // A list view sends NMLISTVIEW with LVN_ITEMCHANGED, so the header may be cast to it; iItem is
    // the row whose state changed.
    changedItems.push_back(reinterpret_cast<NMLISTVIEW*>(header)->iItem);
    return 0;
  }
};

class Framework : public UiTest {
 protected:
  // Each test runs with the dialog table installed, and TearDown removes it after the base
  // teardown.
  void SetUp() override {
    UiTest::SetUp();
    ui::SetResources(&kResources);
  }
  void TearDown() override {
    UiTest::TearDown();
    ui::SetResources(nullptr);
  }
};

// Gives the rectangle of a dialog's child, found by id, in the dialog's client coordinates, with
// its size kept.
RECT PlaceIn(HWND dialog, int id) {
  RECT rect = {};
  GetWindowRect(GetDlgItem(dialog, id), &rect);
  POINT origin{rect.left, rect.top};
  ScreenToClient(dialog, &origin);
  return RECT{origin.x, origin.y, origin.x + rect.right - rect.left, origin.y + rect.bottom - rect.top};
}

TEST_F(Framework, MessageMapsRouteCommandsAndNotificationsToTheirHandlers) {
  DevicesPage page;
  // 0x77 comes back as initParam, which shows that Create's parameter reaches WM_INITDIALOG.
  HWND window = Keep(page.Create(nullptr, 0x77));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(page.m_hWnd, window);
  EXPECT_EQ(page.initParam, 0x77);
  page.ShowWindow(SW_SHOW);
  ASSERT_TRUE(WaitFor([window] { return IsShown(window); }));
  ASSERT_TRUE(Click(page.GetDlgItem(kSelect)));
  ASSERT_TRUE(ClickListItem(page.GetDlgItem(kList), 0));
  ASSERT_TRUE(Click(page.GetDlgItem(kFirstMode)));
  ASSERT_TRUE(Click(page.GetDlgItem(kSecondMode)));
  EXPECT_EQ(page.selects, 1);
  EXPECT_EQ(page.changedItems, std::vector<int>{0});
  EXPECT_EQ(page.modeClicks, 2);
  page.DestroyWindow();
  // Destroying the window detaches the object and clears m_hWnd.
  EXPECT_EQ(page.m_hWnd, nullptr);
}

TEST_F(Framework, DataExchangeSetsAndReadsChecksRadioGroupsAndTexts) {
  DevicesPage page;
  ASSERT_NE(Keep(page.Create(nullptr)), nullptr);
  page.ShowWindow(SW_SHOW);
  // These three reflect the defaults pushed by OnInitDialog: passThrough false, mode 1 and the
  // unit 1 name.
  EXPECT_EQ(page.IsDlgButtonChecked(kSpdif), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(page.IsDlgButtonChecked(kSecondMode), static_cast<UINT>(BST_CHECKED));
  EXPECT_EQ(ReadText(page.GetDlgItem(kName)), u"Tavorn (unit 1)");
  ASSERT_TRUE(Click(page.GetDlgItem(kSpdif)));
  ASSERT_TRUE(Click(page.GetDlgItem(kFirstMode)));
  page.SetDlgItemText(kName, u"Tavorn (unit 2)");
  // Reading back gives the check box clicked on, Normal as index 0 and the edited name.
  page.DoDataExchange(TRUE);
  EXPECT_TRUE(page.passThrough);
  EXPECT_EQ(page.mode, 0);
  EXPECT_EQ(page.name, u"Tavorn (unit 2)");
  // The check box after the radio group starts a new group: it is not counted as a third mode.
  page.mode = 2;
  page.DoDataExchange(FALSE);
  EXPECT_EQ(page.IsDlgButtonChecked(kFirstMode), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(page.IsDlgButtonChecked(kSecondMode), static_cast<UINT>(BST_UNCHECKED));
  EXPECT_EQ(page.IsDlgButtonChecked(kSpdif), static_cast<UINT>(BST_CHECKED));
}

TEST_F(Framework, TheResizeMapGrowsAndMovesControlsAndKeepsTheMinimumSize) {
  DevicesPage page;
  HWND window = Keep(page.Create(nullptr));
  ASSERT_NE(window, nullptr);
  page.ShowWindow(SW_SHOW);
  ASSERT_TRUE(WaitFor([window] { return IsShown(window); }));
  RECT before = {};
  page.GetWindowRect(&before);
  const RECT list = PlaceIn(window, kList);
  const RECT select = PlaceIn(window, kSelect);
  const RECT spdif = PlaceIn(window, kSpdif);
  // Grows the dialog by 60 in width and 40 in height: the list's width and height grow by exactly
  // that, and the select button moves down 40 while keeping its left edge and width.
  page.SetWindowPos(nullptr, 0, 0, before.right - before.left + 60, before.bottom - before.top + 40,
                    SWP_NOMOVE | SWP_NOZORDER);
  Settle();
  const RECT grownList = PlaceIn(window, kList);
  EXPECT_EQ(grownList.left, list.left);
  EXPECT_EQ(grownList.right - grownList.left, list.right - list.left + 60);
  EXPECT_EQ(grownList.bottom - grownList.top, list.bottom - list.top + 40);
  const RECT movedSelect = PlaceIn(window, kSelect);
  EXPECT_EQ(movedSelect.top, select.top + 40);
  EXPECT_EQ(movedSelect.left, select.left);
  EXPECT_EQ(movedSelect.right - movedSelect.left, select.right - select.left);
  const RECT fixed = PlaceIn(window, kSpdif);  // not in the map
  EXPECT_EQ(fixed.top, spdif.top);
  // Smaller than at the start is not allowed.
  page.SetWindowPos(nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER);
  Settle();
  RECT after = {};
  page.GetWindowRect(&after);
  EXPECT_GE(after.right - after.left, before.right - before.left);
  EXPECT_GE(after.bottom - after.top, before.bottom - before.top);
}

// A top-level window that records its system commands and lets them take their course.
class MainWindow final : public CWindowImpl<MainWindow> {
 public:
  // A fixed class name, so FindWindowW can find this window by class alone.
  static constexpr LPCWSTR kClassName = u"{BEB8946E-D666-4009-83B6-86A710FC5C87}";
  BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
    static constexpr ui::MessageEntry<MainWindow> kMessageMap[] = {
        ui::OnMessage(WM_SYSCOMMAND, &MainWindow::OnSysCommand),
        ui::OnMessage(WM_GETMINMAXINFO, &MainWindow::OnGetMinMaxInfo),
        ui::OnMessage(WM_CLOSE, &MainWindow::OnClose),
        ui::OnMessage(WM_SHOWWINDOW, &MainWindow::OnShowWindow),
    };
    // Unlike the other maps here there is no fallback: whatever the table does not take is
    // reported as not handled.
    return ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
  }
  std::vector<WPARAM> commands;
  std::vector<WPARAM> shows;
  int closes = 0;
  bool hideOnClose = false;

 private:
  // The system uses the low four bits of a system command's wParam, so they are masked off before
  // the command is compared or recorded.
  LRESULT OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
    commands.push_back(wParam & 0xFFF0);
    // handled stays set, so the close is swallowed: the window is only hidden and gets no
    // WM_CLOSE.
    if ((wParam & 0xFFF0) == SC_CLOSE && hideOnClose) {
      ShowWindow(SW_HIDE);  // the close button hides to the tray
      return 0;
    }
    // Every other command is recorded and then left to default handling, so minimise and close
    // still happen.
    handled = FALSE;
    return 0;
  }
  LRESULT OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, BOOL&) {
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    // The window cannot be tracked below 550 by 420, which is also the size the test creates it
    // with.
    info->ptMinTrackSize = POINT{550, 420};
    return 0;
  }
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
    ++closes;
    // Counted, then left to default handling, which destroys the window.
    handled = FALSE;
    return 0;
  }
  LRESULT OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled) {
    shows.push_back(wParam);
    handled = FALSE;
    return 0;
  }
};

TEST_F(Framework, ATopLevelWindowHearsTheCaptionButtonsAndKeepsItsMinimumSize) {
  MainWindow main;
  HWND window = Keep(main.Create(nullptr, RECT{100, 100, 650, 520}, u"Tavorn",
                                 WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowW(MainWindow::kClassName, nullptr), window);
  main.ShowWindow(SW_SHOW);
  ASSERT_TRUE(WaitFor([window] { return IsShown(window); }));
  RECT rect = {};
  main.GetWindowRect(&rect);
  // The creation rectangle {100, 100, 650, 520} is 550 by 420.
  EXPECT_EQ(rect.right - rect.left, 550);
  EXPECT_EQ(rect.bottom - rect.top, 420);
  main.SetWindowPos(nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  Settle();
  main.GetWindowRect(&rect);
  EXPECT_EQ(rect.right - rect.left, 550);  // held at the minimum tracking size
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN) > 0, true);

  // A person's minimise goes through WM_SYSCOMMAND and is recorded as SC_MINIMIZE.
  ASSERT_TRUE(Minimise(window));
  EXPECT_TRUE(main.IsIconic());
  main.ShowWindow(SW_RESTORE);
  Settle();
  EXPECT_FALSE(main.IsIconic());

  main.hideOnClose = true;
  // The first close only hides the window: it still exists but is invisible.
  ASSERT_TRUE(Close(window));
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(main.IsWindowVisible());
  EXPECT_FALSE(IsShown(window));
  main.hideOnClose = false;
  main.ShowWindow(SW_SHOW);
  ASSERT_TRUE(Close(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(main.closes, 1);
  // The restore through ShowWindow adds no system command; the minimise and the two closes do.
  EXPECT_EQ(main.commands, (std::vector<WPARAM>{SC_MINIMIZE, SC_CLOSE, SC_CLOSE}));
  // Shown on SW_SHOW, hidden by the first close and shown again before the second; the minimise
  // and the restore add no entry.
  EXPECT_EQ(main.shows, (std::vector<WPARAM>{TRUE, FALSE, TRUE}));
}

// The program minimises and restores its window (or the reverse) before the loop runs: the
// toolkit reports each state it was asked for later, and a report that is out of date by then
// must not undo the program's last request. A person's minimise afterwards still minimises it.
TEST_F(Framework, TheLastShowRequestBeforeTheLoopRunsDecidesTheWindowState) {
  const struct {
    const char* name;
    std::vector<int> requests;
    bool iconic;
  } cases[] = {
      {"minimise, restore", {SW_MINIMIZE, SW_RESTORE}, false},
      {"minimise, show normal", {SW_MINIMIZE, SW_SHOWNORMAL}, false},
      {"minimise, restore, minimise", {SW_MINIMIZE, SW_RESTORE, SW_MINIMIZE}, true},
      {"minimise twice, restore", {SW_MINIMIZE, SW_MINIMIZE, SW_RESTORE}, false},
      {"maximise, minimise, restore", {SW_MAXIMIZE, SW_MINIMIZE, SW_RESTORE}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    MainWindow main;
    HWND window = Keep(main.Create(nullptr, RECT{100, 100, 650, 520}, u"Tavorn",
                                   WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX));
    ASSERT_NE(window, nullptr);
    main.ShowWindow(SW_SHOW);
    ASSERT_TRUE(WaitFor([window] { return IsShown(window); }));
    // The requests are made back to back, before Settle lets the queued reports arrive; the
    // outcome must follow the last request of each list.
    for (const int request : test.requests) main.ShowWindow(request);
    Settle();
    EXPECT_EQ(main.IsIconic() != FALSE, test.iconic);
    EXPECT_EQ(IsMinimised(window), test.iconic);
    // Requests made by the program are not system commands, so none are recorded; the streamed
    // text is built only on failure, when commands is not empty.
    EXPECT_TRUE(main.commands.empty()) << main.commands.size() << " system commands, the first " << main.commands[0];
    // The person's minimise must start from a normal window.
    if (test.iconic) main.ShowWindow(SW_RESTORE);
    Settle();
    ASSERT_FALSE(main.IsIconic());
    ASSERT_TRUE(Minimise(window));
    EXPECT_TRUE(main.IsIconic());
    EXPECT_TRUE(IsMinimised(window));
    // Only the person's minimise counts as a system command.
    EXPECT_EQ(main.commands, std::vector<WPARAM>{SC_MINIMIZE});
    // Each case builds and destroys its own window, so no state carries into the next case.
    main.DestroyWindow();
    Settle();
  }
}

TEST_F(Framework, SetForegroundWindowActivatesTheWindowOnScreen) {
  MainWindow first;
  MainWindow second;
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  HWND one = Keep(first.Create(nullptr, RECT{0, 0, 600, 450}, u"first", style));
  HWND two = Keep(second.Create(nullptr, RECT{50, 50, 650, 500}, u"second", style));
  ASSERT_NE(two, nullptr);
  first.ShowWindow(SW_SHOW);
  second.ShowWindow(SW_SHOW);
  // Activation goes back and forth, so each call moves it away from another visible window, and
  // each window has up to 2000 to become active.
  for (HWND window : {one, two, one}) {
    SetForegroundWindow(window);
    EXPECT_TRUE(WaitFor([window] { return GetActiveWindow() == window; }, 2000)) << GetActiveWindow();
    EXPECT_EQ(GetForegroundWindow(), window);
  }
}

// The control classes send their messages with the right parameters: what they set is what a
// person reads and what the messages report.
TEST_F(Framework, ControlClassesDriveTheirControls) {
  HWND dialog = Open(gallery::kTemplate);
  ASSERT_NE(dialog, nullptr);
  CComboBox combo = GetDlgItem(dialog, gallery::kPlainList);
  // AddString returns the index of the new item; the list is unsorted, so the indices are 0 and 1
  // in insertion order.
  EXPECT_EQ(combo.AddString(u"Large"), 0);
  EXPECT_EQ(combo.AddString(u"Small"), 1);
  combo.SetItemData(1, 512);
  EXPECT_EQ(combo.SetCurSel(1), 1);
  EXPECT_EQ(combo.GetLBText(1), u"Small");
  EXPECT_EQ(combo.GetItemData(1), 512u);
  // FindStringExact ignores case and -1 searches from the start, so large finds Large at 0.
  EXPECT_EQ(combo.FindStringExact(-1, u"large"), 0);
  // The control's text is the selected item.
  EXPECT_EQ(ReadText(combo), u"Small");

  CListViewCtrl list = GetDlgItem(dialog, gallery::kCounters);
  list.SetExtendedListViewStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  EXPECT_EQ(list.GetExtendedListViewStyle(), LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  EXPECT_EQ(list.InsertColumn(0, u"Device"), 0);
  EXPECT_EQ(list.InsertColumn(1, u"Channel name", LVCFMT_LEFT, 90), 1);
  // The last argument is the item data, read back as 7.
  EXPECT_EQ(list.InsertItem(0, u"Tavorn", 7), 0);
  EXPECT_TRUE(list.SetItemText(0, 1, u"Analog In 1"));
  EXPECT_EQ(list.GetItemText(0, 1), u"Analog In 1");
  EXPECT_EQ(ReadCell(list, 0, 1), u"Analog In 1");
  EXPECT_EQ(list.GetItemData(0), 7);
  EXPECT_TRUE(list.SelectItem(0));
  EXPECT_EQ(list.GetSelectedIndex(), 0);

  CTreeViewCtrl tree = GetDlgItem(dialog, gallery::kPages);
  // The last argument is the item data: 3 for the root and 4 for the child.
  HTREEITEM root = tree.InsertItem(u"Devices", 0, 0, TVI_ROOT, TVI_LAST, 3);
  HTREEITEM child = tree.InsertItem(u"Tavorn", 0, 0, root, TVI_LAST, 4);
  EXPECT_TRUE(tree.Expand(root));
  EXPECT_TRUE(tree.SelectItem(child));
  EXPECT_EQ(tree.GetSelectedItem(), child);
  EXPECT_EQ(tree.GetItemData(child), 4);
  EXPECT_TRUE(tree.SetItemData(child, 0));
  EXPECT_EQ(tree.GetItemData(child), 0);
  EXPECT_EQ(ReadText(tree), u"Tavorn");

  CTrackBarCtrl fader = GetDlgItem(dialog, gallery::kFader);
  fader.SetRange(-20, 20);
  // 35 lies outside -20 to 20 and is clamped to the maximum.
  fader.SetPos(35);
  EXPECT_EQ(fader.GetRangeMin(), -20);
  EXPECT_EQ(fader.GetRangeMax(), 20);
  EXPECT_EQ(fader.GetPos(), 20);

  CProgressBarCtrl meter = GetDlgItem(dialog, gallery::kMeter);
  meter.SetRange32(0, 50);
  // SetPos returns the previous position, which is 0 on a new bar.
  EXPECT_EQ(meter.SetPos(25), 0);
  EXPECT_EQ(meter.GetPos(), 25);

  CToolTipCtrl tip;
  ASSERT_NE(Keep(tip.Create(dialog)), nullptr);
  EXPECT_TRUE(tip.AddTool(dialog, GetDlgItem(dialog, gallery::kApply), u"Apply the settings"));
  EXPECT_EQ(HoverTip(GetDlgItem(dialog, gallery::kApply)), u"Apply the settings");
  // After the text is set to empty, the hover reads back as empty.
  tip.UpdateTipText(dialog, GetDlgItem(dialog, gallery::kApply), u"");
  EXPECT_EQ(HoverTip(GetDlgItem(dialog, gallery::kApply)), u"");
}

}  // namespace
