// The frame: menu bar at the top, multi-pane status bar at the bottom, the vertical splitter
// between them with its panes at the bar position; commands from the menu bar and from popup
// menus; notifications of a pane reach the frame through the splitter.
#include "TestResources.h"
#include "UiTestUtil.h"

#include <ui/Frame.h>
#include <ui/Resources.h>

using namespace uitest;

namespace {

// The three command ids are shared by the menu bar, the tray popup and the toolbar, so the same id
// reaches the frame from each of them.
constexpr UINT kOpen = 32775;
constexpr UINT kAbout = 57664;
constexpr UINT kExit = 57665;
// Child id of the tree pane; the frame's notify entry matches only this id.
constexpr int kTree = 1002;

using ui::MenuItemResource;
// Popup opens a submenu and EndPopup closes it, so these seven entries give two top-level popups:
// File with Open and Exit, and Help with About.
constexpr MenuItemResource kMainMenu[] = {
    {MenuItemResource::Popup, 0, u"&File"},     {MenuItemResource::Command, kOpen, u"&Open"},
    {MenuItemResource::Command, kExit, u"E&xit"},
    {MenuItemResource::EndPopup, 0, nullptr},   {MenuItemResource::Popup, 0, u"&Help"},
    {MenuItemResource::Command, kAbout, u"&About"}, {MenuItemResource::EndPopup, 0, nullptr},
};
// One popup of three items, the separator counting as an item, which is why the test expects
// GetMenuItemCount to give 3 with Open at position 0.
constexpr MenuItemResource kTrayMenu[] = {
    {MenuItemResource::Popup, 0, u"Tray"},     {MenuItemResource::Command, kOpen, u"Open"},
    {MenuItemResource::Separator, 0, nullptr}, {MenuItemResource::Command, kExit, u"Exit"},
    {MenuItemResource::EndPopup, 0, nullptr},
};
// Each count must equal the entries of its array, 7 and 5; ids 128 and 205 are what LoadMenuW asks
// for in OnCreate and in the popup test.
constexpr ui::MenuResource kMenus[] = {{128, kMainMenu, 7}, {205, kTrayMenu, 5}};

// The command bar's toolbar: a green image for Exit and a blue one for About, a separator
// between them; Open has none.
constexpr std::array<DWORD, 2 * 256> Strip(const std::array<DWORD, 256>& first, const std::array<DWORD, 256>& second) {
  // Joins two 16 by 16 images side by side into one strip 32 pixels wide: row y of the first fills
  // columns 0 to 15 and row y of the second fills columns 16 to 31, so pixel (3, 2) of the first
  // lands at index 67 and of the second at 83.
  std::array<DWORD, 2 * 256> pixels{};
  for (size_t y = 0; y < 16; ++y)
    for (size_t x = 0; x < 16; ++x) {
      pixels[y * 32 + x] = first[y * 16 + x];
      pixels[y * 32 + 16 + x] = second[y * 16 + x];
    }
  return pixels;
}
constexpr std::array<DWORD, 2 * 256> kStrip = Strip(testres::kGreen, testres::kBlue);
// The zero entry is the separator; the images go in strip order to the commands that are not zero,
// which gives Exit the first image and About the second.
constexpr WORD kToolBarCommands[] = {kExit, 0, kAbout};
// Toolbar 128 has 16 by 16 images and three command entries; its id matches the LoadImages(128)
// call, and the image test asks for 129 to reach the failure path.
constexpr ui::ToolBarResource kToolBars[] = {{128, 16, 16, kStrip.data(), kToolBarCommands, 3}};
// Only the menu and toolbar slots are filled; SetUp installs this table and TearDown clears it.
constexpr ui::ResourceTable kResources = {nullptr, 0, nullptr, 0, nullptr, 0, kMenus, 2, nullptr, 0, kToolBars, 1};

class MainFrame final : public CFrameWindowImpl<MainFrame> {
 public:
  static constexpr LPCWSTR kClassName = u"TavornTestFrame";

  // The table is tried first, and whatever it does not take goes on to ProcessFrameMessage.
  BOOL ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
    // The command entry takes any code and any id, so every command the table sees is recorded,
    // whether it comes from the menu bar or from a child window.
    static constexpr ui::MessageEntry<MainFrame> kMessageMap[] = {
        ui::OnMessage(WM_CREATE, &MainFrame::OnCreate),
        ui::OnCommand(ui::kAnyCode, ui::kAnyId, &MainFrame::OnCommand),
        ui::OnNotify(TVN_SELCHANGEDW, kTree, &MainFrame::OnSelChanged),
    };
    if (ui::DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result)) return TRUE;
    return ProcessFrameMessage(message, wParam, lParam, result);
  }

  // OnCreate hands menuBar, status and splitter to the frame as toolbar, status bar and client,
  // and that is how UpdateLayout stacks them.
  CCommandBarCtrl menuBar;
  CMultiPaneStatusBarCtrl status;
  CSplitterWindow splitter;
  HWND tree = nullptr;
  HWND page = nullptr;
  // Ids of the commands the frame received, in order; the popup test clears it before each pick.
  std::vector<WORD> commands;
  int selections = 0;
  // Result of LoadImages(128) in OnCreate, checked by the image test.
  BOOL imagesLoaded = FALSE;

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    // The loaded menu is destroyed right after AttachMenu, so the bar works from what it took
    // while attaching; the test choosing About later depends on that.
    HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(128));
    menuBar.Create(m_hWnd);
    // LoadImages returns FALSE when the resource table has no toolbar of that id, as the image
    // test shows with 129.
    imagesLoaded = menuBar.LoadImages(128);
    menuBar.AttachMenu(menu);
    DestroyMenu(menu);
    m_hWndToolBar = menuBar;
    status.Create(m_hWnd, u"Ready");
    // The default pane comes first and takes the remaining width; panes 1 and 2 get fixed widths
    // of 220 and 190, 410 in all, to its right.
    const int panes[] = {ID_DEFAULT_PANE, 1, 2};
    status.SetPanes(panes, 3);
    status.SetPaneWidth(1, 220);
    status.SetPaneWidth(2, 190);
    m_hWndStatusBar = status;
    splitter.Create(m_hWnd, RECT{0, 0, 100, 100});
    m_hWndClient = splitter;
    // Layout comes first, so the splitter already has its real size when bar position 150 is set,
    // rather than the 100 by 100 rectangle it was created with.
    UpdateLayout();
    splitter.SetSplitterPos(150);
    // Both panes are children of the splitter, not of the frame, so the tree's notifications reach
    // the splitter first; the tree gets kTree as its control id so that the frame's notify entry
    // can match it.
    tree = CreateWindowExW(0, WC_TREEVIEWW, nullptr, WS_CHILD | WS_VISIBLE | TVS_HASLINES, 0, 0, 10, 10, splitter,
                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kTree)), nullptr, nullptr);
    page = CreateWindowExW(0, u"Static", u"There is no device connected.", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 10,
                           10, splitter, nullptr, nullptr, nullptr);
    // The first pane goes to the left of the bar and the second to its right.
    splitter.SetSplitterPanes(tree, page);
    return 0;
  }
  LRESULT OnCommand(WORD, WORD id, HWND, BOOL&) {
    commands.push_back(id);
    return 0;
  }
  LRESULT OnSelChanged(int, LPNMHDR, BOOL&) {
    ++selections;
    return 0;
  }
};

class Frames : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ui::SetResources(&kResources);
    window_ = Keep(frame_.Create(nullptr, RECT{40, 40, 590, 460}, u"Tavorn",
                                 WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX));
    ASSERT_NE(window_, nullptr);
    frame_.ShowWindow(SW_SHOW);
    ASSERT_TRUE(WaitFor([this] { return IsShown(window_); }));
  }
  void TearDown() override {
    UiTest::TearDown();
    ui::SetResources(nullptr);
  }
  // Gives a window's rectangle in the frame's client coordinates, keeping its size: a 100 by 20
  // window at screen (140, 90), with the client origin at screen (48, 71), yields {92, 19, 192,
  // 39}.
  RECT Place(HWND window) const {
    RECT rect = {};
    GetWindowRect(window, &rect);
    POINT origin{rect.left, rect.top};
    ScreenToClient(window_, &origin);
    return RECT{origin.x, origin.y, origin.x + rect.right - rect.left, origin.y + rect.bottom - rect.top};
  }
  MainFrame frame_;
  HWND window_ = nullptr;
};

TEST_F(Frames, TheFrameLaysOutMenuSplitterPanesAndStatusBar) {
  RECT client = {};
  frame_.GetClientRect(&client);
  const RECT menu = Place(frame_.menuBar);
  const RECT status = Place(frame_.status);
  const RECT splitter = Place(frame_.splitter);
  // Menu bar on top, the splitter right below it, and the status bar below that down to the
  // client's bottom.
  EXPECT_EQ(menu.top, 0);
  EXPECT_EQ(splitter.top, menu.bottom);
  EXPECT_EQ(splitter.bottom, status.top);
  EXPECT_EQ(status.bottom, client.bottom);
  EXPECT_EQ(splitter.right, client.right);
  const RECT tree = Place(frame_.tree);
  const RECT page = Place(frame_.page);
  // Bar position 150 is the tree's width; the page starts after the bar and reaches the client's
  // right edge.
  EXPECT_EQ(tree.right - tree.left, 150);
  EXPECT_EQ(page.left, 150 + SPLITTER_BAR_WIDTH);
  EXPECT_EQ(page.right, client.right);
  EXPECT_EQ(frame_.splitter.GetSplitterPos(), 150);
  // The two right panes keep their widths and end where the size grip (as wide as the bar is
  // high) begins; the default pane takes the rest.
  const int grip = status.bottom - status.top;
  int edges[3] = {};
  ASSERT_EQ(frame_.status.SendMessage(SB_GETPARTS, 3, reinterpret_cast<LPARAM>(edges)), 3);
  // With a client width of 534 and a grip of 20, the edges are 104, 324 and -1, the last pane
  // running to the right edge.
  EXPECT_EQ(edges[0], client.right - grip - 410);
  EXPECT_EQ(edges[1], client.right - grip - 190);
  EXPECT_EQ(edges[2], -1);
  frame_.status.SetPaneText(1, u"Driver not available.");
  // The pane texts are read back joined by a vertical bar, and the empty third pane leaves a
  // trailing separator.
  EXPECT_EQ(ReadText(frame_.status), u"Ready | Driver not available. | ");
  // Dragging the bar moves the panes.
  const int barMiddle = 150 + SPLITTER_BAR_WIDTH / 2;
  // Grabbing the middle of the bar and moving 80 to the right gives position 150 + 80 = 230.
  ASSERT_TRUE(Drag(frame_.splitter, POINT{barMiddle, 100}, POINT{barMiddle + 80, 100}));
  EXPECT_EQ(frame_.splitter.GetSplitterPos(), 230);
  EXPECT_EQ(Place(frame_.tree).right - Place(frame_.tree).left, 230);
  // A bigger window: the layout follows.
  frame_.SetWindowPos(nullptr, 0, 0, 800, 600, SWP_NOMOVE | SWP_NOZORDER);
  Settle();
  frame_.GetClientRect(&client);
  EXPECT_EQ(Place(frame_.status).bottom, client.bottom);
  EXPECT_EQ(Place(frame_.page).right, client.right);
  ASSERT_EQ(frame_.status.SendMessage(SB_GETPARTS, 3, reinterpret_cast<LPARAM>(edges)), 3);
  // The default pane takes all of the extra width, and the fixed panes keep their 410.
  EXPECT_EQ(edges[0], client.right - grip - 410);
}

TEST_F(Frames, MenuBarAndPopupMenuCommandsReachTheFrame) {
  ASSERT_TRUE(ChooseMenuBarItem(frame_.menuBar, kAbout));
  ASSERT_TRUE(WaitFor([this] { return !frame_.commands.empty(); }));
  EXPECT_EQ(frame_.commands, std::vector<WORD>{static_cast<WORD>(kAbout)});

  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(205));
  HMENU popup = GetSubMenu(menu, 0);
  ASSERT_NE(popup, nullptr);
  // Three items: Open, the separator and Exit.
  EXPECT_EQ(GetMenuItemCount(popup), 3);
  EXPECT_EQ(GetMenuItemID(popup, 0), kOpen);
  // A person picks from the popup while TrackPopupMenu waits for it.
  struct Pick {
    UINT id;
  };
  const Pick picks[] = {{kOpen}, {kExit}};
  for (const Pick& pick : picks) {
    SCOPED_TRACE(pick.id);
    frame_.commands.clear();
    // A thread timer with no window that fires about every 50 ms; it is the picker's clock.
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
    bool picked = false;
    // The thread timer's WM_TIMER has no window; a filter of the loop sees it.
    class Picker final : public CMessageFilter {
     public:
      Picker(UINT id, bool* done) : id_(id), done_(done) {}
      // A choice once the menu is up; after five seconds the menu is closed, so a failure
      // cannot leave the test waiting.
      BOOL PreTranslateMessage(MSG* message) override {
        // Only the window-less timer counts, and returning FALSE in every case lets each message
        // go on to be dispatched.
        if (message->message != WM_TIMER || message->hwnd != nullptr) return FALSE;
        // 100 ticks of 50 ms make the five seconds; done stops further picks once one succeeds.
        if (++ticks_ > 100) DismissPopupMenu();
        else if (!*done_) *done_ = ChoosePopupMenuItem(id_);
        return FALSE;
      }

     private:
      int ticks_ = 0;
      UINT id_;
      bool* done_;
    } picker(pick.id, &picked);
    CMessageLoop loop;
    loop.AddMessageFilter(&picker);
    // The loop is the thread's loop only around TrackPopupMenu; it is removed and the timer killed
    // before picker and loop leave scope at the end of the iteration.
    ui::AddThreadMessageLoop(&loop);
    // With TPM_RETURNCMD the chosen id is the return value, and it is 0 if the menu closed without
    // a choice.
    const BOOL chosen = TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, 100, 100, 0, frame_, nullptr);
    ui::RemoveThreadMessageLoop();
    KillTimer(nullptr, timer);
    EXPECT_TRUE(picked);
    EXPECT_EQ(static_cast<UINT>(chosen), pick.id);
    EXPECT_TRUE(frame_.commands.empty());  // TPM_RETURNCMD: nothing is posted
  }
  // EnableMenuItem returns the previous state, so the second call reports the grey set by the
  // first.
  EnableMenuItem(popup, kOpen, MF_BYCOMMAND | MF_GRAYED);
  EXPECT_EQ(EnableMenuItem(popup, kOpen, MF_BYCOMMAND | MF_ENABLED), static_cast<UINT>(MF_GRAYED));
  // An id that is not in the menu gives 0xFFFFFFFF.
  EXPECT_EQ(EnableMenuItem(popup, 4711, MF_BYCOMMAND), 0xFFFFFFFFu);
  EXPECT_TRUE(DestroyMenu(menu));
  // The handle is gone after the first DestroyMenu, so the second call fails.
  EXPECT_FALSE(DestroyMenu(menu));
}

TEST_F(Frames, TheMenuShowsTheToolbarsImageBesideEachCommandThatHasOne) {
  EXPECT_TRUE(frame_.imagesLoaded);
  const COLORREF green = RGB(0x20, 0xA0, 0x40);
  const COLORREF blue = RGB(0x20, 0x40, 0xC0);
  const struct {
    UINT id;
    bool green;
    bool blue;
  } cases[] = {{kExit, true, false}, {kAbout, false, true}, {kOpen, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int greens = CountMenuItemPixels(frame_.menuBar, c.id, green, 24);
    const int blues = CountMenuItemPixels(frame_.menuBar, c.id, blue, 24);
    // A negative count means the item was not found; the asserts rule that out for these three
    // ids, and id 4711 below shows it.
    ASSERT_GE(greens, 0);
    ASSERT_GE(blues, 0);
    // A 16 by 16 disc has some 180 pixels; none of either colour where there is no image.
    if (c.green) EXPECT_GT(greens, 100); else EXPECT_EQ(greens, 0);
    if (c.blue) EXPECT_GT(blues, 100); else EXPECT_EQ(blues, 0);
  }
  EXPECT_EQ(CountMenuItemPixels(frame_.menuBar, 4711, green), -1);
  SetLastError(0);
  // The table has no toolbar 129, so loading fails and sets the resource-not-found error;
  // SetLastError(0) first makes sure the code comes from this call.
  EXPECT_FALSE(frame_.menuBar.LoadImages(129));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(Frames, NotificationsOfAPaneReachTheFrameThroughTheSplitter) {
  TVINSERTSTRUCTW insert = {};
  insert.hParent = TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = const_cast<LPWSTR>(u"Sample Rate");
  // The insert message returns the new item's handle, or null on failure.
  auto item = reinterpret_cast<HTREEITEM>(SendMessageW(frame_.tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  ASSERT_NE(item, nullptr);
  const RECT row = TreeItemRect(frame_.tree, item);
  // A click in the middle of the row selects it; TVN_SELCHANGEDW goes to the splitter, the tree's
  // parent, and must be passed on to the frame to be counted.
  ASSERT_TRUE(ClickAt(frame_.tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  EXPECT_EQ(frame_.selections, 1);
}

}  // namespace
