// The status info page on a scripted driver, as a person sees it: the five counters with their
// values, non-zero values in red, the description of the selected counter, the refresh once a
// second only while the page is current, failed reads that leave the values, and the list and
// description following the page's size.
#include "CplTestUtil.h"

#include <algorithm>
#include <cstring>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

const char16_t* const kNames[] = {u"Streaming Error Count", u"FIFO Error Count", u"ASIO Error Count",
                                  u"WDM Audio Error Count", u"WDM MIDI Error Count"};
constexpr const char16_t* kHint = u"Select a counter to see its description.";
constexpr COLORREF kRed = RGB(255, 0, 0);

class StatusInfoPage : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    SetCounters({0, 0, 0, 0, 0});
  }
  // What the driver answers to the counter query from now on.
  void SetCounters(const OstrelErrorCounters& counters, DWORD status = 0) {
    driver_.SetRecord(IOCTL_OSTREL_GET_ERROR_COUNTERS, counters, status);
  }
  void OpenPage() {
    MainFrame& frame = OpenFrame();
    ASSERT_TRUE(OpenTreePage(frame, u"Status Info", frame.StatusInfoPage()));
    list_ = frame.StatusInfoPage().GetDlgItem(IDC_COUNTER_LIST);
    description_ = frame.StatusInfoPage().GetDlgItem(IDC_COUNTER_DESCRIPTION);
  }
  std::vector<std::u16string> Values() {
    std::vector<std::u16string> values;
    for (int row = 0; row < 5; ++row) values.push_back(uitest::ReadCell(list_, row, 1));
    return values;
  }
  size_t CounterReads() {
    const std::vector<ScriptedDriver::Call> calls = driver_.Calls();
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [](const auto& c) { return c.code == IOCTL_OSTREL_GET_ERROR_COUNTERS; }));
  }
  int RedPixels(int row, int column) {
    uitest::Settle();
    return uitest::CountPixels(list_, uitest::ListCellRect(list_, row, column), kRed, 60);
  }

  ScriptedDriver driver_;
  HWND list_ = nullptr;
  HWND description_ = nullptr;
};

TEST_F(StatusInfoPage, TheListShowsTheFiveCountersWithTheirValues) {
  // Before the first successful read the value column is empty.
  SetCounters({}, OSTREL_STATUS_NOT_POSSIBLE);
  OpenPage();
  ASSERT_EQ(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0), 5);
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(uitest::ReadCell(list_, row, 0), kNames[row]);
    EXPECT_EQ(uitest::ReadCell(list_, row, 1), u"");
  }
  EXPECT_EQ(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 0, 0), 150);
  EXPECT_EQ(SendMessageW(list_, LVM_GETCOLUMNWIDTH, 1, 0), 100);
  const DWORD extended = static_cast<DWORD>(SendMessageW(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
  EXPECT_EQ(extended & (LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT), LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  EXPECT_EQ(uitest::ReadText(description_), kHint);
  EXPECT_EQ(uitest::ReadText(frame_->StatusInfoPage().GetDlgItem(IDC_COUNTER_DESCRIPTION_GROUP)), u"Description");

  // Each counter in its row, in the record's order.
  SetCounters({1, 22, 333, 4444, 4294967295u});
  frame_->StatusInfoPage().Update();
  EXPECT_EQ(Values(), (std::vector<std::u16string>{u"1", u"22", u"333", u"4444", u"4294967295"}));
}

TEST_F(StatusInfoPage, NonZeroValuesAreRedAndEverythingElseBlack) {
  const struct {
    const char* name;
    OstrelErrorCounters counters;
  } cases[] = {
      {"all zero", {0, 0, 0, 0, 0}},
      {"ASIO 3", {0, 0, 3, 0, 0}},
      {"FIFO and WDM MIDI", {0, 7, 0, 0, 12}},
  };
  OpenPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCounters(c.counters);
    frame_->StatusInfoPage().Update();
    const DWORD values[] = {c.counters.StreamingErrors, c.counters.FifoErrors, c.counters.AsioErrors,
                            c.counters.WdmAudioErrors, c.counters.WdmMidiErrors};
    for (int row = 0; row < 5; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(RedPixels(row, 0), 0);
      if (values[row] != 0) EXPECT_GT(RedPixels(row, 1), 3);
      else EXPECT_EQ(RedPixels(row, 1), 0);
      // The text itself is drawn in black.
      EXPECT_GT(uitest::CountPixels(list_, uitest::ListCellRect(list_, row, 0), RGB(0, 0, 0), 60), 3);
      const COLORREF valueColor = values[row] != 0 ? kRed : RGB(0, 0, 0);
      EXPECT_GT(uitest::CountPixels(list_, uitest::ListCellRect(list_, row, 1), valueColor, 60), 3);
    }
  }
  SetCounters({0, 0, 3, 0, 0});
  frame_->StatusInfoPage().Update();
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, "cpl-status-info-page.png"));
}

TEST_F(StatusInfoPage, TheSelectedCounterIsExplained) {
  const char16_t* const descriptions[] = {
      u"This counter is incremented if an interruption in the isochronous USB stream is detected by the driver. "
      u"If this counter is incremented then sample data was lost.",
      u"This counter is incremented if an interruption in the isochronous USB stream is detected by the hardware. "
      u"This could be caused by CRC errors on the USB. Try to use another cable, or a shorter cable, or try to use a "
      u"different USB port on your PC.",
      u"This counter is incremented if the ASIO thread missed a switch event issued by the driver. This happens if "
      u"thread latency in user mode is too long for the currently selected ASIO buffer size. If this counter is "
      u"incremented then sample data was lost.",
      u"This counter is incremented every time a WDM audio buffer is missing in the driver. This happens if WDM "
      u"audio based user mode applications do not provide buffers in time, e.g. due to excessive thread latency. If "
      u"this counter is incremented then sample data was lost.",
      u"This counter is incremented every time a WDM MIDI buffer is missing in the driver. This happens if WDM MIDI "
      u"based user mode applications do not provide buffers in time, e.g. due to excessive thread latency. If this "
      u"counter is incremented then MIDI data was lost.",
  };
  OpenPage();
  for (int row : {1, 0, 4, 2, 3}) {
    SCOPED_TRACE(row);
    ASSERT_TRUE(uitest::ClickListItem(list_, row));
    EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(description_) == descriptions[row]; }))
        << Utf8(uitest::ReadText(description_));
  }
  // The description stays with the selection when the values are read again.
  frame_->StatusInfoPage().Update();
  EXPECT_EQ(uitest::ReadText(description_), descriptions[3]);
  // A click below the rows clears the selection.
  const RECT last = uitest::ListCellRect(list_, 4, 0);
  ASSERT_TRUE(uitest::ClickAt(list_, last.left + 10, last.bottom + 20));
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(description_) == kHint; }))
      << Utf8(uitest::ReadText(description_));
}

TEST_F(StatusInfoPage, TheValuesAreReadEverySecondOnlyWhileThePageIsCurrent) {
  OpenPage();
  EXPECT_EQ(Values().at(2), u"0");
  // Current: the page follows the driver within the next ticks.
  SetCounters({0, 0, 5, 0, 0});
  EXPECT_TRUE(uitest::WaitFor([this] { return Values().at(2) == u"5"; }, 2500));
  // Another page is shown: no more reads, the values stay.
  ASSERT_TRUE(OpenTreePage(*frame_, u"Sample Rate", frame_->SampleRatePage()));
  EXPECT_FALSE(uitest::IsShown(frame_->StatusInfoPage()));
  SetCounters({0, 0, 6, 0, 0});
  const size_t reads = CounterReads();
  EXPECT_FALSE(uitest::WaitFor([&] { return CounterReads() != reads; }, 2500));
  EXPECT_EQ(Values().at(2), u"5");
  // Back: read at once, and the ticks run again.
  ASSERT_TRUE(OpenTreePage(*frame_, u"Status Info", frame_->StatusInfoPage()));
  EXPECT_EQ(Values().at(2), u"6");
  SetCounters({0, 0, 7, 0, 0});
  EXPECT_TRUE(uitest::WaitFor([this] { return Values().at(2) == u"7"; }, 2500));
}

TEST_F(StatusInfoPage, AFailedReadLeavesTheLastValues) {
  SetCounters({3, 0, 0, 0, 9});
  OpenPage();
  const std::vector<std::u16string> shown = {u"3", u"0", u"0", u"0", u"9"};
  ASSERT_EQ(Values(), shown);
  // The driver refuses: a tick reads and changes nothing.
  SetCounters({}, OSTREL_STATUS_NOT_POSSIBLE);
  const size_t reads = CounterReads();
  ASSERT_TRUE(uitest::WaitFor([&] { return CounterReads() > reads; }, 2500));
  EXPECT_EQ(Values(), shown);
  EXPECT_GT(RedPixels(4, 1), 3);
  // Without a connection nothing is read at all.
  frame_->Disconnect();
  driver_.ClearCalls();
  frame_->StatusInfoPage().Update();
  EXPECT_EQ(CounterReads(), 0u);
  EXPECT_EQ(Values(), shown);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(StatusInfoPage, TheListGrowsWithThePageAndTheDescriptionMovesDown) {
  OpenPage();
  FormStatusInfo& page = frame_->StatusInfoPage();
  HWND group = page.GetDlgItem(IDC_COUNTER_DESCRIPTION_GROUP);
  const auto place = [&page](HWND control) {
    RECT rect = {};
    GetWindowRect(control, &rect);
    POINT corner = {rect.left, rect.top};
    ScreenToClient(page, &corner);
    return RECT{corner.x, corner.y, corner.x + rect.right - rect.left, corner.y + rect.bottom - rect.top};
  };
  RECT pageBefore = {};
  page.GetClientRect(&pageBefore);
  const RECT listBefore = place(list_);
  const RECT groupBefore = place(group);
  const RECT textBefore = place(description_);
  frame_->SetWindowPos(nullptr, 0, 0, CPL_MIN_WIDTH + 120, CPL_MIN_HEIGHT + 90, SWP_NOMOVE | SWP_NOZORDER);
  uitest::Settle();
  RECT pageAfter = {};
  page.GetClientRect(&pageAfter);
  const int dx = pageAfter.right - pageBefore.right;
  const int dy = pageAfter.bottom - pageBefore.bottom;
  ASSERT_GT(dx, 0);
  ASSERT_GT(dy, 0);
  const struct {
    const char* name;
    HWND control;
    RECT before;
    bool moves;  // down with the bottom edge, or grows in height
  } cases[] = {
      {"list", list_, listBefore, false}, {"group", group, groupBefore, true}, {"text", description_, textBefore, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RECT after = place(c.control);
    EXPECT_EQ(after.left, c.before.left);
    EXPECT_EQ(after.right, c.before.right + dx);
    EXPECT_EQ(after.top, c.before.top + (c.moves ? dy : 0));
    EXPECT_EQ(after.bottom, c.before.bottom + dy);
  }
}

}  // namespace
