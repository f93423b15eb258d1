// The control panel end to end: the simulated driver (ostreld) and the service (tavornsvc
// -console) as child processes, the control panel's main frame in this process. A person picks
// another sample rate on the "Sample Rate" page; the driver's rate changes and the status bar
// follows.
#include <signal.h>

#include "CplTestUtil.h"
#include "SimTest.h"
#include "resource.h"

using namespace cpltest;

namespace {

bool ServerRegistered() { return simtest::Status()["connections"]["byKind"]["server"] == 1; }

bool UnitIsSetUp(const std::string& serial) {
  const nlohmann::json status = simtest::Status();
  for (const nlohmann::json& unit : status["units"])
    if (unit["serial"] == serial) return !unit["soundDevices"].is_null() && !unit["channelNames"].is_null();
  return false;
}

DWORD DriverRate() { return simtest::Status()["streaming"]["sampleRate"].get<DWORD>(); }

class EndToEnd : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    ASSERT_TRUE(ostreld_.Ready());
    service_ = std::make_unique<simtest::Child>(std::vector<std::string>{TAVORNSVC, "-console"});
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(simtest::WaitUntil(ServerRegistered));
    ASSERT_TRUE(simtest::WaitUntil([] { return UnitIsSetUp("TAV00001"); }));
  }
  void TearDown() override {
    CplTest::TearDown();
    if (service_ != nullptr) {
      service_->Kill(SIGINT);
      EXPECT_EQ(service_->Finish(), 0);
    }
  }

  simtest::Ostreld ostreld_{{"--units", "1"}};
  std::unique_ptr<simtest::Child> service_;
};

TEST_F(EndToEnd, APersonChangesTheSampleRate) {
  const DWORD before = DriverRate();
  MainFrame& frame = OpenFrame();
  ASSERT_TRUE(client_.IsOpen());
  const std::u16string beforeText = u"Current sampling rate: " + FormatSampleRate(before);
  ASSERT_TRUE(uitest::WaitFor([&] { return StatusPanes().at(2) == beforeText; })) << Utf8(StatusPanes().at(2));

  // "Sample Rate" in the tree, as a person clicks it.
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  HTREEITEM item = tree.GetRootItem();
  ASSERT_NE(item, nullptr);
  const RECT row = uitest::TreeItemRect(tree, item);
  ASSERT_TRUE(uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  ASSERT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame.SampleRatePage()); }));
  CComboBox list(frame.SampleRatePage().GetDlgItem(IDC_RATE_LIST));
  EXPECT_EQ(uitest::ReadText(list), FormatSampleRate(before));

  // Another rate that is not a DSD rate.
  int choice = -1;
  DWORD wanted = 0;
  for (int i = 0; i < list.GetCount() && choice < 0; ++i) {
    const DWORD rate = static_cast<DWORD>(list.GetItemData(i));
    if (rate != before && !IsDsdSampleRate(rate)) {
      choice = i;
      wanted = rate;
    }
  }
  ASSERT_GE(choice, 0) << "the driver offers no other rate";
  ASSERT_TRUE(uitest::SelectComboItem(list, choice));
  ASSERT_TRUE(uitest::Click(frame.SampleRatePage().GetDlgItem(IDC_RATE_APPLY)));
  EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Utf8(Boxes()[0].text));

  EXPECT_TRUE(simtest::WaitUntil([wanted] { return DriverRate() == wanted; })) << DriverRate();
  const std::u16string afterText = u"Current sampling rate: " + FormatSampleRate(wanted);
  EXPECT_TRUE(uitest::WaitFor([&] { return StatusPanes().at(2) == afterText; }, 10000)) << Utf8(StatusPanes().at(2));
  EXPECT_EQ(uitest::ReadText(list), FormatSampleRate(wanted));
  EXPECT_TRUE(uitest::SaveScreenshot(frame, "cpl-end-to-end.png"));
}

}  // namespace
