// The table of I/O control codes with their callers and byte counts.
#include "IoctlTable.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace ostreld {

namespace {

constexpr SizeRule kNone = Exactly(0);

template <typename T>
constexpr SizeRule Record() {
  return Exactly(static_cast<DWORD>(sizeof(T)));
}

// A driver-wide code that anyone may issue.
constexpr IoctlSpec Query(DWORD code, const char* name, SizeRule in, SizeRule out) {
  return {code, name, Scope::Driver, Caller::Anyone, in, out, false};
}

// A driver-wide code of the server only.
constexpr IoctlSpec ServerCommand(DWORD code, const char* name, SizeRule in) {
  return {code, name, Scope::Driver, Caller::Server, in, kNone, false};
}

// A code addressed to the unit the handle is attached to.
constexpr IoctlSpec UnitCode(DWORD code, const char* name, SizeRule in, SizeRule out) {
  return {code, name, Scope::Unit, Caller::Anyone, in, out, false};
}

// A per-unit array code: n entries in, the same n entries back.
constexpr IoctlSpec UnitArray(DWORD code, const char* name, DWORD entrySize, DWORD capacity) {
  return {code, name, Scope::Unit, Caller::Anyone, ArrayOf(entrySize, capacity), ArrayOf(entrySize, capacity), true};
}

constexpr DWORD kPinSize = sizeof(OstrelMixerPinId);

constexpr IoctlSpec kIoctls[] = {
    Query(IOCTL_OSTREL_GET_DRIVER_INFO, "GET_DRIVER_INFO", kNone, Record<OstrelDriverInfo>()),
    // A posted message is its header and the data in use.
    Query(IOCTL_OSTREL_POST_MESSAGE, "POST_MESSAGE", SizeRule{OSTREL_MESSAGE_HEADER_SIZE, OSTREL_MESSAGE_SIZE, 1},
          kNone),
    Query(IOCTL_OSTREL_READ_MESSAGE, "READ_MESSAGE", kNone, Record<OstrelMessage>()),
    Query(IOCTL_OSTREL_READ_NOTIFICATION, "READ_NOTIFICATION", kNone, Record<OstrelMessage>()),
    Query(IOCTL_OSTREL_SET_EVENTS, "SET_EVENTS", Record<OstrelEventRegistration>(), kNone),
    Query(IOCTL_OSTREL_REGISTER, "REGISTER", Record<DWORD>(), kNone),
    Query(IOCTL_OSTREL_GET_DEVICE_LIST, "GET_DEVICE_LIST", kNone, Record<OstrelDeviceList>()),
    Query(IOCTL_OSTREL_ATTACH, "ATTACH", Record<OstrelDeviceKey>(), kNone),
    Query(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, "GET_ASIO_INPUT_CHANNELS", kNone, Record<OstrelAsioChannelList>()),
    Query(IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, "GET_ASIO_OUTPUT_CHANNELS", kNone, Record<OstrelAsioChannelList>()),
    Query(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, "GET_ASIO_CHANNEL_INFO", Record<OstrelAsioChannelRef>(),
          Record<OstrelAsioChannelInfo>()),
    Query(IOCTL_OSTREL_GET_SAMPLE_RATES, "GET_SAMPLE_RATES", kNone, Record<OstrelSampleRateInfo>()),
    Query(IOCTL_OSTREL_GET_BUFFER_SIZES, "GET_BUFFER_SIZES", kNone, Record<OstrelBufferSizeInfo>()),
    Query(IOCTL_OSTREL_GET_STREAMING_STATUS, "GET_STREAMING_STATUS", kNone, Record<OstrelStreamingStatus>()),
    Query(IOCTL_OSTREL_GET_ERROR_COUNTERS, "GET_ERROR_COUNTERS", kNone, Record<OstrelErrorCounters>()),
    ServerCommand(IOCTL_OSTREL_SET_STREAMING_STATE, "SET_STREAMING_STATE", Record<OstrelStreamingCommand>()),
    ServerCommand(IOCTL_OSTREL_SET_SAMPLE_RATE, "SET_SAMPLE_RATE", Record<DWORD>()),
    ServerCommand(IOCTL_OSTREL_SET_BUFFER_SIZES, "SET_BUFFER_SIZES", Record<OstrelBufferSizeRequest>()),
    ServerCommand(IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE, "ANNOUNCE_SAMPLE_RATE", Record<DWORD>()),
    ServerCommand(IOCTL_OSTREL_SET_POLICY, "SET_POLICY", Record<OstrelPolicyFlags>()),
    Query(IOCTL_OSTREL_GET_POLICY, "GET_POLICY", kNone, Record<OstrelPolicyFlags>()),
    ServerCommand(IOCTL_OSTREL_SELECT_STREAMING_DEVICE, "SELECT_STREAMING_DEVICE",
                  Record<OstrelStreamingDeviceSelection>()),
    UnitCode(IOCTL_OSTREL_GET_CHANNEL_LAYOUT, "GET_CHANNEL_LAYOUT", kNone, Record<OstrelChannelLayout>()),
    UnitCode(IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, "SET_CHANNEL_CONFIGURATION", Record<OstrelChannelConfiguration>(),
             kNone),
    UnitCode(IOCTL_OSTREL_SET_CHANNEL_NAMES, "SET_CHANNEL_NAMES", Record<OstrelChannelNameTable>(), kNone),
    UnitCode(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, "SET_SOUND_DEVICE_NAMES", Record<OstrelSoundDeviceNameTable>(),
             kNone),
    UnitCode(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, "GET_SPDIF_INPUT_STATUS", Record<OstrelSpdifStatus>(),
             Record<OstrelSpdifStatus>()),
    UnitCode(IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, "SET_SPDIF_PASS_THROUGH", Record<OstrelSpdifPassThrough>(), kNone),
    UnitCode(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, "GET_SPDIF_PASS_THROUGH", Record<OstrelSpdifPassThrough>(),
             Record<OstrelSpdifPassThrough>()),
    UnitArray(IOCTL_OSTREL_GET_INPUT_LEVELS, "GET_INPUT_LEVELS", sizeof(OstrelMixerLevel), kMaxInputPins),
    UnitArray(IOCTL_OSTREL_GET_OUTPUT_LEVELS, "GET_OUTPUT_LEVELS", sizeof(OstrelMixerLevel), kMaxOutputPins),
    // The caller offers room for a whole list; the driver answers with the pins there are.
    UnitCode(IOCTL_OSTREL_GET_MIXER_PINS, "GET_MIXER_PINS", Record<DWORD>(), ArrayOf(kPinSize, kMaxOutputPins)),
    UnitArray(IOCTL_OSTREL_GET_OUTPUT_GAINS, "GET_OUTPUT_GAINS", sizeof(OstrelMixerOutputGain), kMaxOutputPins),
    UnitArray(IOCTL_OSTREL_GET_CROSS_POINT_GAINS, "GET_CROSS_POINT_GAINS", sizeof(OstrelMixerCrossPoint),
              kMaxCrossPoints),
    UnitArray(IOCTL_OSTREL_SET_OUTPUT_GAINS, "SET_OUTPUT_GAINS", sizeof(OstrelMixerOutputGain), kMaxOutputPins),
    UnitArray(IOCTL_OSTREL_SET_CROSS_POINT_GAINS, "SET_CROSS_POINT_GAINS", sizeof(OstrelMixerCrossPoint),
              kMaxCrossPoints),
    UnitCode(IOCTL_OSTREL_SET_BYPASS_VOLUME, "SET_BYPASS_VOLUME", Record<BYTE>(), kNone),
    UnitCode(IOCTL_OSTREL_GET_BYPASS_VOLUME, "GET_BYPASS_VOLUME", kNone, Record<BYTE>()),
    UnitCode(IOCTL_OSTREL_SET_BYPASS_MUTE, "SET_BYPASS_MUTE", Record<BYTE>(), kNone),
    UnitCode(IOCTL_OSTREL_GET_BYPASS_MUTE, "GET_BYPASS_MUTE", kNone, Record<BYTE>()),
    UnitCode(IOCTL_OSTREL_GET_WDM_VOLUME, "GET_WDM_VOLUME", Record<OstrelWdmVolume>(), Record<OstrelWdmVolume>()),
    UnitCode(IOCTL_OSTREL_SET_WDM_VOLUME, "SET_WDM_VOLUME", Record<OstrelWdmVolume>(), kNone),
    UnitCode(IOCTL_OSTREL_SET_PLUGIN_PARAMETER, "SET_PLUGIN_PARAMETER", Record<OstrelPluginParameter>(), kNone),
    UnitCode(IOCTL_OSTREL_GET_PLUGIN_PARAMETER, "GET_PLUGIN_PARAMETER", Record<OstrelPluginParameter>(),
             Record<OstrelPluginParameter>()),
    UnitCode(IOCTL_OSTREL_SET_PORT_VALUE, "SET_PORT_VALUE", Record<OstrelPortCommand>(), kNone),
    UnitCode(IOCTL_OSTREL_SET_PORT_STATE, "SET_PORT_STATE", Record<OstrelPortCommand>(), kNone),
};

static_assert(std::is_sorted(std::begin(kIoctls), std::end(kIoctls),
                             [](const IoctlSpec& a, const IoctlSpec& b) { return a.code < b.code; }));

constexpr std::string_view kPrefix = "IOCTL_OSTREL_";

}  // namespace

std::span<const IoctlSpec> AllIoctls() { return kIoctls; }

namespace {

// The row of each code by its function number (bits 2..13), which no two rows share; kNoRow
// where there is none. Every I/O control looks its row up, so this is an index, not a search.
constexpr uint8_t kNoRow = 0xFF;
constexpr DWORD FunctionOf(DWORD code) { return (code >> 2) & 0xFFF; }
constexpr auto kRowByFunction = [] {
  std::array<uint8_t, 0x1000> rows{};
  for (uint8_t& row : rows) row = kNoRow;
  for (size_t i = 0; i < std::size(kIoctls); ++i) rows[FunctionOf(kIoctls[i].code)] = static_cast<uint8_t>(i);
  return rows;
}();
static_assert(std::size(kIoctls) < kNoRow);
static_assert([] {
  for (size_t i = 0; i < std::size(kIoctls); ++i)
    if (kRowByFunction[FunctionOf(kIoctls[i].code)] != i) return false;  // two rows share a function
  return true;
}());

}  // namespace

const IoctlSpec* FindIoctl(DWORD code) {
  const uint8_t row = kRowByFunction[FunctionOf(code)];
  return row != kNoRow && kIoctls[row].code == code ? &kIoctls[row] : nullptr;
}

const IoctlSpec* FindIoctlByName(std::string_view name) {
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  for (const IoctlSpec& desc : kIoctls)
    if (name == desc.name) return &desc;
  return nullptr;
}

}  // namespace ostreld
