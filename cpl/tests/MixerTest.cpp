// The mixer windows on a scripted driver, used as a person uses them: both windows of a unit
// laid out from the unit's pins (and the "No mixer pins." panel), fader drags and keys, link,
// mute and 0 dB reaching the unit's output gains, a cross point edited in the weight editor,
// the unit's pin, gain and cross-point notifications, meters following the levels, and the
// faults: a failed pin query that reports bytes, captions of a mixer without output pairs, a
// rebuild while the weight editor is open, and faders after a failed gain read.
#include "CplTestUtil.h"

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "FormMixer.h"
#include "MixerLauncher.h"
#include "ScriptedDriver.h"
#include "resource.h"

using namespace cpltest;

namespace {

// The one unit's key: MakeUnit gets it in SetUp, and OpenMixer, FindMixerWindow and Notify all
// address that unit's windows by it.
constexpr OstrelDeviceKey kKey = {11, 12};

// The scripted state keys a pin by PinType and Channel alone (see KeyOf), so the third field never
// changes which gain, cross point or level a pin reads; for example, Pin(5, 1) is type 5, channel
// 1.
OstrelMixerPinId Pin(BYTE type, BYTE channel) { return OstrelMixerPinId{type, channel, {channel, 7}}; }

// A list of `count` pins of one kind, channels from 0.
std::vector<OstrelMixerPinId> Pins(BYTE type, int count) {
  // A count of zero or less gives an empty list, which the layout cases use for a kind with no
  // pins.
  std::vector<OstrelMixerPinId> pins;
  for (int i = 0; i < count; ++i) pins.push_back(Pin(type, static_cast<BYTE>(i)));
  return pins;
}

// Packs type into the high byte and channel into the low byte: Pin(5, 1) gives 0x0501. The maps
// below use this as their key, so pins that differ only in the third field share an entry.
WORD KeyOf(const OstrelMixerPinId& pin) { return static_cast<WORD>(pin.PinType << 8 | pin.Channel); }
// Output key in the high 16 bits and input key in the low 16: output Pin(0, 1) with input Pin(0,
// 0) gives 0x00010000. Swapping the pair gives a different cross point.
DWORD KeyOf(const OstrelMixerPinId& output, const OstrelMixerPinId& input) {
  return static_cast<DWORD>(KeyOf(output)) << 16 | KeyOf(input);
}

template <typename T>
std::vector<T> Entries(const std::vector<BYTE>& bytes) {
  // Trailing bytes too few to fill a whole T are dropped, so a 10-byte request of 4-byte entries
  // yields two entries. The memcpy is skipped for an empty list.
  std::vector<T> entries(bytes.size() / sizeof(T));
  if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), entries.size() * sizeof(T));
  return entries;
}
template <typename T>
ScriptedDriver::Answer EntriesAnswer(const std::vector<T>& entries, DWORD status = ERROR_SUCCESS) {
  // Status and bytes are set independently, so a failing status can still carry output, which the
  // pin script relies on.
  ScriptedDriver::Answer answer;
  answer.status = status;
  answer.output.resize(entries.size() * sizeof(T));
  if (!entries.empty()) std::memcpy(answer.output.data(), entries.data(), answer.output.size());
  return answer;
}

// The unit's mixer as the scripted driver keeps it.
struct Gain {
  // Gains are in hundredths of a dB, as the read-outs show: -2400 reads "-24". A pin never written
  // reads as this default, 0 dB and unmuted, because the maps fill missing keys through
  // operator[].
  SHORT gain = 0;
  bool muted = false;
};
struct Cross {
  // An unset cross point reads as -12 dB and unconnected, which the weight editor shows as
  // "-12.00" and the cell as "x".
  SHORT gain = -1200;
  bool connected = false;
};

// A plain main window that owns the mixers.
class OwnerWindow : public CWindowImpl<OwnerWindow> {
 public:
  static constexpr LPCWSTR kClassName = u"TavornMixerTestOwner";
  // Every message goes to default handling. The window exists only to own the mixer windows.
  BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) override { return FALSE; }
};

// A scripted unit whose state lives in the maps below. The driver scripts read and write those
// maps under lock_, and the test thread reads them through Locked.
class Mixer : public CplTest {
 protected:
  void SetUp() override {
    CplTest::SetUp();
    driver_.SetDevices({MakeUnit(kKey.Key0, kKey.Key1, u"TAV00001")});
    // Outputs: four analog pins plus two of type 5, giving three output pairs labelled Analog Out
    // 1/2, Analog Out 3/4 and Virtual In 1/2.
    pins_[0] = Pins(0, 4);
    pins_[0].push_back(Pin(5, 0));
    pins_[0].push_back(Pin(5, 1));
    // Index 1 supplies the hardware-inputs window's sources (two pairs) and index 2 the
    // software-outputs window's sources (one pair, "Out 1/2").
    pins_[1] = Pins(0, 4);
    pins_[2] = Pins(2, 2);
    // The request's first DWORD picks the pin list. A shorter input leaves the rest of kind at
    // zero, so an empty request reads list 0. Any kind above 2 fails with no bytes.
    driver_.SetScript(IOCTL_OSTREL_GET_MIXER_PINS, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      DWORD kind = 0;
      std::memcpy(&kind, input.data(), std::min(input.size(), sizeof kind));
      if (kind > 2) return ScriptedDriver::Answer{OSTREL_STATUS_INVALID_PARAMETER, {}};
      // A failed query still reports the bytes it wrote, as a driver may.
      return EntriesAnswer(pins_[kind], pinsFail_[kind] ? OSTREL_STATUS_NOT_POSSIBLE : ERROR_SUCCESS);
    });
    driver_.SetScript(IOCTL_OSTREL_GET_OUTPUT_GAINS, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      // Unlike the pin query, a failed gain read carries no bytes.
      if (gainsFail_) return ScriptedDriver::Answer{OSTREL_STATUS_NOT_POSSIBLE, {}};
      // The reply echoes the request's entries in order, filling Gain and Mute from gains_. A pin
      // the test never set is added to gains_ at 0 dB, unmuted.
      auto entries = Entries<OstrelMixerOutputGain>(input);
      for (OstrelMixerOutputGain& entry : entries) {
        const Gain gain = gains_[KeyOf(entry.Output)];
        entry.Gain = gain.gain;
        entry.Mute = gain.muted ? OSTREL_MIXER_MUTED : 0;
      }
      return EntriesAnswer(entries);
    });
    // Every entry is both stored and appended to gainWrites_. A linked pair therefore counts two
    // writes for one fader move.
    driver_.SetScript(IOCTL_OSTREL_SET_OUTPUT_GAINS, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      for (const OstrelMixerOutputGain& entry : Entries<OstrelMixerOutputGain>(input)) {
        gains_[KeyOf(entry.Output)] = Gain{entry.Gain, (entry.Mute & OSTREL_MIXER_MUTED) != 0};
        gainWrites_.push_back(entry);
      }
      return ScriptedDriver::Answer{};
    });
    // Fills each requested entry from cross_ in request order. Unknown pairs take the Cross
    // defaults and are inserted into the map.
    driver_.SetScript(IOCTL_OSTREL_GET_CROSS_POINT_GAINS, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      auto entries = Entries<OstrelMixerCrossPoint>(input);
      for (OstrelMixerCrossPoint& entry : entries) {
        const Cross cross = cross_[KeyOf(entry.Output, entry.Input)];
        entry.Gain = cross.gain;
        entry.Connected = cross.connected ? 1 : 0;
      }
      return EntriesAnswer(entries);
    });
    // Stores the gain and the connected flag together, so unticking keeps the gain. Each entry is
    // appended to crossWrites_.
    driver_.SetScript(IOCTL_OSTREL_SET_CROSS_POINT_GAINS, [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      for (const OstrelMixerCrossPoint& entry : Entries<OstrelMixerCrossPoint>(input)) {
        cross_[KeyOf(entry.Output, entry.Input)] = Cross{entry.Gain, entry.Connected != 0};
        crossWrites_.push_back(entry);
      }
      return ScriptedDriver::Answer{};
    });
    // Input and output level requests share one map keyed by pin. Pins with no set level read
    // -6000, which the meters show as 0: a meter sits at level + 6000, so -600 shows 5400.
    const auto levels = [this](const std::vector<BYTE>& input) {
      std::lock_guard<std::mutex> guard(lock_);
      auto entries = Entries<OstrelMixerLevel>(input);
      for (OstrelMixerLevel& entry : entries) {
        const auto found = levels_.find(KeyOf(entry.Pin));
        entry.Level = found != levels_.end() ? found->second : -6000;
      }
      return EntriesAnswer(entries);
    };
    driver_.SetScript(IOCTL_OSTREL_GET_INPUT_LEVELS, levels);
    driver_.SetScript(IOCTL_OSTREL_GET_OUTPUT_LEVELS, levels);
  }

  // The mixer windows close while the owner window and the client they were attached to still
  // exist. The owner goes next, then the connection.
  void TearDown() override {
    CloseMixerWindows();
    if (owner_.IsWindow()) owner_.DestroyWindow();
    client_.Disconnect();
    CplTest::TearDown();
  }

  // The main client connected to the unit, a main window to own the mixers, and the unit's
  // mixer of `kind` opened as the device page's button opens it.
  FormMixer& OpenMixer(int kind) {
    // Only the first call connects, creates the owner and attaches. Later calls reuse both, so a
    // test that opens both windows has one client and one owner.
    if (!owner_.IsWindow()) {
      EXPECT_EQ(client_.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u);
      bool changed = false;
      EXPECT_EQ(client_.RefreshDevices(changed), 0u);
      EXPECT_EQ(client_.GetDeviceCount(), 1u);
      EXPECT_NE(owner_.Create(nullptr, RECT{40, 40, 240, 140}, u"Owner", WS_OVERLAPPEDWINDOW), nullptr);
      AttachMixerWindows(owner_, client_);
    }
    // Opening a kind that is already open finds the same FormMixer again, as the reopen test
    // checks by address.
    OpenMixerWindow(owner_, kKey, kind);
    FormMixer* mixer = FindMixerWindow(owner_, kKey, kind);
    EXPECT_NE(mixer, nullptr);
    EXPECT_TRUE(uitest::WaitFor([mixer] { return uitest::IsShown(*mixer); }));
    return *mixer;
  }
  // The unit's notification, handed to its mixers as the main frame hands it on.
  void Notify(DWORD code) { NotifyMixerWindows(kKey, code); }
  // Runs f under lock_ and returns its result. The test thread uses it to touch state that the
  // driver scripts also touch.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f();
  }
  // Uses operator[], so an unset pin reads (and is inserted as) 0 dB, unmuted.
  Gain GainOf(const OstrelMixerPinId& pin) {
    return Locked([&] { return gains_[KeyOf(pin)]; });
  }
  // An unset pair reads -1200 and unconnected.
  Cross CrossOf(const OstrelMixerPinId& output, const OstrelMixerPinId& input) {
    return Locked([&] { return cross_[KeyOf(output, input)]; });
  }
  // Counts written entries, not calls: one linked fader step adds two.
  size_t GainWrites() {
    return Locked([&] { return gainWrites_.size(); });
  }
  size_t CrossWrites() {
    return Locked([&] { return crossWrites_.size(); });
  }

  ScriptedDriver driver_;
  OwnerWindow owner_;
  std::mutex lock_;
  // Indexed by the kind DWORD in a pin request: 0 output pins, 1 hardware-input sources, 2
  // software-output sources.
  std::vector<OstrelMixerPinId> pins_[3];
  // When set for a kind, the pin query answers OSTREL_STATUS_NOT_POSSIBLE while still returning
  // that kind's bytes.
  bool pinsFail_[3] = {};
  bool gainsFail_ = false;
  std::map<WORD, Gain> gains_;
  std::map<DWORD, Cross> cross_;
  std::map<WORD, SHORT> levels_;
  std::vector<OstrelMixerOutputGain> gainWrites_;
  std::vector<OstrelMixerCrossPoint> crossWrites_;
};

// What a person reads on a strip.
std::u16string Text(const CWindow& parent, int id) { return uitest::ReadText(parent.GetDlgItem(id)); }
int FaderPos(const CWindow& strip, int id) { return CTrackBarCtrl(strip.GetDlgItem(id)).GetPos(); }
int MeterPos(const CWindow& strip, int id) { return CProgressBarCtrl(strip.GetDlgItem(id)).GetPos(); }
RECT ClientRectOf(HWND window) {
  RECT rect = {};
  ::GetClientRect(window, &rect);
  return rect;
}
// Converts the child's screen rectangle to the parent's client coordinates and keeps its size.
// Layout checks measure strips by their offset in the mixer.
RECT RectIn(HWND parent, HWND child) {
  RECT rect = {};
  ::GetWindowRect(child, &rect);
  POINT topLeft{rect.left, rect.top};
  ::ScreenToClient(parent, &topLeft);
  return RECT{topLeft.x, topLeft.y, topLeft.x + rect.right - rect.left, topLeft.y + rect.bottom - rect.top};
}

// ---------------------------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  int outputs;  // analog output pins
  int sources;  // analog input pins
  // Strips come in pairs and an odd last pin is left out: 3 pins give 1 strip, 5 give 2 and 1
  // gives 0.
  size_t outputStrips;
  size_t sourceStrips;
  // Three whenever there are output pins, even without a pair (OneOutput); one with only sources;
  // none with no pins.
  size_t captions;
  bool panel;
};

class MixerLayout : public Mixer, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MixerLayout, FollowsTheUnitsPins) {
  const LayoutCase& c = GetParam();
  // Only outputs and hardware-input sources are replaced. List 2 is not read by the
  // hardware-inputs window.
  pins_[0] = Pins(0, c.outputs);
  pins_[1] = Pins(0, c.sources);
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  EXPECT_EQ(mixer.GetWindowText(), u"Hardware Inputs Mixer");
  EXPECT_EQ(mixer.OutputStrips().size(), c.outputStrips);
  EXPECT_EQ(mixer.SourceStrips().size(), c.sourceStrips);
  // One cell per output strip and source strip.
  EXPECT_EQ(mixer.Cells().size(), c.outputStrips * c.sourceStrips);
  EXPECT_EQ(mixer.Captions().size(), c.captions);
  ASSERT_EQ(mixer.MessagePanels().size(), c.panel ? 1u : 0u);
  const RECT client = ClientRectOf(mixer);
  // With no pins a single panel fills the whole client area, and neither the meter timer nor the
  // auxiliary connections start.
  if (c.panel) {
    HWND panel = *mixer.MessagePanels()[0];
    EXPECT_EQ(uitest::ReadText(::GetDlgItem(panel, IDC_STATIC_TEXT)), u"No mixer pins.");
    const RECT rect = RectIn(mixer, panel);
    EXPECT_EQ(client.right, rect.right - rect.left);
    EXPECT_EQ(client.bottom, rect.bottom - rect.top);
    EXPECT_FALSE(mixer.MeterTimerRunning());
    EXPECT_FALSE(mixer.AuxiliaryConnectionsOpen());
    return;
  }
  EXPECT_TRUE(mixer.MeterTimerRunning());
  EXPECT_TRUE(mixer.AuxiliaryConnectionsOpen());
  // The source strips stack down the left below the caption; the output strips run along the
  // bottom; the client area ends at the last strip (and the band captions below the outputs).
  int inWidth = 0;
  int inHeight = 0;
  // Each source strip sits 4 pixels in, the first at y 24 and each further one a strip height
  // lower: with a height of 60, row 2 sits at y 144.
  for (size_t r = 0; r < mixer.SourceStrips().size(); ++r) {
    const RECT rect = RectIn(mixer, *mixer.SourceStrips()[r]);
    inWidth = rect.right - rect.left;
    inHeight = rect.bottom - rect.top;
    EXPECT_EQ(rect.left, 4) << "row " << r;
    EXPECT_EQ(rect.top, 24 + static_cast<int>(r) * inHeight) << "row " << r;
  }
  int outWidth = 0;
  // The starting value is kept when there are no output strips.
  int bottom = 20 + static_cast<int>(mixer.SourceStrips().size()) * inHeight;
  for (size_t c2 = 0; c2 < mixer.OutputStrips().size(); ++c2) {
    const RECT rect = RectIn(mixer, *mixer.OutputStrips()[c2]);
    outWidth = rect.right - rect.left;
    // Output strips start after the source column plus 4 and step by their width plus 4: with
    // inWidth 100 and outWidth 50, columns begin at 104, 158 and 212.
    EXPECT_EQ(rect.left, inWidth + 4 + static_cast<int>(c2) * (outWidth + 4)) << "column " << c2;
    EXPECT_EQ(rect.top, 20 + static_cast<int>(mixer.SourceStrips().size()) * inHeight) << "column " << c2;
    bottom = rect.bottom;
  }
  // The width is the source column plus one width-plus-4 step per output strip, so no strips means
  // the source width alone.
  EXPECT_EQ(client.right, inWidth + static_cast<int>(mixer.OutputStrips().size()) * (outWidth + 4));
  // Twenty more pixels hold the band captions below the outputs, but only when the unit has output
  // pins.
  EXPECT_EQ(client.bottom, c.outputs != 0 ? bottom + 20 : bottom);
  // Captions may be zero wide but never negative.
  for (HWND caption : mixer.Captions()) {
    const RECT rect = RectIn(mixer, caption);
    EXPECT_GE(rect.right - rect.left, 0) << cpltest::Utf8(uitest::ReadText(caption));
  }
}

// Each case's name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Pins, MixerLayout,
                         ::testing::Values(LayoutCase{"TwoByTwo", 4, 4, 2, 2, 3, false},
                                           LayoutCase{"OnlyOutputs", 4, 0, 2, 0, 3, false},
                                           LayoutCase{"OnlySources", 0, 4, 0, 2, 1, false},
                                           LayoutCase{"ThreeOutputsOddSources", 3, 5, 1, 2, 3, false},
                                           LayoutCase{"OneOutput", 1, 2, 0, 1, 3, false},
                                           LayoutCase{"NoPins", 0, 0, 0, 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two windows of one unit differ only in their sources (two hardware pairs against one
// software pair) and in the first caption. Their output strips and band captions match.
TEST_F(Mixer, BothWindowsOfAUnitShowTheirSourcesWithTheSameOutputs) {
  FormMixer& inputs = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  FormMixer& outputs = OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  EXPECT_EQ(inputs.GetWindowText(), u"Hardware Inputs Mixer");
  EXPECT_EQ(outputs.GetWindowText(), u"Software Outputs Mixer");
  ASSERT_EQ(inputs.SourceStrips().size(), 2u);
  ASSERT_EQ(outputs.SourceStrips().size(), 1u);
  EXPECT_EQ(Text(*inputs.SourceStrips()[0], IDC_MIXER_LABEL), u"Analog In 1/2");
  EXPECT_EQ(Text(*inputs.SourceStrips()[1], IDC_MIXER_LABEL), u"Analog In 3/4");
  EXPECT_EQ(Text(*outputs.SourceStrips()[0], IDC_MIXER_LABEL), u"Out 1/2");
  for (FormMixer* mixer : {&inputs, &outputs}) {
    ASSERT_EQ(mixer->OutputStrips().size(), 3u);
    EXPECT_EQ(Text(*mixer->OutputStrips()[0], IDC_MIXER_LABEL), u"Analog Out 1/2");
    EXPECT_EQ(Text(*mixer->OutputStrips()[2], IDC_MIXER_LABEL), u"Virtual In 1/2");
    ASSERT_EQ(mixer->Captions().size(), 3u);
    EXPECT_EQ(uitest::ReadText(mixer->Captions()[1]), u"Hardware Outputs");
    EXPECT_EQ(uitest::ReadText(mixer->Captions()[2]), u"Virtual Inputs");
  }
  EXPECT_EQ(uitest::ReadText(inputs.Captions()[0]), u"Hardware Inputs");
  EXPECT_EQ(uitest::ReadText(outputs.Captions()[0]), u"Software Outputs");
  // The captions are yellow.
  const RECT caption = ClientRectOf(inputs.Captions()[1]);
  // At least one pure yellow pixel in the caption's client area counts as yellow text.
  EXPECT_GT(uitest::CountPixels(inputs.Captions()[1], caption, RGB(255, 255, 0)), 0);
}

// A pin query that fails but reports bytes counts as no pins of that kind.
TEST_F(Mixer, AFailedPinQueryCountsAsNoPinsWhateverBytesItReported) {
  // Only the source query fails, and its four pins' bytes still arrive with the failing status.
  pinsFail_[1] = true;
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  EXPECT_EQ(mixer.SourceStrips().size(), 0u);
  EXPECT_EQ(mixer.Cells().size(), 0u);
  // The output query still succeeds, so the three output strips remain.
  EXPECT_EQ(mixer.OutputStrips().size(), 3u);
}

// Without an output pair the band captions have no width to share: the widths the mixer computes
// for them stop at zero (the window layer would hold a negative width at zero on its own, so the
// computed rectangles are what is checked), and the captions show at zero width.
TEST_F(Mixer, CaptionsOfAMixerWithoutOutputPairsDoNotGoNegative) {
  // A single output pin: there is no pair, but the band captions still exist.
  pins_[0] = Pins(0, 1);
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  ASSERT_EQ(mixer.Captions().size(), 3u);
  ASSERT_EQ(mixer.CaptionRects().size(), 3u);
  for (size_t i : {size_t{1}, size_t{2}}) {
    const HWND caption = mixer.Captions()[i];
    const RECT computed = mixer.CaptionRects()[i];
    EXPECT_EQ(computed.right - computed.left, 0) << cpltest::Utf8(uitest::ReadText(caption));
    // The height survives at 20 even though the width is zero.
    EXPECT_EQ(computed.bottom - computed.top, 20) << cpltest::Utf8(uitest::ReadText(caption));
    RECT rect = {};
    ::GetWindowRect(caption, &rect);
    EXPECT_EQ(rect.right - rect.left, 0) << cpltest::Utf8(uitest::ReadText(caption));
  }
}

// ---------------------------------------------------------------------------------------------
// Output strips
// ---------------------------------------------------------------------------------------------

TEST_F(Mixer, AFaderDragMovesBothGainsOfALinkedPairAndTheirReadOuts) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"0");
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 600);
  const HWND fader = strip.GetDlgItem(IDC_MIXER_FADER_LEFT);
  // Drags the thumb from position 600 (0 dB) to 2600. The fader then sits wherever the drag
  // settled; position maps to gain as 600 - position, so a settled position of 2600 writes -2000
  // to both pins of the linked pair.
  ASSERT_TRUE(uitest::Drag(fader, uitest::TrackbarPointOf(fader, 600), uitest::TrackbarPointOf(fader, 2600)));
  const int position = FaderPos(strip, IDC_MIXER_FADER_LEFT);
  EXPECT_GT(position, 1500);
  const auto gain = static_cast<SHORT>(600 - position);
  EXPECT_EQ(GainOf(pins_[0][0]).gain, gain);
  EXPECT_EQ(GainOf(pins_[0][1]).gain, gain);
  // Linked strips move the other fader with the dragged one.
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_RIGHT), position);
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), WholeDbText(gain));
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_RIGHT), WholeDbText(gain));
}

struct KeyCase {
  const char* name;
  UINT key;
  // An absolute trackbar position: 601 is one step below 0 dB, 0 is the top and 6600 is the
  // bottom.
  int expectedPosition;  // from 600 (0 dB)
  // Whether the key writes gains. Home and End move the thumb without writing.
  bool sends;
};

class MixerFaderKeys : public Mixer, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MixerFaderKeys, MoveTheGainOrOnlyTheThumb) {
  const KeyCase& c = GetParam();
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[1];
  const size_t before = GainWrites();
  // Output strip 1 drives pins 2 and 3. The key goes to the right fader of a linked strip.
  ASSERT_TRUE(uitest::PressKey(strip.GetDlgItem(IDC_MIXER_FADER_RIGHT), c.key));
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_RIGHT), c.expectedPosition);
  if (c.sends) {
    // One entry per side: Down writes -1 to both pins 2 and 3.
    EXPECT_EQ(GainWrites(), before + 2);
    EXPECT_EQ(GainOf(pins_[0][2]).gain, 600 - c.expectedPosition);
    EXPECT_EQ(GainOf(pins_[0][3]).gain, 600 - c.expectedPosition);
  } else {
    EXPECT_EQ(GainWrites(), before);
    // Pin 3 was never set, so it still reads the 0 default.
    EXPECT_EQ(GainOf(pins_[0][3]).gain, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, MixerFaderKeys,
                         ::testing::Values(KeyCase{"Down", VK_DOWN, 601, true}, KeyCase{"Up", VK_UP, 599, true},
                                           KeyCase{"Home", VK_HOME, 0, false},
                                           KeyCase{"End", VK_END, 6600, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mixer, UnlinkedFadersMoveOneSideAndLinkingAveragesThem) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  // Strips start linked, so this click unlinks.
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_LINK)));
  EXPECT_EQ(CButton(strip.GetDlgItem(IDC_MIXER_LINK)).GetCheck(), BST_UNCHECKED);
  const size_t before = GainWrites();
  const HWND right = strip.GetDlgItem(IDC_MIXER_FADER_RIGHT);
  // Only the right fader is dragged, so only pin 1 changes.
  ASSERT_TRUE(uitest::Drag(right, uitest::TrackbarPointOf(right, 600), uitest::TrackbarPointOf(right, 3600)));
  const int position = FaderPos(strip, IDC_MIXER_FADER_RIGHT);
  EXPECT_GT(position, 2000);
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 600);
  EXPECT_EQ(GainOf(pins_[0][0]).gain, 0);
  EXPECT_EQ(GainOf(pins_[0][1]).gain, 600 - position);
  EXPECT_GT(GainWrites(), before);
  // Link again: both sides take the average, truncated toward zero.
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_LINK)));
  // Integer division truncates toward zero: with the right side at -2400, the average is -1200,
  // and the left fader moves to 600 + 1200 = 1800.
  const auto average = static_cast<SHORT>((0 + (600 - position)) / 2);
  EXPECT_EQ(GainOf(pins_[0][0]).gain, average);
  EXPECT_EQ(GainOf(pins_[0][1]).gain, average);
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 600 - average);
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_RIGHT), WholeDbText(average));
}

// (-1000 + -1501) / 2 = -2501 / 2 truncates to -1250, and the whole-dB read-out shows -12.
TEST_F(Mixer, LinkingSidesAtMinusTenAndMinusFifteenPointZeroOneGivesMinusTwelvePointFive) {
  gains_[KeyOf(pins_[0][0])] = Gain{-1000, false};
  gains_[KeyOf(pins_[0][1])] = Gain{-1501, false};
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  // Unlinking and relinking is what makes the strip average its two sides.
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_LINK)));  // off
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_LINK)));  // on
  EXPECT_EQ(GainOf(pins_[0][0]).gain, -1250);
  EXPECT_EQ(GainOf(pins_[0][1]).gain, -1250);
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"-12");
}

TEST_F(Mixer, MuteMutesBothSidesDisablesTheFadersAndZeroDbKeepsItMuted) {
  gains_[KeyOf(pins_[0][0])] = Gain{-2000, false};
  gains_[KeyOf(pins_[0][1])] = Gain{-2000, false};
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_MUTE)));
  EXPECT_TRUE(GainOf(pins_[0][0]).muted);
  EXPECT_TRUE(GainOf(pins_[0][1]).muted);
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"M");
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_RIGHT), u"M");
  EXPECT_FALSE(::IsWindowEnabled(strip.GetDlgItem(IDC_MIXER_FADER_LEFT)));
  EXPECT_FALSE(::IsWindowEnabled(strip.GetDlgItem(IDC_MIXER_FADER_RIGHT)));
  // 0 dB while muted sets both gains to 0 but leaves the mute on, and the fader moves to 600 even
  // though it is disabled.
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_ZERO_DB)));
  EXPECT_EQ(GainOf(pins_[0][0]).gain, 0);
  EXPECT_EQ(GainOf(pins_[0][1]).gain, 0);
  EXPECT_TRUE(GainOf(pins_[0][1]).muted);
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 600);
  EXPECT_EQ(CButton(strip.GetDlgItem(IDC_MIXER_MUTE)).GetCheck(), BST_CHECKED);
  // Unmuted again: the faders come back, the read-outs show the gain.
  ASSERT_TRUE(uitest::Click(strip.GetDlgItem(IDC_MIXER_MUTE)));
  EXPECT_FALSE(GainOf(pins_[0][0]).muted);
  EXPECT_TRUE(::IsWindowEnabled(strip.GetDlgItem(IDC_MIXER_FADER_LEFT)));
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"0");
}

TEST_F(Mixer, AUnitWithOneSideMutedShowsTheStripMutedAndAGainAboveTheTopAtTheTop) {
  // Pin 1 is muted at 0 dB, and pin 2 is set to +9 dB, above the fader's top, since position 0 is
  // 600 - 0 = +6 dB.
  gains_[KeyOf(pins_[0][1])] = Gain{0, true};
  gains_[KeyOf(pins_[0][2])] = Gain{900, false};
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow first = *mixer.OutputStrips()[0];
  // One muted side is enough for the whole strip to show muted and disable its faders. The unmuted
  // left side still shows its gain.
  EXPECT_EQ(CButton(first.GetDlgItem(IDC_MIXER_MUTE)).GetCheck(), BST_CHECKED);
  EXPECT_FALSE(::IsWindowEnabled(first.GetDlgItem(IDC_MIXER_FADER_LEFT)));
  EXPECT_EQ(Text(first, IDC_MIXER_GAIN_LEFT), u"0");
  EXPECT_EQ(Text(first, IDC_MIXER_GAIN_RIGHT), u"M");
  const CWindow second = *mixer.OutputStrips()[1];
  // A gain above the top holds the thumb at 0 while the read-out shows the true "9".
  EXPECT_EQ(FaderPos(second, IDC_MIXER_FADER_LEFT), 0);
  EXPECT_EQ(Text(second, IDC_MIXER_GAIN_LEFT), u"9");
}

TEST_F(Mixer, TheStripsButtonsExplainThemselvesInBalloons) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  EXPECT_EQ(uitest::HoverTip(strip.GetDlgItem(IDC_MIXER_LINK)), u"Link L and R");
  EXPECT_EQ(uitest::HoverTip(strip.GetDlgItem(IDC_MIXER_MUTE)), u"Mute");
  const uitest::TipLook look = uitest::HoverTipLook(strip.GetDlgItem(IDC_MIXER_ZERO_DB));
  EXPECT_EQ(look.text, u"Set gain to 0dB");
  EXPECT_TRUE(look.roundedCorners);
  // An empty string means the fader shows no balloon.
  EXPECT_EQ(uitest::HoverTip(strip.GetDlgItem(IDC_MIXER_FADER_LEFT)), u"");
}

// After a failed gain read nothing a person can reach sends a gain: the faders and buttons are
// disabled, not left live at the top.
TEST_F(Mixer, AfterAFailedGainReadTheFadersAreDisabledAndSendNothing) {
  // Every gain read fails, so the window opens without any gains from the unit.
  gainsFail_ = true;
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow strip = *mixer.OutputStrips()[0];
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"n/a");
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_RIGHT), u"n/a");
  // The fader shows the top but is disabled, as the loop below checks.
  EXPECT_EQ(FaderPos(strip, IDC_MIXER_FADER_LEFT), 0);
  for (int id : {IDC_MIXER_FADER_LEFT, IDC_MIXER_FADER_RIGHT, IDC_MIXER_MUTE, IDC_MIXER_ZERO_DB, IDC_MIXER_LINK})
    EXPECT_FALSE(::IsWindowEnabled(strip.GetDlgItem(id))) << id;
  // The key and the click land on disabled controls. Their results are not checked; only the
  // absence of writes is.
  uitest::PressKey(strip.GetDlgItem(IDC_MIXER_FADER_LEFT), VK_DOWN);
  uitest::Click(strip.GetDlgItem(IDC_MIXER_ZERO_DB));
  EXPECT_EQ(GainWrites(), 0u);
  // The next read that succeeds brings them back.
  Locked([this] { return gainsFail_ = false; });
  // The notification makes the window read the gains again, and this time the read succeeds.
  Notify(OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED);
  EXPECT_TRUE(uitest::WaitFor([&] { return ::IsWindowEnabled(strip.GetDlgItem(IDC_MIXER_FADER_LEFT)) != FALSE; }));
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"0");
}

// ---------------------------------------------------------------------------------------------
// Notifications and meters
// ---------------------------------------------------------------------------------------------

TEST_F(Mixer, GainsChangedOnTheUnitMoveTheFaders) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  const CWindow strip = *mixer.OutputStrips()[1];
  // Strip 1 of the software-outputs window is pins 2 and 3; -2400 puts its left fader at 600 +
  // 2400 = 3000.
  Locked([this] { return gains_[KeyOf(pins_[0][2])] = Gain{-2400, false}; });
  Notify(OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED);
  EXPECT_TRUE(uitest::WaitFor([&] { return FaderPos(strip, IDC_MIXER_FADER_LEFT) == 3000; }))
      << FaderPos(strip, IDC_MIXER_FADER_LEFT);
  EXPECT_EQ(Text(strip, IDC_MIXER_GAIN_LEFT), u"-24");
}

TEST_F(Mixer, CrossPointsChangedOnTheUnitShowInTheCells) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow cell = *mixer.Cells()[0];
  // An unconnected cross point shows "x" regardless of its gain.
  EXPECT_EQ(Text(cell, IDC_MIXER_CROSS_LL), u"x");
  // Output pin 1 (right of output pair 0) from input pin 0 (left of source pair 0) is cell 0's RL
  // read-out. -150 shows "-1", whole dB truncated.
  Locked([this] { return cross_[KeyOf(pins_[0][1], pins_[1][0])] = Cross{-150, true}; });
  Notify(OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED);
  EXPECT_TRUE(uitest::WaitFor([&] { return Text(cell, IDC_MIXER_CROSS_RL) == u"-1"; }))
      << Utf8(Text(cell, IDC_MIXER_CROSS_RL));
  // Connected read-outs are green, the others white.
  const HWND connected = cell.GetDlgItem(IDC_MIXER_CROSS_RL);
  const HWND open = cell.GetDlgItem(IDC_MIXER_CROSS_LL);
  EXPECT_TRUE(uitest::WaitFor([&] { return uitest::CountPixels(connected, ClientRectOf(connected), RGB(0, 255, 0)) > 0; }));
  // The trailing 10 is passed to CountPixels as well. The open read-out must show no green.
  EXPECT_EQ(uitest::CountPixels(open, ClientRectOf(open), RGB(0, 255, 0), 10), 0);
}

TEST_F(Mixer, ChangedPinsRebuildAVisibleWindow) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  ASSERT_EQ(mixer.SourceStrips().size(), 2u);
  // Eight inputs give four source pairs, and with three output strips that makes twelve cells.
  Locked([this] { return pins_[1] = Pins(0, 8); });
  Notify(OSTREL_NOTIFICATION_MIXER_PINS_CHANGED);
  EXPECT_TRUE(uitest::WaitFor([&] { return mixer.SourceStrips().size() == 4; }));
  EXPECT_TRUE(uitest::IsShown(mixer));
  EXPECT_EQ(mixer.Cells().size(), 12u);
}

// Closing only hides the window but tears down its strips, timer and auxiliary connections. While
// hidden, notifications cause no driver reads.
TEST_F(Mixer, AHiddenWindowSendsNothingForNotificationsAndClosingTearsItDown) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  ASSERT_TRUE(uitest::Close(mixer));
  EXPECT_TRUE(uitest::WaitFor([&] { return !mixer.IsWindowVisible(); }));
  EXPECT_EQ(mixer.OutputStrips().size(), 0u);
  EXPECT_FALSE(mixer.MeterTimerRunning());
  EXPECT_FALSE(mixer.AuxiliaryConnectionsOpen());
  // Forgets the calls made while opening, so the counts below cover only the notifications.
  driver_.ClearCalls();
  Notify(OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED);
  Notify(OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED);
  Notify(OSTREL_NOTIFICATION_MIXER_PINS_CHANGED);
  // Lets any posted work run before the counts are taken.
  uitest::Settle();
  EXPECT_EQ(driver_.CallCount(IOCTL_OSTREL_GET_CROSS_POINT_GAINS), 0u);
  EXPECT_EQ(driver_.CallCount(IOCTL_OSTREL_GET_OUTPUT_GAINS), 0u);
  EXPECT_EQ(driver_.CallCount(IOCTL_OSTREL_GET_MIXER_PINS), 0u);
  // Opened again, it reads the unit afresh and the strips start linked.
  FormMixer& again = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  // Reopening returns the same object, which builds again from the unit, with strips linked again.
  EXPECT_EQ(&again, &mixer);
  EXPECT_EQ(mixer.OutputStrips().size(), 3u);
  EXPECT_EQ(CButton(mixer.OutputStrips()[0]->GetDlgItem(IDC_MIXER_LINK)).GetCheck(), BST_CHECKED);
}

TEST_F(Mixer, MetersFollowTheLevelsAndEachTickIsOneRequestPerGroup) {
  Locked([this] {
    // Output pair 0 is pins 0 and 1, so its meters show 5400 and 6000.
    levels_[KeyOf(pins_[0][0])] = -600;
    levels_[KeyOf(pins_[0][1])] = 0;
    // Source pair 1 is pins 2 and 3: -7000 is below -6000 and shows 0, and -3000 shows 3000.
    levels_[KeyOf(pins_[1][2])] = -7000;
    return levels_[KeyOf(pins_[1][3])] = -3000;
  });
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow out = *mixer.OutputStrips()[0];
  const CWindow in = *mixer.SourceStrips()[1];
  EXPECT_TRUE(uitest::WaitFor([&] { return MeterPos(out, IDC_MIXER_LEVEL_LEFT) == 5400; }));
  EXPECT_EQ(MeterPos(out, IDC_MIXER_LEVEL_RIGHT), 6000);
  EXPECT_TRUE(uitest::WaitFor([&] { return MeterPos(in, IDC_MIXER_LEVEL_RIGHT) == 3000; }));
  EXPECT_EQ(MeterPos(in, IDC_MIXER_LEVEL_LEFT), 0);
  // Each tick asks for a group's levels in one request holding every pin of that group: six
  // outputs and the four hardware inputs.
  for (const ScriptedDriver::Call& call : driver_.Calls()) {
    if (call.code == IOCTL_OSTREL_GET_OUTPUT_LEVELS) {
      EXPECT_EQ(call.input.size(), 6 * sizeof(OstrelMixerLevel));
    }
    if (call.code == IOCTL_OSTREL_GET_INPUT_LEVELS) {
      EXPECT_EQ(call.input.size(), 4 * sizeof(OstrelMixerLevel));
    }
  }
}

// A tick repaints only the meter whose level moved, and of it only the part that changed: no
// other meter, no strip, cell or the window below them is painted again.
TEST_F(Mixer, ATickRepaintsOnlyTheMeterThatMoved) {
  // Pins_[0][4] is the first type-5 pin, the left of output strip 2.
  Locked([this] { return levels_[KeyOf(pins_[0][4])] = -3000; });
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow out = *mixer.OutputStrips()[2];  // virtual inputs 1/2: no source shares their pins
  const HWND moved = out.GetDlgItem(IDC_MIXER_LEVEL_LEFT);
  ASSERT_TRUE(uitest::WaitFor([&] { return MeterPos(out, IDC_MIXER_LEVEL_LEFT) == 3000; }));
  uitest::Settle();
  // Counting starts only after the first level has been drawn and the window has settled, so
  // paints from opening are not counted.
  uitest::WatchPaints(true);
  // -3000 to -2000 moves the meter from 3000 to 4000, a sixth of its 6000 range. The bound allows
  // up to a quarter of the bar's area.
  Locked([this] { return levels_[KeyOf(pins_[0][4])] = -2000; });
  ASSERT_TRUE(uitest::WaitFor([&] { return MeterPos(out, IDC_MIXER_LEVEL_LEFT) == 4000; }));
  uitest::Settle();
  RECT bar = {};
  ::GetClientRect(moved, &bar);
  EXPECT_GT(uitest::PaintedPixels(moved), 0);
  EXPECT_LT(uitest::PaintedPixels(moved), static_cast<long long>(bar.right) * bar.bottom / 4)
      << "a sixth of the bar moved";
  std::vector<std::pair<HWND, std::string>> others = {{mixer, "the window"}};
  for (const auto& strip : mixer.OutputStrips()) {
    others.emplace_back(*strip, "an output strip");
    for (int id : {IDC_MIXER_LEVEL_LEFT, IDC_MIXER_LEVEL_RIGHT})
      if (strip->GetDlgItem(id) != moved) others.emplace_back(strip->GetDlgItem(id), "an output meter");
  }
  for (const auto& strip : mixer.SourceStrips()) {
    others.emplace_back(*strip, "a source strip");
    for (int id : {IDC_MIXER_LEVEL_LEFT, IDC_MIXER_LEVEL_RIGHT}) others.emplace_back(strip->GetDlgItem(id), "a source meter");
  }
  for (const auto& cell : mixer.Cells()) others.emplace_back(*cell, "a cell");
  for (const auto& [window, name] : others) EXPECT_EQ(uitest::PaintedPixels(window), 0) << name;
  uitest::WatchPaints(false);
}

// ---------------------------------------------------------------------------------------------
// The cross-point editor
// ---------------------------------------------------------------------------------------------

// A thread timer acts for the person from inside the editor's modal loop.
class WeightEditor : public Mixer {
 protected:
  // Clicking a read-out runs the editor modally, so Click returns only once the editor is closed.
  // A 20 ms thread timer, which still fires inside that modal loop, finds the dialog and runs act.
  void WithEditor(HWND readOut, const std::function<void(HWND)>& act) {
    s_act = act;
    s_timer = ::SetTimer(nullptr, 0, 20, OnTimer);
    ASSERT_NE(s_timer, 0u);
    ASSERT_TRUE(uitest::Click(readOut));
    // The timer is still set only if the editor never showed.
    if (s_timer != 0) ::KillTimer(nullptr, s_timer);
    s_timer = 0;
    // OnTimer clears s_act before running it, so a remaining s_act means the editor never
    // appeared.
    EXPECT_EQ(s_act, nullptr) << "the editor did not show";
    s_act = nullptr;
  }
  // A timer with no window takes a plain callback, so the action and timer id live in statics.
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    HWND editor = ::FindWindowW(u"#32770", u"Cross Point");
    // Ticks before the dialog exists or is visible, and any tick after act has been taken, do
    // nothing.
    if (editor == nullptr || !::IsWindowVisible(editor) || s_act == nullptr) return;
    ::KillTimer(nullptr, s_timer);
    // The timer is killed and s_act cleared before act runs. Act clicks and presses keys that pump
    // messages, and a tick delivered then must not start act again.
    s_timer = 0;
    // Copied out before s_act is cleared.
    const auto act = s_act;
    s_act = nullptr;
    act(editor);
    // Whatever the person did must have closed the editor; if not, the test ends it.
    if (::IsWindow(editor) && ::IsWindowVisible(editor)) {
      ADD_FAILURE() << "the editor is still open";
      ::EndDialog(editor, IDCANCEL);
    }
  }
  static inline std::function<void(HWND)> s_act;
  static inline UINT_PTR s_timer = 0;
};

// Cell 1 is output pair 0 with source pair 1. Its LR read-out routes source pin 3 into output pin
// 0.
TEST_F(WeightEditor, TickingTheBoxConnectsAtZeroDbAndTheFaderSetsTheGain) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow cell = *mixer.Cells()[1];  // output pair 0, source pair 1
  const HWND readOut = cell.GetDlgItem(IDC_MIXER_CROSS_LR);
  RECT readOutRect = {};
  ::GetWindowRect(readOut, &readOutRect);
  RECT editorRect = {};
  std::u16string before;
  std::u16string connectedValue;
  WithEditor(readOut, [&](HWND editor) {
    ::GetWindowRect(editor, &editorRect);
    // The unset cross point's -1200 shows as "-12.00".
    before = uitest::ReadText(::GetDlgItem(editor, IDC_WEIGHT_VALUE));
    // The gain fader is disabled until the box is ticked.
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(editor, IDC_WEIGHT_FADER)));
    // Ticking connects and also sets the value to 0.00.
    uitest::Click(::GetDlgItem(editor, IDC_WEIGHT_CONNECTED));
    connectedValue = uitest::ReadText(::GetDlgItem(editor, IDC_WEIGHT_VALUE));
    const HWND fader = ::GetDlgItem(editor, IDC_WEIGHT_FADER);
    // Two steps down give -2 hundredths: the unit stores -2 while the cell rounds to "0".
    uitest::PressKey(fader, VK_DOWN);
    uitest::PressKey(fader, VK_DOWN);
    uitest::Click(::GetDlgItem(editor, IDOK));
  });
  EXPECT_EQ(editorRect.left, readOutRect.left);
  EXPECT_EQ(editorRect.top, readOutRect.top);
  EXPECT_EQ(before, u"-12.00");
  EXPECT_EQ(connectedValue, u"0.00");
  // Output left <- source right of source pair 1: analog in 4.
  const Cross cross = CrossOf(pins_[0][0], pins_[1][3]);
  EXPECT_TRUE(cross.connected);
  EXPECT_EQ(cross.gain, -2);
  EXPECT_EQ(Text(cell, IDC_MIXER_CROSS_LR), u"0");
}

TEST_F(WeightEditor, UntickingKeepsTheGainAndTheCellShowsX) {
  // Connected at -50 hundredths: the cell shows "0" and the editor "-0.50".
  cross_[KeyOf(pins_[0][1], pins_[1][0])] = Cross{-50, true};
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow cell = *mixer.Cells()[0];
  EXPECT_EQ(Text(cell, IDC_MIXER_CROSS_RL), u"0");
  std::u16string value;
  WithEditor(cell.GetDlgItem(IDC_MIXER_CROSS_RL), [&](HWND editor) {
    value = uitest::ReadText(::GetDlgItem(editor, IDC_WEIGHT_VALUE));
    uitest::Click(::GetDlgItem(editor, IDC_WEIGHT_CONNECTED));
    uitest::Click(::GetDlgItem(editor, IDOK));
  });
  EXPECT_EQ(value, u"-0.50");
  const Cross cross = CrossOf(pins_[0][1], pins_[1][0]);
  EXPECT_FALSE(cross.connected);
  // The gain survives the untick; only the connected flag changes.
  EXPECT_EQ(cross.gain, -50);
  EXPECT_EQ(Text(cell, IDC_MIXER_CROSS_RL), u"x");
}

// A rebuild while the editor is open closes the editor: its fader can no longer write into an
// entry that now belongs to another cross point (or is gone), and the cell it came from is not
// touched after it went.
TEST_F(WeightEditor, ARebuildWhileTheEditorIsOpenClosesItAndTheEditLandsNowhere) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  // Cell 3 exists only while there are two source pairs.
  const CWindow cell = *mixer.Cells()[3];  // output pair 1, source pair 1
  bool closedByRebuild = false;
  WithEditor(cell.GetDlgItem(IDC_MIXER_CROSS_LL), [&](HWND editor) {
    // Cutting the sources to two pins leaves one source pair, so cell 3 disappears and three cells
    // remain.
    Locked([this] { return pins_[1] = Pins(0, 2); });
    // This notification runs inside the editor's modal loop, from the timer callback.
    Notify(OSTREL_NOTIFICATION_MIXER_PINS_CHANGED);
    closedByRebuild = !::IsWindowVisible(editor);
    // The test edits only if the editor survived. Any such edit would show up in CrossWrites.
    if (::IsWindow(editor) && ::IsWindowVisible(editor)) {
      const HWND fader = ::GetDlgItem(editor, IDC_WEIGHT_FADER);
      uitest::Click(::GetDlgItem(editor, IDC_WEIGHT_CONNECTED));
      uitest::PressKey(fader, VK_DOWN);
      uitest::Click(::GetDlgItem(editor, IDOK));
    }
  });
  EXPECT_TRUE(closedByRebuild);
  EXPECT_EQ(CrossWrites(), 0u);
  EXPECT_EQ(mixer.SourceStrips().size(), 1u);
  EXPECT_EQ(mixer.Cells().size(), 3u);
}

// The unit's pages go (a changed device list) while the editor is open: the editor closes and
// nothing is written.
TEST_F(WeightEditor, TheMixerWindowsGoingWhileTheEditorIsOpenCloseIt) {
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  bool closed = false;
  WithEditor(mixer.Cells()[0]->GetDlgItem(IDC_MIXER_CROSS_RR), [&](HWND editor) {
    // Closing every mixer window from inside the modal loop must also take down the editor.
    CloseMixerWindows();
    closed = !::IsWindow(editor) || !::IsWindowVisible(editor);
    if (!closed) uitest::Click(::GetDlgItem(editor, IDC_WEIGHT_CONNECTED));
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(CrossWrites(), 0u);
  // The closed window is no longer found for the unit.
  EXPECT_EQ(FindMixerWindow(owner_, kKey, CPL_MIXER_HARDWARE_INPUTS), nullptr);
}

}  // namespace

namespace {

// The pins of a unit as the simulated driver plugs it by default: 16 analog, 2 S/PDIF and 4
// virtual outputs; 16 analog and 2 S/PDIF inputs; 16 and 2 playback channels.
void DefaultUnitPins(std::vector<OstrelMixerPinId> (&pins)[3]) {
  // Concatenates the parts in order, so channel numbers restart at 0 in each part.
  const auto join = [](std::initializer_list<std::vector<OstrelMixerPinId>> parts) {
    std::vector<OstrelMixerPinId> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // 22 output pins make 11 pairs; each source list has 18 pins, making 9 pairs.
  pins[0] = join({Pins(0, 16), Pins(1, 2), Pins(5, 4)});
  pins[1] = join({Pins(0, 16), Pins(1, 2)});
  pins[2] = join({Pins(2, 16), Pins(3, 2)});
}

// Both windows of a default unit with moving meters and a few routes, saved as pictures.
TEST_F(Mixer, ScreenshotsOfBothWindowsOfADefaultUnit) {
  DefaultUnitPins(pins_);
  // Staggered levels: source i reads -300 - 250 * i, so pin 17 reads -4550.
  for (int i = 0; i < 18; ++i) levels_[KeyOf(pins_[1][static_cast<size_t>(i)])] = static_cast<SHORT>(-300 - 250 * i);
  for (int i = 0; i < 18; ++i) levels_[KeyOf(pins_[2][static_cast<size_t>(i)])] = static_cast<SHORT>(-1200 - 150 * i);
  // Output pin 0 reads -900, which the first meter shows as 5100, the value awaited below.
  for (int i = 0; i < 22; ++i) levels_[KeyOf(pins_[0][static_cast<size_t>(i)])] = static_cast<SHORT>(-900 - 200 * i);
  // Output pin i takes software source i at 0 dB, connected, and hardware input i at -6 dB,
  // connected only for the first four.
  for (int i = 0; i < 18; ++i) {
    cross_[KeyOf(pins_[0][static_cast<size_t>(i)], pins_[2][static_cast<size_t>(i)])] = Cross{0, true};
    cross_[KeyOf(pins_[0][static_cast<size_t>(i)], pins_[1][static_cast<size_t>(i)])] = Cross{-600, i < 4};
  }
  // Output strip 1 at -12 dB and strip 2 muted, so both states appear in the pictures.
  gains_[KeyOf(pins_[0][2])] = Gain{-1200, false};
  gains_[KeyOf(pins_[0][3])] = Gain{-1200, false};
  gains_[KeyOf(pins_[0][4])] = Gain{0, true};
  gains_[KeyOf(pins_[0][5])] = Gain{0, true};
  // Both windows are opened in turn, and the first stays open while the second is captured.
  for (const auto& [kind, file] : {std::pair{CPL_MIXER_HARDWARE_INPUTS, "mixer-inputs.png"},
                                   std::pair{CPL_MIXER_SOFTWARE_OUTPUTS, "mixer-outputs.png"}}) {
    FormMixer& mixer = OpenMixer(kind);
    ASSERT_EQ(mixer.OutputStrips().size(), 11u);
    ASSERT_EQ(mixer.SourceStrips().size(), 9u);
    const CWindow strip = *mixer.OutputStrips()[0];
    // Waits for the meters to reach their levels so the picture shows them.
    EXPECT_TRUE(uitest::WaitFor([&] { return MeterPos(strip, IDC_MIXER_LEVEL_LEFT) == 5100; }));
    for (const auto& source : mixer.SourceStrips())
      EXPECT_TRUE(uitest::ShowsWholeText(source->GetDlgItem(IDC_MIXER_LABEL)));
    for (const auto& output : mixer.OutputStrips())
      EXPECT_TRUE(uitest::ShowsWholeText(output->GetDlgItem(IDC_MIXER_LABEL)));
    for (HWND caption : mixer.Captions()) EXPECT_TRUE(uitest::ShowsWholeText(caption));
    EXPECT_TRUE(uitest::SaveScreenshot(mixer, file));
  }
}

// Every meter a tick moves, up or down and by its own amount, is painted where it belongs: after
// each tick the window on screen is the window drawn afresh.
TEST_F(Mixer, AfterTicksThatMoveEveryMeterTheScreenShowsEachMeterAtItsLevel) {
  // No levels are set, so every pin reads -6000 and every meter starts at 0, as awaited below.
  DefaultUnitPins(pins_);
  FormMixer& mixer = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  const CWindow first = *mixer.OutputStrips()[0];
  ASSERT_TRUE(uitest::WaitFor([&] { return MeterPos(first, IDC_MIXER_LEVEL_LEFT) == 0; }));
  EXPECT_EQ(uitest::PixelsOnScreenNotAsDrawn(mixer), 0);
  for (int tick = 1; tick <= 6; ++tick) {
    // The level is -600 minus a value that wraps at 5400, so levels stay within -600..-5999 and
    // move up on some ticks and down on others: tick 1, i 0 gives -1970, shown as 4030.
    const auto levelOf = [tick](size_t i) { return static_cast<SHORT>(-600 - (tick * 1370 + static_cast<int>(i) * 530) % 5400); };
    Locked([&] {
      // The same index gets the same level in every list.
      for (const auto& list : pins_)
        for (size_t i = 0; i < list.size(); ++i) levels_[KeyOf(list[i])] = levelOf(i);
      // The returned value is not used.
      return 0;
    });
    // Waits for the first meter's new level before comparing the screen with a fresh drawing.
    ASSERT_TRUE(uitest::WaitFor([&] { return MeterPos(first, IDC_MIXER_LEVEL_LEFT) == levelOf(0) + 6000; }));
    EXPECT_EQ(uitest::PixelsOnScreenNotAsDrawn(mixer), 0) << "tick " << tick;
  }
}

// Not a check: the cost of the meters with both windows of a default unit open. Run by hand
// with --gtest_also_run_disabled_tests; it prints the process's CPU time per second of wall
// time and the time of one meter refresh of the larger window.
TEST_F(Mixer, DISABLED_MeasureMeterCost) {
  DefaultUnitPins(pins_);
  FormMixer& inputs = OpenMixer(CPL_MIXER_HARDWARE_INPUTS);
  OpenMixer(CPL_MIXER_SOFTWARE_OUTPUTS);
  const auto cpuSeconds = [] {
    timespec t = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const auto wallSeconds = [] {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  int tick = 0;
  // Takes lock_ itself. Each call shifts every pin's level by its channel and the tick: -600 -
  // (tick * 37 + channel * 111) % 4000, between -600 and -4599.
  const auto moveLevels = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    for (int side = 0; side < 3; ++side)
      for (const auto& pin : pins_[side]) levels_[KeyOf(pin)] = static_cast<SHORT>(-600 - (tick * 37 + pin.Channel * 111) % 4000);
    ++tick;
  };
  const double cpu0 = cpuSeconds();
  const double wall0 = wallSeconds();
  // For ten seconds, levels change roughly every 20 ms while the meter timer runs on its own.
  while (wallSeconds() - wall0 < 10) {
    moveLevels();
    // A condition that is never true makes WaitFor pump messages for its full 20 ms.
    uitest::WaitFor([] { return false; }, 20);
  }
  const double cpu = cpuSeconds() - cpu0;
  const double wall = wallSeconds() - wall0;
  constexpr int kRefreshes = 500;
  const double r0 = wallSeconds();
  // Moves the levels before each direct refresh, so every refresh has meters to redraw.
  for (int i = 0; i < kRefreshes; ++i) {
    moveLevels();
    inputs.UpdateLevels();
  }
  // Average wall time of one refresh in seconds, printed in milliseconds.
  const double refresh = (wallSeconds() - r0) / kRefreshes;
  std::printf("CPU %.1f %% of a core over %.1f s with both mixers open; one meter refresh %.3f ms\n",
              100.0 * cpu / wall, wall, refresh * 1000.0);
}

}  // namespace
