// The simulator's kernel side in the test's own process: tavornks hosted above the units of a
// driver model, as ostreld hosts it, with the test as the service (it sends the sound-device
// table and drives the streaming state) and as an audio program (a KS client of the filters).
// Checked: the filters of a unit, loopback of 24-bit PCM on the first analog pair, AC-3 over
// S/PDIF, MIDI out to MIDI in, the position's pace, the engine formats following a rate change,
// volume going down to the model and control changes coming up, the mixer's levels metered from
// what plays, a pin's rate request honoured or refused as the driver decides, and unplugging
// while streaming.
#include <KernelHeaders.h>
#include <KernelHost.h>
#include <UsbDriverModel.h>
#include <devhost/DeviceHost.h>
#include <ks/client.h>
#include <ksmedia.h>
#include <w32/sysroot.h>
#include <w32/winreg.h>

#include "KernelTest.h"
#include "StreamingFixture.h"

#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kstest::AsFormat;

constexpr char kSerial[] = "TAV00001";
const std::u16string kRenderRoot = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

class NoCallbacks : public ostreld::UsbDriverCallbacks {
 public:
  void SignalEvent(ostreld::ConnectionId, ULONGLONG) override {}
  void UnitArrived(const ostreld::Unit&) override {}
  void UnitRemoved(const ostreld::Unit&) override {}
};

// The table the service sends a unit by default: 8 analog pairs, S/PDIF and MIDI out; 8 analog
// pairs, S/PDIF, 2 virtual pairs and MIDI in.
OstrelSoundDeviceNameTable ServiceTable() {
  OstrelSoundDeviceNameTable table{};
  auto add = [](OstrelSoundDeviceEntry* entries, DWORD& count, DWORD kind, DWORD pair, const std::string& name) {
    OstrelSoundDeviceEntry& entry = entries[count];
    entry.Kind = kind;
    entry.PairCount = 1;
    entry.Pairs[0] = pair;
    entry.Category = kind == OSTREL_CHANNEL_KIND_MIDI ? OSTREL_SOUND_DEVICE_CATEGORY_MIDI : 0;
    for (size_t i = 0; i < name.size(); ++i) entry.Name[i] = static_cast<WCHAR>(name[i]);
    entry.Position = count++;
  };
  auto pair = [](const char* prefix, DWORD n) {
    return std::string(prefix) + " " + std::to_string(2 * n + 1) + "/" + std::to_string(2 * n + 2);
  };
  for (DWORD n = 0; n < 8; ++n) add(table.Render, table.RenderCount, OSTREL_CHANNEL_KIND_ANALOG, n, pair("Tavorn Out", n));
  add(table.Render, table.RenderCount, OSTREL_CHANNEL_KIND_SPDIF, 0, "Tavorn SPDIF 1/2");
  add(table.Render, table.RenderCount, OSTREL_CHANNEL_KIND_MIDI, 0, "Tavorn Midi Out");
  for (DWORD n = 0; n < 8; ++n)
    add(table.Capture, table.CaptureCount, OSTREL_CHANNEL_KIND_ANALOG, n, pair("Tavorn Analog In", n));
  add(table.Capture, table.CaptureCount, OSTREL_CHANNEL_KIND_SPDIF, 0, "Tavorn SPDIF In 1/2");
  for (DWORD n = 0; n < 2; ++n)
    add(table.Capture, table.CaptureCount, OSTREL_CHANNEL_KIND_VIRTUAL, n, pair("Tavorn Virtual In", n));
  add(table.Capture, table.CaptureCount, OSTREL_CHANNEL_KIND_MIDI, 0, "Tavorn Midi In");
  return table;
}

template <typename T>
std::span<const BYTE> Bytes(const T& value) {
  return {reinterpret_cast<const BYTE*>(&value), sizeof value};
}

struct OwnedFrame {
  ksclient::Frame Frame{};
  std::vector<UCHAR> Memory;
};

std::unique_ptr<OwnedFrame> NewFrame(std::vector<UCHAR> memory, ULONG dataUsed) {
  auto frame = std::make_unique<OwnedFrame>();
  frame->Memory = std::move(memory);
  frame->Frame.Header.Size = sizeof(KSSTREAM_HEADER);
  frame->Frame.Header.Data = frame->Memory.data();
  frame->Frame.Header.FrameExtent = static_cast<ULONG>(frame->Memory.size());
  frame->Frame.Header.DataUsed = dataUsed;
  return frame;
}

bool WaitForFrame(ksclient::Frame& frame) {
  LARGE_INTEGER limit = RelativeMs(testsupport::kWaitLimit.count());
  return KeWaitForSingleObject(&frame.Done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
}

// The Windows version the stand-in reports, for a fixture that loads the driver as on Windows XP.
void SetWindowsVersion(std::optional<std::pair<DWORD, DWORD>> version) {
  const char16_t* const path = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  if (version) {
    RegSetValueExW(key, u"CurrentMajorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version->first),
                   sizeof(DWORD));
    RegSetValueExW(key, u"CurrentMinorVersionNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version->second),
                   sizeof(DWORD));
  } else {
    RegDeleteValueW(key, u"CurrentMajorVersionNumber");
    RegDeleteValueW(key, u"CurrentMinorVersionNumber");
  }
  RegCloseKey(key);
}

class KernelHostTest : public KernelTest {
 protected:
  void SetUp() override {
    if (m_windowsVersion) SetWindowsVersion(m_windowsVersion);
    m_model = std::make_unique<ostreld::UsbDriverModel>(m_callbacks, ostreld::DriverVersion{}, 1);
    m_loop = std::thread([this] { m_host.Run(); });
    m_kernel = std::make_unique<ostreld::KernelHost>(*m_model, [this](ostreld::ModelWork work) {
      m_host.Post([this, work = std::move(work)] { work(*m_model); });
    });
    NTSTATUS loaded = STATUS_UNSUCCESSFUL;
    OnLoop([&] { loaded = m_kernel->Load(TAVORNKS_MODULE, std::chrono::milliseconds(50)); });
    ASSERT_EQ(loaded, STATUS_SUCCESS);
    // Timers are added on the loop's own thread: the host's timer table is the loop's.
    OnLoop([this] { m_host.AddTimer(std::chrono::milliseconds(10), [this] { m_kernel->Sync(); }); });
    PlugAndSetUp(kSerial);
    StartStreaming();
  }

  void TearDown() override {
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) ksclient::Close(*it);
    m_objects.clear();
    size_t left = 1;
    OnLoop([&] { left = m_kernel->Shutdown(); });
    EXPECT_EQ(left, 0u);
    m_host.Stop();
    m_loop.join();
    m_kernel.reset();
    m_frames.clear();
    if (m_windowsVersion) SetWindowsVersion(std::nullopt);
    KernelTest::TearDown();
  }

  // Runs `work` on the model's loop and waits for it.
  void OnLoop(const std::function<void()>& work) {
    std::promise<void> done;
    m_host.Post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  DWORD Control(ostreld::ConnectionId connection, DWORD code, std::span<const BYTE> input) {
    DWORD status = 0;
    OnLoop([&] {
      std::vector<BYTE> output;
      status = m_model->IoControl(connection, code, input, 0, output);
    });
    return status;
  }

  // Plugs a unit and sends it the service's table, as the service's set-up does.
  void PlugAndSetUp(const std::string& serial) {
    OnLoop([&] {
      ostreld::UnitDesc desc;
      desc.serial = serial;
      ASSERT_EQ(m_model->Plug(desc), "");
      if (m_server == 0) m_server = m_model->OpenConnection();
    });
    const DWORD server = OSTREL_CONNECTION_SERVER;
    Control(m_server, IOCTL_OSTREL_REGISTER, Bytes(server));
    OstrelDeviceKey key{};
    OnLoop([&] { key = m_model->FindUnit(serial)->Key(); });
    ASSERT_EQ(Control(m_server, IOCTL_OSTREL_ATTACH, Bytes(key)), 0u);
    static const OstrelSoundDeviceNameTable table = ServiceTable();
    ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, Bytes(table)), 0u);
    ASSERT_TRUE(WaitUntil([&] {
      auto lower = m_kernel->LowerOf(serial);
      return lower != nullptr && lower->Bound();
    })) << "tavornks did not bind to " << serial;
    // The start that bound it has run to its end.
    m_kernel->Flush();
  }

  void StartStreaming() {
    for (DWORD command : {OSTREL_STREAMING_COMMAND_BRING_UP, OSTREL_STREAMING_COMMAND_PREPARE,
                          OSTREL_STREAMING_COMMAND_START}) {
      const OstrelStreamingCommand record{command, 0};
      ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_STREAMING_STATE, Bytes(record)), 0u) << command;
    }
  }

  void StopStreaming() {
    for (DWORD command : {OSTREL_STREAMING_COMMAND_STOP, OSTREL_STREAMING_COMMAND_BRING_DOWN}) {
      const OstrelStreamingCommand record{command, 0};
      ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_STREAMING_STATE, Bytes(record)), 0u) << command;
    }
  }

  // The levels the unit reports for `pins`, as the control panel's meters read them
  // (IOCTL_OSTREL_GET_INPUT_LEVELS or IOCTL_OSTREL_GET_OUTPUT_LEVELS).
  std::vector<SHORT> Levels(DWORD code, const std::vector<OstrelMixerPinId>& pins) {
    std::vector<OstrelMixerLevel> entries(pins.size());
    for (size_t i = 0; i < pins.size(); ++i) entries[i].Pin = pins[i];
    const std::span<const BYTE> input(reinterpret_cast<const BYTE*>(entries.data()),
                                      entries.size() * sizeof(OstrelMixerLevel));
    DWORD status = 0;
    std::vector<BYTE> output;
    OnLoop([&] { status = m_model->IoControl(m_server, code, input, static_cast<DWORD>(input.size()), output); });
    EXPECT_EQ(status, 0u);
    std::vector<SHORT> levels;
    for (size_t at = 0; at + sizeof(OstrelMixerLevel) <= output.size(); at += sizeof(OstrelMixerLevel)) {
      OstrelMixerLevel entry{};
      std::memcpy(&entry, output.data() + at, sizeof entry);
      levels.push_back(entry.Level);
    }
    return levels;
  }

  // The notifications of `code` queued for a connection so far.
  size_t NotificationsOf(ostreld::ConnectionId connection, DWORD code) {
    size_t count = 0;
    OnLoop([&] {
      for (const OstrelMessage& message : m_model->Connections().at(connection).notifications)
        count += message.Header.Code == code;
    });
    return count;
  }

  DWORD UnitRate() {
    DWORD rate = 0;
    OnLoop([&] { rate = m_model->Streaming().sampleRate; });
    return rate;
  }

  // The KS audio interface of an endpoint of the unit, by its reference string.
  static std::u16string Link(const std::string& serial, std::u16string_view reference) {
    const std::u16string unit = u"#" + std::u16string(serial.begin(), serial.end()) + u"#";
    for (const std::u16string& link : nt::EnabledDeviceInterfaces(KSCATEGORY_AUDIO))
      if (link.find(unit) != std::u16string::npos && link.size() > reference.size() &&
          link.compare(link.size() - reference.size(), reference.size(), reference) == 0)
        return link;
    return {};
  }

  ksclient::Object* Open(std::u16string_view reference) {
    ksclient::Object* filter = nullptr;
    const std::u16string link = Link(kSerial, reference);
    EXPECT_FALSE(link.empty());
    EXPECT_EQ(ksclient::OpenFilter(link, &filter), STATUS_SUCCESS);
    if (filter != nullptr) m_objects.push_back(filter);
    return filter;
  }

  ksclient::Object* Pin(std::u16string_view reference, ULONG pinId, const std::vector<UCHAR>& format) {
    ksclient::Object* filter = Open(reference);
    if (filter == nullptr) return nullptr;
    ksclient::Object* pin = nullptr;
    EXPECT_EQ(ksclient::CreatePin(filter, pinId, AsFormat(format), &pin), STATUS_SUCCESS);
    if (pin != nullptr) m_objects.push_back(pin);
    return pin;
  }

  OwnedFrame* Queue(ksclient::Object* pin, std::unique_ptr<OwnedFrame> frame) {
    EXPECT_EQ(ksclient::QueueFrame(pin, &frame->Frame), STATUS_PENDING);
    m_frames.push_back(std::move(frame));
    return m_frames.back().get();
  }

  // Plays `bytes` on a render pin while a capture pin records `captureFrames` frames of
  // `captureBytes`; returns everything captured.
  std::vector<UCHAR> Loop(ksclient::Object* render, const std::vector<UCHAR>& bytes, ULONG renderFrame,
                          ksclient::Object* capture, size_t captureFrames, ULONG captureBytes) {
    // Frames are queued on paused pins, then both run.
    EXPECT_EQ(ksclient::SetState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(ksclient::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<OwnedFrame*> captured;
    for (size_t i = 0; i < captureFrames; ++i)
      captured.push_back(Queue(capture, NewFrame(std::vector<UCHAR>(captureBytes), 0)));
    for (size_t at = 0; at < bytes.size(); at += renderFrame) {
      const size_t size = std::min<size_t>(renderFrame, bytes.size() - at);
      Queue(render, NewFrame(std::vector<UCHAR>(bytes.begin() + at, bytes.begin() + at + size),
                             static_cast<ULONG>(size)));
    }
    EXPECT_EQ(ksclient::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> all;
    for (OwnedFrame* frame : captured) {
      EXPECT_TRUE(WaitForFrame(frame->Frame)) << "a capture frame was not filled";
      all.insert(all.end(), frame->Memory.begin(), frame->Memory.begin() + frame->Frame.Header.DataUsed);
    }
    EXPECT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ksclient::SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
    return all;
  }

  // Whether `signal` appears in `captured`, starting at a frame boundary.
  static bool Contains(const std::vector<UCHAR>& captured, const std::vector<UCHAR>& signal, size_t frameBytes) {
    for (size_t at = 0; at + signal.size() <= captured.size(); at += frameBytes)
      if (std::memcmp(captured.data() + at, signal.data(), signal.size()) == 0) return true;
    return false;
  }

  std::optional<std::pair<DWORD, DWORD>> m_windowsVersion;  // set by a fixture before SetUp
  NoCallbacks m_callbacks;
  devhost::DeviceHost m_host;
  std::thread m_loop;
  std::unique_ptr<ostreld::UsbDriverModel> m_model;
  std::unique_ptr<ostreld::KernelHost> m_kernel;
  ostreld::ConnectionId m_server = 0;
  std::vector<ksclient::Object*> m_objects;
  std::vector<std::unique_ptr<OwnedFrame>> m_frames;
};

TEST_F(KernelHostTest, EveryEndpointOfTheTableIsAFilterOfTheUnit) {
  const std::u16string references[] = {
      u"PcmRenderer_01_02", u"PcmRenderer_08_02", u"SPDIFRenderer_01_02", u"MidiRenderer_01_01",
      u"PcmSource_01_02",   u"PcmSource_08_02",   u"PcmSource_09_02",     u"PcmSource_11_02",
      u"MidiSource_01_01"};
  for (const std::u16string& reference : references)
    EXPECT_FALSE(Link(kSerial, reference).empty()) << std::string(reference.begin(), reference.end());
  size_t count = 0;
  for (const std::u16string& link : nt::EnabledDeviceInterfaces(KSCATEGORY_AUDIO))
    count += link.find(u"#TAV00001#") != std::u16string::npos;
  EXPECT_EQ(count, 22u);
}

TEST_F(KernelHostTest, A24BitSignalOnTheFirstAnalogPairIsCapturedBitExactOnTheFirstInputPair) {
  const std::vector<UCHAR> format = kstest::Pcm32(2);
  ksclient::Object* render = Pin(u"PcmRenderer_01_02", 0, format);
  ksclient::Object* capture = Pin(u"PcmSource_01_02", 1, format);
  ASSERT_NE(render, nullptr);
  ASSERT_NE(capture, nullptr);
  // 4800 frames of 24-bit samples in 32-bit containers, no two alike and none silent.
  std::vector<UCHAR> signal(4800 * 8);
  for (size_t i = 0; i < signal.size() / 4; ++i) {
    const uint32_t sample = ((static_cast<uint32_t>(i) * 2654435761u) | 0x100u) & 0xFFFFFF00u;
    std::memcpy(&signal[i * 4], &sample, 4);
  }
  const std::vector<UCHAR> captured = Loop(render, signal, 480 * 8, capture, 24, 480 * 8);
  EXPECT_TRUE(Contains(captured, signal, 8)) << "captured " << captured.size() << " bytes";
}

// Players of constant samples on the first analog output pair, recorded from the first analog
// input pair (which hears those outputs): where several play, the recording holds their sum,
// clipped to 32 bits; a mono player feeds both sides of the stereo endpoint, and a mono
// recorder hears the pair's first channel.
struct MixCase {
  const char* what;
  std::vector<std::vector<int32_t>> players;  // per player, one constant sample per stream channel
  WORD recorderChannels;
  std::vector<int32_t> heard;  // per recorder channel
};

TEST_F(KernelHostTest, PlayersOnOneOutputPairAreSummedAndClippedAndMonoStreamsAreMapped) {
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  const MixCase cases[] = {
      {"two stereo players", {{0x10000000, -0x01000000}, {0x20000000, -0x02000000}}, 2, {0x30000000, -0x03000000}},
      {"a sum beyond full scale clips", {{0x60000000, -0x60000000}, {0x40000000, -0x40000000}}, 2, {kMax, kMin}},
      {"three players, one cancelling", {{0x7FFFFF00, 0x100}, {0x7FFFFF00, 0x200}, {-0x7FFFFF00, 0x300}}, 2,
       {0x7FFFFF00, 0x600}},
      {"a mono player feeds both sides", {{0x12345600}}, 2, {0x12345600, 0x12345600}},
      {"a mono and a stereo player", {{0x01000000}, {0x02000000, 0x03000000}}, 2, {0x03000000, 0x04000000}},
      {"a mono recorder hears the first channel", {{0x0A000000, 0x0B000000}}, 1, {0x0A000000}},
  };
  constexpr size_t kFrames = 480;  // one 10 ms frame at 48 kHz
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG recordBytes = static_cast<ULONG>(kFrames * c.recorderChannels * 4);
    ksclient::Object* capture = Pin(u"PcmSource_01_02", 1, kstest::Pcm32(c.recorderChannels));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(ksclient::SetState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<OwnedFrame*> captured;
    for (int i = 0; i < 40; ++i) captured.push_back(Queue(capture, NewFrame(std::vector<UCHAR>(recordBytes), 0)));
    std::vector<ksclient::Object*> renders;
    for (const std::vector<int32_t>& samples : c.players) {
      // Each player opens the endpoint's filter anew: one stream pin per filter instance.
      ksclient::Object* render = Pin(u"PcmRenderer_01_02", 0, kstest::Pcm32(static_cast<WORD>(samples.size())));
      ASSERT_NE(render, nullptr);
      ASSERT_EQ(ksclient::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
      std::vector<UCHAR> frame(kFrames * samples.size() * 4);
      for (size_t f = 0; f < kFrames; ++f)
        std::memcpy(&frame[f * samples.size() * 4], samples.data(), samples.size() * 4);
      for (int i = 0; i < 30; ++i) Queue(render, NewFrame(frame, static_cast<ULONG>(frame.size())));
      renders.push_back(render);
    }
    ASSERT_EQ(ksclient::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    for (ksclient::Object* render : renders) ASSERT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> all;
    for (OwnedFrame* frame : captured) {
      ASSERT_TRUE(WaitForFrame(frame->Frame)) << "a capture frame was not filled";
      all.insert(all.end(), frame->Memory.begin(), frame->Memory.begin() + frame->Frame.Header.DataUsed);
    }
    for (ksclient::Object* render : renders) EXPECT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(ksclient::SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
    // The players start a period or two apart; while all play (most of their 300 ms), the
    // recording holds the sum: 10 ms of it in a row.
    std::vector<UCHAR> expected(recordBytes);
    for (size_t f = 0; f < kFrames; ++f)
      std::memcpy(&expected[f * c.recorderChannels * 4], c.heard.data(), c.recorderChannels * 4);
    size_t run = 0, longest = 0;
    const size_t frameBytes = c.recorderChannels * 4u;
    for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes) {
      run = std::memcmp(all.data() + at, expected.data(), frameBytes) == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_GE(longest, kFrames) << "the expected frame came " << longest << " times in a row in " << all.size() / frameBytes
                                << " frames";
  }
}

// A player whose last frame is marked end-of-stream and whose pin runs on after it has played it
// is not starved: the unit counts no underrun for it. Unmarked, the same end counts; a frame
// queued after a marked end starts the stream again, and its unmarked end counts.
TEST_F(KernelHostTest, APlayersMarkedEndIsNoUnderrunAndAnUnmarkedOneIs) {
  const std::shared_ptr<ostreld::UnitLowerInterface> lower = m_kernel->LowerOf(kSerial);
  ASSERT_NE(lower, nullptr);
  ksclient::Object* render = Pin(u"PcmRenderer_01_02", 0, kstest::Pcm32(2));
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  struct Case {
    const char* what;
    bool marked;
  } cases[] = {{"marked", true}, {"unmarked", false}, {"marked again", true}, {"unmarked after marked", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ostreld::EngineReport before = lower->Report();
    std::vector<OwnedFrame*> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(Queue(render, NewFrame(std::vector<UCHAR>(480 * 8, 1), 480 * 8)));
    if (c.marked) {
      // The last frame carries no data, only the mark, as a player's closing frame may.
      auto last = NewFrame(std::vector<UCHAR>(480 * 8), 0);
      last->Frame.Header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;
      frames.push_back(Queue(render, std::move(last)));
    }
    for (OwnedFrame* frame : frames) ASSERT_TRUE(WaitForFrame(frame->Frame));
    // The engine runs on for 0.1 s with the pin running and nothing queued.
    const ULONGLONG played = lower->Report().FramesMoved;
    ASSERT_TRUE(WaitUntil([&] { return lower->Report().FramesMoved >= played + 4800; }));
    const ULONGLONG underruns = lower->Report().Underruns - before.Underruns;
    if (c.marked)
      EXPECT_EQ(underruns, 0u);
    else
      EXPECT_GT(underruns, 0u);
  }
  EXPECT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(KernelHostTest, ATapWritesTheOutputBusToAWavFile) {
  const std::string path = w32::SystemRoot() + "/tap.wav";
  std::string error;
  std::shared_ptr<ostreld::WavTap> tap = ostreld::WavTap::Open(path, error);
  ASSERT_NE(tap, nullptr) << error;
  OnLoop([&] { m_kernel->SetTap(kSerial, tap); });
  tap.reset();
  ksclient::Object* render = Pin(u"PcmRenderer_02_02", 0, kstest::Pcm32(2));
  ksclient::Object* capture = Pin(u"PcmSource_02_02", 1, kstest::Pcm32(2));
  ASSERT_NE(render, nullptr);
  ASSERT_NE(capture, nullptr);
  std::vector<UCHAR> signal(960 * 8);
  for (size_t i = 0; i < signal.size() / 4; ++i) {
    const uint32_t sample = ((static_cast<uint32_t>(i) * 40503u) | 0x100u) & 0xFFFFFF00u;
    std::memcpy(&signal[i * 4], &sample, 4);
  }
  Loop(render, signal, 480 * 8, capture, 8, 480 * 8);
  // The tap closes with the unit's stack: the header then holds the sizes.
  OnLoop([&] { ASSERT_EQ(m_model->Unplug(kSerial), ""); });
  ASSERT_TRUE(WaitUntil([&] { return m_kernel->LowerOf(kSerial) == nullptr; }));
  m_kernel->Flush();
  OnLoop([&] { m_kernel->SetTap(kSerial, nullptr); });
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::vector<UCHAR> wav(1 << 22);
  wav.resize(std::fread(wav.data(), 1, wav.size(), file));
  std::fclose(file);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  uint16_t channels = 0;
  uint32_t rate = 0, data = 0;
  std::memcpy(&channels, &wav[22], 2);
  std::memcpy(&rate, &wav[24], 4);
  std::memcpy(&data, &wav[40], 4);
  EXPECT_EQ(channels, 18u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(data, wav.size() - 44);
  // Outputs 3/4 (channels 2 and 3 of each 18-channel frame) carry the signal.
  std::vector<UCHAR> outputs34;
  for (size_t at = 44; at + 72 <= wav.size(); at += 72) outputs34.insert(outputs34.end(), &wav[at + 8], &wav[at + 16]);
  EXPECT_TRUE(Contains(outputs34, signal, 8));
}

TEST_F(KernelHostTest, Ac3FramesPassOverSpdifUnchanged) {
  ksclient::Object* render = Pin(u"SPDIFRenderer_01_02", 0, kstest::Ac3Format());
  // The S/PDIF input records in 32-bit containers: each 16-bit word arrives in the upper half.
  ksclient::Object* capture = Pin(u"PcmSource_09_02", 1, kstest::Pcm32(2));
  ASSERT_NE(render, nullptr);
  ASSERT_NE(capture, nullptr);
  // IEC 61937 bursts: a preamble, then payload bytes of every value.
  std::vector<UCHAR> bursts(6144 * 2);
  for (size_t burst = 0; burst < 2; ++burst) {
    const UCHAR preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x30};
    std::memcpy(&bursts[burst * 6144], preamble, sizeof preamble);
    for (size_t i = 8; i < 6144; ++i) bursts[burst * 6144 + i] = static_cast<UCHAR>(i * 31 + burst);
  }
  const std::vector<UCHAR> captured = Loop(render, bursts, 6144, capture, 16, 480 * 8);
  std::vector<UCHAR> words;
  bool lowHalvesSilent = true;
  for (size_t at = 0; at + 4 <= captured.size(); at += 4) {
    lowHalvesSilent &= captured[at] == 0 && captured[at + 1] == 0;
    words.push_back(captured[at + 2]);
    words.push_back(captured[at + 3]);
  }
  EXPECT_TRUE(lowHalvesSilent);
  EXPECT_TRUE(Contains(words, bursts, 4)) << "captured " << captured.size() << " bytes";
}

TEST_F(KernelHostTest, AMidiMessageSentOutArrivesIn) {
  ksclient::Object* out = Pin(u"MidiRenderer_01_01", 0, kstest::MidiFormat());
  ksclient::Object* in = Pin(u"MidiSource_01_01", 1, kstest::MidiFormat());
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(ksclient::SetState(in, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::SetState(out, KSSTATE_PAUSE), STATUS_SUCCESS);
  OwnedFrame* received = Queue(in, NewFrame(std::vector<UCHAR>(64), 0));
  ASSERT_EQ(ksclient::SetState(in, KSSTATE_RUN), STATUS_SUCCESS);
  const std::vector<UCHAR> message = {0x90, 0x3C, 0x64};
  std::vector<UCHAR> event(sizeof(KSMUSICFORMAT));
  const KSMUSICFORMAT header = {0, static_cast<ULONG>(message.size())};
  std::memcpy(event.data(), &header, sizeof header);
  event.insert(event.end(), message.begin(), message.end());
  event.push_back(0);
  Queue(out, NewFrame(event, static_cast<ULONG>(event.size())));
  ASSERT_EQ(ksclient::SetState(out, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrame(received->Frame));
  KSMUSICFORMAT got{};
  std::memcpy(&got, received->Memory.data(), sizeof got);
  ASSERT_EQ(got.ByteCount, message.size());
  EXPECT_EQ(std::vector<UCHAR>(received->Memory.begin() + sizeof got, received->Memory.begin() + sizeof got + 3),
            message);

  // Bytes injected at the unit's MIDI input (ostrelctl midi-in) arrive too.
  OwnedFrame* injected = Queue(in, NewFrame(std::vector<UCHAR>(64), 0));
  EXPECT_EQ(m_kernel->InjectMidiIn(kSerial, {0xB0, 0x07, 0x40}), "");
  ASSERT_TRUE(WaitForFrame(injected->Frame));
  std::memcpy(&got, injected->Memory.data(), sizeof got);
  ASSERT_EQ(got.ByteCount, 3u);
  EXPECT_EQ(std::vector<UCHAR>(injected->Memory.begin() + sizeof got, injected->Memory.begin() + sizeof got + 3),
            (std::vector<UCHAR>{0xB0, 0x07, 0x40}));
  EXPECT_NE(m_kernel->InjectMidiIn("NOSUCH", {0x90}), "");
  EXPECT_EQ(ksclient::SetState(out, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(ksclient::SetState(in, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(KernelHostTest, TwoSecondsOfPlaybackAdvanceThePositionByTheUnitsRate) {
  ksclient::Object* render = Pin(u"PcmRenderer_01_02", 0, kstest::Pcm32(2));
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
  // 9 s of audio queued in 10 ms frames, so that the position depends on the engine's pace only
  // (enough for every try below).
  for (int i = 0; i < 900; ++i) Queue(render, NewFrame(std::vector<UCHAR>(480 * 8), 480 * 8));
  KSPROPERTY request{};
  request.Set = KSPROPSETID_Audio;
  request.Id = KSPROPERTY_AUDIO_POSITION;
  request.Flags = KSPROPERTY_TYPE_GET;
  auto position = [&] {
    KSAUDIO_POSITION value{};
    ULONG returned = 0;
    EXPECT_EQ(ksclient::Property(render, &request, sizeof request, &value, sizeof value, &returned), STATUS_SUCCESS);
    return value.PlayOffset / 8;
  };
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  // The interval measured is from the first frame the engine took to two seconds later.
  ASSERT_TRUE(WaitUntil([&] { return position() > 0; }));
  // A machine too busy to run the engine thread for a fifth of a second makes the engine skip
  // what it missed; the frames it reports skipped are left out of what the clock gave.
  auto skipped = [&] {
    for (const auto& unit : m_kernel->Report())
      if (unit.Serial == kSerial) return unit.Engine.FramesSkipped;
    ADD_FAILURE() << "no report of " << kSerial;
    return ULONGLONG{0};
  };
  // An engine that has fallen behind but not yet skipped is up to a fifth of a second off at
  // either end of an interval: on a machine that busy the interval is measured again (the
  // frames queued last long enough for every try), and one that was not disturbed must show the
  // rate to 20 ms.
  bool matched = false;
  std::string tries;
  for (int attempt = 0; attempt < 4 && !matched; ++attempt) {
    const ULONGLONG skippedBefore = skipped();
    const ULONGLONG first = position();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    const ULONGLONG moved = position() - first;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ULONGLONG skippedMeanwhile = skipped() - skippedBefore;
    const double expected = 48000.0 * seconds - static_cast<double>(skippedMeanwhile);
    matched = std::abs(static_cast<double>(moved) - expected) <= 960.0;
    tries += " " + std::to_string(moved) + " frames over " + std::to_string(seconds) + " s (" +
             std::to_string(skippedMeanwhile) + " skipped);";
  }
  EXPECT_TRUE(matched) << "the position moved" << tries;
  EXPECT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
}

// The engine formats of an endpoint key the builder made, as nSamplesPerSec.
DWORD EngineRate(const std::u16string& key, const char16_t* value) {
  HKEY properties = nullptr;
  const std::u16string path = kRenderRoot + u"\\" + key + u"\\Properties";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &properties) != ERROR_SUCCESS) return 0;
  BYTE data[64] = {};
  DWORD size = sizeof data, type = 0;
  const LSTATUS status = RegQueryValueExW(properties, value, nullptr, &type, data, &size);
  RegCloseKey(properties);
  if (status != ERROR_SUCCESS || size < 26) return 0;
  DWORD rate;
  std::memcpy(&rate, data + 8 + 4, sizeof rate);
  return rate;
}

// The name shown for an endpoint key.
std::u16string Description(const std::u16string& key) {
  HKEY properties = nullptr;
  const std::u16string path = kRenderRoot + u"\\" + key + u"\\Properties";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &properties) != ERROR_SUCCESS) return {};
  char16_t text[128] = {};
  DWORD size = sizeof text - sizeof(char16_t), type = 0;
  RegQueryValueExW(properties, u"{a45c254e-df1c-4efd-8020-67d146a850e0},2", nullptr, &type,
                   reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(properties);
  return text;
}

TEST_F(KernelHostTest, TheBuildersKeysAreNamedAndFollowTheRate) {
  const std::u16string link = Link(kSerial, u"PcmRenderer_01_02");
  ASSERT_FALSE(link.empty());
  std::u16string key;
  ASSERT_TRUE(WaitUntil([&] { return !(key = m_kernel->EndpointKeyOf(link)).empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return Description(key) == u"Tavorn Out 1/2"; }));
  EXPECT_EQ(EngineRate(key, u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0"), 48000u);

  // A rate change while the driver is down, as the service makes it.
  for (DWORD command : {OSTREL_STREAMING_COMMAND_STOP, OSTREL_STREAMING_COMMAND_BRING_DOWN}) {
    const OstrelStreamingCommand record{command, 0};
    ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_STREAMING_STATE, Bytes(record)), 0u) << command;
  }
  const DWORD rate = 96000;
  ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_SAMPLE_RATE, Bytes(rate)), 0u);
  EXPECT_TRUE(WaitUntil([&] {
    return EngineRate(key, u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0") == 96000u &&
           EngineRate(key, u"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0") == 96000u;
  })) << "device format at " << EngineRate(key, u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0");
}

TEST_F(KernelHostTest, AKsVolumeReachesTheWindowsVolumeNodeAndANodeChangeRaisesTheControlEvent) {
  ksclient::Object* filter = Open(u"PcmRenderer_02_02");
  ASSERT_NE(filter, nullptr);
  KEVENT changed;
  KeInitializeEvent(&changed, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &changed;
  KSE_NODE enable{};
  enable.Event.Set = KSEVENTSETID_AudioControlChange;
  enable.Event.Id = KSEVENT_CONTROL_CHANGE;
  enable.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
  enable.NodeId = 1;
  ASSERT_EQ(ksclient::EnableEvent(filter, &enable, sizeof enable, &data), STATUS_SUCCESS);

  // Windows sets -12 dB on the left channel of the second pair: the node follows.
  auto lower = m_kernel->LowerOf(kSerial);
  ASSERT_NE(lower, nullptr);
  lower->SetVolume(OSTREL_WDM_NODE_RENDER, 1, 0, -12 * 65536);
  EXPECT_TRUE(WaitUntil([&] {
    LONG level = 0;
    OnLoop([&] { level = m_model->FindUnit(kSerial)->WdmVolumes(OSTREL_WDM_NODE_RENDER)[1].Levels[0]; });
    return level == -12 * 65536;
  }));
  // The service hears of it as Windows's volume change of render node 1 (3060), which makes it
  // set the hardware gains.
  bool told = false;
  OnLoop([&] {
    for (const OstrelMessage& message : m_model->Connections().at(m_server).notifications) {
      OstrelVolumeNotification data{};
      std::memcpy(&data, message.Data, sizeof data);
      told |= message.Header.Code == OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED &&
              data.NodeKind == OSTREL_WDM_NODE_RENDER && data.NodeIndex == 1;
    }
  });
  EXPECT_TRUE(told);
  KeClearEvent(&changed);
  // The node changes as the service mirrors a hardware gain: the filter's clients hear of it.
  OnLoop([&] { m_model->SetWdmVolume(kSerial, OSTREL_WDM_NODE_RENDER, 1, 1, -6 * 65536, false); });
  LARGE_INTEGER limit = RelativeMs(testsupport::kWaitLimit.count());
  EXPECT_EQ(KeWaitForSingleObject(&changed, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  LONG level = 0;
  lower->GetVolume(OSTREL_WDM_NODE_RENDER, 1, 1, &level);
  EXPECT_EQ(level, -6 * 65536);
  EXPECT_EQ(ksclient::DisableEvent(filter, &data), STATUS_SUCCESS);
}

// A sample of `db` below full scale in a 32-bit container with 24 valid bits.
int32_t Amplitude(double db) {
  return static_cast<int32_t>(std::lround(std::pow(10.0, db / 20.0) * 2147483648.0)) & ~0xFF;
}

TEST_F(KernelHostTest, TheMixersLevelsAreThePeaksOfWhatPlaysAndSilenceIsTheFloor) {
  // The model moves its levels as in ostreld, so that a level it made up would show.
  OnLoop([this] { m_host.AddTimer(std::chrono::milliseconds(10), [this] { m_model->MoveLevels(); }); });
  ksclient::Object* render = Pin(u"PcmRenderer_02_02", 0, kstest::Pcm32(2));
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
  // 2 s of a square wave at -12 dB on the left and -20 dB on the right, then 3 s of silence.
  const int32_t left = Amplitude(-12.0), right = Amplitude(-20.0);
  for (int i = 0; i < 500; ++i) {
    std::vector<UCHAR> frame(480 * 8);
    for (size_t f = 0; i < 200 && f < 480; ++f) {
      const int32_t sign = (f / 24) % 2 == 0 ? 1 : -1;
      const int32_t pair[2] = {sign * left, sign * right};
      std::memcpy(&frame[f * 8], pair, sizeof pair);
    }
    Queue(render, NewFrame(std::move(frame), 480 * 8));
  }
  using ostreld::Level;
  const std::vector<OstrelMixerPinId> inputs = {{OSTREL_PIN_TYPE_PLAYBACK, 2, {}}, {OSTREL_PIN_TYPE_PLAYBACK, 3, {}},
                                                {OSTREL_PIN_TYPE_PLAYBACK, 0, {}}, {OSTREL_PIN_TYPE_ANALOG, 2, {}},
                                                {OSTREL_PIN_TYPE_ANALOG, 3, {}},   {OSTREL_PIN_TYPE_ANALOG, 0, {}},
                                                {OSTREL_PIN_TYPE_SPDIF, 0, {}}};
  const std::vector<OstrelMixerPinId> outputs = {{OSTREL_PIN_TYPE_ANALOG, 2, {}},
                                                 {OSTREL_PIN_TYPE_ANALOG, 3, {}},
                                                 {OSTREL_PIN_TYPE_ANALOG, 0, {}},
                                                 {OSTREL_PIN_TYPE_SPDIF, 1, {}},
                                                 {OSTREL_PIN_TYPE_VIRTUAL_IN, 1, {}}};
  // Playback 3/4 and what outputs 3/4 and inputs 3/4 (their loopback) carry; the rest is silent.
  const std::vector<SHORT> playing[2] = {{-1200, -2000, -9000, -1200, -2000, -9000, -9000},
                                         {-1200, -2000, -9000, -9000, -9000}};
  auto near = [](const std::vector<SHORT>& got, const std::vector<SHORT>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::abs(got[i] - want[i]) > 2) return false;
    return true;
  };
  auto text = [](const std::vector<SHORT>& levels) {
    std::string out;
    for (SHORT level : levels) out += std::to_string(level) + " ";
    return out;
  };
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<SHORT> in, out;
  EXPECT_TRUE(WaitUntil([&] {
    in = Levels(IOCTL_OSTREL_GET_INPUT_LEVELS, inputs);
    out = Levels(IOCTL_OSTREL_GET_OUTPUT_LEVELS, outputs);
    return near(in, playing[0]) && near(out, playing[1]);
  })) << "inputs " << text(in) << "outputs " << text(out);
  // The silence that follows: every level at the floor, while the stream still runs.
  const std::vector<SHORT> floorIn(inputs.size(), ostreld::kSilence), floorOut(outputs.size(), ostreld::kSilence);
  EXPECT_TRUE(WaitUntil([&] {
    in = Levels(IOCTL_OSTREL_GET_INPUT_LEVELS, inputs);
    out = Levels(IOCTL_OSTREL_GET_OUTPUT_LEVELS, outputs);
    return in == floorIn && out == floorOut;
  })) << "inputs " << text(in) << "outputs " << text(out);
  bool metered = false;
  OnLoop([&] { metered = m_model->FindUnit(kSerial)->Metered(); });
  EXPECT_TRUE(metered);
  // Once no stream runs the model's levels are back: the analog inputs wander again.
  ASSERT_EQ(ksclient::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] {
    OnLoop([&] { metered = m_model->FindUnit(kSerial)->Metered(); });
    in = Levels(IOCTL_OSTREL_GET_INPUT_LEVELS, inputs);
    return !metered && in[5] != ostreld::kSilence;
  })) << "metered " << metered << ", inputs " << text(in);
}

// The driver as Windows XP loads it: a pin's data ranges span the unit's rates, so a format at
// another rate asks the unit for it.
class KernelHostXpTest : public KernelHostTest {
 protected:
  KernelHostXpTest() { m_windowsVersion = std::pair<DWORD, DWORD>{5, 1}; }
};

struct RateRequestCase {
  const char* What;
  bool Streaming;    // the driver is running (the service's set-up), or down
  bool Forbidden;    // the policy forbids rate changes
  ULONG Rate;        // the pin's format
  NTSTATUS Created;  // the pin's creation
};

TEST_F(KernelHostXpTest, APinsRateRequestIsHonouredOrRefusedAsTheDriverDecides) {
  ostreld::ConnectionId client = 0;
  OnLoop([&] { client = m_model->OpenConnection(); });
  const DWORD kind = OSTREL_CONNECTION_CLIENT;
  ASSERT_EQ(Control(client, IOCTL_OSTREL_REGISTER, Bytes(kind)), 0u);
  auto lower = m_kernel->LowerOf(kSerial);
  ASSERT_NE(lower, nullptr);
  const RateRequestCase cases[] = {
      {"a rate the unit offers, the driver down", false, false, 96000, STATUS_SUCCESS},
      {"a rate the unit does not offer", false, false, 32000, STATUS_NO_MATCH},
      {"the policy forbids rate changes", false, true, 96000, STATUS_NO_MATCH},
      {"the driver is running", true, false, 88200, STATUS_UNSUCCESSFUL},
  };
  bool streaming = true;
  for (const RateRequestCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (streaming && !c.Streaming) StopStreaming();
    if (!streaming && c.Streaming) StartStreaming();
    streaming = c.Streaming;
    // The unit starts at 48 kHz with the policy of the case, and the kernel side has seen both.
    if (!streaming) {
      const DWORD rate = 48000;
      ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_SAMPLE_RATE, Bytes(rate)), 0u);
    }
    const OstrelPolicyFlags policy{c.Forbidden ? OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE : 0u};
    ASSERT_EQ(Control(m_server, IOCTL_OSTREL_SET_POLICY, Bytes(policy)), 0u);
    ASSERT_TRUE(WaitUntil([&] {
      DeviceSettings settings{};
      lower->GetSettings(&settings);
      return settings.SampleRate == 48000 && settings.RateChangeAllowed == (c.Forbidden ? 0u : 1u) &&
             lower->CurrentMirror().RateChangeLocked == c.Streaming;
    }));
    const size_t announced = NotificationsOf(client, OSTREL_NOTIFICATION_SETTINGS_CHANGED);

    ksclient::Object* filter = Open(u"PcmRenderer_01_02");
    ASSERT_NE(filter, nullptr);
    ksclient::Object* pin = nullptr;
    EXPECT_EQ(ksclient::CreatePin(filter, 0, AsFormat(kstest::Pcm32(2, c.Rate)), &pin), c.Created);
    if (pin != nullptr) m_objects.push_back(pin);
    if (c.Created == STATUS_SUCCESS) {
      // The pin runs at once at its rate; the unit takes the rate and the clients hear of it.
      EXPECT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
      EXPECT_TRUE(WaitUntil([&] { return UnitRate() == c.Rate; })) << UnitRate();
      EXPECT_TRUE(WaitUntil([&] { return NotificationsOf(client, OSTREL_NOTIFICATION_SETTINGS_CHANGED) > announced; }));
      EXPECT_EQ(lower->Rate(), c.Rate);
      EXPECT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    } else {
      // Refused: the lower interface refuses the rate itself as well, and nothing changed.
      EXPECT_FALSE(lower->SetSampleRate(c.Rate));
      m_kernel->Flush();
      EXPECT_EQ(UnitRate(), 48000u);
      EXPECT_EQ(lower->Rate(), 48000u);
      EXPECT_EQ(NotificationsOf(client, OSTREL_NOTIFICATION_SETTINGS_CHANGED), announced);
    }
  }
}

TEST_F(KernelHostTest, UnplugWhileStreamingCompletesTheFramesAndPlugCyclesLeaveNothingBehind) {
  // Each cycle's unit is the only one, so it is the unit that streams.
  OnLoop([&] { ASSERT_EQ(m_model->Unplug(kSerial), ""); });
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    const std::string serial = "TAV10000";  // the same unit plugged in again
    PlugAndSetUp(serial);
    StartStreaming();
    const std::u16string link = Link(serial, u"PcmRenderer_01_02");
    ksclient::Object* filter = nullptr;
    ASSERT_EQ(ksclient::OpenFilter(link, &filter), STATUS_SUCCESS);
    ksclient::Object* pin = nullptr;
    ASSERT_EQ(ksclient::CreatePin(filter, 0, AsFormat(kstest::Pcm32(2)), &pin), STATUS_SUCCESS);
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<OwnedFrame*> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(Queue(pin, NewFrame(std::vector<UCHAR>(480 * 8), 480 * 8)));
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForFrame(frames[0]->Frame)) << "the stream did not run";
    OnLoop([&] { ASSERT_EQ(m_model->Unplug(serial), ""); });
    for (OwnedFrame* frame : frames) EXPECT_TRUE(WaitForFrame(frame->Frame)) << "a frame was left pending";
    // The handles close once the removal is over, as Windows removes a device after its last
    // handle has closed; the removal closed their pin and filter already.
    ASSERT_TRUE(WaitUntil([&] { return m_kernel->LowerOf(serial) == nullptr; }));
    m_kernel->Flush();
    ksclient::Close(pin);
    ksclient::Close(filter);
    // Streams opened and closed: the activity counter is back where it was.
    DWORD activity = 1;
    EXPECT_TRUE(WaitUntil([&] {
      OnLoop([&] { activity = m_model->Streaming().activityA; });
      return activity == 0;
    })) << "activity " << activity;
  }
}

}  // namespace
