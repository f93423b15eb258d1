// The control panel end to end: the simulated driver (ostreld) and the service (tavornsvc
// -console) as child processes, the control panel's main frame in this process. A person picks
// another sample rate on the "Sample Rate" page (the driver's rate changes and the status bar
// follows) and other buffer sizes on "Buffer Settings"; reads the driver's error counters on
// "Status Info" as they change; finds the channel names the service gave on the ASIO
// channel pages; and, with a second unit plugged in, picks it for streaming and then streams
// from all units on "Devices".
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

std::u16string Utf16(const std::string& text) { return w32::Utf8ToUtf16(text); }

class EndToEnd : public CplTest {
 protected:
  void TearDown() override {
    CplTest::TearDown();
    if (service_ != nullptr) {
      service_->Kill(SIGINT);
      EXPECT_EQ(service_->Finish(), 0);
    }
  }
  // The driver with one unit.
  void StartDriver() {
    ostreld_ = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "1"});
    ASSERT_TRUE(ostreld_->Ready());
  }
  // The service, up and serving with the unit set up. The window thread keeps handling its
  // messages meanwhile, as the program's loop does.
  void StartService() {
    service_ = std::make_unique<simtest::Child>(std::vector<std::string>{TAVORNSVC, "-console"});
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(uitest::WaitFor(ServerRegistered, simtest::kWaitMs));
    ASSERT_TRUE(uitest::WaitFor([] { return UnitIsSetUp("TAV00001"); }, simtest::kWaitMs));
  }
  // The main frame, once its client has learned the unit: a client that registers makes the
  // driver ask the service to announce the device list, and the frame rebuilds its tree for it.
  MainFrame& OpenServedFrame() {
    MainFrame& frame = OpenFrame();
    EXPECT_TRUE(uitest::WaitFor([this] { return client_.GetDeviceCount() == 1; }, simtest::kWaitMs));
    return frame;
  }
  // The fixed items and, below "Devices", the one unit's device page.
  static constexpr size_t kOneUnitTreeItems = 8;
  size_t TreeItems() {
    return static_cast<size_t>(SendMessageW(frame_->PageTree().GetDlgItem(IDC_PAGE_TREE), TVM_GETCOUNT, 0, 0));
  }

  std::unique_ptr<simtest::Ostreld> ostreld_;
  std::unique_ptr<simtest::Child> service_;
};

TEST_F(EndToEnd, TheFrameConnectsWhenTheDriverArrivesAndLetsGoWhenTheLastUnitLeaves) {
  MainFrame& frame = OpenFrame();
  EXPECT_EQ(StatusPanes().at(1), u"Driver not available.");
  EXPECT_EQ(TreeItems(), 0u);
  // The driver's interface arrives: the frame connects; the service's device-list notification
  // then rebuilds the tree and the status bar.
  StartDriver();
  ASSERT_TRUE(uitest::WaitFor([this] { return client_.IsOpen(); }, simtest::kWaitMs));
  EXPECT_EQ(TreeItems(), 0u);
  StartService();
  EXPECT_TRUE(uitest::WaitFor([this] { return TreeItems() == kOneUnitTreeItems; }, simtest::kWaitMs));
  EXPECT_TRUE(frame.PageTree().IsWindowEnabled());
  EXPECT_TRUE(uitest::WaitFor([this] { return StatusPanes().at(1).starts_with(u"Streaming state: "); }, simtest::kWaitMs))
      << Utf8(StatusPanes().at(1));
  // The last unit is unplugged: disconnected, the tree empty and disabled, the text page shown.
  const simtest::CtlRun unplugged = simtest::RunCtl({"unplug", "TAV00001"});
  ASSERT_EQ(unplugged.status, 0) << unplugged.errors;
  EXPECT_TRUE(uitest::WaitFor([this] { return !client_.IsOpen(); }, simtest::kWaitMs));
  EXPECT_EQ(TreeItems(), 0u);
  EXPECT_FALSE(frame.PageTree().IsWindowEnabled());
  EXPECT_EQ(frame.CurrentPage(), static_cast<FormBase*>(&frame.TextPage()));
  EXPECT_EQ(StatusPanes().at(1), u"Driver not available.");
  // A unit is plugged in again: the frame connects again on the arrival, its registration makes
  // the driver ask the service to announce the device list, and the tree and status bar come
  // back.
  const simtest::CtlRun plugged = simtest::RunCtl({"plug"});
  ASSERT_EQ(plugged.status, 0) << plugged.errors;
  ASSERT_TRUE(uitest::WaitFor([this] { return client_.IsOpen(); }, simtest::kWaitMs));
  EXPECT_TRUE(uitest::WaitFor([this] { return TreeItems() == kOneUnitTreeItems; }, simtest::kWaitMs));
  EXPECT_TRUE(uitest::WaitFor([this] { return StatusPanes().at(1).starts_with(u"Streaming state: "); }, simtest::kWaitMs))
      << Utf8(StatusPanes().at(1));
}

TEST_F(EndToEnd, APersonChangesTheSampleRate) {
  StartDriver();
  StartService();
  const DWORD before = DriverRate();
  MainFrame& frame = OpenServedFrame();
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

TEST_F(EndToEnd, APersonChangesTheBufferSizes) {
  static const char16_t* const kLevels[] = {u"Minimum", u"ExtraSmall", u"Small", u"Large", u"ExtraLarge", u"Safe"};
  static const char16_t* const kAsioLevels[] = {u"Minimum", u"Small", u"Large", u"Maximum"};
  StartDriver();
  StartService();
  MainFrame& frame = OpenServedFrame();
  ASSERT_TRUE(client_.IsOpen());
  FormBufferSettings& page = frame.BufferSettingsPage();
  ASSERT_TRUE(OpenTreePage(frame, u"Buffer Settings", page));
  HWND list = page.GetDlgItem(IDC_BUFFER_SIZE_LIST);
  HWND asioList = page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LIST);
  // The levels in force, by name, with the latency the driver gives for them.
  const nlohmann::json before = simtest::Status()["streaming"];
  const DWORD level = before["bufferSize"].get<DWORD>();
  const DWORD asioLevel = before["asioBufferSize"].get<DWORD>();
  ASSERT_LT(level, 6u);
  ASSERT_LT(asioLevel, 4u);
  EXPECT_EQ(uitest::ReadText(list), kLevels[level]);
  EXPECT_EQ(uitest::ReadText(asioList), kAsioLevels[asioLevel]);
  const DWORD latency = before["latencySecondUs"].get<DWORD>();
  EXPECT_TRUE(CWindow(page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LATENCY)).GetWindowText().ends_with(
      u"\n" + Utf16(std::to_string(before["latencySecondSamples"].get<DWORD>())) + u" samples"));
  EXPECT_TRUE(CWindow(page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LATENCY))
                  .GetWindowText()
                  .starts_with(Utf16(std::to_string(latency / 1000) + "." + std::to_string(latency % 1000 / 100))));

  // Other levels, applied.
  const DWORD wanted = (level + 1) % 6;
  const DWORD wantedAsio = (asioLevel + 1) % 4;
  ASSERT_TRUE(uitest::SelectComboItem(list, static_cast<int>(wanted)));
  ASSERT_TRUE(uitest::SelectComboItem(asioList, static_cast<int>(wantedAsio)));
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_BUFFER_APPLY)));
  EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Utf8(Boxes()[0].text));
  EXPECT_TRUE(simtest::WaitUntil([&] {
    const nlohmann::json streaming = simtest::Status()["streaming"];
    return streaming["bufferSize"] == wanted && streaming["asioBufferSize"] == wantedAsio;
  }));
  // The page shows what the driver now has, with its latency.
  const nlohmann::json after = simtest::Status()["streaming"];
  const std::u16string samples = Utf16(std::to_string(after["latencySecondSamples"].get<DWORD>())) + u" samples";
  EXPECT_TRUE(uitest::WaitFor([&] {
    return uitest::ReadText(list) == kLevels[wanted] && uitest::ReadText(asioList) == kAsioLevels[wantedAsio] &&
           CWindow(page.GetDlgItem(IDC_ASIO_BUFFER_SIZE_LATENCY)).GetWindowText().ends_with(samples);
  }));
}

TEST_F(EndToEnd, TheStatusPageFollowsTheDriversErrorCounters) {
  StartDriver();
  StartService();
  MainFrame& frame = OpenServedFrame();
  ASSERT_TRUE(client_.IsOpen());
  const simtest::CtlRun set = simtest::RunCtl({"errors", "--asio", "3"});
  ASSERT_EQ(set.status, 0) << set.errors;
  ASSERT_TRUE(OpenTreePage(frame, u"Status Info", frame.StatusInfoPage()));
  HWND list = frame.StatusInfoPage().GetDlgItem(IDC_COUNTER_LIST);
  EXPECT_EQ(uitest::ReadCell(list, 2, 1), u"3");
  EXPECT_EQ(uitest::ReadCell(list, 1, 1), u"0");
  // While the page is current, a counter that grows shows within the next ticks.
  const simtest::CtlRun grown = simtest::RunCtl({"errors", "--fifo", "12"});
  ASSERT_EQ(grown.status, 0) << grown.errors;
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadCell(list, 1, 1) == u"12"; }, 5000))
      << Utf8(uitest::ReadCell(list, 1, 1));
}

TEST_F(EndToEnd, TheChannelPagesShowTheNamesTheServiceGave) {
  StartDriver();
  StartService();
  MainFrame& frame = OpenServedFrame();
  ASSERT_TRUE(client_.IsOpen());
  // The frame learns the units from the device-list notification; the service sent its own
  // before the frame connected, so the test posts one.
  const simtest::CtlRun notified = simtest::RunCtl({"notify", "3030", "--to", "clients"});
  ASSERT_EQ(notified.status, 0) << notified.errors;
  ASSERT_TRUE(uitest::WaitFor([this] { return client_.GetDeviceCount() == 1; }, simtest::kWaitMs));
  const nlohmann::json unit = simtest::Status()["units"][0];
  ASSERT_TRUE(unit["streaming"].get<bool>());
  const struct {
    const char16_t* label;
    FormChannels* page;
    const char* names;
  } cases[] = {{u"ASIO IN Channels", &frame.InChannelsPage(), "inputs"},
               {u"ASIO OUT Channels", &frame.OutChannelsPage(), "outputs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.label));
    ASSERT_TRUE(OpenTreePage(frame, c.label, *c.page));
    HWND list = c.page->GetDlgItem(IDC_CHANNEL_LIST);
    const nlohmann::json names = unit["channelNames"][c.names];
    ASSERT_GT(names.size(), 0u);
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), static_cast<LRESULT>(names.size()));
    for (size_t row = 0; row < names.size(); ++row) {
      EXPECT_EQ(uitest::ReadCell(list, static_cast<int>(row), 0), Utf16(unit["name"].get<std::string>()));
      EXPECT_EQ(uitest::ReadCell(list, static_cast<int>(row), 1), Utf16(names[row]["name"].get<std::string>()));
    }
  }
}

TEST_F(EndToEnd, TheDriverInfoPageShowsTheDriversVersionsAndDebugBuild) {
  ostreld_ = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "1", "--debug-build"});
  ASSERT_TRUE(ostreld_->Ready());
  StartService();
  MainFrame& frame = OpenServedFrame();
  ASSERT_TRUE(client_.IsOpen());
  ASSERT_TRUE(uitest::WaitFor([this] { return TreeItems() == kOneUnitTreeItems; }, simtest::kWaitMs));
  ASSERT_TRUE(OpenTreePage(frame, u"Driver Info", frame.DrvInfoPage()));
  const nlohmann::json driver = simtest::Status()["driver"];
  const std::string expected = "\nDriver version: \t  " + std::to_string(driver["driverVersion"][0].get<DWORD>()) + "." +
                               std::to_string(driver["driverVersion"][1].get<DWORD>()) + "." +
                               std::to_string(driver["driverVersion"][2].get<DWORD>()) +
                               "\nBuild type: \t  debug \n\nInterface version: " +
                               std::to_string(driver["interfaceVersion"][0].get<DWORD>()) + "." +
                               std::to_string(driver["interfaceVersion"][1].get<DWORD>()) + "\n";
  EXPECT_EQ(Utf8(CWindow(frame.DrvInfoPage().GetDlgItem(IDC_DRV_INFO_TEXT)).GetWindowText()), expected);
}

TEST_F(EndToEnd, APersonPicksTheSecondUnitAndThenAllUnitsForStreaming) {
  StartDriver();
  StartService();
  MainFrame& frame = OpenServedFrame();
  ASSERT_TRUE(client_.IsOpen());
  // A second unit is plugged in; the service sets it up and announces the device list.
  const std::string second = "TAV00002";
  const simtest::CtlRun plugged = simtest::RunCtl({"plug", "--serial", second});
  ASSERT_EQ(plugged.status, 0) << plugged.errors;
  ASSERT_TRUE(uitest::WaitFor([&] { return UnitIsSetUp(second); }, simtest::kWaitMs));
  ASSERT_TRUE(uitest::WaitFor([this] { return client_.GetDeviceCount() == 2; }, simtest::kWaitMs));
  ASSERT_EQ(simtest::Status()["streaming"]["streamingUnit"], "TAV00001");

  ASSERT_TRUE(OpenTreePage(frame, u"Devices", frame.DevicesPage()));
  FormDevices& page = frame.DevicesPage();
  HWND list = page.GetDlgItem(IDC_DEVICE_LIST);
  ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
  // The units in the driver's order, the first one streaming.
  const std::u16string serials[] = {u"TAV00001", Utf16(second)};
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(uitest::ReadCell(list, row, 0), u"Tavorn");
    EXPECT_EQ(uitest::ReadCell(list, row, 1), serials[row]);
    EXPECT_EQ(uitest::ReadCell(list, row, 2), row == 0 ? u"X" : u"");
  }
  HWND single = page.GetDlgItem(IDC_STREAMING_SINGLE);
  HWND all = page.GetDlgItem(IDC_STREAMING_ALL);
  EXPECT_EQ(SendMessageW(single, BM_GETCHECK, 0, 0), BST_CHECKED);

  // The second unit, marked and chosen: the driver streams from it.
  ASSERT_TRUE(uitest::ClickListItem(list, 1));
  HWND select = page.GetDlgItem(IDC_SELECT_STREAMING);
  ASSERT_TRUE(uitest::WaitFor([select] { return IsWindowEnabled(select) != FALSE; }));
  ASSERT_TRUE(uitest::Click(select));
  EXPECT_TRUE(uitest::WaitFor([&] { return simtest::Status()["streaming"]["streamingUnit"] == second; },
                              simtest::kWaitMs));
  EXPECT_EQ(simtest::Status()["streaming"]["mode"], OSTREL_STREAMING_MODE_SINGLE);
  EXPECT_EQ(SendMessageW(single, BM_GETCHECK, 0, 0), BST_CHECKED);
  // The mark moves to the second unit at once.
  EXPECT_TRUE(uitest::WaitFor(
      [&] { return uitest::ReadCell(list, 0, 2) == u"" && uitest::ReadCell(list, 1, 2) == u"X"; }, simtest::kWaitMs))
      << Utf8(uitest::ReadCell(list, 0, 2)) << "|" << Utf8(uitest::ReadCell(list, 1, 2));

  // All devices: the driver's mode follows, and the page shows it after reading the driver.
  ASSERT_TRUE(uitest::Click(all));
  EXPECT_TRUE(uitest::WaitFor([] { return simtest::Status()["streaming"]["mode"] == OSTREL_STREAMING_MODE_ALL; },
                              simtest::kWaitMs));
  EXPECT_EQ(SendMessageW(all, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(single, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_TRUE(uitest::WaitFor(
      [&] { return uitest::ReadCell(list, 0, 2) == u"X" && uitest::ReadCell(list, 1, 2) == u"X"; }, simtest::kWaitMs));

  // One single device again: the driver goes back to the unit it streamed from.
  ASSERT_TRUE(uitest::Click(single));
  EXPECT_TRUE(uitest::WaitFor(
      [] { return simtest::Status()["streaming"]["mode"] == OSTREL_STREAMING_MODE_SINGLE; }, simtest::kWaitMs));
  EXPECT_EQ(simtest::Status()["streaming"]["streamingUnit"], second);
  EXPECT_TRUE(uitest::WaitFor(
      [&] { return uitest::ReadCell(list, 0, 2) == u"" && uitest::ReadCell(list, 1, 2) == u"X"; }, simtest::kWaitMs));
  EXPECT_TRUE(Boxes().empty()) << Utf8(Boxes().empty() ? std::u16string() : Boxes()[0].text);
}

}  // namespace

namespace {

// The items below "Devices", as a person reads them.
std::vector<std::pair<std::u16string, HTREEITEM>> UnitItems(CTreeViewCtrl& tree) {
  HTREEITEM devices = tree.GetRootItem();
  for (const std::u16string& label : RootLabels(tree)) {
    if (label == u"Devices") break;
    devices = tree.GetNextItem(devices, TVGN_NEXT);
  }
  std::vector<std::pair<std::u16string, HTREEITEM>> items;
  if (devices == nullptr) return items;
  for (HTREEITEM item = tree.GetNextItem(devices, TVGN_CHILD); item != nullptr; item = tree.GetNextItem(item, TVGN_NEXT)) {
    WCHAR text[64] = {};
    TVITEMW data = {};
    data.mask = TVIF_TEXT | TVIF_HANDLE;
    data.hItem = item;
    data.pszText = text;
    data.cchTextMax = static_cast<int>(std::size(text));
    tree.SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data));
    items.emplace_back(text, item);
  }
  return items;
}

// A switch of a unit's status, whether written as true or false or as a number.
bool SwitchOn(const nlohmann::json& value) { return value.is_boolean() ? value.get<bool>() : value.get<int>() != 0; }

nlohmann::json UnitStatus(const std::string& serial) {
  const nlohmann::json status = simtest::Status();
  for (const nlohmann::json& unit : status["units"])
    if (unit["serial"] == serial) return unit;
  return nullptr;
}

TEST_F(EndToEnd, APersonUsesTheDevicePageOfAUnitAndTheEchoPageWhereTheUnitHasTheEffect) {
  ostreld_ = std::make_unique<simtest::Ostreld>(
      std::vector<std::string>{"--units", "2", "--echo", "TAV00001", "--no-spdif", "TAV00002"});
  ASSERT_TRUE(ostreld_->Ready());
  StartService();
  ASSERT_TRUE(uitest::WaitFor([] { return UnitIsSetUp("TAV00002"); }, simtest::kWaitMs));
  MainFrame& frame = OpenFrame();
  ASSERT_TRUE(uitest::WaitFor([&] { return frame.DevicePages().size() == 2; }, simtest::kWaitMs));
  CTreeViewCtrl& tree = frame.PageTree().Tree();
  std::vector<std::u16string> labels;
  for (const auto& [label, item] : UnitItems(tree)) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::u16string>{u"Tavorn", u"Plugin0", u"Tavorn"}));
  ASSERT_EQ(frame.PluginPages().size(), 1u);
  const nlohmann::json first = UnitStatus("TAV00001");
  EXPECT_EQ(frame.PluginPages()[0]->Key(), (OstrelDeviceKey{first["key0"].get<DWORD>(), first["key1"].get<DWORD>()}));

  // The first unit's page, as a person opens it.
  FormDevice& page = *frame.DevicePages()[0];
  tree.SelectItem(nullptr);
  const RECT row = uitest::TreeItemRect(tree, UnitItems(tree).at(0).second);
  ASSERT_TRUE(uitest::ClickAt(tree, (row.left + row.right) / 2, (row.top + row.bottom) / 2));
  ASSERT_TRUE(uitest::WaitFor([&] { return uitest::IsShown(page); }));
  EXPECT_EQ(uitest::ReadText(page.GetDlgItem(IDC_DEVICE_TEXT)),
            u"Tavorn\nSerial: TAV00001\n\nThis device is selected for streaming.");

  // Each S/PDIF signal the simulator can put at the input, as the page shows it.
  struct Signal {
    std::vector<std::string> arguments;
    const char16_t* text;
  };
  const Signal signals[] = {
      {{"nosignal"}, u"No Signal"},
      {{"sync"}, u"Synchronizing"},
      {{"pcm", "44100"}, u"Locked (PCM 44100 Hz)"},
      {{"nonpcm"}, u"Locked (Non-PCM)"},
  };
  const HWND spdif = page.GetDlgItem(IDC_SPDIF_STATUS);
  ASSERT_TRUE(uitest::WaitFor([] { return simtest::Status()["streaming"]["state"] >= OSTREL_STREAMING_STATE_READY; },
                              simtest::kWaitMs));
  for (const Signal& signal : signals) {
    std::vector<std::string> arguments = {"spdif", "TAV00001"};
    arguments.insert(arguments.end(), signal.arguments.begin(), signal.arguments.end());
    const simtest::CtlRun run = simtest::RunCtl(arguments);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(uitest::WaitFor([&] { return uitest::ReadText(spdif) == signal.text; }, simtest::kWaitMs))
        << Utf8(signal.text) << " reads " << Utf8(uitest::ReadText(spdif));
  }

  // Each switch, ticked and cleared, reaches the unit.
  struct Switch {
    int id;
    const char* field;
  };
  for (const Switch& s : {Switch{IDC_SPDIF_PASS_THROUGH, "passThrough"}, Switch{IDC_BYPASS_VOLUME, "bypassVolume"},
                          Switch{IDC_BYPASS_MUTE, "bypassMute"}}) {
    SCOPED_TRACE(s.field);
    ASSERT_TRUE(uitest::Click(page.GetDlgItem(s.id)));
    EXPECT_TRUE(uitest::WaitFor([&] { return SwitchOn(UnitStatus("TAV00001")[s.field]); }, simtest::kWaitMs));
    EXPECT_EQ(IsDlgButtonChecked(page, s.id), static_cast<UINT>(BST_CHECKED));
    ASSERT_TRUE(uitest::Click(page.GetDlgItem(s.id)));
    EXPECT_TRUE(uitest::WaitFor([&] { return !SwitchOn(UnitStatus("TAV00001")[s.field]); }, simtest::kWaitMs));
  }

  // The unit's sound-device configuration as the service stores it.
  EXPECT_EQ(uitest::ReadText(page.GetDlgItem(IDC_RENDER_CONFIGURATION)), u"Stereo full");
  EXPECT_EQ(uitest::ReadText(page.GetDlgItem(IDC_CAPTURE_CONFIGURATION)), u"Stereo full");

  // The rate policy, through the service.
  const bool forbidden = (simtest::Status()["streaming"]["policy"].get<DWORD>() & 1) != 0;
  EXPECT_EQ(IsDlgButtonChecked(page, IDC_FORBID_RATE_CHANGE), static_cast<UINT>(forbidden ? BST_CHECKED : BST_UNCHECKED));
  ASSERT_TRUE(uitest::Click(page.GetDlgItem(IDC_FORBID_RATE_CHANGE)));
  EXPECT_TRUE(uitest::WaitFor(
      [&] { return ((simtest::Status()["streaming"]["policy"].get<DWORD>() & 1) != 0) != forbidden; }, simtest::kWaitMs));
  EXPECT_TRUE(Boxes().empty()) << Utf8(Boxes().empty() ? std::u16string() : Boxes()[0].text);

  // The second unit has no S/PDIF input and no echo effect.
  FormDevice& second = *frame.DevicePages()[1];
  EXPECT_EQ(uitest::ReadText(second.GetDlgItem(IDC_SPDIF_STATUS)), u"SPDIF not available");
  EXPECT_EQ(uitest::ReadText(second.GetDlgItem(IDC_DEVICE_TEXT)),
            u"Tavorn\nSerial: TAV00002\n\nThis device is not streaming.");
}

}  // namespace
