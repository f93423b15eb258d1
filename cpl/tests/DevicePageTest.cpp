// The pages of each unit on a scripted driver and service, used as a person uses them: the
// items below "Devices" (a device page per unit, an echo effect page where the unit has the
// effect) rebuilt with the device list; the device page's texts, switches, sound-device
// configuration and rate policy, refusals in the error box followed by what the unit reports;
// notification 3040 refreshing only its unit's page; a device-list change that arrives while a
// handler waits in its error box; a service that does not answer.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "CplTestUtil.h"
#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

OstrelMessage Notification(DWORD code, const void* data = nullptr, DWORD size = 0) {
  OstrelMessage message;
  OstrelMessageInit(message, OSTREL_MSG_TYPE_NOTIFICATION, code);
  if (data != nullptr) OstrelMessageSetData(message, data, size);
  return message;
}

OstrelDeviceInfo Unit(DWORD key, const char16_t* serial, DWORD flags) {
  OstrelDeviceInfo unit = MakeUnit(key, key + 1, serial);
  unit.Flags = flags;
  return unit;
}

constexpr DWORD kHighSpeed = OSTREL_DEVICE_FLAG_HIGH_SPEED;
constexpr DWORD kStreaming = OSTREL_DEVICE_FLAG_STREAMING;
constexpr DWORD kEcho = OSTREL_DEVICE_FLAG_EFFECT_PLUGIN;

template <class T>
bool ReadRecord(const std::vector<BYTE>& input, T& record) {
  if (input.size() < sizeof record) return false;
  std::memcpy(&record, input.data(), sizeof record);
  return true;
}

// What a message box does while it is open: the test's own steps, run inside it.
std::function<void()>& WhileBoxOpen() {
  static std::function<void()> steps;
  return steps;
}

int RecordBoxAndRun(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, void* context) {
  RecordBox(owner, text, caption, type, context);
  if (WhileBoxOpen()) WhileBoxOpen()();
  return IDOK;
}

// One tree item below another, as a person reads it.
struct TreeChild {
  std::u16string label;
  HTREEITEM item;
};

std::vector<TreeChild> Children(CTreeViewCtrl& tree, HTREEITEM parent) {
  std::vector<TreeChild> children;
  for (HTREEITEM item = tree.GetNextItem(parent, TVGN_CHILD); item != nullptr; item = tree.GetNextItem(item, TVGN_NEXT)) {
    WCHAR text[128] = {};
    TVITEMW data = {};
    data.mask = TVIF_TEXT | TVIF_HANDLE;
    data.hItem = item;
    data.pszText = text;
    data.cchTextMax = static_cast<int>(std::size(text));
    tree.SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    children.push_back({text, item});
  }
  return children;
}

class UnitPages : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    uitest::SetMessageBoxRecorder(RecordBoxAndRun, nullptr);
    WhileBoxOpen() = nullptr;
    units_ = {Unit(10, u"TAV00001", kHighSpeed | kStreaming), Unit(20, u"TAV00002", kHighSpeed | kEcho)};
    driver_.SetDevices(units_);
    driver_.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelDeviceList list = {};
      list.Count = static_cast<DWORD>(units_.size());
      for (size_t i = 0; i < units_.size(); ++i) list.Devices[i] = units_[i];
      return ScriptedDriver::RecordAnswer(list);
    });
    driver_.SetScript(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(lock_);
      if (spdifFailure_ != 0) return ScriptedDriver::Answer{spdifFailure_, {}};
      return ScriptedDriver::RecordAnswer(spdif_);
    });
    driver_.SetScript(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(lock_);
      const OstrelSpdifPassThrough record = {0, 0, passThrough_ ? 1u : 0u};
      return ScriptedDriver::RecordAnswer(record);
    });
    driver_.SetScript(IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelSpdifPassThrough record = {};
      if (writeFailure_ != 0) return ScriptedDriver::Answer{writeFailure_, {}};
      if (ReadRecord(input, record)) passThrough_ = record.Enable != 0;
      return ScriptedDriver::Answer{};
    });
    const auto byteSwitch = [this](bool UnitPages::*member, DWORD getCode, DWORD setCode) {
      driver_.SetScript(getCode, [this, member](const std::vector<BYTE>&) {
        std::lock_guard<std::mutex> guard(lock_);
        return ScriptedDriver::Answer{0, {static_cast<BYTE>(this->*member ? 1 : 0)}};
      });
      driver_.SetScript(setCode, [this, member](const std::vector<BYTE>& input) {
        std::lock_guard<std::mutex> guard(lock_);
        if (writeFailure_ != 0) return ScriptedDriver::Answer{writeFailure_, {}};
        if (input.size() == 1) this->*member = input[0] != 0;
        return ScriptedDriver::Answer{};
      });
    };
    byteSwitch(&UnitPages::bypassVolume_, IOCTL_OSTREL_GET_BYPASS_VOLUME, IOCTL_OSTREL_SET_BYPASS_VOLUME);
    byteSwitch(&UnitPages::bypassMute_, IOCTL_OSTREL_GET_BYPASS_MUTE, IOCTL_OSTREL_SET_BYPASS_MUTE);
    driver_.SetScript(IOCTL_OSTREL_GET_POLICY, [this](const std::vector<BYTE>&) {
      std::lock_guard<std::mutex> guard(lock_);
      if (policyReadFails_) return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
      return ScriptedDriver::RecordAnswer(policy_);
    });
    // The service: the sound-device configuration of every unit, the policy; each request
    // recorded and answered unless the service is silent.
    driver_.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      OstrelMessage request = {};
      std::memcpy(&request, input.data(), std::min(input.size(), sizeof request));
      requests_.push_back(request);
      if (serviceSilent_) return ScriptedDriver::Answer{};
      OstrelMessage reply;
      OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
      reply.Header.TransactionNumber = request.Header.TransactionNumber;
      OstrelSoundDeviceConfiguration configuration = {};
      DWORD flags = 0;
      switch (request.Header.Code) {
        case OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG:
          if (OstrelMessageGetDataExact(request, &configuration, sizeof configuration) == 0) {
            configuration.RenderConfiguration = render_;
            configuration.CaptureConfiguration = capture_;
            reply.Header.Code = OSTREL_REPLY_SOUND_DEVICE_CONFIG;
            OstrelMessageSetData(reply, &configuration, sizeof configuration);
          }
          break;
        case OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG:
          reply.Header.Status = serviceRefusal_;
          if (serviceRefusal_ == 0 && OstrelMessageGetDataExact(request, &configuration, sizeof configuration) == 0) {
            render_ = configuration.RenderConfiguration;
            capture_ = configuration.CaptureConfiguration;
          }
          break;
        case OSTREL_REQUEST_SET_POLICY:
          reply.Header.Status = serviceRefusal_;
          if (serviceRefusal_ == 0 && OstrelMessageGetDataExact(request, &flags, sizeof flags) == 0) policy_ = flags;
          break;
        default:
          break;
      }
      driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
  }
  void TearDown() override {
    WhileBoxOpen() = nullptr;
    CplTest::TearDown();
  }

  // The frame, connected, with the pages of the driver's units.
  MainFrame& OpenUnits() {
    MainFrame& frame = OpenFrame();
    const size_t units = units_.size();
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
    EXPECT_TRUE(uitest::WaitFor([&] { return frame.DevicePages().size() == units; }));
    return frame;
  }
  // The units the driver reports from now on, announced as a changed device list.
  void ChangeUnits(const std::vector<OstrelDeviceInfo>& units) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      units_ = units;
    }
    driver_.SetDevices(units);
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  }
  HTREEITEM DevicesItem() {
    CTreeViewCtrl& tree = frame_->PageTree().Tree();
    HTREEITEM item = tree.GetRootItem();
    for (const std::u16string& label : RootLabels(tree)) {
      if (label == u"Devices") return item;
      item = tree.GetNextItem(item, TVGN_NEXT);
    }
    return nullptr;
  }
  std::vector<std::u16string> UnitLabels() {
    std::vector<std::u16string> labels;
    for (const TreeChild& child : Children(frame_->PageTree().Tree(), DevicesItem())) labels.push_back(child.label);
    return labels;
  }
  // Clicks the `index`th item below "Devices" as a person does and waits until `page` shows.
  ::testing::AssertionResult OpenUnitItem(size_t index, HWND page) {
    CTreeViewCtrl& tree = frame_->PageTree().Tree();
    const std::vector<TreeChild> children = Children(tree, DevicesItem());
    if (index >= children.size()) return ::testing::AssertionFailure() << "no unit item " << index;
    tree.SelectItem(nullptr);
    const RECT row = uitest::TreeItemRect(tree, children[index].item);
    if (!uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2))
      return ::testing::AssertionFailure() << "the click did not go through";
    if (!uitest::WaitFor([page] { return uitest::IsShown(page); }))
      return ::testing::AssertionFailure() << "the page does not show";
    return ::testing::AssertionSuccess();
  }
  // The first unit's device page, shown.
  FormDevice& OpenFirstDevicePage() {
    OpenUnits();
    FormDevice& page = *frame_->DevicePages().at(0);
    EXPECT_TRUE(OpenUnitItem(0, page));
    return page;
  }
  static bool Checked(HWND page, int id) { return IsDlgButtonChecked(page, id) == BST_CHECKED; }
  std::vector<OstrelMessage> Requests(DWORD code) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<OstrelMessage> found;
    for (const OstrelMessage& request : requests_)
      if (request.Header.Code == code) found.push_back(request);
    return found;
  }
  // How many S/PDIF status reads each unit (by key0) received: a unit's reads come on the
  // connection that attached to it.
  std::map<DWORD, size_t> SpdifReadsByUnit() {
    std::map<uint64_t, DWORD> unitOfConnection;
    std::map<DWORD, size_t> reads;
    for (const ScriptedDriver::Call& call : driver_.Calls()) {
      OstrelDeviceKey key = {};
      if (call.code == IOCTL_OSTREL_ATTACH && ReadRecord(call.input, key)) unitOfConnection[call.connection] = key.Key0;
      if (call.code == IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS) ++reads[unitOfConnection[call.connection]];
    }
    return reads;
  }
  template <class T>
  void Set(T& member, T value) {
    std::lock_guard<std::mutex> guard(lock_);
    member = value;
  }

  // The unit's state is named by pointers to members in the tables of the tests.
 public:
  ScriptedDriver driver_;
  std::mutex lock_;  // guards what the scripts read and write, below
  std::vector<OstrelDeviceInfo> units_;
  OstrelSpdifStatus spdif_ = {0, OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_PCM, 44100};
  DWORD spdifFailure_ = 0;
  bool passThrough_ = false;
  bool bypassVolume_ = false;
  bool bypassMute_ = false;
  DWORD writeFailure_ = 0;
  DWORD policy_ = 0;
  bool policyReadFails_ = false;
  DWORD render_ = 1;
  DWORD capture_ = 2;
  DWORD serviceRefusal_ = 0;
  bool serviceSilent_ = false;
  std::vector<OstrelMessage> requests_;
};

TEST_F(UnitPages, EachUnitHasItsPageBelowDevicesAndTheEchoPageWhereItHasTheEffect) {
  MainFrame& frame = OpenUnits();
  EXPECT_EQ(RootLabels(frame.PageTree().Tree()), kFixedTreeLabels);
  // In the order of the device list; the echo page's number is the unit's index in it.
  EXPECT_EQ(UnitLabels(), (std::vector<std::u16string>{u"Tavorn", u"Tavorn", u"Plugin1"}));
  ASSERT_EQ(frame.DevicePages().size(), 2u);
  ASSERT_EQ(frame.PluginPages().size(), 1u);
  EXPECT_EQ(frame.DevicePages()[0]->Key(), (OstrelDeviceKey{10, 11}));
  EXPECT_EQ(frame.DevicePages()[1]->Key(), (OstrelDeviceKey{20, 21}));
  EXPECT_EQ(frame.PluginPages()[0]->Key(), (OstrelDeviceKey{20, 21}));
  EXPECT_EQ(frame.FindDevicePage(20, 21), frame.DevicePages()[1].get());
  EXPECT_EQ(frame.FindDevicePage(30, 31), nullptr);
  // A first unit with the effect carries the number 0.
  ChangeUnits({Unit(30, u"TAV00003", kHighSpeed | kEcho), Unit(10, u"TAV00001", kHighSpeed)});
  EXPECT_TRUE(uitest::WaitFor([&] { return frame.FindDevicePage(30, 31) != nullptr; }));
  EXPECT_EQ(UnitLabels(), (std::vector<std::u16string>{u"Tavorn", u"Plugin0", u"Tavorn"}));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(UnitPages, PlugAndUnplugRebuildThePagesAndLeaveNoStalePage) {
  MainFrame& frame = OpenUnits();
  // The second unit's device page is current when that unit goes.
  ASSERT_TRUE(OpenUnitItem(1, *frame.DevicePages()[1]));
  const HWND gone = *frame.DevicePages()[1];
  ChangeUnits({Unit(10, u"TAV00001", kHighSpeed | kStreaming)});
  ASSERT_TRUE(uitest::WaitFor([&] { return frame.DevicePages().size() == 1; }));
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_TRUE(frame.PluginPages().empty());
  EXPECT_EQ(UnitLabels(), (std::vector<std::u16string>{u"Tavorn"}));
  EXPECT_EQ(frame.FindDevicePage(20, 21), nullptr);
  EXPECT_NE(frame.CurrentPage(), nullptr);
  // A unit is plugged in: its pages come back.
  ChangeUnits({Unit(10, u"TAV00001", kHighSpeed | kStreaming), Unit(30, u"TAV00003", kHighSpeed | kEcho)});
  ASSERT_TRUE(uitest::WaitFor([&] { return frame.DevicePages().size() == 2; }));
  EXPECT_EQ(UnitLabels(), (std::vector<std::u16string>{u"Tavorn", u"Tavorn", u"Plugin1"}));
  EXPECT_NE(frame.FindDevicePage(30, 31), nullptr);
  // Every unit gone: no unit page is left.
  ChangeUnits({});
  ASSERT_TRUE(uitest::WaitFor([&] { return !client_.IsOpen(); }));
  EXPECT_TRUE(frame.DevicePages().empty());
  EXPECT_TRUE(frame.PluginPages().empty());
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.TextPage()));
}

TEST_F(UnitPages, TheUnitTextSaysWhetherTheUnitStreams) {
  struct Case {
    DWORD flags;
    const char16_t* text;
  };
  const Case cases[] = {
      {kHighSpeed | kStreaming, u"Tavorn\nSerial: TAV00001\n\nThis device is selected for streaming."},
      {kHighSpeed, u"Tavorn\nSerial: TAV00001\n\nThis device is not streaming."},
      {kStreaming, u"Tavorn\nSerial: TAV00001\n\nConnected to USB 1.1 port. CANNOT stream audio!"},
  };
  units_ = {Unit(10, u"TAV00001", cases[0].flags)};
  driver_.SetDevices(units_);
  FormDevice& page = OpenFirstDevicePage();
  for (const Case& c : cases) {
    ChangeUnits({Unit(10, u"TAV00001", c.flags)});
    // The same unit with other flags keeps its page; the notification of its change shows them.
    const OstrelDeviceKey key = {10, 11};
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &key, 8));
    FormDevice& current = *frame_->DevicePages().at(0);
    EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(current.GetDlgItem(IDC_DEVICE_TEXT)) == c.text; }))
        << Utf8(uitest::ReadText(current.GetDlgItem(IDC_DEVICE_TEXT)));
    EXPECT_TRUE(uitest::ShowsWholeText(current.GetDlgItem(IDC_DEVICE_TEXT)));
  }
  (void)page;
}

TEST_F(UnitPages, TheSpdifInputStatusInEveryState) {
  struct Case {
    OstrelSpdifStatus status;
    DWORD failure;
    const char16_t* text;
  };
  const Case cases[] = {
      {{0, OSTREL_SPDIF_NOT_STREAMING, 0, 0}, 0, u"Not Streaming"},
      {{0, OSTREL_SPDIF_NO_SIGNAL, 0, 0}, 0, u"No Signal"},
      {{0, OSTREL_SPDIF_SYNCHRONISING, 0, 0}, 0, u"Synchronizing"},
      {{0, OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_UNKNOWN, 0}, 0, u"Locked (unknown Format)"},
      {{0, OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_PCM, 44100}, 0, u"Locked (PCM 44100 Hz)"},
      {{0, OSTREL_SPDIF_LOCKED, OSTREL_SPDIF_FORMAT_NON_PCM, 0}, 0, u"Locked (Non-PCM)"},
      {{0, OSTREL_SPDIF_LOCKED, 7, 0}, 0, u"invalid Format"},
      {{0, 4, 0, 0}, 0, u"invalid State"},
      {{}, OSTREL_STATUS_OBJECT_NOT_FOUND, u"SPDIF not available"},
      {{}, OSTREL_STATUS_NOT_POSSIBLE, u""},
  };
  FormDevice& page = OpenFirstDevicePage();
  const HWND text = page.GetDlgItem(IDC_SPDIF_STATUS);
  const OstrelDeviceKey key = {10, 11};
  for (const Case& c : cases) {
    Set(spdif_, c.status);
    Set(spdifFailure_, c.failure);
    driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &key, 8));
    EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(text) == c.text; }))
        << "expected " << Utf8(c.text) << ", reads " << Utf8(uitest::ReadText(text));
    EXPECT_TRUE(uitest::ShowsWholeText(text)) << Utf8(c.text);
  }
}

TEST_F(UnitPages, EachSwitchIsWrittenToTheUnitAndReadBack) {
  struct Case {
    int id;
    DWORD setCode;
    bool UnitPages::*state;
  };
  const Case cases[] = {
      {IDC_SPDIF_PASS_THROUGH, IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, &UnitPages::passThrough_},
      {IDC_BYPASS_VOLUME, IOCTL_OSTREL_SET_BYPASS_VOLUME, &UnitPages::bypassVolume_},
      {IDC_BYPASS_MUTE, IOCTL_OSTREL_SET_BYPASS_MUTE, &UnitPages::bypassMute_},
  };
  FormDevice& page = OpenFirstDevicePage();
  for (const Case& c : cases) {
    const HWND box = page.GetDlgItem(c.id);
    EXPECT_FALSE(Checked(page, c.id));
    const size_t writes = driver_.CallCount(c.setCode);
    ASSERT_TRUE(uitest::Click(box));
    EXPECT_TRUE(uitest::WaitFor([&] { return driver_.CallCount(c.setCode) == writes + 1; }));
    {
      std::lock_guard<std::mutex> guard(lock_);
      EXPECT_TRUE(this->*c.state) << c.id;
    }
    // The unit turns it off by itself: the page shows it at the next update.
    Set(this->*c.state, false);
    page.Update();
    EXPECT_FALSE(Checked(page, c.id)) << c.id;
    Set(this->*c.state, true);
    page.Update();
    EXPECT_TRUE(Checked(page, c.id)) << c.id;
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(UnitPages, ARefusedSwitchIsReportedAndShowsWhatTheUnitReports) {
  struct Case {
    int id;
    bool UnitPages::*state;
    const char16_t* text;
  };
  const Case cases[] = {
      {IDC_SPDIF_PASS_THROUGH, &UnitPages::passThrough_,
       u"Set SPDIF pass through failed. (Status=OSTREL_STATUS_NOT_POSSIBLE)."},
      {IDC_BYPASS_VOLUME, &UnitPages::bypassVolume_, u"Set Bypass volume failed. (Status=OSTREL_STATUS_NOT_POSSIBLE)."},
      {IDC_BYPASS_MUTE, &UnitPages::bypassMute_, u"Set Bypass mute failed. (Status=OSTREL_STATUS_NOT_POSSIBLE)."},
  };
  FormDevice& page = OpenFirstDevicePage();
  Set(writeFailure_, OSTREL_STATUS_NOT_POSSIBLE);
  for (const Case& c : cases) {
    // The switch is on in the unit; a person turns it off and the unit refuses: it stays on.
    Set(this->*c.state, true);
    page.Update();
    ASSERT_TRUE(Checked(page, c.id));
    Boxes().clear();
    ASSERT_TRUE(uitest::Click(page.GetDlgItem(c.id)));
    ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes()[0].text, c.text) << Utf8(Boxes()[0].text);
    EXPECT_EQ(Boxes()[0].owner, page.m_hWnd);
    EXPECT_TRUE(Checked(page, c.id)) << c.id;
    // Off in the unit, refused on: it stays off.
    Set(this->*c.state, false);
    page.Update();
    Boxes().clear();
    ASSERT_TRUE(uitest::Click(page.GetDlgItem(c.id)));
    ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
    EXPECT_FALSE(Checked(page, c.id)) << c.id;
  }
}

TEST_F(UnitPages, TheRatePolicyKeepsTheOtherPolicyBits) {
  Set(policy_, DWORD{0x6});
  FormDevice& page = OpenFirstDevicePage();
  EXPECT_FALSE(Checked(page, IDC_FORBID_RATE_CHANGE));
  EXPECT_EQ(uitest::ReadText(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)), u"Forbid sample rate change");
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)));
  ASSERT_TRUE(uitest::WaitFor([&] { return Requests(OSTREL_REQUEST_SET_POLICY).size() == 1; }));
  DWORD flags = 0;
  ASSERT_EQ(OstrelMessageGetDataExact(Requests(OSTREL_REQUEST_SET_POLICY)[0], &flags, sizeof flags), 0u);
  EXPECT_EQ(flags, 0x7u);
  EXPECT_TRUE(Checked(page, IDC_FORBID_RATE_CHANGE));
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)));
  ASSERT_TRUE(uitest::WaitFor([&] { return Requests(OSTREL_REQUEST_SET_POLICY).size() == 2; }));
  ASSERT_EQ(OstrelMessageGetDataExact(Requests(OSTREL_REQUEST_SET_POLICY)[1], &flags, sizeof flags), 0u);
  EXPECT_EQ(flags, 0x6u);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(UnitPages, APolicyThatCannotBeReadIsReportedAndNothingIsSent) {
  Set(policy_, DWORD{0x7});
  FormDevice& page = OpenFirstDevicePage();
  ASSERT_TRUE(Checked(page, IDC_FORBID_RATE_CHANGE));
  Set(policyReadFails_, true);
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)));
  ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
  EXPECT_EQ(Boxes()[0].text, u"Changing the policy failed. (Status=OSTREL_STATUS_NOT_POSSIBLE).")
      << Utf8(Boxes()[0].text);
  EXPECT_TRUE(Requests(OSTREL_REQUEST_SET_POLICY).empty());
  // The box shows the state from before the click: nothing was changed.
  EXPECT_TRUE(Checked(page, IDC_FORBID_RATE_CHANGE));
  // A refusal by the service is reported with its status.
  Set(policyReadFails_, false);
  Set(serviceRefusal_, DWORD{OSTREL_STATUS_NOT_ALLOWED});
  Boxes().clear();
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)));
  ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
  EXPECT_EQ(Boxes()[0].text, u"Changing the policy failed. (Status=OSTREL_STATUS_NOT_ALLOWED).")
      << Utf8(Boxes()[0].text);
  EXPECT_TRUE(Checked(page, IDC_FORBID_RATE_CHANGE));
}

TEST_F(UnitPages, TheSoundDeviceConfigurationIsReadAndAppliedThroughTheService) {
  FormDevice& page = OpenFirstDevicePage();
  const HWND render = page.GetDlgItem(IDC_RENDER_CONFIGURATION);
  const HWND capture = page.GetDlgItem(IDC_CAPTURE_CONFIGURATION);
  std::vector<std::u16string> renderTexts;
  for (int i = 0; i < CComboBox(render).GetCount(); ++i) renderTexts.push_back(CComboBox(render).GetLBText(i));
  EXPECT_EQ(renderTexts, (std::vector<std::u16string>{u"Stereo full", u"Stereo reduced", u"Multichannel 5.1",
                                                      u"Multichannel 7.1", u"Multichannel 5.1 + shadow",
                                                      u"Multichannel 7.1 + shadow"}));
  std::vector<std::u16string> captureTexts;
  for (int i = 0; i < CComboBox(capture).GetCount(); ++i) captureTexts.push_back(CComboBox(capture).GetLBText(i));
  EXPECT_EQ(captureTexts, (std::vector<std::u16string>{u"Stereo full", u"Stereo reduced", u"Multichannel"}));
  // What the service stores: render 1 is "Multichannel 5.1", capture 2 "Multichannel".
  EXPECT_EQ(uitest::ReadText(render), u"Multichannel 5.1");
  EXPECT_EQ(uitest::ReadText(capture), u"Multichannel");
  // A person picks "Stereo reduced" (5) and "Stereo reduced" (1) and applies.
  ASSERT_TRUE(uitest::SelectComboItem(render, 1));
  ASSERT_TRUE(uitest::SelectComboItem(capture, 1));
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_APPLY_CONFIGURATION)));
  ASSERT_TRUE(uitest::WaitFor([&] { return Requests(OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG).size() == 1; }));
  OstrelSoundDeviceConfiguration sent = {};
  ASSERT_EQ(OstrelMessageGetDataExact(Requests(OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG)[0], &sent, sizeof sent), 0u);
  EXPECT_EQ(sent.Key0, 10u);
  EXPECT_EQ(sent.Key1, 11u);
  EXPECT_EQ(sent.RenderConfiguration, 5u);
  EXPECT_EQ(sent.CaptureConfiguration, 1u);
  EXPECT_TRUE(Boxes().empty());
  // A refusal is reported, and the lists show what the service stores then: a capture value
  // the list does not know leaves that list as it is.
  Set(serviceRefusal_, DWORD{OSTREL_STATUS_SOUND_DEVICE_IN_USE});
  Set(render_, DWORD{2});
  Set(capture_, DWORD{3});
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_APPLY_CONFIGURATION)));
  ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
  EXPECT_EQ(Boxes()[0].text, u"Set SoundDevice configuration failed. (Status=OSTREL_STATUS_SOUND_DEVICE_IN_USE).")
      << Utf8(Boxes()[0].text);
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(render) == u"Multichannel 7.1"; }))
      << Utf8(uitest::ReadText(render));
  EXPECT_EQ(uitest::ReadText(capture), u"Stereo reduced");
}

TEST_F(UnitPages, ADeviceNotificationUpdatesExactlyThePageOfItsUnit) {
  OpenUnits();
  ASSERT_TRUE(uitest::WaitFor([&] { return SpdifReadsByUnit().size() == 2; }));
  const std::map<DWORD, size_t> before = SpdifReadsByUnit();
  const OstrelDeviceKey second = {20, 21};
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &second, 8));
  ASSERT_TRUE(uitest::WaitFor([&] { return SpdifReadsByUnit()[20] == before.at(20) + 1; }));
  uitest::Settle();
  EXPECT_EQ(SpdifReadsByUnit()[10], before.at(10));
  // A key of no unit, and a key of the wrong size: no page reads.
  const OstrelDeviceKey unknown = {90, 91};
  const BYTE longer[9] = {20, 0, 0, 0, 21, 0, 0, 0, 0};
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, &unknown, 8));
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_CHANGED, longer, 9));
  const size_t statusReads = driver_.CallCount(IOCTL_OSTREL_GET_STREAMING_STATUS);
  // Both still refresh the status bar.
  ASSERT_TRUE(uitest::WaitFor([&] { return driver_.CallCount(IOCTL_OSTREL_GET_STREAMING_STATUS) >= statusReads + 2; }));
  EXPECT_EQ(SpdifReadsByUnit()[10], before.at(10));
  EXPECT_EQ(SpdifReadsByUnit()[20], before.at(20) + 1);
}

TEST_F(UnitPages, AUnitThatGoesWhileItsErrorBoxIsOpenKeepsItsPageUntilTheBoxCloses) {
  FormDevice& page = OpenFirstDevicePage();
  Set(writeFailure_, OSTREL_STATUS_NOT_POSSIBLE);
  Set(bypassVolume_, true);
  // While the error box is open, the first unit is unplugged and the notification is handled
  // by the loop that runs inside the box.
  bool drained = false;
  WhileBoxOpen() = [&] {
    const size_t reads = driver_.CallCount(IOCTL_OSTREL_READ_NOTIFICATION);
    ChangeUnits({Unit(20, u"TAV00002", kHighSpeed | kEcho)});
    drained = uitest::WaitFor([&] { return driver_.CallCount(IOCTL_OSTREL_READ_NOTIFICATION) >= reads + 2; });
    uitest::Settle();
  };
  const HWND window = page;
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_BYPASS_VOLUME)));
  ASSERT_TRUE(uitest::WaitFor([] { return !Boxes().empty(); }));
  WhileBoxOpen() = nullptr;
  EXPECT_TRUE(drained);
  // Once the box is closed the tree is rebuilt without the unit.
  ASSERT_TRUE(uitest::WaitFor([&] { return frame_->DevicePages().size() == 1; }));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(frame_->DevicePages()[0]->Key(), (OstrelDeviceKey{20, 21}));
  EXPECT_EQ(UnitLabels(), (std::vector<std::u16string>{u"Tavorn", u"Plugin0"}));
}

TEST_F(UnitPages, ASilentServiceCostsOneTimeOutForTheWholeTree) {
  units_ = {Unit(10, u"TAV00001", kHighSpeed), Unit(20, u"TAV00002", kHighSpeed), Unit(30, u"TAV00003", kHighSpeed)};
  driver_.SetDevices(units_);
  Set(serviceSilent_, true);
  const auto start = std::chrono::steady_clock::now();
  MainFrame& frame = OpenFrame();
  driver_.QueueMessage(OSTREL_CONNECTION_CLIENT, true, Notification(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED));
  ASSERT_TRUE(uitest::WaitFor([&] { return frame.DevicePages().size() == 3; }, 3 * OSTREL_REQUEST_TIMEOUT_MS));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One request waited for its time-out; the other pages did not ask.
  EXPECT_LT(seconds.count(), OSTREL_REQUEST_TIMEOUT_MS / 1000 + 10) << seconds.count();
  EXPECT_EQ(Requests(OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG).size(), 1u);
  // The pages show what they read from the units meanwhile.
  EXPECT_EQ(uitest::ReadText(frame.DevicePages()[2]->GetDlgItem(IDC_DEVICE_TEXT)),
            u"Tavorn\nSerial: TAV00003\n\nThis device is not streaming.");
}

}  // namespace

namespace {

// The device page as a person sees it, for the documentation: a streaming unit with a locked
// S/PDIF input and bypass volume on.
TEST_F(UnitPages, Screenshot) {
  Set(bypassVolume_, true);
  Set(policy_, DWORD{OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE});
  FormDevice& page = OpenFirstDevicePage();
  EXPECT_TRUE(uitest::ShowsWholeText(page.GetDlgItem(IDC_DEVICE_TEXT)));
  EXPECT_TRUE(uitest::ShowsWholeText(page.GetDlgItem(IDC_SPDIF_STATUS)));
  EXPECT_TRUE(uitest::SaveScreenshot(*frame_, SCREENSHOT_DIR "/device-page.png"));
}

}  // namespace
