// Shared helpers of the control panel's tests: the headless platform with the program's
// resources, the test tray and a message-box recorder, a thread message loop, the main frame
// opened as the program opens it, and what a person reads in the status bar.
#pragma once

#include <gtest/gtest.h>
#include <ui/MessageLoop.h>
#include <ui/TestDriver.h>
#include <w32/utf.h>

#include <memory>
#include <string>
#include <vector>

#include "MainFrame.h"
#include "Resources.h"

namespace cpltest {

// A message box the program asked for.
struct RecordedBox {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT type;
};

inline std::vector<RecordedBox>& Boxes() {
  static std::vector<RecordedBox> boxes;
  return boxes;
}

inline int RecordBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, void*) {
  Boxes().push_back({owner, text != nullptr ? text : u"", caption != nullptr ? caption : u"", type});
  return IDOK;
}

// The texts of the status bar's panes, left to right, as a person reads them.
inline std::vector<std::u16string> Panes(HWND statusBar) {
  const std::u16string all = uitest::ReadText(statusBar);
  std::vector<std::u16string> panes;
  size_t start = 0;
  for (;;) {
    const size_t bar = all.find(u" | ", start);
    panes.push_back(all.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start));
    if (bar == std::u16string::npos) break;
    start = bar + 3;
  }
  return panes;
}

inline std::string Utf8(const std::u16string& text) { return w32::Utf16ToUtf8(text); }

// The labels of the tree's root items, top to bottom, as a person reads them.
inline std::vector<std::u16string> RootLabels(CTreeViewCtrl& tree) {
  std::vector<std::u16string> labels;
  for (HTREEITEM item = tree.GetRootItem(); item != nullptr; item = tree.GetNextItem(item, TVGN_NEXT)) {
    WCHAR text[128] = {};
    TVITEMW data = {};
    data.mask = TVIF_TEXT | TVIF_HANDLE;
    data.hItem = item;
    data.pszText = text;
    data.cchTextMax = static_cast<int>(std::size(text));
    tree.SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    labels.push_back(text);
  }
  return labels;
}

// The root labels of a connected frame's tree while no unit has pages of its own.
inline const std::vector<std::u16string> kFixedTreeLabels = {u"Sample Rate",       u"Buffer Settings",
                                                             u"Devices",           u"ASIO IN Channels",
                                                             u"ASIO OUT Channels", u"Status Info",
                                                             u"Driver Info"};

// Clicks the root item labelled `label` as a person does (away from it first, so that the click
// changes the selection) and waits until `page` shows.
inline ::testing::AssertionResult OpenTreePage(MainFrame& frame, const std::u16string& label, HWND page) {
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  const std::vector<std::u16string> labels = RootLabels(tree);
  HTREEITEM item = tree.GetRootItem();
  for (size_t i = 0; i < labels.size() && labels[i] != label; ++i) item = tree.GetNextItem(item, TVGN_NEXT);
  if (item == nullptr) return ::testing::AssertionFailure() << "no tree item " << Utf8(label);
  tree.SelectItem(nullptr);
  const RECT row = uitest::TreeItemRect(tree, item);
  if (!uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2))
    return ::testing::AssertionFailure() << "the click on " << Utf8(label) << " did not go through";
  if (!uitest::WaitFor([page] { return uitest::IsShown(page); }))
    return ::testing::AssertionFailure() << "the page of " << Utf8(label) << " does not show";
  return ::testing::AssertionSuccess();
}

// The program's environment for one test: resources, the test tray, recorded message boxes and
// the thread's message loop; the main frame with its process-wide objects.
class CplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::UseHeadlessPlatform();
    ui::SetResources(&CplResources());
    uitest::UseTestTray(true);
    Boxes().clear();
    uitest::SetMessageBoxRecorder(RecordBox, nullptr);
    SetProgramCommandLine(u"");
    ui::AddThreadMessageLoop(&loop_);
  }
  void TearDown() override {
    if (frame_ != nullptr && frame_->IsWindow()) frame_->DestroyWindow();
    frame_.reset();
    uitest::Settle();
    // The main window ends the loop when it is destroyed; the quit message is not left for the
    // next test.
    MSG quit = {};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    ui::RemoveThreadMessageLoop();
    uitest::SetMessageBoxRecorder(nullptr, nullptr);
    uitest::UseTestTray(false);
    ui::SetResources(nullptr);
  }

  // Creates the main frame as the program does (hidden), then shows it unless `hidden`.
  MainFrame& OpenFrame(bool hidden = false) {
    frame_ = std::make_unique<MainFrame>(client_, thread_);
    const RECT rect = {100, 80, 100 + CPL_MIN_WIDTH, 80 + CPL_MIN_HEIGHT};
    EXPECT_NE(frame_->CreateMainWindow(rect), nullptr);
    if (!hidden) {
      frame_->ShowWindow(SW_SHOW);
      EXPECT_TRUE(uitest::WaitFor([this] { return uitest::IsShown(*frame_); }));
    }
    return *frame_;
  }
  std::vector<std::u16string> StatusPanes() { return Panes(frame_->StatusBar()); }

  CMessageLoop loop_;
  OstrelCplClient client_;
  WnPostWindowMessageThread thread_;
  std::unique_ptr<MainFrame> frame_;
};

}  // namespace cpltest
