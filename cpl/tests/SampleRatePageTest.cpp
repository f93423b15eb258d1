// The sample rate page on a scripted driver, used as a person uses it: the rates listed with the
// current one selected, the DSD note, a chosen rate sent to the service, a refused change shown
// in the error box, the DSD rates refused with a warning, and nothing sent without a choice.
#include "CplTestUtil.h"

#include <cstring>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

constexpr DWORD kRates[] = {44100, 48000, 96000, 2822400, 5644800};
const char16_t* const kRateTexts[] = {u"44.100 kHz", u"48.000 kHz", u"96.000 kHz", u"2822.400 kHz", u"5644.800 kHz"};

class SampleRatePage : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    SetCurrentRate(48000);
    // Each request is answered with the reply status the test chose.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      requests_.push_back(request);
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      reply.Header.Status = replyStatus_;
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
  }
  void SetCurrentRate(DWORD current) {
    OstrelSampleRateInfo info = {};
    info.CurrentRate = current;
    for (DWORD rate : kRates) info.Rates[info.Count++] = rate;
    driver_.SetRecord(IOCTL_OSTREL_GET_SAMPLE_RATES, info);
  }
  // Opens the frame and the page through the tree, as a person does.
  void OpenPage() {
    MainFrame& frame = OpenFrame();
    CTreeViewCtrl& tree = frame.PageTree().Tree();
    HTREEITEM item = tree.GetRootItem();
    ASSERT_NE(item, nullptr);
    tree.SelectItem(nullptr);
    const RECT row = uitest::TreeItemRect(tree, item);
    ASSERT_TRUE(uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
    ASSERT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(frame.SampleRatePage()); }));
    list_ = frame.SampleRatePage().GetDlgItem(IDC_RATE_LIST);
    apply_ = frame.SampleRatePage().GetDlgItem(IDC_RATE_APPLY);
    dsd_ = frame.SampleRatePage().GetDlgItem(IDC_DSD_ACTIVE);
  }
  int Selected() { return static_cast<int>(SendMessageW(list_, CB_GETCURSEL, 0, 0)); }
  size_t RateReads() { return driver_.CallCount(IOCTL_OSTREL_GET_SAMPLE_RATES); }

  ScriptedDriver driver_;
  std::vector<OstrelMessage> requests_;
  DWORD replyStatus_ = 0;
  HWND list_ = nullptr;
  HWND apply_ = nullptr;
  HWND dsd_ = nullptr;
};

TEST_F(SampleRatePage, TheListShowsTheRatesWithTheCurrentOneSelected) {
  const struct {
    DWORD current;
    int selected;
    bool dsd;
  } cases[] = {{48000, 1, false}, {2822400, 3, true}, {5644800, 4, true}, {32000, -1, false}, {44100, 0, false}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    SetCurrentRate(c.current);
    if (first) OpenPage();
    else frame_->SampleRatePage().Update();
    first = false;
    ASSERT_EQ(SendMessageW(list_, CB_GETCOUNT, 0, 0), 5);
    for (int i = 0; i < 5; ++i) {
      CComboBox list(list_);
      EXPECT_EQ(list.GetLBText(i), kRateTexts[i]);
      EXPECT_EQ(list.GetItemData(i), kRates[i]);
    }
    EXPECT_EQ(Selected(), c.selected);
    EXPECT_EQ(uitest::ReadText(list_), c.selected >= 0 ? kRateTexts[c.selected] : u"");
    EXPECT_EQ(uitest::IsShown(dsd_), c.dsd);
    EXPECT_TRUE(IsWindowEnabled(list_));
    EXPECT_TRUE(IsWindowEnabled(apply_));
  }
  EXPECT_EQ(uitest::ReadText(dsd_), u"DSD mode is active.");
}

TEST_F(SampleRatePage, AChosenRateGoesToTheService) {
  OpenPage();
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, "cpl-sample-rate-page.png"));
  ASSERT_TRUE(uitest::SelectComboItem(list_, 2));
  ASSERT_TRUE(uitest::Click(apply_));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].Header.Code, OSTREL_REQUEST_SET_SAMPLE_RATE);
  DWORD rate = 0;
  ASSERT_EQ(OstrelMessageGetDataExact(requests_[0], &rate, sizeof rate), 0u);
  EXPECT_EQ(rate, 96000u);
  EXPECT_TRUE(Boxes().empty());
  // The page read the driver again: the rate in force (still 48 kHz here) is selected.
  EXPECT_EQ(Selected(), 1);
}

TEST_F(SampleRatePage, ARefusedChangeShowsTheErrorBoxAndRereadsTheDriver) {
  OpenPage();
  replyStatus_ = OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  ASSERT_TRUE(uitest::SelectComboItem(list_, 0));
  const size_t reads = RateReads();
  ASSERT_TRUE(uitest::Click(apply_));
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, u"Changing the sample rate failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE).");
  EXPECT_EQ(Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(Boxes()[0].caption, u"Tavorn Control Panel");
  EXPECT_EQ(Boxes()[0].owner, frame_->SampleRatePage().m_hWnd);
  EXPECT_EQ(RateReads(), reads + 1);
  EXPECT_EQ(Selected(), 1);
}

TEST_F(SampleRatePage, DsdRatesAreRefusedWithAWarningAndNoRequest) {
  OpenPage();
  for (int index : {3, 4}) {
    SCOPED_TRACE(index);
    Boxes().clear();
    ASSERT_TRUE(uitest::SelectComboItem(list_, index));
    ASSERT_TRUE(uitest::Click(apply_));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text,
              u"Changing to this the sample rate prohibited.\n"
              u"It sample rate can be installed only from ASIO host for DSD mode.");
    EXPECT_EQ(Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    EXPECT_EQ(Boxes()[0].caption, u"Tavorn Control Panel");
    EXPECT_EQ(Boxes()[0].owner, frame_->SampleRatePage().m_hWnd);
    EXPECT_EQ(Selected(), 1);  // read again: the rate in force
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(SampleRatePage, WithoutASelectionTheButtonDoesNothing) {
  SetCurrentRate(32000);
  OpenPage();
  ASSERT_EQ(Selected(), -1);
  const size_t reads = RateReads();
  ASSERT_TRUE(uitest::Click(apply_));
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(RateReads(), reads);
}

TEST_F(SampleRatePage, AListTheDriverCannotGiveLeavesThePageDisabled) {
  OpenPage();
  SetCurrentRate(2822400);
  frame_->SampleRatePage().Update();
  ASSERT_TRUE(uitest::IsShown(dsd_));
  driver_.SetScript(IOCTL_OSTREL_GET_SAMPLE_RATES, [](const std::vector<BYTE>&) {
    return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
  });
  frame_->SampleRatePage().Update();
  EXPECT_EQ(SendMessageW(list_, CB_GETCOUNT, 0, 0), 0);
  EXPECT_FALSE(IsWindowEnabled(list_));
  EXPECT_FALSE(IsWindowEnabled(apply_));
  EXPECT_TRUE(uitest::IsShown(dsd_));  // keeps its visibility
}

}  // namespace
