// The mixer windows end to end: the simulated driver (ostreld) and the service (tavornsvc
// -console) as child processes, the main client and the mixer windows of a main window in this
// process, the unit's mixer notifications handed to the windows as the main frame hands them on.
// Both windows of the default unit, a fader key and a cross point edited in the weight editor
// reaching the unit, `ostrelctl pins` rebuilding, `ostrelctl gain` and a Windows volume change
// moving faders, and meters following levels held with `ostrelctl level`.
#include <signal.h>

#include <functional>

#include "CplTestUtil.h"
#include "FormMixer.h"
#include "MixerLauncher.h"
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

nlohmann::json Unit() { return simtest::Status()["units"][0]; }

int UnitGain(const std::string& pin) {
  const nlohmann::json unit = Unit();
  for (const nlohmann::json& gain : unit["outputGains"])
    if (gain["pin"] == pin) return gain["gain"].get<int>();
  return 99999;
}

bool UnitCrossPointConnected(const std::string& output, const std::string& input) {
  const nlohmann::json unit = Unit();
  for (const nlohmann::json& point : unit["crossPoints"])
    if (point["output"] == output && point["input"] == input) return point["connected"].get<bool>();
  return false;
}

int FaderPos(const CWindow& strip, int id) { return CTrackBarCtrl(strip.GetDlgItem(id)).GetPos(); }
int MeterPos(const CWindow& strip, int id) { return CProgressBarCtrl(strip.GetDlgItem(id)).GetPos(); }

class OwnerWindow : public CWindowImpl<OwnerWindow> {
 public:
  static constexpr LPCWSTR kClassName = u"TavornMixerEndToEndOwner";
  BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) override { return FALSE; }
};

class MixerEndToEnd : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    ostreld_ = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "1"});
    ASSERT_TRUE(ostreld_->Ready());
    service_ = std::make_unique<simtest::Child>(std::vector<std::string>{TAVORNSVC, "-console"});
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(uitest::WaitFor(ServerRegistered, simtest::kWaitMs));
    ASSERT_TRUE(uitest::WaitFor([] { return UnitIsSetUp("TAV00001"); }, simtest::kWaitMs));
    ASSERT_EQ(client_.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u);
    bool changed = false;
    ASSERT_EQ(client_.RefreshDevices(changed), 0u);
    ASSERT_EQ(client_.GetDeviceCount(), 1u);
    const OstrelDeviceInfo& info = client_.GetDevice(0)->GetInfo();
    key_ = OstrelDeviceKey{info.Key0, info.Key1};
    ASSERT_NE(owner_.Create(nullptr, RECT{40, 40, 240, 140}, u"Owner", WS_OVERLAPPEDWINDOW), nullptr);
    AttachMixerWindows(owner_, client_);
  }
  void TearDown() override {
    CloseMixerWindows();
    if (owner_.IsWindow()) owner_.DestroyWindow();
    client_.Disconnect();
    CplTest::TearDown();
    if (service_ != nullptr) {
      service_->Kill(SIGINT);
      EXPECT_EQ(service_->Finish(), 0);
    }
  }
  FormMixer& OpenMixer(int kind) {
    OpenMixerWindow(owner_, key_, kind);
    FormMixer* mixer = FindMixerWindow(owner_, key_, kind);
    EXPECT_NE(mixer, nullptr);
    EXPECT_TRUE(uitest::WaitFor([mixer] { return uitest::IsShown(*mixer); }));
    return *mixer;
  }
  // Hands the unit's mixer notifications to its windows, as the main frame does.
  void Drain() {
    OstrelMessage message = {};
    while (client_.ReadNotification(message) == 0) {
      const DWORD code = message.Header.Code;
      if (code == OSTREL_NOTIFICATION_MIXER_PINS_CHANGED || code == OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED ||
          code == OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED)
        NotifyMixerWindows(key_, code);
    }
  }
  bool WaitDraining(const std::function<bool()>& condition) {
    return uitest::WaitFor(
        [&] {
          Drain();
          return condition();
        },
        simtest::kWaitMs);
  }
  static void Ctl(const std::vector<std::string>& arguments) {
    const simtest::CtlRun run = simtest::RunCtl(arguments);
    EXPECT_EQ(run.status, 0) << run.errors;
  }

  std::unique_ptr<simtest::Ostreld> ostreld_;
  std::unique_ptr<simtest::Child> service_;
  OwnerWindow owner_;
  OstrelDeviceKey key_ = {};
};

TEST_F(MixerEndToEnd, BothWindowsOfTheDefaultUnitAndChangedPins) {
  FormMixer& inputs = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  FormMixer& outputs = OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  EXPECT_EQ(inputs.OutputStrips().size(), 11u);
  EXPECT_EQ(inputs.SourceStrips().size(), 9u);
  EXPECT_EQ(outputs.SourceStrips().size(), 9u);
  EXPECT_EQ(uitest::ReadText(outputs.SourceStrips()[8]->GetDlgItem(IDC_MIXER_LABEL)), u"SPDIF 1/2");
  EXPECT_TRUE(inputs.AuxiliaryConnectionsOpen());
  // Three analog inputs and no S/PDIF input: one pair, the third pin left out.
  Ctl({"pins", "TAV00001", "--analog-in", "3", "--spdif-in", "0"});
  EXPECT_TRUE(WaitDraining([&] { return inputs.SourceStrips().size() == 1; }));
  EXPECT_EQ(outputs.SourceStrips().size(), 9u);
  EXPECT_TRUE(uitest::IsShown(inputs));
}

TEST_F(MixerEndToEnd, AFaderKeyAndTheWeightEditorChangeTheUnit) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  ASSERT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 600);
  ASSERT_TRUE(uitest::PressKey(strip.GetDlgItem(IDC_MIXER_FADER_LEFT), VK_NEXT));
  const int position = FaderPos(strip, IDC_MIXER_FADER_LEFT);
  EXPECT_GT(position, 600);
  EXPECT_EQ(UnitGain("0:0"), 600 - position);
  EXPECT_EQ(UnitGain("0:1"), 600 - position);
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_MUTE)));
  EXPECT_TRUE(simtest::WaitUntil([] {
    const nlohmann::json unit = Unit();
    for (const nlohmann::json& gain : unit["outputGains"])
      if (gain["pin"] == "0:1") return gain["muted"].get<bool>();
    return false;
  }));

  // Analog in 1 to analog out 1, connected in the editor.
  ASSERT_FALSE(UnitCrossPointConnected("0:0", "0:0"));
  static HWND s_editor = nullptr;
  s_editor = nullptr;
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
    HWND editor = FindWindowW(u"#32770", u"Cross Point");
    if (editor == nullptr || !IsWindowVisible(editor)) return;
    KillTimer(nullptr, id);
    s_editor = editor;
    uitest::Click(GetDlgItem(editor, IDC_WEIGHT_CONNECTED));
    uitest::Click(GetDlgItem(editor, IDOK));
  });
  ASSERT_TRUE(uitest::Click(mixer.Cells()[0]->GetDlgItem(IDC_MIXER_CROSS_LL)));
  KillTimer(nullptr, timer);
  EXPECT_NE(s_editor, nullptr);
  EXPECT_TRUE(UnitCrossPointConnected("0:0", "0:0"));
  EXPECT_EQ(uitest::ReadText(mixer.Cells()[0]->GetDlgItem(IDC_MIXER_CROSS_LL)), u"0");
}

TEST_F(MixerEndToEnd, GainsChangedByAnotherClientAndByWindowsMoveTheFaders) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  const CWindow second = *mixer.OutputStrips()[1];
  Ctl({"gain", "TAV00001", "0:2", "-24"});
  EXPECT_TRUE(WaitDraining([&] { return FaderPos(second, IDC_MIXER_FADER_LEFT) == 3000; }))
      << FaderPos(second, IDC_MIXER_FADER_LEFT);
  EXPECT_EQ(uitest::ReadText(second.GetDlgItem(IDC_MIXER_GAIN_LEFT)), u"-24");
  // Windows turns the first render device down: the service sets the unit's output gains, and
  // the faders follow.
  std::vector<int> before;
  for (const auto& strip : mixer.OutputStrips()) before.push_back(FaderPos(*strip, IDC_MIXER_FADER_LEFT));
  Ctl({"wdm-volume", "TAV00001", "render", "0", "-12"});
  EXPECT_TRUE(WaitDraining([&] {
    for (size_t i = 0; i < mixer.OutputStrips().size(); ++i)
      if (FaderPos(*mixer.OutputStrips()[i], IDC_MIXER_FADER_LEFT) != before[i]) return true;
    return false;
  }));
}

TEST_F(MixerEndToEnd, MetersFollowHeldLevels) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  Ctl({"level", "TAV00001", "output", "0:0", "-600"});
  Ctl({"level", "TAV00001", "input", "0:1", "0"});
  const CWindow out = *mixer.OutputStrips()[0];
  const CWindow in = *mixer.SourceStrips()[0];
  EXPECT_TRUE(uitest::WaitFor([&] { return MeterPos(out, IDC_MIXER_LEVEL_LEFT) == 5400; }, simtest::kWaitMs));
  EXPECT_TRUE(uitest::WaitFor([&] { return MeterPos(in, IDC_MIXER_LEVEL_RIGHT) == 6000; }, simtest::kWaitMs));
}

}  // namespace

namespace {

double Seconds(clockid_t clock) {
  timespec t = {};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Not a check: the control panel's share of a core with both windows of the default unit open
// and every meter moving (ostreld's levels move ten times a second; the two wandering output
// levels are held to change each second), and the time of one meter refresh of the window. Run
// by hand with --gtest_also_run_disabled_tests; the driver and the service are other processes.
TEST_F(MixerEndToEnd, DISABLED_MeasureMeterCost) {
  Ctl({"stream", "open"});  // playback channels carry sound
  FormMixer& inputs = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  uitest::WaitFor([] { return false; }, 1000);
  const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wall0 = Seconds(CLOCK_MONOTONIC);
  uitest::WaitFor([] { return false; }, 20000);
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
  constexpr int kRefreshes = 1000;
  const double r0 = Seconds(CLOCK_MONOTONIC);
  for (int i = 0; i < kRefreshes; ++i) inputs.UpdateLevels();
  const double refresh = (Seconds(CLOCK_MONOTONIC) - r0) / kRefreshes;
  std::printf("control panel: %.2f %% of a core over %.1f s with both mixers open; one meter refresh of the "
              "hardware-inputs window %.3f ms\n",
              100.0 * cpu / wall, wall, refresh * 1000.0);
}

}  // namespace
