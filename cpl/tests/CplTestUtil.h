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
