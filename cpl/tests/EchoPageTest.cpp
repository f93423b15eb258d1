// The echo effect page on a scripted driver, used as a person uses it: the channel pairs the
// unit offers, the delay and amplification of the chosen pair read from the unit onto inverted
// faders with their read-outs, a fader moved writes both channels of the pair and reads back;
// the unit's channel count and maximum delay bound the list, the values and the faders.
#include <cstring>
#include <map>
#include <mutex>

#include "CplTestUtil.h"
#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

class EchoPage : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    OstrelDeviceInfo unit = MakeUnit(10, 11, u"TAV00002");
    unit.Flags |= OSTREL_DEVICE_FLAG_EFFECT_PLUGIN;
    driver_.SetDevices({unit});
    // The unit's effect: a channel count, a maximum delay, a delay and an amplification per
    // channel; writes recorded.
    driver_.SetScript(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelPluginParameter parameter = {};
      if (input.size() != sizeof parameter) return ScriptedDriver::Answer{OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      std::memcpy(&parameter, input.data(), sizeof parameter);
      switch (parameter.Selector) {
        case OSTREL_PLUGIN_CHANNEL_COUNT:
          parameter.ChannelCount = channels_;
          break;
        case OSTREL_PLUGIN_MAX_DELAY:
          parameter.MaxDelayMs = maxDelay_;
          break;
        case OSTREL_PLUGIN_DELAY:
          parameter.Entries[0].Value = delays_[parameter.Entries[0].Channel];
          break;
        case OSTREL_PLUGIN_AMPLIFICATION:
          parameter.Entries[0].Value = amplifications_[parameter.Entries[0].Channel];
          break;
        default:
          return ScriptedDriver::Answer{OSTREL_STATUS_INVALID_PARAMETER, {}};
      }
      return ScriptedDriver::RecordAnswer(parameter);
    });
    // The service refuses at once what the unit's device page asks of it.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      reply.Header.Status = OSTREL_STATUS_NOT_POSSIBLE;
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
    driver_.SetScript(IOCTL_OSTREL_SET_PLUGIN_PARAMETER, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelPluginParameter parameter = {};
      if (input.size() != sizeof parameter) return ScriptedDriver::Answer{OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      std::memcpy(&parameter, input.data(), sizeof parameter);
      writes_.push_back(parameter);
      auto& values = parameter.Selector == OSTREL_PLUGIN_DELAY ? delays_ : amplifications_;
      for (DWORD i = 0; i < parameter.EntryCount && i < OSTREL_MAX_PLUGIN_ENTRIES; ++i)
        values[parameter.Entries[i].Channel] = parameter.Entries[i].Value;
      return ScriptedDriver::Answer{};
    });
  }
  // The frame with the unit's pages, and the echo page shown as a person opens it.
  FormPlugin& OpenEchoPage() {
    MainFrame& frame = OpenFrame();
    OstrelMessage list;
    OstrelMessageInit(list, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED);
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, list);
    EXPECT_TRUE(uitest::WaitFor([&] { return frame.PluginPages().size() == 1; }));
    FormPlugin& page = *frame.PluginPages().at(0);
    CTreeViewCtrl& tree = frame.PageTree().Tree();
    HTREEITEM devices = tree.GetRootItem();
    for (const std::u16string& label : RootLabels(tree)) {
      if (label == u"Devices") break;
      devices = tree.GetNextItem(devices, TVGN_NEXT);
    }
    HTREEITEM echo = tree.GetNextItem(tree.GetNextItem(devices, TVGN_CHILD), TVGN_NEXT);
    tree.SelectItem(nullptr);
    const RECT row = uitest::TreeItemRect(tree, echo);
    EXPECT_TRUE(uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
    EXPECT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(page); }));
    channels_combo_ = page.GetDlgItem(IDC_ECHO_CHANNELS);
    delay_ = page.GetDlgItem(IDC_ECHO_DELAY);
    amplification_ = page.GetDlgItem(IDC_ECHO_AMPLIFICATION);
    delayText_ = page.GetDlgItem(IDC_ECHO_DELAY_TEXT);
    amplificationText_ = page.GetDlgItem(IDC_ECHO_AMPLIFICATION_TEXT);
    return page;
  }
  std::vector<std::u16string> Pairs() const {
    std::vector<std::u16string> pairs;
    CComboBox combo(channels_combo_);
    for (int i = 0; i < combo.GetCount(); ++i) pairs.push_back(combo.GetLBText(i));
    return pairs;
  }
  std::vector<DWORD_PTR> PairData() const {
    std::vector<DWORD_PTR> data;
    CComboBox combo(channels_combo_);
    for (int i = 0; i < combo.GetCount(); ++i) data.push_back(combo.GetItemData(i));
    return data;
  }
  std::vector<OstrelPluginParameter> Writes() {
    std::lock_guard<std::mutex> guard(lock_);
    return writes_;
  }
  template <class T>
  void Set(T& member, T value) {
    std::lock_guard<std::mutex> guard(lock_);
    member = value;
  }

  ScriptedDriver driver_;
  std::mutex lock_;  // guards the unit's effect below
  DWORD channels_ = 6;
  DWORD maxDelay_ = 250;
  std::map<DWORD, DWORD> delays_ = {{0, 40}, {2, 120}};
  std::map<DWORD, DWORD> amplifications_ = {{0, 500}, {2, 15}};
  std::vector<OstrelPluginParameter> writes_;
  HWND channels_combo_ = nullptr;
  HWND delay_ = nullptr;
  HWND amplification_ = nullptr;
  HWND delayText_ = nullptr;
  HWND amplificationText_ = nullptr;
};

TEST_F(EchoPage, ThePairsAndTheFirstPairsValuesOnInvertedFaders) {
  OpenEchoPage();
  EXPECT_EQ(Pairs(), (std::vector<std::u16string>{u"Channel 01/02", u"Channel 03/04", u"Channel 05/06"}));
  EXPECT_EQ(PairData(), (std::vector<DWORD_PTR>{0, 2, 4}));
  EXPECT_EQ(uitest::ReadText(channels_combo_), u"Channel 01/02");
  EXPECT_EQ(CTrackBarCtrl(delay_).GetRangeMax(), 250);
  EXPECT_EQ(CTrackBarCtrl(delay_).GetPos(), 250 - 40);
  EXPECT_EQ(uitest::ReadText(delayText_), u"40 ms");
  EXPECT_EQ(CTrackBarCtrl(amplification_).GetRangeMax(), 1000);
  EXPECT_EQ(CTrackBarCtrl(amplification_).GetPos(), 500);
  EXPECT_EQ(uitest::ReadText(amplificationText_), u"0.50");
  EXPECT_TRUE(uitest::ShowsWholeText(delayText_));
  EXPECT_TRUE(uitest::ShowsWholeText(amplificationText_));
}

TEST_F(EchoPage, AnotherPairReadsItsOwnValues) {
  OpenEchoPage();
  ASSERT_TRUE(uitest::SelectComboItem(channels_combo_, 1));
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(delayText_) == u"120 ms"; }))
      << Utf8(uitest::ReadText(delayText_));
  EXPECT_EQ(CTrackBarCtrl(delay_).GetPos(), 130);
  EXPECT_EQ(uitest::ReadText(amplificationText_), u"0.01");
  EXPECT_EQ(CTrackBarCtrl(amplification_).GetPos(), 985);
}

TEST_F(EchoPage, AFaderMovedWritesBothChannelsOfThePairAndReadsBack) {
  OpenEchoPage();
  // The delay fader dragged to position 30 of 250: 220 ms on channels 0 and 1.
  const POINT from = {(uitest::TrackbarThumbRect(delay_).left + uitest::TrackbarThumbRect(delay_).right) / 2,
                      (uitest::TrackbarThumbRect(delay_).top + uitest::TrackbarThumbRect(delay_).bottom) / 2};
  ASSERT_TRUE(uitest::Drag(delay_, from, uitest::TrackbarPointOf(delay_, 30)));
  ASSERT_TRUE(uitest::WaitFor([&] { return !Writes().empty(); }));
  uitest::Settle();
  // Where the thumb lands is a matter of pixels: within one position of 30.
  const int position = CTrackBarCtrl(delay_).GetPos();
  EXPECT_NEAR(position, 30, 1);
  const DWORD delay = 250 - static_cast<DWORD>(position);
  const OstrelPluginParameter last = Writes().back();
  EXPECT_EQ(last.Selector, OSTREL_PLUGIN_DELAY);
  EXPECT_EQ(last.EntryCount, 2u);
  EXPECT_EQ(last.Entries[0].Channel, 0u);
  EXPECT_EQ(last.Entries[0].Value, delay);
  EXPECT_EQ(last.Entries[1].Channel, 1u);
  EXPECT_EQ(last.Entries[1].Value, delay);
  EXPECT_EQ(Utf8(uitest::ReadText(delayText_)), std::to_string(delay) + " ms");
  // The amplification fader by keys: one line down from 500 (position 500) lowers it by one.
  SetFocus(amplification_);
  ASSERT_TRUE(uitest::PressKey(amplification_, VK_DOWN));
  ASSERT_TRUE(uitest::WaitFor([&] { return Writes().back().Selector == OSTREL_PLUGIN_AMPLIFICATION; }));
  EXPECT_EQ(Writes().back().Entries[0].Value, 1000u - static_cast<DWORD>(CTrackBarCtrl(amplification_).GetPos()));
  EXPECT_EQ(Writes().back().Entries[1].Channel, 1u);
}

TEST_F(EchoPage, TheAmplificationReadOutShowsHundredths) {
  struct Case {
    DWORD value;
    const char16_t* text;
  };
  const Case cases[] = {{7, u"0.00"}, {15, u"0.01"}, {500, u"0.50"}, {1000, u"1.00"}};
  FormPlugin& page = OpenEchoPage();
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      amplifications_[0] = c.value;
    }
    page.Update();
    EXPECT_EQ(uitest::ReadText(amplificationText_), c.text) << c.value;
  }
}

TEST_F(EchoPage, TheUnitsCountAndMaximumBoundTheListAndTheFaders) {
  struct Case {
    DWORD channels;
    DWORD maxDelay;
    DWORD delay;
    size_t pairs;
    int rangeMax;
    int position;
  };
  const Case cases[] = {
      {5, 250, 40, 2, 250, 210},           // an odd last channel has no pair
      {0, 250, 40, 0, 250, 0},             // no channels: no pair, nothing read
      {6, 0, 40, 3, 100, 60},              // no maximum: the default range
      {6, 100000, 40, 3, 0x7FFF, 0x7FFF - 40},  // beyond a fader: cut to its range
      {6, 250, 900, 3, 250, 0},            // a delay beyond the maximum sits at the top
      {0xFFFFFFFF, 250, 40, 32, 250, 210},  // at most the pairs one record can name
  };
  for (const Case& c : cases) {
    Set(channels_, c.channels);
    Set(maxDelay_, c.maxDelay);
    {
      std::lock_guard<std::mutex> guard(lock_);
      delays_[0] = c.delay;
    }
    FormPlugin& page = OpenEchoPage();
    EXPECT_EQ(Pairs().size(), c.pairs) << c.channels;
    EXPECT_EQ(CTrackBarCtrl(delay_).GetRangeMin(), 0);
    EXPECT_EQ(CTrackBarCtrl(delay_).GetRangeMax(), c.rangeMax) << c.maxDelay;
    EXPECT_EQ(CTrackBarCtrl(delay_).GetPos(), c.position) << c.channels << " " << c.maxDelay << " " << c.delay;
    if (c.pairs > 0) {
      EXPECT_EQ(uitest::ReadText(delayText_), c.delay == 40 ? u"40 ms" : u"900 ms");
    }
    EXPECT_EQ(page.MaxDelay(), static_cast<DWORD>(c.rangeMax));
    frame_->DestroyWindow();
    frame_.reset();
    uitest::Settle();
    MSG quit = {};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
}

TEST_F(EchoPage, WithoutAPairTheFadersSendNothing) {
  Set(channels_, DWORD{1});
  OpenEchoPage();
  EXPECT_TRUE(Pairs().empty());
  SetFocus(delay_);
  ASSERT_TRUE(uitest::PressKey(delay_, VK_DOWN));
  uitest::Settle();
  EXPECT_TRUE(Writes().empty());
}

}  // namespace

namespace {

// The echo effect page as a person sees it, for the documentation.
TEST_F(EchoPage, Screenshot) {
  OpenEchoPage();
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, SCREENSHOT_DIR "/echo-page.png"));
}

}  // namespace
