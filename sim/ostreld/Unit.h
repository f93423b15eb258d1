// One simulated audio interface unit: its identity, its S/PDIF input and switches, its hardware
// mixer (pins, levels, output gains, cross points), the Windows volume nodes of its sound devices,
// its echo effect, ports, channel layout and the naming tables the service sends it.
//
// A unit only holds state and answers the per-unit I/O controls; the driver (UsbDriverModel.h) decides
// which unit a call reaches and posts the notifications a call's changes call for. Everything
// runs on the device host's loop, so nothing here is locked.
#pragma once

#include <OstrelProtocol.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ostreld {

// {A6C1259C-4686-4FDF-B6F1-908973C97E91}: the class of the driver's control device and of the
// device interface of each unit.
inline constexpr GUID kInterfaceClass = {0xA6C1259C, 0x4686, 0x4FDF, {0xB6, 0xF1, 0x90, 0x89, 0x73, 0xC9, 0x7E, 0x91}};

// The identity a simulated unit reports unless told otherwise.
inline constexpr WORD kDefaultVendorId = 0x4F53;
inline constexpr WORD kDefaultProductId = 0x1616;
inline constexpr const char* kDefaultUnitName = "Tavorn 1616";

// How many pins each mixer list holds. Pins are used in stereo pairs, but a count may be odd:
// the control panel then leaves the last pin out, which tests of that edge need.
struct PinCounts {
  DWORD analogOut = 16;     // list 0, pin type 0
  DWORD spdifOut = 2;       // list 0, pin type 1
  DWORD virtualIn = 4;      // list 0, pin type 5
  DWORD analogIn = 16;      // list 1, pin type 0
  DWORD spdifIn = 2;        // list 1, pin type 1
  DWORD playback = 16;      // list 2, pin type 2
  DWORD playbackSpdif = 2;  // list 2, pin type 3
};

// What a unit is when it is plugged in.
struct UnitDesc {
  std::string serial;  // letters, digits, '-' and '_', at most 19; empty: the driver picks one
  std::string name = kDefaultUnitName;
  WORD vendorId = kDefaultVendorId;
  WORD productId = kDefaultProductId;
  bool highSpeed = true;        // false: on a USB 1.1 port, where it cannot stream
  bool echo = false;            // offers the echo effect plug-in
  bool spdifInput = true;       // false: no S/PDIF input (its status query fails)
  bool analogReserved = false;  // the channel layout reports the analog channels as reserved
  DWORD echoChannels = 16;
  DWORD echoMaxDelayMs = 500;
  PinCounts pins;
};

// Checks a unit description; returns what is wrong with it, or "" when it can be plugged.
std::string ValidateDesc(const UnitDesc& desc);

// The signal at the S/PDIF input, as set by ostrelctl. It is reported while the driver streams
// (states ready to running); otherwise the input reads as "not streaming".
struct SpdifSignal {
  DWORD lockState = OSTREL_SPDIF_NO_SIGNAL;  // OSTREL_SPDIF_NO_SIGNAL..OSTREL_SPDIF_LOCKED
  DWORD format = OSTREL_SPDIF_FORMAT_UNKNOWN;
  DWORD sampleRate = 0;  // with PCM
};

// A pin of one of the two pin-type spaces: (type << 8) | channel.
using PinKey = WORD;
constexpr PinKey MakePinKey(BYTE type, BYTE channel) { return static_cast<PinKey>((type << 8) | channel); }
constexpr PinKey MakePinKey(const OstrelMixerPinId& pin) { return MakePinKey(pin.PinType, pin.Channel); }

// A metering point: a level that wanders while it is neither held (by ostrelctl) nor metered (by
// the kernel driver's audio engine, from the audio that flows).
struct Level {
  SHORT value = -9000;
  bool held = false;
  bool metered = false;
};

// What the audio engine measured over one metering interval, as peaks in hundredths of a dB
// (-9000 for silence), by bus channel: 16 analog channels, then 2 S/PDIF channels.
inline constexpr size_t kMeteredAnalogChannels = 16;
inline constexpr size_t kMeteredSpdifChannels = 2;
inline constexpr size_t kMeteredChannels = kMeteredAnalogChannels + kMeteredSpdifChannels;
struct MeteredLevels {
  std::array<SHORT, kMeteredChannels> playback;  // what the playback streams delivered, per channel
  std::array<SHORT, kMeteredChannels> bus;       // the mixed output bus
};

struct OutputGain {
  BYTE mute = 0;  // OSTREL_MIXER_MUTED
  SHORT gain = 0;
};

struct CrossPoint {
  SHORT gain = 0;
  BYTE connected = 0;
};

// The two ports the service switches around streaming changes, and two more.
inline constexpr DWORD kPortCount = 4;
struct Port {
  DWORD state = 0;  // 0 or 1
  DWORD value = 0;
};

// What a per-unit call changed, for the notifications the driver posts.
enum UnitChange : unsigned {
  kUnitStateChanged = 1u << 0,    // 3040: switches, S/PDIF, streaming selection
  kMixerPinsChanged = 1u << 1,    // 3050
  kOutputGainsChanged = 1u << 2,  // 3051
  kCrossPointsChanged = 1u << 3,  // 3052
};

// The driver-wide facts a per-unit call may depend on.
struct UnitContext {
  DWORD streamingState;
};

// Gains and Windows volume levels are held to these limits.
inline constexpr SHORT kMinGain = -9000;
inline constexpr SHORT kMaxGain = 9000;
inline constexpr SHORT kSilence = -9000;
inline constexpr DWORD kMaxEchoAmplification = 1000;

class Unit {
 public:
  Unit(const UnitDesc& desc, OstrelDeviceKey key);

  const OstrelDeviceInfo& Info() const { return info_; }
  OstrelDeviceKey Key() const { return {info_.Key0, info_.Key1}; }
  const UnitDesc& Desc() const { return desc_; }
  const std::string& Serial() const { return desc_.serial; }
  bool HighSpeed() const { return (info_.Flags & OSTREL_DEVICE_FLAG_HIGH_SPEED) != 0; }
  bool Streaming() const { return (info_.Flags & OSTREL_DEVICE_FLAG_STREAMING) != 0; }
  // Sets or clears flags bit 16; returns whether it changed.
  bool SetStreaming(bool streaming);
  // The unit's device instance, "USB\VID_xxxx&PID_yyyy\<serial>", whose interface it enables.
  std::string InstanceId() const;
  // The symbolic link name of the unit's device interface: "\\?\USB#VID_xxxx&PID_yyyy#<serial>#{class}".
  std::string InterfaceLink() const;

  // Answers a per-unit code whose sizes the driver has checked; fills `output` (at most the
  // table's output size) and adds what changed to `changes`.
  DWORD IoControl(DWORD code, std::span<const BYTE> input, DWORD outputSize, std::vector<BYTE>& output,
                  unsigned& changes, const UnitContext& context);

  // The level model, one step: hardware inputs that are not held wander (a random walk); the
  // S/PDIF inputs are silent unless their signal is locked; playback channels are silent while
  // no audio client plays (`audioClientActive` false) and wander while one does. Each mixer
  // output that is not held is then what its connected sources give through their cross-point
  // gains (summed as powers) and the output gain, silent when muted or fed by nothing. Held and
  // metered levels keep their value.
  void MoveLevels(std::mt19937& random, bool audioClientActive);
  // While kernel streams run, the audio engine's measurements replace the model: playback
  // channels show what the streams delivered, mixer outputs the mixed bus (virtual inputs hear
  // outputs 1/2), hardware inputs what they hear of the outputs (the unit loops its outputs back).
  // Levels held by ostrelctl keep their value. EndMetering hands every level back to the model.
  void MeterLevels(const MeteredLevels& levels);
  void EndMetering();
  bool Metered() const { return metered_; }

  // Operations of ostrelctl; each returns "" or what is wrong.
  std::string SetSpdifSignal(const SpdifSignal& signal, bool& changed);
  // Holds (value) or releases (nullopt) one level, or all levels of a space when pin is null.
  std::string SetLevel(bool input, const std::optional<OstrelMixerPinId>& pin, std::optional<SHORT> value);
  std::string SetPins(const PinCounts& counts);
  // Sets one channel (or all when channel is null) of a Windows volume node, as Windows would.
  std::string SetWdmVolume(DWORD kind, DWORD index, std::optional<DWORD> channel, LONG level, bool mute);
  // Changes the echo effect's channel count (1 to 64, odd counts too) or maximum delay (1 to
  // 65535 ms), as a new effect set-up would; channels that remain keep their values, delays above
  // a new maximum are cut to it.
  std::string SetEchoEffect(std::optional<DWORD> channels, std::optional<DWORD> maxDelayMs);

  // State, for the status report.
  const SpdifSignal& Spdif() const { return spdif_; }
  bool PassThrough() const { return passThrough_; }
  BYTE BypassVolume() const { return bypassVolume_; }
  BYTE BypassMute() const { return bypassMute_; }
  const PinCounts& Pins() const { return desc_.pins; }
  std::vector<OstrelMixerPinId> PinList(DWORD listKind) const;
  const std::map<PinKey, Level>& InputLevels() const { return inputLevels_; }
  const std::map<PinKey, Level>& OutputLevels() const { return outputLevels_; }
  const std::map<PinKey, OutputGain>& OutputGains() const { return gains_; }
  // Cross points by (output pin << 16) | input pin.
  const std::map<DWORD, CrossPoint>& CrossPoints() const { return crossPoints_; }
  const std::vector<OstrelWdmVolume>& WdmVolumes(DWORD kind) const {
    return kind == OSTREL_WDM_NODE_CAPTURE ? captureVolumes_ : renderVolumes_;
  }
  const std::vector<DWORD>& EchoDelays() const { return echoDelays_; }
  const std::vector<DWORD>& EchoAmplifications() const { return echoAmplifications_; }
  const std::array<Port, kPortCount>& Ports() const { return ports_; }
  const OstrelChannelConfiguration* ChannelConfiguration() const { return channelConfiguration_.get(); }
  const OstrelChannelNameTable* ChannelNames() const { return channelNames_.get(); }
  const OstrelSoundDeviceNameTable* SoundDevices() const { return soundDevices_.get(); }

 private:
  DWORD GetChannelLayout(std::vector<BYTE>& output) const;
  DWORD SetChannelNames(std::span<const BYTE> input);
  DWORD SetSoundDeviceNames(std::span<const BYTE> input);
  DWORD GetSpdifInputStatus(std::span<const BYTE> input, std::vector<BYTE>& output, const UnitContext& context) const;
  DWORD SetPassThrough(std::span<const BYTE> input, unsigned& changes);
  DWORD GetPassThrough(std::span<const BYTE> input, std::vector<BYTE>& output) const;
  DWORD GetLevels(const std::map<PinKey, Level>& levels, std::span<const BYTE> input, std::vector<BYTE>& output) const;
  DWORD GetMixerPins(std::span<const BYTE> input, std::vector<BYTE>& output, size_t room) const;
  DWORD GetOutputGains(std::span<const BYTE> input, std::vector<BYTE>& output) const;
  DWORD SetOutputGains(std::span<const BYTE> input, std::vector<BYTE>& output, unsigned& changes);
  DWORD GetCrossPoints(std::span<const BYTE> input, std::vector<BYTE>& output) const;
  DWORD SetCrossPoints(std::span<const BYTE> input, std::vector<BYTE>& output, unsigned& changes);
  DWORD SetSwitch(BYTE& value, std::span<const BYTE> input, unsigned& changes);
  OstrelWdmVolume* FindWdmVolume(DWORD kind, DWORD index, DWORD& status);
  DWORD GetWdmVolume(std::span<const BYTE> input, std::vector<BYTE>& output);
  DWORD SetWdmVolume(std::span<const BYTE> input);
  DWORD SetPluginParameter(std::span<const BYTE> input);
  DWORD GetPluginParameter(std::span<const BYTE> input, std::vector<BYTE>& output) const;
  DWORD SetPort(std::span<const BYTE> input, bool state);
  // Builds the pin maps for the current counts, keeping the values of pins that remain.
  void BuildMixer();

  UnitDesc desc_;
  OstrelDeviceInfo info_ = {};
  SpdifSignal spdif_;
  bool passThrough_ = false;
  BYTE bypassVolume_ = 0;
  BYTE bypassMute_ = 0;
  std::map<PinKey, Level> inputLevels_;   // hardware inputs and playback channels
  std::map<PinKey, Level> outputLevels_;  // mixer outputs
  bool metered_ = false;                  // the audio engine's measurements show
  std::map<PinKey, OutputGain> gains_;
  std::map<DWORD, CrossPoint> crossPoints_;
  std::vector<OstrelWdmVolume> renderVolumes_;   // one node per render sound device
  std::vector<OstrelWdmVolume> captureVolumes_;  // one node per capture sound device
  std::vector<DWORD> echoDelays_;
  std::vector<DWORD> echoAmplifications_;
  std::array<Port, kPortCount> ports_ = {};
  std::unique_ptr<OstrelChannelConfiguration> channelConfiguration_;  // null until the service sends one
  std::unique_ptr<OstrelChannelNameTable> channelNames_;
  std::unique_ptr<OstrelSoundDeviceNameTable> soundDevices_;
};

}  // namespace ostreld
