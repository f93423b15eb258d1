// tavorn-audio end to end: ostreld hosting tavornks for two units and the service (tavornsvc
// -console) on the test's system root, tavorn-audio run as separate processes the way a person
// runs them. What one process plays on a unit's first analog output pair another records from
// its first analog input pair (the unit loops its outputs back), sample for sample; a player
// that is killed leaves nothing open behind it; control changes, volume and MIDI reach the unit
// and come back; a mute of every channel reaches the volume node and the output gains whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tavorn-audio/Endpoints.h"
#include "../tavorn-audio/Wav.h"
#include "SimTest.h"

namespace {

using nlohmann::json;
using simtest::ProgramRun;

constexpr char kOutput[] = "TAV00001:Tavorn Out 1/2";
constexpr char kInput[] = "TAV00001:Tavorn Analog In 1/2";

ProgramRun Audio(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TAVORN_AUDIO);
  return simtest::RunProgram(arguments);
}

std::unique_ptr<simtest::Child> StartAudio(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TAVORN_AUDIO);
  return std::make_unique<simtest::Child>(arguments, true);
}

// Reads lines until one holds `text`; the line, or "" when the output ended or stalled first.
std::string LineWith(simtest::Child& program, const std::string& text) {
  while (const std::optional<std::string> line = program.ReadLine())
    if (line->find(text) != std::string::npos) return *line;
  return "";
}

json UnitState(const std::string& serial) {
  json status = simtest::Status();
  for (json& unit : status["units"])
    if (unit["serial"] == serial) return unit;
  return nullptr;
}

// The endpoints the tests use have their keys and are present; the names missing.
std::string MissingEndpoints() {
  const std::vector<audio::Endpoint> endpoints = audio::EnumerateEndpoints();
  std::string missing;
  for (const char* name : {kOutput, kInput, "TAV00001:Tavorn Midi Out", "TAV00001:Tavorn Midi In",
                           "TAV00002:Tavorn Out 1/2"}) {
    std::string error;
    if (audio::ResolveEndpoint(endpoints, name, &error) == nullptr) missing += std::string(name) + "; ";
  }
  return missing;
}

// The stored engine rate of an endpoint (SERIAL:NAME): the unit's current rate.
unsigned EngineRate(const std::string& name) {
  const std::vector<audio::Endpoint> endpoints = audio::EnumerateEndpoints();
  std::string error;
  const audio::Endpoint* endpoint = audio::ResolveEndpoint(endpoints, name, &error);
  return endpoint != nullptr ? endpoint->engineRate : 0;
}

// Every sample of a WAV file widened to 32 bits, channels interleaved.
std::vector<int32_t> Samples(const std::string& path, audio::WavFormat* format) {
  audio::WavReader reader;
  std::string error;
  EXPECT_TRUE(reader.Open(path, &error)) << error;
  *format = reader.Format();
  const uint32_t bytes = audio::BytesPerSample(format->layout);
  std::vector<uint8_t> stored(static_cast<size_t>(reader.Frames()) * format->channels * bytes);
  const size_t frames = reader.Read(stored.data(), static_cast<size_t>(reader.Frames()));
  std::vector<int32_t> samples(frames * format->channels);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = audio::SampleToInt32(stored.data() + i * bytes, format->layout);
  return samples;
}

// A stereo WAV of noise (different on each channel) in `format`, whole 24-bit values.
std::vector<int32_t> WriteNoise(const std::string& path, const audio::WavFormat& format, size_t frames) {
  std::mt19937 random(format.rate);
  std::uniform_int_distribution<int32_t> value(-(1 << 22), (1 << 22) - 1);
  const uint32_t bytes = audio::BytesPerSample(format.layout);
  std::vector<int32_t> samples(frames * format.channels);
  std::vector<uint8_t> stored(samples.size() * bytes);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int32_t>(static_cast<uint32_t>(value(random)) << 8);
    audio::Int32ToSample(samples[i], stored.data() + i * bytes, format.layout);
  }
  audio::WavWriter writer;
  std::string error;
  EXPECT_TRUE(writer.Create(path, format, &error)) << error;
  writer.Write(stored.data(), stored.size());
  EXPECT_TRUE(writer.Finish(&error)) << error;
  return samples;
}

// Where `played` starts in `recorded` (in samples, on a frame boundary), or -1: the offset at
// which the first frames match, then checked over the whole of `played`. `longest` tells how far
// the best candidate matched.
long FindPlayed(const std::vector<int32_t>& recorded, const std::vector<int32_t>& played, unsigned channels,
                size_t* longest) {
  const size_t probe = std::min<size_t>(64, played.size());
  *longest = 0;
  for (size_t at = 0; at + probe <= recorded.size(); at += channels) {
    if (!std::equal(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(probe),
                    recorded.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    size_t matched = 0;
    while (matched < played.size() && at + matched < recorded.size() && recorded[at + matched] == played[matched])
      ++matched;
    *longest = std::max(*longest, matched);
    if (matched == played.size()) return static_cast<long>(at);
  }
  return -1;
}

class TavornAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ostreld_ = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "2", "--builder-delay", "200"});
    ASSERT_TRUE(ostreld_->Ready());
    service_ = std::make_unique<simtest::Child>(std::vector<std::string>{TAVORNSVC, "-console"});
    ASSERT_TRUE(service_->Started());
    ASSERT_TRUE(simtest::WaitUntil([] { return MissingEndpoints().empty(); })) << MissingEndpoints();
  }
  void TearDown() override {
    if (service_ != nullptr) {
      service_->Kill(SIGINT);
      EXPECT_EQ(service_->Finish(), 0);
    }
    if (ostreld_ != nullptr) {
      EXPECT_EQ(ostreld_->Stop(), 0);
    }
  }

  std::unique_ptr<simtest::Ostreld> ostreld_;
  std::unique_ptr<simtest::Child> service_;
};

struct LoopCase {
  uint32_t rate;
  audio::SampleLayout layout;
};

TEST_F(TavornAudio, WhatOneProcessPlaysAnotherRecordsSampleForSample) {
  const LoopCase cases[] = {
      {44100, audio::SampleLayout::Int24In32},
      {48000, audio::SampleLayout::Int24Packed},
      {96000, audio::SampleLayout::Int24In32},
      {96000, audio::SampleLayout::Int24Packed},
  };
  for (const LoopCase& loop : cases) {
    SCOPED_TRACE(std::to_string(loop.rate) + " Hz, " + audio::LayoutName(loop.layout));
    const std::string played = simtest::RootPath("played.wav");
    const std::string recorded = simtest::RootPath("recorded.wav");
    const std::vector<int32_t> samples = WriteNoise(played, {2, loop.rate, loop.layout}, loop.rate / 2);

    // The unit's rate is set as a person sets it, through the service; the endpoints' engine
    // formats follow it.
    const ProgramRun rate = simtest::RunProgram({TAVORN_CTL, "rate", std::to_string(loop.rate)});
    ASSERT_EQ(rate.status, 0) << rate.output << rate.errors;
    ASSERT_TRUE(simtest::WaitUntil([&] { return EngineRate(kInput) == loop.rate && EngineRate(kOutput) == loop.rate; }))
        << EngineRate(kInput);

    auto recorder = StartAudio({"record", kInput, recorded, "--seconds", "3", "--rate", std::to_string(loop.rate)});
    ASSERT_NE(LineWith(*recorder, "recording"), "");
    const ProgramRun player = Audio({"play", kOutput, played});
    EXPECT_EQ(player.status, 0) << player.errors;
    std::string output, errors;
    EXPECT_TRUE(recorder->ReadToEnd(output, errors));
    ASSERT_EQ(recorder->Finish(), 0) << errors;

    audio::WavFormat format;
    const std::vector<int32_t> heard = Samples(recorded, &format);
    EXPECT_EQ(format.rate, loop.rate);
    ASSERT_EQ(heard.size(), size_t{3} * loop.rate * 2);
    size_t longest = 0;
    EXPECT_GE(FindPlayed(heard, samples, 2, &longest), 0)
        << "the played noise is not whole in the recording: " << longest << " of " << samples.size()
        << " samples in a row at best";
  }
}

TEST_F(TavornAudio, AKilledPlayersPinClosesAndTheEndpointIsFreeAtOnce) {
  auto player = StartAudio({"play", kOutput, "--tone", "440", "--seconds", "120"});
  ASSERT_NE(LineWith(*player, "playing"), "");
  auto streaming = [] { return simtest::Status()["streaming"]; };
  ASSERT_TRUE(simtest::WaitUntil([&] {
    const json state = streaming();
    return state["activity"]["a"] == 1 && state["stateName"] == "running";
  })) << streaming().dump();
  player->Kill(SIGKILL);
  EXPECT_NE(player->Finish(), 0);
  // The stream closed in the host: the activity counter is back, and the service, told by 3004,
  // stopped streaming; no stream is left on the endpoint.
  EXPECT_TRUE(simtest::WaitUntil([&] {
    const json state = streaming();
    return state["activity"]["a"] == 0 && state["stateName"] != "running";
  })) << streaming().dump();
  json unit = UnitState("TAV00001");
  EXPECT_TRUE(unit["kernel"]["endpoints"][0]["streams"].empty()) << unit["kernel"]["endpoints"][0].dump();
  const ProgramRun next = Audio({"play", kOutput, "--tone", "440", "--seconds", "0.2"});
  EXPECT_EQ(next.status, 0) << next.errors;
}

TEST_F(TavornAudio, ControlChangesVolumeAndMidiReachTheUnitAndComeBack) {
  auto watcher = StartAudio({"watch", kOutput});
  ASSERT_NE(LineWith(*watcher, "watching"), "");
  ASSERT_EQ(simtest::RunCtl({"wdm-volume", "TAV00001", "render", "0", "-6"}).status, 0);
  EXPECT_NE(LineWith(*watcher, "-6.00 dB"), "") << "no control change after the unit's volume changed";
  watcher->Kill(SIGINT);
  EXPECT_EQ(watcher->Finish(), 0);

  const ProgramRun volume = Audio({"volume", kOutput, "-12.5"});
  EXPECT_EQ(volume.status, 0) << volume.errors;
  EXPECT_TRUE(simtest::WaitUntil([] {
    json unit = UnitState("TAV00001");
    const json& levels = unit["wdmVolumes"]["render"][0]["levels"];
    return levels[0] == -12.5 * 65536 && levels[1] == -12.5 * 65536;
  })) << UnitState("TAV00001")["wdmVolumes"]["render"][0].dump();
  const ProgramRun read = Audio({"volume", kOutput});
  EXPECT_NE(read.output.find("-12.50 dB, -12.50 dB"), std::string::npos) << read.output;

  auto receiver = StartAudio({"midi", "receive", "TAV00001:Tavorn Midi In", "--count", "1"});
  ASSERT_NE(LineWith(*receiver, "receiving"), "");
  const ProgramRun send = Audio({"midi", "send", "TAV00001:Tavorn Midi Out", "90", "3C", "64"});
  EXPECT_EQ(send.status, 0) << send.errors;
  EXPECT_NE(LineWith(*receiver, "90 3C 64"), "");
  EXPECT_EQ(receiver->Finish(), 0);
}

TEST_F(TavornAudio, MuteOnEveryChannelReachesTheNodeAndTheOutputGainsRoundAfterRound) {
  // Each channel is a separate request; the service mirrors each change into the unit's output
  // gains, and the unit's gain notification comes back to the service while later channels are
  // on their way. Both channels must end in the node and in the gains every time.
  auto both = [](bool muted) {
    json unit = UnitState("TAV00001");
    const json& mutes = unit["wdmVolumes"]["render"][0]["mutes"];
    const json& gains = unit["outputGains"];
    const int word = muted ? 1 : 0;
    return mutes[0] == word && mutes[1] == word && gains[0]["muted"] == muted && gains[1]["muted"] == muted;
  };
  for (int round = 0; round < 10; ++round) {
    for (const bool muted : {true, false}) {
      SCOPED_TRACE("round " + std::to_string(round) + (muted ? ", on" : ", off"));
      const ProgramRun mute = Audio({"mute", kOutput, muted ? "on" : "off"});
      ASSERT_EQ(mute.status, 0) << mute.errors;
      ASSERT_TRUE(simtest::WaitUntil([&] { return both(muted); }))
          << UnitState("TAV00001")["wdmVolumes"]["render"][0].dump() << "\n"
          << UnitState("TAV00001")["outputGains"].dump();
    }
  }
}

struct BadRun {
  std::vector<std::string> arguments;
  int status;
  const char* says;  // a part of the message on standard error
};

TEST_F(TavornAudio, BadCommandLinesAndUnknownEndpointsEndWithTheirExitCodes) {
  const std::string eightBit = simtest::RootPath("eight-bit.wav");
  {
    // A valid 8-bit mono file: RIFF, a 16-byte fmt chunk and two samples.
    const unsigned char bytes[] = {'R', 'I', 'F', 'F', 38, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x80, 0xBB, 0, 0, 1, 0, 8, 0,
                                   'd', 'a', 't', 'a', 2, 0, 0, 0, 0x80, 0x80};
    std::ofstream(eightBit, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const BadRun runs[] = {
      {{}, 2, "a command is needed"},
      {{"bogus"}, 2, "unknown command"},
      {{"play", kOutput}, 2, "play takes"},
      {{"play", kOutput, "--tone", "loud"}, 2, "--tone takes"},
      {{"play", kOutput, "--tone", "440", "--bits", "16"}, 2, "--bits takes"},
      {{"record", kInput, "x.wav"}, 2, "--seconds"},
      {{"volume", kOutput, "loud"}, 2, "level in dB"},
      {{"midi", "send", "TAV00001:Tavorn Midi Out", "1FF"}, 2, "not a byte"},
      {{"play", "No Such Endpoint", "--tone", "440"}, 1, "no such endpoint"},
      {{"play", "999", "--tone", "440"}, 1, "no endpoint 999"},
      {{"play", "Tavorn Out 1/2", "--tone", "440"}, 1, "several units"},
      {{"play", kInput, "--tone", "440"}, 1, "not an audio playback endpoint"},
      {{"play", kOutput, "--tone", "440", "--rate", "22050"}, 1, "22050 Hz is not among its rates"},
      {{"play", kOutput, eightBit}, 1, "not supported"},
  };
  for (const BadRun& bad : runs) {
    std::string line;
    for (const std::string& argument : bad.arguments) line += argument + " ";
    const ProgramRun run = Audio(bad.arguments);
    EXPECT_EQ(run.status, bad.status) << line << run.errors;
    EXPECT_NE(run.errors.find(bad.says), std::string::npos) << line << run.errors;
  }
  const ProgramRun help = Audio({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("ENDPOINT is the number"), std::string::npos);
}

}  // namespace
