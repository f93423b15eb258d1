// tavorn-ctl: what the command implementations share. The program is another client of the Ostrel
// USB driver and of the service, built on the driver-interface library exactly as the control
// panel uses it: changes of global settings are requests to the service (same codes, time-outs
// and error texts as the panel's pages), everything else is read from or written to the driver.
//
// Exit codes: 0 done; 1 the driver, the service or a unit refused, the driver is absent, or a file
// or the output cannot be read or written; 2 the command line (or what a preset file holds) is
// wrong.
#pragma once

#include <OstrelClient.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

using nlohmann::json;

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// The command line (or a file named on it) is wrong; the message says how.
struct UsageError {
  std::string message;
};

// The driver, the service or a unit refused, something needed is absent, or a file cannot be read
// or written; the message is printed as it is and the program ends with kExitRefused.
struct Failure {
  std::string message;
};

// The control panel's error text for a refused change: "<text> (Status=<name>)." and, for the
// three codes the panel explains, the explanation on a second line. A code without a name also
// shows its number.
std::string StatusText(const std::string& text, DWORD status);
// Throws the failure of StatusText when status is not 0.
void Check(DWORD status, const std::string& text);

// The words after the command: positional words, --options with values and flags. Options may
// stand anywhere; a word that begins with "--" is never taken for a positional word.
class Arguments {
 public:
  Arguments(int argc, char** argv, int first);
  std::optional<std::string> Value(const std::string& name);
  bool Flag(const std::string& name);
  // The next positional word; a UsageError naming `what` when there is none.
  std::string Word(const char* what);
  std::optional<std::string> OptionalWord();
  // Every word must have been taken.
  void Done() const;

 private:
  std::vector<std::string> words_;
};

// "on" or "off".
bool ParseSwitch(const std::string& word, const char* what);
// An unsigned decimal number up to `limit`.
DWORD ParseNumber(const std::string& word, DWORD limit, const char* what);

// The connection to the driver: one OstrelCplClient, connected as the control panel's main client
// (kind 2, message and notification events) when the command asks the service or watches
// notifications, otherwise as a plain connection (kind 3) that only reads and writes.
class Session {
 public:
  explicit Session(bool withEvents);
  OstrelCplClient& Client() { return client_; }
  // The unit with this serial number (exact), attached on a handle of its own; a Failure when the
  // driver does not list it.
  OstrelDevice& Unit(const std::string& serial);

 private:
  OstrelCplClient client_;
  bool refreshed_ = false;
};

// The serial number and name of a unit, as UTF-8.
std::string Serial(const OstrelDeviceInfo& info);
std::string Name(const OstrelDeviceInfo& info);

// Mixer pins. Outputs are named from the mixer-output list (analog-out-N, spdif-out-N,
// virtual-in-N), inputs from the hardware-input and playback lists (analog-in-N, spdif-in-N,
// playback-N, playback-spdif-N, virtual-in-N); N counts from 1 as the mixer's labels do. The form
// TYPE:CHANNEL (the pin type and the 0-based channel) names a pin by its numbers.
struct PinSet {
  std::vector<OstrelMixerPinId> outputs;         // list 0
  std::vector<OstrelMixerPinId> hardwareInputs;  // list 1
  std::vector<OstrelMixerPinId> playback;        // list 2
  // Both input lists, hardware inputs first.
  std::vector<OstrelMixerPinId> Inputs() const;
};
// Reads the three pin lists with the room the control panel offers; a failed list counts as empty,
// as in the mixer window.
PinSet ReadPins(OstrelDevice& unit);
std::string PinName(bool output, const OstrelMixerPinId& pin);
// The pin type and channel a name stands for; nullopt when it is no pin name.
std::optional<OstrelMixerPinId> ParsePinName(bool output, const std::string& name);
// The unit's pin of that name, with the bytes the driver gave it; a UsageError for a word that is
// no pin name, a Failure when the unit has no such pin.
OstrelMixerPinId FindPin(const std::vector<OstrelMixerPinId>& pins, bool output, const std::string& name);
bool SamePin(const OstrelMixerPinId& a, const OstrelMixerPinId& b);

// Gains in hundredths of a dB. The command line takes dB with up to two decimals in the mixer's
// range, -60 to +6; nullopt stands for -inf.
inline constexpr SHORT kMinCommandGain = -6000;
inline constexpr SHORT kMaxCommandGain = 600;
std::optional<SHORT> ParseGain(const std::string& word);
// A decimal number in units of 1/scale ("-6.5" with scale 100 is -650); nullopt when the word is
// no plain decimal number or has more decimals than the scale holds.
std::optional<long long> ParseDecimal(const std::string& word, int scale);
// "-6.50" for -650.
std::string FormatDb(int hundredths);
double Db(int hundredths);

// Reads or writes one gain entry; the statuses are the driver's.
DWORD ReadOutputGain(OstrelDevice& unit, OstrelMixerOutputGain& gain);
DWORD WriteOutputGain(OstrelDevice& unit, OstrelMixerOutputGain& gain);
DWORD ReadCrossPoint(OstrelDevice& unit, OstrelMixerCrossPoint& point);
DWORD WriteCrossPoint(OstrelDevice& unit, OstrelMixerCrossPoint& point);

// The echo effect's parameters, exchanged as the echo page does: the channel count and the
// maximum delay are one-word answers; a pair is read on its left channel and written on both.
inline constexpr DWORD kMaxEchoAmplification = 1000;  // thousandths
inline constexpr DWORD kDefaultMaxEchoDelayMs = 100;  // when the unit does not say
DWORD ReadEchoValue(OstrelDevice& unit, DWORD selector, DWORD& value);
DWORD ReadEchoChannel(OstrelDevice& unit, DWORD selector, DWORD channel, DWORD& value);
DWORD WriteEchoPair(OstrelDevice& unit, DWORD selector, DWORD channel, DWORD value);

// Output of a reading command: JSON (one document on one line) or the text a person reads.
void PrintJson(const json& value);
// Sends what was printed on its way; a Failure with the reason when the output cannot be written
// (a full disk, a reader that has gone away).
void FlushOutput();

// Ends waits for Ctrl+C (or SIGTERM); created on first use.
HANDLE StopEvent();

// The commands. Each reads its arguments, acts and prints; failures are thrown.
struct Invocation {
  Arguments& args;
  bool json;
};
int CmdUnits(Invocation& in);
int CmdStatus(Invocation& in);
int CmdRate(Invocation& in);
int CmdBuffers(Invocation& in);
int CmdStreamingUnit(Invocation& in);
int CmdStreamingMode(Invocation& in);
int CmdPolicy(Invocation& in);
int CmdSoundDevices(Invocation& in);
int CmdWatch(Invocation& in);
int CmdSpdif(Invocation& in);
int CmdBypass(Invocation& in);
int CmdGain(Invocation& in);
int CmdCrossPoint(Invocation& in);
int CmdLevels(Invocation& in);
int CmdEcho(Invocation& in);
int CmdPreset(Invocation& in);

}  // namespace ctl
