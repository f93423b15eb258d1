// The buffer settings page on a scripted driver, used as a person uses it: the two levels shown
// by name with their latencies, levels without a name, the chosen levels sent to the service
// with the driver's third value, a refused change and a failed read shown in the error box, the
// page without a driver connection, and the settings-changed notification refreshing it.
#include "CplTestUtil.h"

#include <cstring>

#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

const std::vector<std::u16string> kBufferSizeNames = {u"Minimum", u"ExtraSmall", u"Small",
                                                      u"Large",   u"ExtraLarge", u"Safe"};
const std::vector<std::u16string> kAsioBufferSizeNames = {u"Minimum", u"Small", u"Large", u"Maximum"};

OstrelBufferSizeInfo Sizes(DWORD level, DWORD asioLevel, DWORD firstUs, DWORD secondUs, DWORD samples) {
  OstrelBufferSizeInfo info = {};
  info.BufferSize = level;
  info.AsioBufferSize = asioLevel;
  info.PassBack = 0x5A5A0003;
  info.LatencyFirstUs = firstUs;
  info.LatencySecondUs = secondUs;
  info.LatencySecondSamples = samples;
  return info;
}

OstrelMessage Notification(DWORD code) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  return message;
}

class BufferSettingsPage : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    SetSizes(Sizes(2, 1, 5333, 10000, 480));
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
  // What the driver answers to the buffer-size query from now on.
  void SetSizes(const OstrelBufferSizeInfo& info, DWORD status = 0) {
    driver_.SetRecord(IOCTL_OSTREL_GET_BUFFER_SIZES, info, status);
  }
  void OpenPage() {
    MainFrame& frame = OpenFrame();
    ASSERT_TRUE(OpenTreePage(frame, u"Buffer Settings", frame.BufferSettingsPage()));
    FormBufferSettings& page = frame.BufferSettingsPage();
    list_ = page.GetDlgItem(IDC_BUFFER_SIZE_LIST);
    asioList_ = page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LIST);
    latency_ = page.GetDlgItem(IDC_BUFFER_SIZE_LATENCY);
    asioLatency_ = page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LATENCY);
    apply_ = page.GetDlgItem(IDC_BUFFER_APPLY);
  }
  std::vector<HWND> Controls() { return {list_, latency_, asioList_, asioLatency_, apply_}; }
  static int Selected(HWND list) { return static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)); }
  size_t SizeReads() { return driver_.CallCount(IOCTL_OSTREL_GET_BUFFER_SIZES); }

  ScriptedDriver driver_;
  std::vector<OstrelMessage> requests_;
  DWORD replyStatus_ = 0;
  HWND list_ = nullptr;
  HWND asioList_ = nullptr;
  HWND latency_ = nullptr;
  HWND asioLatency_ = nullptr;
  HWND apply_ = nullptr;
};

TEST_F(BufferSettingsPage, TheListsNameTheLevels) {
  OpenPage();
  const struct {
    HWND list;
    const std::vector<std::u16string>& names;
  } lists[] = {{list_, kBufferSizeNames}, {asioList_, kAsioBufferSizeNames}};
  for (const auto& l : lists) {
    CComboBox list(l.list);
    ASSERT_EQ(list.GetCount(), static_cast<int>(l.names.size()));
    for (int i = 0; i < list.GetCount(); ++i) {
      EXPECT_EQ(list.GetLBText(i), l.names[static_cast<size_t>(i)]);
      EXPECT_EQ(list.GetItemData(i), static_cast<DWORD_PTR>(i));
    }
  }
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, "cpl-buffer-settings-page.png"));
}

TEST_F(BufferSettingsPage, ThePageShowsTheLevelsInForceAndTheirLatencies) {
  const struct {
    OstrelBufferSizeInfo info;
    int selected;
    int asioSelected;
    const char16_t* latency;
    const char16_t* asioLatency;
  } cases[] = {
      {Sizes(2, 1, 5333, 10000, 480), 2, 1, u"5.3 millisecs\n", u"10.0 millisecs\n480 samples"},
      {Sizes(0, 0, 1000, 2666, 128), 0, 0, u"1.0 millisecs\n", u"2.6 millisecs\n128 samples"},
      {Sizes(5, 3, 999, 0, 0), 5, 3, u"0.9 millisecs\n", u"0.0 millisecs\n0 samples"},
      // Levels without a name keep the list's selection; the latencies still follow.
      {Sizes(6, 2, 42000, 21333, 1024), 5, 2, u"42.0 millisecs\n", u"21.3 millisecs\n1024 samples"},
      {Sizes(1, 4, 4000, 8000, 384), 1, 2, u"4.0 millisecs\n", u"8.0 millisecs\n384 samples"},
      {Sizes(3, 0xFFFFFFFF, 4294967295u, 100, 4), 3, 2, u"4294967.2 millisecs\n", u"0.1 millisecs\n4 samples"},
  };
  OpenPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.BufferSize * 10 + c.info.AsioBufferSize);
    SetSizes(c.info);
    frame_->BufferSettingsPage().Update();
    EXPECT_EQ(Selected(list_), c.selected);
    EXPECT_EQ(Selected(asioList_), c.asioSelected);
    EXPECT_EQ(uitest::ReadText(list_), kBufferSizeNames[static_cast<size_t>(c.selected)]);
    EXPECT_EQ(uitest::ReadText(asioList_), kAsioBufferSizeNames[static_cast<size_t>(c.asioSelected)]);
    EXPECT_EQ(CWindow(latency_).GetWindowText(), c.latency) << Utf8(CWindow(latency_).GetWindowText());
    EXPECT_EQ(CWindow(asioLatency_).GetWindowText(), c.asioLatency) << Utf8(CWindow(asioLatency_).GetWindowText());
    for (HWND control : Controls()) EXPECT_TRUE(IsWindowEnabled(control));
  }
}

TEST_F(BufferSettingsPage, TheChosenLevelsGoToTheServiceWithTheDriversThirdValue) {
  OpenPage();
  ASSERT_TRUE(uitest::SelectComboItem(list_, 4));
  ASSERT_TRUE(uitest::SelectComboItem(asioList_, 3));
  const size_t reads = SizeReads();
  ASSERT_TRUE(uitest::Click(apply_));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].Header.Code, OSTREL_REQUEST_SET_BUFFER_SIZES);
  OstrelBufferSizeRequest sent = {};
  ASSERT_EQ(OstrelMessageGetDataExact(requests_[0], &sent, sizeof sent), 0u);
  EXPECT_EQ(sent.BufferSize, 4u);
  EXPECT_EQ(sent.AsioBufferSize, 3u);
  EXPECT_EQ(sent.PassBack, 0x5A5A0003u);
  EXPECT_TRUE(Boxes().empty());
  // One read for the request, one to show the settings in force (still levels 2 and 1 here).
  EXPECT_EQ(SizeReads(), reads + 2);
  EXPECT_EQ(Selected(list_), 2);
  EXPECT_EQ(Selected(asioList_), 1);
}

TEST_F(BufferSettingsPage, AListWithoutASelectionSendsItsErrorValue) {
  // The driver's first answer names no buffer-size level: that list never gets a selection.
  SetSizes(Sizes(6, 3, 5333, 10000, 480));
  OpenPage();
  ASSERT_EQ(Selected(list_), -1);
  ASSERT_TRUE(uitest::Click(apply_));
  ASSERT_EQ(requests_.size(), 1u);
  OstrelBufferSizeRequest sent = {};
  ASSERT_EQ(OstrelMessageGetDataExact(requests_[0], &sent, sizeof sent), 0u);
  EXPECT_EQ(sent.BufferSize, 0xFFFFFFFFu);
  EXPECT_EQ(sent.AsioBufferSize, 3u);
}

TEST_F(BufferSettingsPage, FailuresShowTheErrorBoxAndThePageReadsTheDriverAgain) {
  const struct {
    const char* name;
    DWORD replyStatus;
    DWORD readStatus;  // of the read behind the click
    const char16_t* text;
    size_t requests;
    bool enabled;  // after the page read the driver again
  } cases[] = {
      {"refused", OSTREL_STATUS_SOUND_DEVICE_IN_USE, 0,
       u"Changing the buffer sizes failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE).", 1, true},
      {"no streaming unit", OSTREL_STATUS_NO_STREAMING_DEVICE, 0,
       u"Changing the buffer sizes failed. (Status=OSTREL_STATUS_NO_STREAMING_DEVICE).\n"
       u"There is no device selected for streaming.",
       1, true},
      {"read fails", 0, OSTREL_STATUS_NOT_POSSIBLE, u"Get the buffer sizes failed. (Status=OSTREL_STATUS_NOT_POSSIBLE).",
       0, false},
  };
  OpenPage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSizes(Sizes(2, 1, 5333, 10000, 480));
    frame_->BufferSettingsPage().Update();
    Boxes().clear();
    requests_.clear();
    replyStatus_ = c.replyStatus;
    ASSERT_TRUE(uitest::SelectComboItem(list_, 0));
    SetSizes(Sizes(2, 1, 5333, 10000, 480), c.readStatus);
    const size_t reads = SizeReads();
    ASSERT_TRUE(uitest::Click(apply_));
    EXPECT_EQ(requests_.size(), c.requests);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, c.text) << Utf8(Boxes()[0].text);
    EXPECT_EQ(Boxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(Boxes()[0].caption, u"Tavorn Control Panel");
    EXPECT_EQ(Boxes()[0].owner, frame_->BufferSettingsPage().m_hWnd);
    EXPECT_EQ(SizeReads(), reads + 2);
    // The settings in force, or, when they cannot be read, the last ones, disabled.
    EXPECT_EQ(Selected(list_), c.enabled ? 2 : 0);
    EXPECT_EQ(CWindow(latency_).GetWindowText(), u"5.3 millisecs\n");
    for (HWND control : Controls()) EXPECT_EQ(IsWindowEnabled(control) != FALSE, c.enabled);
  }
}

TEST_F(BufferSettingsPage, WithoutADriverConnectionThePageIsDisabledAndTheButtonDoesNothing) {
  OpenPage();
  frame_->Disconnect();
  frame_->BufferSettingsPage().Update();
  for (HWND control : Controls()) EXPECT_FALSE(IsWindowEnabled(control));
  // The controls keep what they showed.
  EXPECT_EQ(uitest::ReadText(list_), u"Small");
  EXPECT_EQ(uitest::ReadText(asioList_), u"Small");
  EXPECT_EQ(CWindow(asioLatency_).GetWindowText(), u"10.0 millisecs\n480 samples");
  // The button's command, as a click would send it: nothing is read or sent.
  driver_.ClearCalls();
  frame_->BufferSettingsPage().SendMessage(WM_COMMAND, MAKEWPARAM(IDC_BUFFER_APPLY, BN_CLICKED),
                                           reinterpret_cast<LPARAM>(apply_));
  EXPECT_TRUE(driver_.Calls().empty());
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(BufferSettingsPage, ChangedDriverSettingsRefreshThePage) {
  OpenPage();
  SetSizes(Sizes(0, 3, 1333, 42666, 2048));
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_SETTINGS_CHANGED));
  EXPECT_TRUE(uitest::WaitFor([this] { return uitest::ReadText(list_) == u"Minimum"; }));
  EXPECT_EQ(uitest::ReadText(asioList_), u"Maximum");
  EXPECT_EQ(CWindow(asioLatency_).GetWindowText(), u"42.6 millisecs\n2048 samples");
  // A sample-rate notification leaves this page alone: once the status bar shows the new rate,
  // the list still shows the level read before.
  SetSizes(Sizes(5, 0, 1333, 42666, 2048));
  OstrelStreamingStatus status = {};
  status.State = OSTREL_STREAMING_STATE_RUNNING;
  status.SampleRate = 88200;
  driver_.SetStatus(status);
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED));
  EXPECT_TRUE(uitest::WaitFor([this] { return StatusPanes().at(2) == u"Current sampling rate: 88.200 kHz"; }));
  EXPECT_EQ(uitest::ReadText(list_), u"Minimum");
}

}  // namespace
