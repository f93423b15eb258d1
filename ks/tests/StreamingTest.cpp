// tavornks's streaming pins as an audio program and the lower driver see them: which formats a
// pin takes and how their channels map onto the endpoint, the KS states opening, starting,
// stopping and closing the stream at the lower driver, the buffer protocol (one frame at a time,
// unlock and release, counts the lower driver gets wrong), the position, power changes with
// running and paused pins, control changes reaching the filters of their endpoint, and streams of
// frames through playback, capture, MIDI-out and MIDI-in pins with their bytes checked end to end.
#include <ks/client.h>
#include <ksmedia.h>

#include "StreamingFixture.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kstest;

// A frame with its own memory.
struct OwnedFrame {
  // Header.Data points into Memory. NewFrame moves the vector in before it takes the pointer and
  // never resizes it, so the pointer stays valid as long as the OwnedFrame lives.
  ksclient::Frame Frame{};
  std::vector<UCHAR> Memory;
};

// FrameExtent is the whole buffer, and DataUsed is what the client filled: the bytes to play for
// playback, 0 for an empty capture or MIDI-in frame.
std::unique_ptr<OwnedFrame> NewFrame(std::vector<UCHAR> memory, ULONG dataUsed) {
  auto frame = std::make_unique<OwnedFrame>();
  frame->Memory = std::move(memory);
  frame->Frame.Header.Size = sizeof(KSSTREAM_HEADER);
  frame->Frame.Header.Data = frame->Memory.data();
  frame->Frame.Header.FrameExtent = static_cast<ULONG>(frame->Memory.size());
  frame->Frame.Header.DataUsed = dataUsed;
  return frame;
}

// Playback bytes that tell every position apart.
std::vector<UCHAR> PlaybackBytes(size_t count, size_t offset) {
  std::vector<UCHAR> bytes(count);
  // Each byte is (offset + i) * 13 + 1 cut to 8 bits. Because 13 is odd, any 256 consecutive
  // offsets give distinct bytes, for example 1, 14, 27 for offsets 0 to 2. Passing the running
  // offset makes the frames concatenate into one sequence.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<UCHAR>((offset + i) * 13 + 1);
  return bytes;
}

bool WaitForFrame(ksclient::Frame& frame) {
  // The wait is bounded by kWaitLimit, so a frame that never completes fails the test instead of
  // hanging it.
  LARGE_INTEGER limit = RelativeMs(testsupport::kWaitLimit.count());
  return KeWaitForSingleObject(&frame.Done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
}

bool IsSignalled(KEVENT& event) {
  // A zero timeout only polls: the result is STATUS_SUCCESS if the event is already signalled and
  // a timeout otherwise.
  LARGE_INTEGER now{};
  return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// MIDI events as a client writes them: time delta, byte count, data padded to 4 bytes.
void AppendEvent(std::vector<UCHAR>& frame, const std::vector<UCHAR>& data, ULONG byteCount) {
  // TimeDeltaMs is 0 and ByteCount is taken as given, so a test can claim more bytes than it
  // appends. Padding rounds the size up to 4: an 8-byte header plus 3 data bytes becomes 12.
  const KSMUSICFORMAT header = {0, byteCount};
  const UCHAR* raw = reinterpret_cast<const UCHAR*>(&header);
  frame.insert(frame.end(), raw, raw + sizeof header);
  frame.insert(frame.end(), data.begin(), data.end());
  while (frame.size() % 4 != 0) frame.push_back(0);
}

// Only methods whose names contain "Stream" are kept, so recorded control and rate calls do not
// disturb the sequence comparisons.
std::vector<std::string> StreamCalls(const std::vector<kstest::RecordedCall>& calls) {
  std::vector<std::string> names;
  for (const kstest::RecordedCall& call : calls)
    if (call.Method.find("Stream") != std::string::npos) names.push_back(call.Method);
  return names;
}

class StreamingTest : public kstest::StreamingFixture {
 protected:
  KSAUDIO_POSITION Position(ksclient::Object* pin) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    KSAUDIO_POSITION position{};
    ULONG returned = 0;
    // Both the status and a full-size answer are checked, so a short reply cannot pass as a zeroed
    // position.
    EXPECT_EQ(ksclient::Property(pin, &request, sizeof request, &position, sizeof position, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof position);
    return position;
  }

  NTSTATUS SetFormat(ksclient::Object* pin, const std::vector<UCHAR>& format) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
    request.Flags = KSPROPERTY_TYPE_SET;
    return ksclient::Property(pin, &request, sizeof request, const_cast<UCHAR*>(format.data()),
                              static_cast<ULONG>(format.size()), nullptr);
  }

  // Queues a frame; the frame stays the test's.
  OwnedFrame* Queue(ksclient::Object* pin, std::unique_ptr<OwnedFrame> frame) {
    // The frame completes later and signals Frame.Done. Keeping the OwnedFrame in m_frames keeps
    // its memory alive until the fixture closes the pins.
    EXPECT_EQ(ksclient::QueueFrame(pin, &frame->Frame), STATUS_PENDING);
    m_frames.push_back(std::move(frame));
    return m_frames.back().get();
  }

  std::vector<std::unique_ptr<OwnedFrame>> m_frames;
};

// Formats ------------------------------------------------------------------------------------

TEST_F(StreamingTest, FormatsAreAcceptedWithTheirSampleFormatAndChannelMap) {
  // X marks an endpoint position that no stream channel feeds.
  constexpr UCHAR X = kNoChannel;
  using Map = std::array<UCHAR, 8>;
  struct Case {
    const char* name;
    EndpointUse endpoint;
    std::vector<UCHAR> format;
    NTSTATUS status;
    ULONG sampleFormat = 0;  // for an accepted format: what the stream opens with
    ULONG endpointChannels = 0;
    Map map = {};
  };
  // For each accepted format the case gives the sample format the stream opens with, the
  // endpoint's channel count, and the stream channel feeding each of the first eight endpoint
  // positions.
  const Case cases[] = {
      {"16-bit stereo below the range", kRender8, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 16, 4), STATUS_NO_MATCH},
      {"24 in 32 stereo", kRender8, Pcm32(2), STATUS_SUCCESS, SampleFormatInt32Container, 8, {0, 1, X, X, X, X, X, X}},
      {"32-bit stereo", kRender8, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 32, 8), STATUS_SUCCESS,
       SampleFormatInt32Container, 8, {0, 1, X, X, X, X, X, X}},
      {"packed 24 stereo", kRender8, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 24, 6), STATUS_SUCCESS,
       SampleFormatInt24Packed, 8, {0, 1, X, X, X, X, X, X}},
      {"float", kRender8, WaveFormat(kWaveFormatIeeeFloat, 2, 48000, 32, 8), STATUS_NO_MATCH},
      {"extensible 24 in 32", kRender8, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 8), STATUS_SUCCESS,
       SampleFormatInt32Container, 8, {0, 1, X, X, X, X, X, X}},
      {"extensible float", kRender8, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 8, Flaw::FloatSubFormat),
       STATUS_NO_MATCH},
      {"extensible cut to 82 bytes", kRender8, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 8, Flaw::CutTo82Bytes),
       STATUS_NO_MATCH},
      {"extensible without cbSize", kRender8, WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 8, Flaw::NoExtraBytes),
       STATUS_NO_MATCH},
      {"block of 7 bytes for stereo", kRender8, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 24, 7), STATUS_NO_MATCH},
      {"block of 12 bytes for stereo", kRender8, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 24, 12), STATUS_NO_MATCH},
      {"rate not in the list", kRender8, Pcm32(2, 32000), STATUS_NO_MATCH},
      {"no channels", kRender8, WaveFormat(WAVE_FORMAT_PCM, 0, 48000, 24, 0), STATUS_NO_MATCH},
      {"more channels than the endpoint", kRender2, Pcm32(4), STATUS_NO_MATCH},
      {"mono on 8 feeds the centre", kRender8, Pcm32(1), STATUS_SUCCESS, 0, 8, {X, X, 0, X, X, X, X, X}},
      {"quad on 8 feeds front and back", kRender8, Pcm32(4), STATUS_SUCCESS, 0, 8, {0, 1, X, X, 2, 3, X, X}},
      {"5 channels have no mapping", kRender8, Pcm32(5), STATUS_NO_MATCH},
      {"6 channels", kRender8, Pcm32(6), STATUS_SUCCESS, 0, 8, {0, 1, 2, 3, 4, 5, X, X}},
      {"8 channels", kRender8, Pcm32(8), STATUS_SUCCESS, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"mono on stereo feeds both", kRender2, Pcm32(1), STATUS_SUCCESS, 0, 2, {0, 0, X, X, X, X, X, X}},
      {"capture of 5 channels", kCapture8, Pcm32(5), STATUS_SUCCESS, 0, 8, {0, 1, 2, 3, 4, X, X, X}},
      {"capture of 1 channel", kCapture8, Pcm32(1), STATUS_SUCCESS, 0, 8, {0, X, X, X, X, X, X, X}},
      {"AC-3 over S/PDIF", kSpdif, Ac3Format(), STATUS_SUCCESS, SampleFormatIec61937, 2, {0, 1, X, X, X, X, X, X}},
      {"16-bit PCM over S/PDIF", kSpdif, WaveFormat(WAVE_FORMAT_PCM, 2, 48000, 16, 4), STATUS_SUCCESS,
       SampleFormatInt16, 2, {0, 1, X, X, X, X, X, X}},
      {"S/PDIF extensible cut to 82 bytes", kSpdif,
       WaveFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 8, Flaw::CutTo82Bytes), STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are cleared so that CallsOf sees only this case's open. Each case opens a new
    // filter and pin, which stay open until TearDown.
    Lower().ClearCalls();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ksclient::Object* pin = CreatePin(c.endpoint, c.format, &status);
    EXPECT_EQ(status, c.status);
    // A refused format gives no pin, so there is nothing more to check.
    if (pin == nullptr) continue;
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    const std::vector<kstest::RecordedCall> opens = Lower().CallsOf("OpenAudioStream");
    ASSERT_EQ(opens.size(), 1u);
    // Arguments follow OpenAudioStream's order (keyA, keyB, context, rate, format), so index 3 is
    // the rate and index 4 is the sample format.
    EXPECT_EQ(opens[0].Arguments[3], 48000u);
    EXPECT_EQ(opens[0].Arguments[4], c.sampleFormat);
    const ChannelLayout layout = Lower().StartedLayout(Stream());
    EXPECT_EQ(layout.EndpointChannels, c.endpointChannels);
    // nChannels is read at the WAVEFORMATEX offset, which works for the extensible layout too
    // because it begins with a WAVEFORMATEX.
    const auto* wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(c.format.data());
    EXPECT_EQ(layout.StreamChannels, wave->WaveFormatEx.nChannels);
    Map map;
    std::copy_n(layout.ChannelMap, map.size(), map.begin());
    EXPECT_EQ(map, c.map);
    // Every position past the eighth, up to kMaxChannels, must be unused.
    for (size_t i = map.size(); i < kMaxChannels; ++i) EXPECT_EQ(layout.ChannelMap[i], kNoChannel) << "position " << i;
    // Stopping closes this case's stream, so the next case's open is the only new one.
    EXPECT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  }
}

TEST_F(StreamingTest, TheRateFollowsTheUnitsRules) {
  // Each case gives the unit's current rate, whether it allows a change, what SetSampleRate
  // answers, the format's rate, the expected status and how many SetSampleRate calls are expected.
  struct Case {
    const char* name;
    ULONG current;
    ULONG changeAllowed;
    BOOLEAN setRateResult;
    ULONG formatRate;
    NTSTATUS status;
    size_t setRateCalls;
  };
  const Case cases[] = {
      {"a listed rate selected at the unit", 48000, 1, TRUE, 96000, STATUS_SUCCESS, 1},
      {"the unit refuses the rate", 48000, 1, FALSE, 96000, STATUS_UNSUCCESSFUL, 1},
      {"a fixed rate refuses another listed one", 44100, 0, TRUE, 48000, STATUS_NO_MATCH, 0},
      {"a fixed rate takes its own", 44100, 0, TRUE, 44100, STATUS_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSettings settings = kstest::DefaultSettings();
    settings.SampleRate = c.current;
    settings.RateChangeAllowed = c.changeAllowed;
    Lower().SetSettings(settings);
    Lower().SetSetSampleRateResult(c.setRateResult);
    Lower().ClearCalls();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A unit fixed at 44100 refuses a 48000 format without calling SetSampleRate, yet a 44100
    // format still gives one call. A refused SetSampleRate turns into STATUS_UNSUCCESSFUL.
    CreatePin(kRender2, Pcm32(2, c.formatRate), &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Lower().CountCalls("SetSampleRate"), c.setRateCalls);
  }
}

TEST_F(StreamingTest, AFormatChangeIsRefusedWhileTheStreamIsOpen) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2, 48000));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  // In ACQUIRE the stream is open at the lower driver, so the set is refused and the unit's rate
  // is left untouched.
  EXPECT_EQ(SetFormat(pin, Pcm32(2, 96000)), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Lower().CountCalls("SetSampleRate"), 1u);  // only the one of the first format
  // Stopped, the pin takes the new format, and the next stream opens with it.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(SetFormat(pin, Pcm32(2, 96000)), STATUS_SUCCESS);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  const std::vector<kstest::RecordedCall> opens = Lower().CallsOf("OpenAudioStream");
  // Two opens are expected: the one at 48000 from the first ACQUIRE and the one after the change.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].Arguments[3], 96000u);
}

TEST_F(StreamingTest, AStreamDoesNotOpenAtARateTheUnitLeftMeanwhile) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2, 48000));
  ASSERT_NE(pin, nullptr);
  // The service moves the unit to another rate after the format was accepted.
  DeviceSettings settings = Lower().Settings();
  // Settings is a copy; the change reaches the lower driver only through SetSettings.
  settings.SampleRate = 44100;
  Lower().SetSettings(settings);
  // At open the pin compares the unit's current rate with its format's rate. Here 44100 differs
  // from 48000, so the transition fails before any open and the pin stays in STOP.
  EXPECT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Lower().CountCalls("OpenAudioStream"), 0u);
  KSSTATE state = KSSTATE_RUN;
  EXPECT_EQ(ksclient::GetState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  // Back at the format's rate, the stream opens.
  settings.SampleRate = 48000;
  Lower().SetSettings(settings);
  EXPECT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(Lower().CountCalls("OpenAudioStream"), 1u);
}

// States --------------------------------------------------------------------------------------

TEST_F(StreamingTest, StatesOpenStartStopAndCloseTheStream) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  struct Step {
    KSSTATE to;
    NTSTATUS status;
    std::vector<std::string> calls;  // the stream calls of the step
  };
  const Step steps[] = {
      {KSSTATE_ACQUIRE, STATUS_SUCCESS, {"OpenAudioStream"}},
      {KSSTATE_RUN, STATUS_SUCCESS, {"StartAudioStream"}},
      // Down to ACQUIRE through PAUSE: stopped, not opened a second time.
      {KSSTATE_ACQUIRE, STATUS_SUCCESS, {"StopAudioStream"}},
      {KSSTATE_RUN, STATUS_SUCCESS, {"StartAudioStream"}},
      {KSSTATE_STOP, STATUS_SUCCESS, {"StopAudioStream", "CloseAudioStream"}},
  };
  // The calls are cleared for each step, so each comparison sees only the calls that step made, in
  // order.
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "to state " << step.to);
    Lower().ClearCalls();
    EXPECT_EQ(ksclient::SetState(pin, step.to), step.status);
    EXPECT_EQ(StreamCalls(Lower().Calls()), step.calls);
  }
  // Stream() is the one stream opened, closed by the final STOP; IsOpen reads the record that
  // Forget left behind.
  EXPECT_FALSE(Lower().IsOpen(Stream()));
}

TEST_F(StreamingTest, ARefusedOpenOrStartLeavesThePinWhereItWas) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  KSSTATE state;
  Lower().SetOpenAudioSucceeds(false);
  // A refused open is reported as STATUS_DEVICE_BUSY, and the pin stays in STOP.
  EXPECT_EQ(ksclient::SetState(pin, KSSTATE_ACQUIRE), STATUS_DEVICE_BUSY);
  ASSERT_EQ(ksclient::GetState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);
  Lower().SetOpenAudioSucceeds(true);
  Lower().SetStartAudioResult(FALSE);
  // The open now succeeds but the start fails. The pin stops at PAUSE with its stream still open,
  // so the retry only needs a start.
  EXPECT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_DEVICE_BUSY);
  ASSERT_EQ(ksclient::GetState(pin, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_PAUSE);
  EXPECT_TRUE(Lower().IsOpen(Stream()));
  Lower().SetStartAudioResult(TRUE);
  EXPECT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // The refused open and the one that holds.
  EXPECT_EQ(Lower().CountCalls("OpenAudioStream"), 2u);
}

// Buffers -------------------------------------------------------------------------------------

TEST_F(StreamingTest, OneFrameAtATimeAndAnUnlockedFrameComesBack) {
  // With manual pumping the test calls the buffer methods itself, at DISPATCH_LEVEL through
  // AtDispatch.
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // 1920 bytes are 240 stereo frames of 32-bit containers (8 bytes each).
  OwnedFrame* first = Queue(pin, NewFrame(PlaybackBytes(1920, 0), 1920));
  OwnedFrame* second = Queue(pin, NewFrame(PlaybackBytes(960, 1920), 960));
  BufferDescriptor* taken = nullptr;
  BufferDescriptor* again = nullptr;
  // Both acquires run in one routine: the second one gets null because the first descriptor is
  // still out.
  AtDispatch([&] {
    taken = Callback()->AcquireBuffer(Context());
    again = Callback()->AcquireBuffer(Context());
  });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Data, first->Memory.data());
  EXPECT_EQ(taken->ByteCount, 1920u);
  EXPECT_EQ(again, nullptr) << "a second frame while one is out";

  BufferDescriptor* retaken = nullptr;
  AtDispatch([&] {
    // Unlock gives the descriptor back without completing the frame. The next acquire returns the
    // same frame with its full count, and Done stays unsignalled.
    Callback()->UnlockBuffer(Context(), taken);
    retaken = Callback()->AcquireBuffer(Context());
  });
  ASSERT_NE(retaken, nullptr);
  EXPECT_EQ(retaken->Data, first->Memory.data());
  EXPECT_EQ(retaken->ByteCount, 1920u);
  EXPECT_FALSE(IsSignalled(first->Frame.Done));

  // A release of no bytes still completes the frame; the next one follows.
  BufferDescriptor* next = nullptr;
  AtDispatch([&] {
    retaken->ByteCount = 0;
    Callback()->ReleaseBuffer(Context(), retaken);
    next = Callback()->AcquireBuffer(Context());
  });
  ASSERT_TRUE(WaitForFrame(first->Frame));
  EXPECT_EQ(first->Frame.Status, STATUS_SUCCESS);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Data, second->Memory.data());
  EXPECT_EQ(next->ByteCount, 960u);
  AtDispatch([&] { Callback()->ReleaseBuffer(Context(), next); });
  ASSERT_TRUE(WaitForFrame(second->Frame));
  // The position is 960 and not 2880, because the first frame was released with ByteCount 0 and
  // only the second frame's 960 bytes count.
  EXPECT_EQ(Position(pin).PlayOffset, 960u);
}

TEST_F(StreamingTest, CountsTheLowerDriverGetsWrongAreBoundedOrIgnored) {
  Lower().SetAutomaticPump(false);
  struct Case {
    const char* name;
    EndpointUse endpoint;
    std::vector<UCHAR> format;
  };
  const Case cases[] = {{"playback", kRender2, Pcm32(2)}, {"capture", kCapture8, Pcm32(8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksclient::Object* pin = CreatePin(c.endpoint, c.format);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Playback frames are full and capture frames empty, yet both offer 2048 bytes: the data for
    // playback, the extent for capture.
    OwnedFrame* frame = Queue(pin, NewFrame(std::vector<UCHAR>(2048), c.endpoint.StreamingPin == 0 ? 2048 : 0));
    BufferDescriptor* buffer = nullptr;
    AtDispatch([&] { buffer = Callback()->AcquireBuffer(Context()); });
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->ByteCount, 2048u);

    // A copy of the descriptor is not the pin's: nothing happens.
    BufferDescriptor copy = *buffer;
    AtDispatch([&] { Callback()->ReleaseBuffer(Context(), &copy); });
    EXPECT_FALSE(IsSignalled(frame->Frame.Done));
    EXPECT_EQ(Position(pin).PlayOffset, 0u);

    // More bytes than the frame held count as the frame.
    AtDispatch([&] {
      // 100000 is far beyond the frame. The pin bounds it to 2048, which shows in both DataUsed
      // and the position, for capture as well as playback.
      buffer->ByteCount = 100000;
      Callback()->ReleaseBuffer(Context(), buffer);
    });
    ASSERT_TRUE(WaitForFrame(frame->Frame));
    EXPECT_EQ(frame->Frame.Header.DataUsed, 2048u);
    EXPECT_EQ(Position(pin).PlayOffset, 2048u);

    // Nothing is out any more: a second release and an unlock are ignored.
    AtDispatch([&] {
      Callback()->ReleaseBuffer(Context(), buffer);
      Callback()->UnlockBuffer(Context(), buffer);
    });
    EXPECT_EQ(Position(pin).PlayOffset, 2048u);
    // None of these misuses leaves an entry in Violations().
    EXPECT_TRUE(Violations().empty());
    ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  }
}

// A lower driver whose stop returns while it still holds a frame.
TEST_F(StreamingTest, AFrameStillHeldWhenTheStreamStopsGoesBackUnconsumed) {
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  OwnedFrame* frame = Queue(pin, NewFrame(PlaybackBytes(1920, 0), 1920));
  BufferDescriptor* buffer = nullptr;
  AtDispatch([&] { buffer = Callback()->AcquireBuffer(Context()); });
  ASSERT_NE(buffer, nullptr);

  // Paused and running again, the frame is handed out afresh.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_FALSE(IsSignalled(frame->Frame.Done));
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  BufferDescriptor* again = nullptr;
  AtDispatch([&] { again = Callback()->AcquireBuffer(Context()); });
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Data, frame->Memory.data());

  // Stopped with the frame held, the frame is cancelled without a locked leading edge.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_TRUE(WaitForFrame(frame->Frame));
  EXPECT_EQ(frame->Frame.Status, STATUS_CANCELLED);
  EXPECT_TRUE(Violations().empty());
  // The held bytes were never released, so the position never moved.
  EXPECT_EQ(Position(pin).PlayOffset, 0u);
}

TEST_F(StreamingTest, PositionCountsReleasedBytesAndRestartsAtStop) {
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // Six frames of 1920 bytes queue 11520 bytes.
  for (size_t i = 0; i < 6; ++i) Queue(pin, NewFrame(PlaybackBytes(1920, i * 1920), 1920));
  KSAUDIO_POSITION position = Position(pin);
  EXPECT_EQ(position.PlayOffset, 0u);
  EXPECT_EQ(position.WriteOffset, 6u * 1920);
  // Four acquire and release pairs play 4 × 1920 = 7680 bytes. WriteOffset stays at the total
  // queued, 11520, made of the played bytes plus the two frames still waiting.
  AtDispatch([&] {
    for (int i = 0; i < 4; ++i) Callback()->ReleaseBuffer(Context(), Callback()->AcquireBuffer(Context()));
  });
  position = Position(pin);
  EXPECT_EQ(position.PlayOffset, 7680u);
  EXPECT_EQ(position.WriteOffset, 7680u + 2 * 1920);
  // STOP cancels what is queued and starts counting again.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  // Both offsets return to zero.
  position = Position(pin);
  EXPECT_EQ(position.PlayOffset, 0u);
  EXPECT_EQ(position.WriteOffset, 0u);
}

TEST_F(StreamingTest, AfterAFrameMarkedEndOfStreamTheEndDescriptorStandsForTheStreamUntilMoreIsQueued) {
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::unique_ptr<OwnedFrame> marked = NewFrame(PlaybackBytes(1920, 0), 1920);
  // The flag marks the only queued frame as the last of the stream.
  marked->Frame.Header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;
  OwnedFrame* last = Queue(pin, std::move(marked));
  // What each AcquireBuffer handed out: null, or (stream pointer, byte count) at that moment.
  using Answer = std::optional<std::pair<PVOID, ULONG>>;
  // The pointer and count are captured before any release, while the descriptor still holds them.
  auto take = [&](bool release) -> Answer {
    BufferDescriptor* buffer = Callback()->AcquireBuffer(Context());
    if (buffer == nullptr) return std::nullopt;
    const Answer answer = std::make_pair(buffer->StreamPointer, buffer->ByteCount);
    if (release) Callback()->ReleaseBuffer(Context(), buffer);
    return answer;
  };
  Answer played, end, whileOut, endAgain;
  AtDispatch([&] {
    // In order: play the marked frame, take the end descriptor and hold it, try a second acquire
    // while it is out, unlock it, then acquire it again and release it.
    played = take(true);
    BufferDescriptor* held = Callback()->AcquireBuffer(Context());
    if (held != nullptr) end = std::make_pair(held->StreamPointer, held->ByteCount);
    whileOut = take(false);
    if (held != nullptr) Callback()->UnlockBuffer(Context(), held);
    endAgain = take(true);
  });
  ASSERT_TRUE(WaitForFrame(last->Frame));
  ASSERT_TRUE(played.has_value());
  EXPECT_NE(played->first, nullptr);
  ASSERT_TRUE(end.has_value()) << "nothing queued after the marked frame: the stream has ended";
  // The end descriptor has a null StreamPointer and no bytes, which tells the lower driver that
  // the stream has ended rather than run dry.
  EXPECT_EQ(end->first, nullptr);
  EXPECT_EQ(end->second, 0u);
  EXPECT_FALSE(whileOut.has_value()) << "one descriptor at a time";
  ASSERT_TRUE(endAgain.has_value());
  EXPECT_EQ(endAgain->first, nullptr);
  EXPECT_EQ(Position(pin).PlayOffset, 1920u) << "the end descriptor moves nothing";

  // A frame queued after the end starts the stream again; running dry after it is starving.
  OwnedFrame* more = Queue(pin, NewFrame(PlaybackBytes(960, 1920), 960));
  Answer next, dry;
  AtDispatch([&] {
    // After the 960-byte frame is released nothing is queued and no end mark is pending, so the
    // next acquire gets null.
    next = take(true);
    dry = take(true);
  });
  ASSERT_TRUE(WaitForFrame(more->Frame));
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->first, nullptr);
  EXPECT_EQ(next->second, 960u);
  EXPECT_FALSE(dry.has_value());
  EXPECT_TRUE(Violations().empty());
}

// Power and control changes -------------------------------------------------------------------

TEST_F(StreamingTest, PowerDownAndUpRebuildsOnlyTheRunningStream) {
  ksclient::Object* running = CreatePin(kRender8, Pcm32(2));
  ASSERT_NE(running, nullptr);
  ASSERT_EQ(ksclient::SetState(running, KSSTATE_RUN), STATUS_SUCCESS);
  // Read right after each start, Stream() is that pin's own stream.
  const ULONG_PTR runningStream = Stream();
  ksclient::Object* paused = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(paused, nullptr);
  ASSERT_EQ(ksclient::SetState(paused, KSSTATE_PAUSE), STATUS_SUCCESS);
  const ULONG_PTR pausedStream = Stream();

  Lower().ClearCalls();
  // D3 stops and closes only the running pin's stream, and the paused pin's stream stays open.
  ASSERT_EQ(m_driver->Host.SetPower(m_driver->Bus.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(StreamCalls(Lower().Calls()), (std::vector<std::string>{"StopAudioStream", "CloseAudioStream"}));
  EXPECT_EQ(Lower().CallsOf("CloseAudioStream").at(0).Arguments[0], runningStream);
  EXPECT_TRUE(Lower().IsOpen(pausedStream));

  Lower().ClearCalls();
  // D0 opens and starts the stream again with its old keys and rate: render key, keyB 0, 48000.
  ASSERT_EQ(m_driver->Host.SetPower(m_driver->Bus.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(StreamCalls(Lower().Calls()), (std::vector<std::string>{"OpenAudioStream", "StartAudioStream"}));
  const std::vector<kstest::RecordedCall> opens = Lower().CallsOf("OpenAudioStream");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Arguments[0], kRenderKeyA);
  EXPECT_EQ(opens[0].Arguments[1], 0u);  // the 8-channel endpoint
  EXPECT_EQ(opens[0].Arguments[3], 48000u);
  KSSTATE state;
  // Both pins still report the states they had before the power change.
  ASSERT_EQ(ksclient::GetState(running, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN);
  ASSERT_EQ(ksclient::GetState(paused, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_PAUSE);
}

TEST_F(StreamingTest, APlayingStreamGoesOnAfterThePowerComesBack) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<UCHAR> expected;
  // The lambda records the expected bytes and continues the PlaybackBytes offset, so `expected` is
  // one unbroken sequence.
  auto queue = [&](size_t index) {
    std::vector<UCHAR> bytes = PlaybackBytes(1920, index * 1920);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    return Queue(pin, NewFrame(std::move(bytes), 1920));
  };
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(WaitForFrame(queue(i)->Frame));
  const ULONG_PTR before = Stream();
  ASSERT_EQ(m_driver->Host.SetPower(m_driver->Bus.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
  // Asleep, the unit takes nothing; the frames wait.
  std::vector<OwnedFrame*> waiting;
  for (size_t i = 3; i < 6; ++i) waiting.push_back(queue(i));
  EXPECT_FALSE(IsSignalled(waiting[0]->Frame.Done));
  ASSERT_EQ(m_driver->Host.SetPower(m_driver->Bus.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
  for (OwnedFrame* frame : waiting) ASSERT_TRUE(WaitForFrame(frame->Frame));
  const ULONG_PTR after = Stream();
  // Power-up opened a new stream with a new handle, and the old stream's record stays readable
  // after its close.
  ASSERT_NE(after, before);
  std::vector<UCHAR> received = Lower().Received(before);
  const std::vector<UCHAR> resumed = Lower().Received(after);
  // Joining both streams' bytes must give exactly the six frames in order, with nothing lost or
  // played twice across the rebuild.
  received.insert(received.end(), resumed.begin(), resumed.end());
  EXPECT_EQ(received, expected);
  // The position carries across the rebuild: 6 × 1920 = 11520.
  EXPECT_EQ(Position(pin).PlayOffset, expected.size());
}

TEST_F(StreamingTest, AControlChangeReachesTheFiltersOfItsEndpointOnly) {
  struct Listener {
    ksclient::Object* filter;
    KEVENT event;
    KSEVENTDATA data;
  };
  // Two filters are on the 8-channel endpoint and one is on the 2-channel one.
  const EndpointUse endpoints[] = {kRender8, kRender8, kRender2};
  Listener listeners[3];
  for (int i = 0; i < 3; ++i) {
    Listener& l = listeners[i];
    l.filter = OpenFilter(endpoints[i]);
    ASSERT_NE(l.filter, nullptr);
    KeInitializeEvent(&l.event, NotificationEvent, FALSE);
    l.data = KSEVENTDATA{};
    // With an event-object notification, enabling the event later signals this KEVENT.
    l.data.NotificationType = KSEVENTF_EVENT_OBJECT;
    l.data.EventObject.Event = &l.event;
    KSE_NODE request{};
    request.Event.Set = KSEVENTSETID_AudioControlChange;
    request.Event.Id = KSEVENT_CONTROL_CHANGE;
    request.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
    request.NodeId = 1;  // the mute node, after the converter
    ASSERT_EQ(ksclient::EnableEvent(l.filter, &request, sizeof request, &l.data), STATUS_SUCCESS);
  }
  // The keys match TestEndpoints: (render, 0) is the 8-channel output and (render, 1) the
  // 2-channel one.
  Callback()->ControlChanged(kRenderKeyA, 0);
  EXPECT_TRUE(IsSignalled(listeners[0].event));
  EXPECT_TRUE(IsSignalled(listeners[1].event));
  EXPECT_FALSE(IsSignalled(listeners[2].event));
  Callback()->ControlChanged(kCaptureKeyA, 1);  // keys of no open filter
  EXPECT_FALSE(IsSignalled(listeners[2].event));
  Callback()->ControlChanged(kRenderKeyA, 1);
  EXPECT_TRUE(IsSignalled(listeners[2].event));
  // Each event is disabled with the same KSEVENTDATA that enabled it.
  for (Listener& l : listeners) EXPECT_EQ(ksclient::DisableEvent(l.filter, &l.data), STATUS_SUCCESS);
}

// Streams end to end ----------------------------------------------------------------------------

TEST_F(StreamingTest, PlaybackBytesReachTheLowerDriverInOrder) {
  ksclient::Object* pin = CreatePin(kRender2, Pcm32(2));
  ASSERT_NE(pin, nullptr);
  // In PAUSE no pump runs, so all five frames are waiting when RUN starts one.
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<UCHAR> expected;
  std::vector<OwnedFrame*> frames;
  for (size_t i = 0; i < 5; ++i) {
    std::vector<UCHAR> bytes = PlaybackBytes(1920, i * 1920);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    frames.push_back(Queue(pin, NewFrame(std::move(bytes), 1920)));
  }
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  for (OwnedFrame* frame : frames) {
    ASSERT_TRUE(WaitForFrame(frame->Frame));
    EXPECT_EQ(frame->Frame.Status, STATUS_SUCCESS);
  }
  // The bytes received must equal the frames concatenated in queue order.
  EXPECT_EQ(Lower().Received(Stream()), expected);
  EXPECT_EQ(Position(pin).PlayOffset, expected.size());
}

TEST_F(StreamingTest, CaptureFramesFillWithWhatTheLowerDriverWrote) {
  ksclient::Object* pin = CreatePin(kCapture8, Pcm32(8));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<OwnedFrame*> frames;
  // A 3200-byte frame holds 100 frames of 8 channels in 4-byte containers.
  for (int i = 0; i < 4; ++i) frames.push_back(Queue(pin, NewFrame(std::vector<UCHAR>(3200), 0)));
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ULONGLONG offset = 0;
  for (OwnedFrame* frame : frames) {
    ASSERT_TRUE(WaitForFrame(frame->Frame));
    EXPECT_EQ(frame->Frame.Status, STATUS_SUCCESS);
    ASSERT_EQ(frame->Frame.Header.DataUsed, 3200u);
    // The offset runs across frames, as Filled does in the lower driver, so the second frame
    // starts at CaptureByte(3200).
    for (UCHAR byte : frame->Memory) ASSERT_EQ(byte, kstest::StreamingLower::CaptureByte(offset++)) << offset;
  }
  // For capture the position counts the released bytes too: 4 × 3200 = 12800.
  EXPECT_EQ(Position(pin).PlayOffset, 4u * 3200);
}

TEST_F(StreamingTest, MidiOutDeliversEveryEventOfEveryFrameInOrder) {
  ksclient::Object* pin = CreatePin(kMidiOut, MidiFormat());
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  const std::vector<UCHAR> noteOn = {0x90, 0x3C, 0x7F}, noteOff = {0x80, 0x3C, 0x00}, program = {0xC0, 0x05};
  const std::vector<UCHAR> sysex = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  std::vector<std::vector<UCHAR>> frames(4);
  // This frame holds two events of 8 + 3 bytes, each padded to 12, for 24 bytes.
  AppendEvent(frames[0], noteOn, 3);
  AppendEvent(frames[0], noteOff, 3);
  // This frame holds a header with no data (8 bytes), then the program change padded to 12, for 20
  // bytes.
  AppendEvent(frames[1], {}, 0);  // an empty event is skipped
  AppendEvent(frames[1], program, 2);
  // The sysex is 8 + 6 = 14 bytes; the padding to 16 is dropped again below.
  AppendEvent(frames[2], sysex, 6);
  frames[2].resize(14);  // the data ends without the last event's padding
  // An event claiming more bytes than the frame's data holds: only the data is sent, not the
  // rest of the frame's memory.
  AppendEvent(frames[3], {0xB0, 0x07, 0x64, 0xB0, 0x0A, 0x40, 0xB0, 0x0B}, 40);
  // 16 bytes: the 8-byte header plus 8 data bytes, even though the event claims 40.
  const ULONG lastDataUsed = static_cast<ULONG>(frames[3].size());
  frames[3].resize(64, 0xEE);

  std::vector<UCHAR> expected;
  // Only the event data is expected, without headers or padding.
  for (const auto* event : {&noteOn, &noteOff, &program, &sysex})
    expected.insert(expected.end(), event->begin(), event->end());
  expected.insert(expected.end(), {0xB0, 0x07, 0x64, 0xB0, 0x0A, 0x40, 0xB0, 0x0B});

  std::vector<OwnedFrame*> queued;
  for (size_t i = 0; i < frames.size(); ++i) {
    // For the last frame DataUsed is 16 although its memory is 64 bytes.
    const ULONG used = i == 3 ? lastDataUsed : static_cast<ULONG>(frames[i].size());
    std::vector<UCHAR> memory = frames[i];
    // Memory is filled with 0xEE up to at least 64 bytes, so any read past DataUsed would show up
    // as 0xEE in Received.
    memory.resize(std::max<size_t>(memory.size(), 64), 0xEE);
    queued.push_back(Queue(pin, NewFrame(std::move(memory), used)));
  }
  for (OwnedFrame* frame : queued) {
    ASSERT_TRUE(WaitForFrame(frame->Frame));
    EXPECT_EQ(frame->Frame.Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(Lower().Received(Stream()), expected);
  // Only a lower bound is checked, since how many notifications come depends on the timing with
  // the pump.
  EXPECT_GE(Lower().CountCalls("MidiOutDataReady"), 1u);
  // MIDI pins move no audio position.
  EXPECT_EQ(Position(pin).PlayOffset, 0u);
}

TEST_F(StreamingTest, MidiOutIsNotOfferedWhileTheLowerDriverHoldsAnEvent) {
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kMidiOut, MidiFormat());
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<UCHAR> bytes;
  AppendEvent(bytes, {0x90, 0x40, 0x7F}, 3);
  // 12 bytes are the 8-byte header, 3 data bytes and 1 byte of padding.
  OwnedFrame* first = Queue(pin, NewFrame(bytes, 12));
  // Queuing into an idle pin notifies the lower driver once.
  EXPECT_EQ(Lower().CountCalls("MidiOutDataReady"), 1u);
  BufferDescriptor* buffer = nullptr;
  AtDispatch([&] { buffer = Callback()->AcquireBuffer(Context()); });
  ASSERT_NE(buffer, nullptr);
  // The descriptor points at the event's data, not its header, so it offers 3 bytes.
  EXPECT_EQ(buffer->ByteCount, 3u);
  EXPECT_EQ(std::vector<UCHAR>(static_cast<UCHAR*>(buffer->Data), static_cast<UCHAR*>(buffer->Data) + 3),
            (std::vector<UCHAR>{0x90, 0x40, 0x7F}));
  OwnedFrame* second = Queue(pin, NewFrame(bytes, 12));
  EXPECT_EQ(Lower().CountCalls("MidiOutDataReady"), 1u) << "offered while an event is out";
  AtDispatch([&] { Callback()->ReleaseBuffer(Context(), buffer); });
  ASSERT_TRUE(WaitForFrame(first->Frame));
  // The second frame waits for the lower driver's next acquire.
  EXPECT_FALSE(IsSignalled(second->Frame.Done));
  AtDispatch([&] {
    buffer = Callback()->AcquireBuffer(Context());
    Callback()->ReleaseBuffer(Context(), buffer);
  });
  ASSERT_TRUE(WaitForFrame(second->Frame));
}

TEST_F(StreamingTest, MidiInFramesHoldOneStampedEventBoundedByTheFrame) {
  Lower().SetAutomaticPump(false);
  ksclient::Object* pin = CreatePin(kMidiIn, MidiFormat());
  ASSERT_NE(pin, nullptr);
  LARGE_INTEGER frequency;
  // The counter is read before RUN so it can bound the event's TimeDeltaMs.
  const LONGLONG before = KeQueryPerformanceCounter(&frequency).QuadPart;
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // An 8-byte frame has room for a header only; the two 64-byte frames have 56 bytes for data.
  OwnedFrame* tiny = Queue(pin, NewFrame(std::vector<UCHAR>(8, 0xEE), 0));
  OwnedFrame* two = Queue(pin, NewFrame(std::vector<UCHAR>(64, 0xEE), 0));
  OwnedFrame* overfull = Queue(pin, NewFrame(std::vector<UCHAR>(64, 0xEE), 0));
  EXPECT_GE(Lower().CountCalls("MidiInBufferReady"), 1u);

  BufferDescriptor* buffer = nullptr;
  AtDispatch([&] { buffer = Callback()->AcquireBuffer(Context()); });
  // The 8-byte frame has no room for data: completed empty.
  ASSERT_TRUE(WaitForFrame(tiny->Frame));
  EXPECT_EQ(tiny->Frame.Header.DataUsed, 0u);
  ASSERT_NE(buffer, nullptr);
  // Data starts after the 8-byte KSMUSICFORMAT, and ByteCount is 64 − 8 = 56.
  EXPECT_EQ(buffer->Data, two->Memory.data() + sizeof(KSMUSICFORMAT));
  EXPECT_EQ(buffer->ByteCount, 56u);
  AtDispatch([&] {
    static_cast<UCHAR*>(buffer->Data)[0] = 0x80;
    static_cast<UCHAR*>(buffer->Data)[1] = 0x40;
    buffer->ByteCount = 2;
    Callback()->ReleaseBuffer(Context(), buffer);
  });
  ASSERT_TRUE(WaitForFrame(two->Frame));
  const LONGLONG after = KeQueryPerformanceCounter(nullptr).QuadPart;
  KSMUSICFORMAT event;
  std::memcpy(&event, two->Memory.data(), sizeof event);
  // 12 bytes are the 8-byte header plus 2 data bytes padded to 4.
  EXPECT_EQ(two->Frame.Header.DataUsed, 12u);
  EXPECT_EQ(event.ByteCount, 2u);
  // The delta cannot exceed the milliseconds between the two counter reads, with 1 added for
  // rounding.
  EXPECT_LE(event.TimeDeltaMs, static_cast<ULONG>((after - before) * 1000 / frequency.QuadPart) + 1);
  EXPECT_EQ(two->Memory[8], 0x80);
  EXPECT_EQ(two->Memory[9], 0x40);
  EXPECT_EQ(two->Memory[10], 0x00) << "the frame was cleared before it was handed out";

  // A count beyond the room the lower driver was given stays inside the frame.
  AtDispatch([&] {
    buffer = Callback()->AcquireBuffer(Context());
    // 1000 is clamped to the 56 bytes offered, so DataUsed is 8 + 56 = 64, already a multiple of
    // 4.
    buffer->ByteCount = 1000;
    Callback()->ReleaseBuffer(Context(), buffer);
  });
  ASSERT_TRUE(WaitForFrame(overfull->Frame));
  std::memcpy(&event, overfull->Memory.data(), sizeof event);
  EXPECT_EQ(event.ByteCount, 56u);
  EXPECT_EQ(overfull->Frame.Header.DataUsed, 64u);
}

TEST_F(StreamingTest, MidiInMessagesReachTheirFramesEndToEnd) {
  ksclient::Object* pin = CreatePin(kMidiIn, MidiFormat());
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(ksclient::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  const std::vector<std::vector<UCHAR>> messages = {{0x90, 0x40, 0x7F}, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, {0xFE}};
  std::vector<OwnedFrame*> frames;
  // A 32-byte frame leaves 24 bytes after the header, enough for the 6-byte sysex.
  for (size_t i = 0; i < messages.size(); ++i) frames.push_back(Queue(pin, NewFrame(std::vector<UCHAR>(32), 0)));
  // The messages are injected after the frames are queued, and the pump delivers one per frame in
  // order.
  for (const auto& message : messages) Lower().InjectMidiIn(Stream(), message);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    ASSERT_TRUE(WaitForFrame(frames[i]->Frame));
    const std::vector<UCHAR>& memory = frames[i]->Memory;
    KSMUSICFORMAT event;
    std::memcpy(&event, memory.data(), sizeof event);
    EXPECT_EQ(event.ByteCount, messages[i].size());
    // (size + 11) & ~3 is the 8-byte header plus the data rounded up to 4: 3 gives 12, 6 gives 16,
    // 1 gives 12.
    EXPECT_EQ(frames[i]->Frame.Header.DataUsed, (messages[i].size() + 11) & ~size_t(3));
    EXPECT_EQ(std::vector<UCHAR>(memory.begin() + 8, memory.begin() + 8 + messages[i].size()), messages[i]);
  }
}

}  // namespace
