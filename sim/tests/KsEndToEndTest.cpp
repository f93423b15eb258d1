// The whole system with the kernel streaming driver: ostreld hosting tavornks for two units, the
// service setting them up (tavornsvc -console). Each unit's endpoints become KS filters, the
// endpoint builder's keys get the endpoint names, a rate change made through the service reaches
// every endpoint's engine formats, and ostreld unloads the driver with no pool left. An audio
// program in its own process (tavorn-audio) moves a unit's output gain through a Windows volume
// and sees what it plays in the mixer's levels.
#include "SimTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string kMMDevices = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
constexpr char kInterfacePath[] = "{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
constexpr char kDescription[] = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr char kDeviceFormat[] = "{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
constexpr char kOemFormat[] = "{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0";

// The keys below `key` with their values (name to data), as `tavorn-reg query KEY /s` lists them.
std::map<std::string, std::map<std::string, std::string>> Query(const std::string& key) {
  const simtest::ProgramRun run = simtest::RunProgram({TAVORN_REG, "query", key, "/s"});
  std::map<std::string, std::map<std::string, std::string>> keys;
  std::istringstream lines(run.output);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (line.rfind("HKEY_", 0) == 0) {
      current = line;
      keys[current];
      continue;
    }
    if (line.rfind("    ", 0) != 0 || current.empty()) continue;
    // "    NAME    TYPE    DATA"
    const size_t nameEnd = line.find("    ", 4);
    if (nameEnd == std::string::npos) continue;
    const size_t typeEnd = line.find("    ", nameEnd + 4);
    const std::string name = line.substr(4, nameEnd - 4);
    keys[current][name] = typeEnd == std::string::npos ? "" : line.substr(typeEnd + 4);
  }
  return keys;
}

// The endpoint names the service gives a unit by default.
std::vector<std::string> EndpointNames() {
  std::vector<std::string> names;
  auto pairs = [&](const char* prefix, int count) {
    for (int n = 0; n < count; ++n)
      names.push_back(std::string(prefix) + " " + std::to_string(2 * n + 1) + "/" + std::to_string(2 * n + 2));
  };
  pairs("Tavorn Out", 8);
  names.push_back("Tavorn SPDIF 1/2");
  names.push_back("Tavorn Midi Out");
  pairs("Tavorn Analog In", 8);
  names.push_back("Tavorn SPDIF In 1/2");
  pairs("Tavorn Virtual In", 2);
  names.push_back("Tavorn Midi In");
  return names;
}

// The endpoint keys of a unit (by its interface paths): their shown names, in any order.
std::multiset<std::string> NamedEndpoints(const std::string& serial) {
  std::multiset<std::string> names;
  for (const char* direction : {"\\Render", "\\Capture"})
    for (const auto& [key, values] : Query(kMMDevices + direction)) {
      auto path = values.find(kInterfacePath);
      auto description = values.find(kDescription);
      if (path != values.end() && description != values.end() &&
          path->second.find("#" + serial + "#") != std::string::npos)
        names.insert(description->second);
    }
  return names;
}

// The records of named endpoints in the unit's device key.
size_t NamingRecords(const std::string& serial) {
  size_t count = 0;
  for (const auto& [key, values] : Query("HKLM\\SYSTEM\\CurrentControlSet\\Enum"))
    if (key.find("\\" + serial) != std::string::npos)
      for (const auto& [name, data] : values) count += name.rfind("SoundDevNameAlreadySet", 0) == 0;
  return count;
}

// nSamplesPerSec of every engine format of the unit's endpoints.
std::vector<unsigned> EngineRates(const std::string& serial) {
  std::vector<unsigned> rates;
  for (const char* direction : {"\\Render", "\\Capture"})
    for (const auto& [key, values] : Query(kMMDevices + direction)) {
      auto path = values.find(kInterfacePath);
      if (path == values.end() || path->second.find("#" + serial + "#") == std::string::npos) continue;
      for (const char* format : {kDeviceFormat, kOemFormat}) {
        auto value = values.find(format);
        // Hexadecimal bytes: the rate is the 32-bit value at byte 12 (8 of header, 4 into the format).
        if (value == values.end() || value->second.size() < 32) {
          rates.push_back(0);
          continue;
        }
        unsigned rate = 0;
        for (int byte = 3; byte >= 0; --byte)
          rate = rate << 8 | static_cast<unsigned>(std::stoul(value->second.substr(24 + byte * 2, 2), nullptr, 16));
        rates.push_back(rate);
      }
    }
  return rates;
}

bool UnitIsSetUp(const std::string& serial) {
  const json status = simtest::Status();
  for (const json& unit : status["units"])
    if (unit["serial"] == serial) return !unit["soundDevices"].is_null();
  return false;
}

TEST(KsEndToEnd, TwoUnitsGetTheirFiltersNamedEndpointsAndEngineFormatsThatFollowTheRate) {
  auto ostreld = std::make_unique<simtest::Ostreld>(std::vector<std::string>{"--units", "2", "--builder-delay", "300"});
  ASSERT_TRUE(ostreld->Ready());
  simtest::Child service({TAVORNSVC, "-console"});
  ASSERT_TRUE(service.Started());
  const std::vector<std::string> names = EndpointNames();
  const std::multiset<std::string> expected(names.begin(), names.end());
  for (const std::string serial : {"TAV00001", "TAV00002"}) {
    SCOPED_TRACE(serial);
    ASSERT_TRUE(simtest::WaitUntil([&] { return UnitIsSetUp(serial); }));
    EXPECT_TRUE(simtest::WaitUntil([&] { return NamedEndpoints(serial) == expected; }))
        << NamedEndpoints(serial).size() << " endpoints named";
    EXPECT_TRUE(simtest::WaitUntil([&] { return NamingRecords(serial) == 22; })) << NamingRecords(serial);
    for (unsigned rate : EngineRates(serial)) EXPECT_EQ(rate, 48000u);
    // ostrelctl status shows the binding and each endpoint's KS interface.
    const json status = simtest::Status();
    for (const json& unit : status["units"]) {
      if (unit["serial"] != serial) continue;
      const json& kernel = unit["kernel"];
      ASSERT_TRUE(kernel.is_object()) << unit.dump();
      EXPECT_TRUE(kernel["bound"].get<bool>());
      ASSERT_EQ(kernel["endpoints"].size(), 22u);
      for (const json& endpoint : kernel["endpoints"])
        EXPECT_NE(endpoint["link"].get<std::string>().find("#" + serial + "#"), std::string::npos) << endpoint.dump();
    }
  }
  // MIDI bytes for a unit that exists are taken; for one that does not, refused.
  EXPECT_EQ(simtest::RunCtl({"midi-in", "TAV00001", "90,3C,64"}).status, 0);
  EXPECT_EQ(simtest::RunCtl({"midi-in", "NOSUCH", "90"}).status, 1);
  EXPECT_EQ(simtest::RunCtl({"midi-in", "TAV00001", "1FF"}).status, 2);

  // The control panel's sample-rate request, through the service.
  const simtest::ProgramRun rate = simtest::RunProgram({TAVORN_CTL, "rate", "96000"});
  ASSERT_EQ(rate.status, 0) << rate.output << rate.errors;
  for (const std::string serial : {"TAV00001", "TAV00002"}) {
    SCOPED_TRACE(serial);
    EXPECT_TRUE(simtest::WaitUntil([&] {
      const std::vector<unsigned> rates = EngineRates(serial);
      return rates.size() == 44 && std::all_of(rates.begin(), rates.end(), [](unsigned r) { return r == 96000; });
    }));
  }

  service.Kill(SIGINT);
  EXPECT_EQ(service.Finish(), 0);
  EXPECT_EQ(ostreld->Stop(), 0);
  EXPECT_TRUE(ostreld->SaidStopped());
}

// A unit's output gain of `pin` ("type:channel") and its level of `space` ("input" or "output"),
// as ostrelctl status shows them; nullopt when it shows none.
std::optional<int> OutputGain(const json& unit, const std::string& pin) {
  for (const json& gain : unit["outputGains"])
    if (gain["pin"] == pin) return gain["gain"].get<int>();
  return std::nullopt;
}

std::optional<int> Level(const json& unit, const char* space, const std::string& pin) {
  const json& levels = unit["levels"][space];
  if (!levels.contains(pin)) return std::nullopt;
  return levels[pin].get<int>();
}

json UnitStatus(const std::string& serial) {
  const json status = simtest::Status();
  for (const json& unit : status["units"])
    if (unit["serial"] == serial) return unit;
  return json::object();
}

TEST(KsEndToEnd, AWindowsVolumeMovesTheHardwareGainAndWhatPlaysIsMetered) {
  simtest::Ostreld ostreld({"--units", "1", "--builder-delay", "100"});
  ASSERT_TRUE(ostreld.Ready());
  simtest::Child service({TAVORNSVC, "-console"});
  ASSERT_TRUE(service.Started());
  ASSERT_TRUE(simtest::WaitUntil([] { return UnitIsSetUp("TAV00001"); }));

  // An audio program sets -12 dB on outputs 3/4 through the endpoint's volume node: the driver
  // tells the service (3060), which sets the unit's output gains 3 and 4 to it.
  simtest::ProgramRun volume;
  EXPECT_TRUE(simtest::WaitUntil([&] {
    volume = simtest::RunProgram({TAVORN_AUDIO, "volume", "Tavorn Out 3/4", "-12"});
    return volume.status == 0;
  })) << volume.output << volume.errors;
  json unit;
  EXPECT_TRUE(simtest::WaitUntil([&] {
    unit = UnitStatus("TAV00001");
    return OutputGain(unit, "0:2") == -1200 && OutputGain(unit, "0:3") == -1200;
  })) << unit["outputGains"].dump();
  EXPECT_EQ(OutputGain(unit, "0:0"), 0);

  // A tone at half of full scale (-6.02 dB) on outputs 1/2: the mixer's levels show it on
  // playback 1, output 1 and input 1 (which hears output 1), while outputs 3/4 are silent.
  simtest::Child player({TAVORN_AUDIO, "play", "Tavorn Out 1/2", "--tone", "1000", "--seconds", "3"}, true);
  ASSERT_TRUE(player.Started());
  EXPECT_TRUE(simtest::WaitUntil([&] {
    unit = UnitStatus("TAV00001");
    auto near = [](std::optional<int> level, int want) { return level && std::abs(*level - want) <= 3; };
    return near(Level(unit, "input", "2:0"), -602) && near(Level(unit, "output", "0:0"), -602) &&
           near(Level(unit, "input", "0:0"), -602) && Level(unit, "output", "0:2") == -9000;
  })) << unit["levels"].dump();
  std::string output, errors;
  EXPECT_TRUE(player.ReadToEnd(output, errors));
  EXPECT_EQ(player.Finish(), 0) << output << errors;

  service.Kill(SIGINT);
  EXPECT_EQ(service.Finish(), 0);
  EXPECT_EQ(ostreld.Stop(), 0);
}

TEST(KsEndToEnd, WithoutTheDriverOstreldServesAsBefore) {
  simtest::Ostreld ostreld({"--units", "1", "--no-ks"});
  ASSERT_TRUE(ostreld.Ready());
  EXPECT_EQ(simtest::RunCtl({"midi-in", "TAV00001", "90"}).status, 1);
  EXPECT_EQ(ostreld.Stop(), 0);
  EXPECT_TRUE(ostreld.SaidStopped());
}

TEST(KsEndToEnd, AModuleThatCannotBeLoadedIsAnErrorWithItsPath) {
  const simtest::ProgramRun run = simtest::RunOstreld({"--ks", "/nonexistent/tavornks.so"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("/nonexistent/tavornks.so"), std::string::npos) << run.errors;
}

}  // namespace
