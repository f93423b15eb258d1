// The connection, the driver-wide connection with its device list, and the per-unit object,
// against a scripted control device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "OstrelDriver.h"
#include "OstrelServer.h"
#include "ScriptedDriver.h"

namespace {

ScriptedDriver::Answer Output(const void* data, size_t size, DWORD status = ERROR_SUCCESS) {
  ScriptedDriver::Answer answer;
  answer.status = status;
  answer.output.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
  return answer;
}

TEST(OstrelApiContext, OpenCloseAndTheVersionCheck) {
  ScriptedDriver driver;
  struct Case {
    DWORD major;
    DWORD minor;
    DWORD expected;
  } cases[] = {
      {2, 0, ERROR_SUCCESS}, {2, 7, ERROR_SUCCESS}, {1, 0, OSTREL_STATUS_VERSION_MISMATCH}, {3, 0, OSTREL_STATUS_VERSION_MISMATCH}};
  for (const Case& c : cases) {
    driver.SetInterfaceVersion(c.major, c.minor);
    OstrelApiContext context;
    EXPECT_EQ(context.Open(OSTREL_DEVICE_PATH), c.expected) << c.major << "." << c.minor;
    EXPECT_EQ(context.IsOpen(), c.expected == ERROR_SUCCESS);
    if (c.expected != ERROR_SUCCESS) {
      // The object stays usable.
      driver.SetInterfaceVersion(2, 0);
      EXPECT_EQ(context.Open(OSTREL_DEVICE_PATH), 0u);
    }
  }
}

TEST(OstrelApiContext, ReopenIsRejectedAndTheHandleKept) {
  ScriptedDriver driver;
  OstrelApiContext context;
  ASSERT_EQ(context.Open(OSTREL_DEVICE_PATH), 0u);
  EXPECT_EQ(context.Open(OSTREL_DEVICE_PATH), OSTREL_STATUS_REJECTED);
  EXPECT_TRUE(context.IsOpen());
  OstrelDriverInfo info = {};
  EXPECT_EQ(context.GetDriverInfo(info), 0u);
  EXPECT_EQ(info.InterfaceVersionMajor, 2u);
  context.Close();
  context.Close();
  EXPECT_FALSE(context.IsOpen());
  EXPECT_EQ(context.GetDriverInfo(info), OSTREL_STATUS_NOT_OPENED);
}

TEST(OstrelApiContext, MissingDeviceAndOverlongPath) {
  OstrelApiContext context;
  EXPECT_EQ(context.IoControl(IOCTL_OSTREL_GET_DRIVER_INFO, nullptr, 0, nullptr, 0), OSTREL_STATUS_NOT_OPENED);
  EXPECT_EQ(context.Open(u"{00000000-0000-0000-0000-000000000000}"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(context.IsOpen());
  std::u16string longPath(400, u'x');
  EXPECT_EQ(context.Open(longPath.c_str()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "truncated, not overflowed";
}

TEST(OstrelApiContext, DriverStatusAndByteCountPassThrough) {
  ScriptedDriver driver;
  OstrelApiContext context;
  ASSERT_EQ(context.Open(OSTREL_DEVICE_PATH), 0u);
  const BYTE partial[3] = {1, 2, 3};
  driver.SetScript(IOCTL_OSTREL_GET_POLICY, [&](const std::vector<BYTE>&) {
    return Output(partial, sizeof partial, OSTREL_STATUS_NO_RESOURCES);
  });
  DWORD flags = 0, bytes = 99;
  EXPECT_EQ(context.IoControl(IOCTL_OSTREL_GET_POLICY, nullptr, 0, &flags, 4, &bytes), OSTREL_STATUS_NO_RESOURCES);
  EXPECT_EQ(bytes, 3u) << "the count is stored also on failure";
}

TEST(OstrelDevice, OpenAttachesAndRefusalsCloseIt) {
  ScriptedDriver driver;
  driver.SetDevices({MakeUnit(10, 11, u"A1")});
  OstrelDevice device;
  EXPECT_EQ(device.Open(OSTREL_DEVICE_PATH, MakeUnit(10, 11, u"A1")), 0u);
  EXPECT_TRUE(device.IsOpen());
  EXPECT_EQ(std::u16string(device.GetInfo().SerialNumber), u"A1");
  OstrelDevice refused;
  EXPECT_EQ(refused.Open(OSTREL_DEVICE_PATH, MakeUnit(99, 99, u"ZZ")), OSTREL_STATUS_NO_DEVICE);
  EXPECT_FALSE(refused.IsOpen());
}

TEST(OstrelDevice, MixerPinCountFollowsTheBytesReturned) {
  ScriptedDriver driver;
  driver.SetDevices({MakeUnit(1, 2, u"S")});
  OstrelDevice device;
  ASSERT_EQ(device.Open(OSTREL_DEVICE_PATH, MakeUnit(1, 2, u"S")), 0u);
  for (size_t bytes : {size_t{0}, size_t{10}, size_t{104}}) {
    std::vector<BYTE> answer(bytes, 0x11);
    driver.SetScript(IOCTL_OSTREL_GET_MIXER_PINS, [&](const std::vector<BYTE>&) { return Output(answer.data(), answer.size()); });
    OstrelMixerPinId pins[26];
    DWORD count = 77;
    EXPECT_EQ(device.GetMixerPins(OSTREL_MIXER_LIST_OUTPUTS, pins, 26, count), 0u);
    EXPECT_EQ(count, bytes / 4) << bytes << " bytes";
  }
}

TEST(OstrelDevice, FailedPassThroughReadLeavesTheFlag) {
  ScriptedDriver driver;
  driver.SetDevices({MakeUnit(1, 2, u"S")});
  OstrelDevice device;
  ASSERT_EQ(device.Open(OSTREL_DEVICE_PATH, MakeUnit(1, 2, u"S")), 0u);
  const OstrelSpdifPassThrough on = {0, 0, 1};
  driver.SetScript(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH,
                   [&](const std::vector<BYTE>&) { return Output(&on, sizeof on, OSTREL_STATUS_NOT_SUPPORTED); });
  bool enable = false;
  EXPECT_EQ(device.GetSpdifPassThrough(0, 0, enable), OSTREL_STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(enable);
  driver.SetScript(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, [&](const std::vector<BYTE>&) { return Output(&on, sizeof on); });
  EXPECT_EQ(device.GetSpdifPassThrough(0, 0, enable), 0u);
  EXPECT_TRUE(enable);
}

// A driver-wide connection whose unit objects can be told apart.
struct Refresh : ::testing::Test {
  ScriptedDriver driver;
  OstrelDriver connection;

  void SetUp() override { ASSERT_EQ(connection.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u); }
  std::vector<OstrelDevice*> Objects() {
    std::vector<OstrelDevice*> objects;
    for (DWORD i = 0; i < connection.GetDeviceCount(); ++i) objects.push_back(connection.GetDevice(i));
    return objects;
  }
};

TEST_F(Refresh, KeepsMatchesDeletesTheGoneAndFollowsTheDriverOrder) {
  driver.SetDevices({MakeUnit(1, 1, u"AAA"), MakeUnit(2, 2, u"BBB"), MakeUnit(3, 3, u"CCC")});
  bool changed = false;
  ASSERT_EQ(connection.RefreshDevices(changed), 0u);
  EXPECT_TRUE(changed);
  const auto first = Objects();
  ASSERT_EQ(first.size(), 3u);

  EXPECT_EQ(connection.RefreshDevices(changed), 0u);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Objects(), first);

  // BBB unplugged; AAA listed behind a new unit.
  driver.SetDevices({MakeUnit(4, 4, u"DDD"), MakeUnit(1, 1, u"AAA")});
  EXPECT_EQ(connection.RefreshDevices(changed), 0u);
  EXPECT_TRUE(changed);
  const auto second = Objects();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_EQ(connection.FindDevice(4, 4), second[0]);
  EXPECT_EQ(connection.FindDevice(2, 2), nullptr);
  EXPECT_EQ(connection.GetDevice(2), nullptr);
}

TEST_F(Refresh, AReKeyedUnitIsANewObjectAttachedToItsNewKey) {
  driver.SetDevices({MakeUnit(1, 1, u"AAA"), MakeUnit(3, 3, u"CCC")});
  bool changed = false;
  ASSERT_EQ(connection.RefreshDevices(changed), 0u);
  const auto first = Objects();
  ASSERT_EQ(first.size(), 2u);

  // CCC unplugged and plugged again between two refreshes: the driver gave it a new key, and
  // its old handle is attached to a key that no longer exists.
  driver.ClearCalls();
  driver.SetDevices({MakeUnit(1, 1, u"AAA"), MakeUnit(30, 30, u"CCC")});
  ASSERT_EQ(connection.RefreshDevices(changed), 0u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(connection.GetDevice(0), first[0]);
  EXPECT_EQ(connection.FindDevice(3, 3), nullptr);
  OstrelDevice* rekeyed = connection.FindDevice(30, 30);
  ASSERT_NE(rekeyed, nullptr);
  EXPECT_TRUE(rekeyed->IsOpen());
  std::vector<std::vector<BYTE>> attached;
  for (const ScriptedDriver::Call& call : driver.Calls())
    if (call.code == IOCTL_OSTREL_ATTACH) attached.push_back(call.input);
  const OstrelDeviceKey key = {30, 30};
  ASSERT_EQ(attached.size(), 1u) << "only the re-keyed unit is opened again";
  ASSERT_EQ(attached[0].size(), sizeof key);
  EXPECT_EQ(std::memcmp(attached[0].data(), &key, sizeof key), 0);
}

TEST_F(Refresh, SameVendorAndProductAreToldApartBySerial) {
  driver.SetDevices({MakeUnit(1, 1, u"SN-1"), MakeUnit(2, 2, u"SN-2")});
  bool changed = false;
  connection.RefreshDevices(changed);
  const auto before = Objects();
  driver.SetDevices({MakeUnit(2, 2, u"SN-2"), MakeUnit(6, 6, u"sn-1")});
  connection.RefreshDevices(changed);
  EXPECT_TRUE(changed) << "sn-1 is not SN-1: the comparison is exact";
  ASSERT_EQ(connection.GetDeviceCount(), 2u);
  EXPECT_EQ(connection.GetDevice(0), before[1]);
  EXPECT_NE(connection.GetDevice(1), before[0]);
}

TEST_F(Refresh, FailedListQueryEmptiesAndCountsBeyondCapacityAreClamped) {
  driver.SetDevices({MakeUnit(1, 1, u"A")});
  bool changed = false;
  connection.RefreshDevices(changed);
  ASSERT_EQ(connection.GetDeviceCount(), 1u);
  driver.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [](const std::vector<BYTE>&) {
    return ScriptedDriver::Answer{OSTREL_STATUS_INTERNAL_ERROR, {}};
  });
  EXPECT_EQ(connection.RefreshDevices(changed), OSTREL_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(changed);
  EXPECT_EQ(connection.GetDeviceCount(), 0u);

  // A list claiming 1000 units with 8 valid entries yields 8 objects.
  std::vector<OstrelDeviceInfo> eight;
  for (DWORD i = 0; i < 8; ++i) eight.push_back(MakeUnit(i + 1, i + 1, std::u16string(1, static_cast<char16_t>(u'a' + i)).c_str()));
  driver.SetDevices(eight);
  driver.SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [&](const std::vector<BYTE>&) {
    OstrelDeviceList list = {};
    list.Count = 1000;
    for (DWORD i = 0; i < 8; ++i) list.Devices[i] = eight[i];
    return Output(&list, sizeof list);
  });
  EXPECT_EQ(connection.RefreshDevices(changed), 0u);
  EXPECT_EQ(connection.GetDeviceCount(), 8u);
}

TEST(OstrelDriver, QueriesAnsweredShortLeaveNothingOfTheCallersRecord) {
  ScriptedDriver driver;
  driver.SetDevices({MakeUnit(1, 2, u"S")});
  OstrelDriver connection;
  ASSERT_EQ(connection.ConnectPlain(OSTREL_DEVICE_PATH, 3), 0u);
  OstrelDevice device;
  ASSERT_EQ(device.Open(OSTREL_DEVICE_PATH, MakeUnit(1, 2, u"S")), 0u);
  // Each query against a driver that succeeds with no bytes at all, on a record the caller
  // has used before: a stale count or state would be taken for the driver's answer.
  struct Case {
    DWORD code;
    size_t size;
    std::function<DWORD(void*)> query;
  } cases[] = {
      {IOCTL_OSTREL_GET_DRIVER_INFO, sizeof(OstrelDriverInfo),
       [&](void* r) { return connection.GetDriverInfo(*static_cast<OstrelDriverInfo*>(r)); }},
      {IOCTL_OSTREL_GET_DEVICE_LIST, sizeof(OstrelDeviceList),
       [&](void* r) { return connection.GetDeviceList(*static_cast<OstrelDeviceList*>(r)); }},
      {IOCTL_OSTREL_GET_STREAMING_STATUS, sizeof(OstrelStreamingStatus),
       [&](void* r) { return connection.GetStreamingStatus(*static_cast<OstrelStreamingStatus*>(r)); }},
      {IOCTL_OSTREL_GET_POLICY, sizeof(DWORD), [&](void* r) { return connection.GetPolicy(*static_cast<DWORD*>(r)); }},
      {IOCTL_OSTREL_GET_ERROR_COUNTERS, sizeof(OstrelErrorCounters),
       [&](void* r) { return connection.GetErrorCounters(*static_cast<OstrelErrorCounters*>(r)); }},
      {IOCTL_OSTREL_GET_SAMPLE_RATES, sizeof(OstrelSampleRateInfo),
       [&](void* r) { return connection.GetSampleRates(*static_cast<OstrelSampleRateInfo*>(r)); }},
      {IOCTL_OSTREL_GET_BUFFER_SIZES, sizeof(OstrelBufferSizeInfo),
       [&](void* r) { return connection.GetBufferSizes(*static_cast<OstrelBufferSizeInfo*>(r)); }},
      {IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, sizeof(OstrelAsioChannelList),
       [&](void* r) { return connection.GetAsioInputChannels(*static_cast<OstrelAsioChannelList*>(r)); }},
      {IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, sizeof(OstrelAsioChannelList),
       [&](void* r) { return connection.GetAsioOutputChannels(*static_cast<OstrelAsioChannelList*>(r)); }},
      {IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, sizeof(OstrelAsioChannelInfo),
       [&](void* r) { return connection.GetAsioChannelInfo({1, 2}, *static_cast<OstrelAsioChannelInfo*>(r)); }},
      {IOCTL_OSTREL_GET_CHANNEL_LAYOUT, sizeof(OstrelChannelLayout),
       [&](void* r) { return device.GetChannelLayout(*static_cast<OstrelChannelLayout*>(r)); }},
  };
  for (const Case& c : cases) {
    driver.SetScript(c.code, [](const std::vector<BYTE>&) { return ScriptedDriver::Answer{}; });
    std::vector<BYTE> record(c.size, 0xA5);
    EXPECT_EQ(c.query(record.data()), 0u) << std::hex << c.code;
    EXPECT_EQ(std::count(record.begin(), record.end(), 0), static_cast<long>(c.size)) << std::hex << c.code;
  }
}

TEST(OstrelDevice, StringsThatFillTheirFieldsEndInsideThem) {
  ScriptedDriver driver;
  // Serial number and name without a terminator, and no zero byte in the flags behind them.
  const auto fill = [](OstrelDeviceInfo unit, char16_t serial, char16_t name) {
    std::fill(std::begin(unit.SerialNumber), std::end(unit.SerialNumber), serial);
    std::fill(std::begin(unit.DeviceName), std::end(unit.DeviceName), name);
    unit.Flags = 0x01010101;
    return unit;
  };
  driver.SetDevices({fill(MakeUnit(1, 2, u""), u'S', u'N')});
  OstrelServer server;  // its units are OstrelDeviceCtrl, which name their registry key by serial
  ASSERT_EQ(server.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), 0u);
  bool changed = false;
  ASSERT_EQ(server.RefreshDevices(changed), 0u);
  ASSERT_EQ(server.GetDeviceCount(), 1u);
  auto* unit = dynamic_cast<OstrelDeviceCtrl*>(server.GetDevice(0));
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(std::u16string(unit->GetSerialNumber()), std::u16string(OSTREL_SERIAL_NUMBER_CHARS - 1, u'S'));
  EXPECT_EQ(std::u16string(unit->GetInfo().DeviceName), std::u16string(OSTREL_DEVICE_NAME_CHARS - 1, u'N'));

  // The next list renames the unit: the same object takes the new entry, cut the same way.
  driver.SetDevices({fill(MakeUnit(1, 2, u""), u'S', u'M')});
  ASSERT_EQ(server.RefreshDevices(changed), 0u);
  EXPECT_FALSE(changed) << "the unit is still the one with that serial number";
  ASSERT_EQ(server.GetDevice(0), unit);
  EXPECT_EQ(std::u16string(unit->GetSerialNumber()), std::u16string(OSTREL_SERIAL_NUMBER_CHARS - 1, u'S'));
  EXPECT_EQ(std::u16string(unit->GetInfo().DeviceName), std::u16string(OSTREL_DEVICE_NAME_CHARS - 1, u'M'));
}

TEST_F(Refresh, ConnectWithEventsOnAnOpenConnectionRegistersNothing) {
  driver.ClearCalls();
  EXPECT_EQ(connection.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u);
  EXPECT_EQ(connection.ConnectPlain(OSTREL_DEVICE_PATH, 3), 0u);
  EXPECT_TRUE(driver.Calls().empty());
}

TEST(OstrelDriver, EventsAreRegisteredAsZeroExtendedSlots) {
  ScriptedDriver driver;
  OstrelDriver connection;
  ASSERT_EQ(connection.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u);
  OstrelDriver plain;
  ASSERT_EQ(plain.ConnectPlain(OSTREL_DEVICE_PATH, 3), 0u);
  std::vector<OstrelEventRegistration> registrations;
  for (const auto& call : driver.Calls()) {
    if (call.code != IOCTL_OSTREL_SET_EVENTS) continue;
    OstrelEventRegistration registration;
    ASSERT_EQ(call.input.size(), sizeof registration);
    std::memcpy(&registration, call.input.data(), sizeof registration);
    registrations.push_back(registration);
  }
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].MessageEvent, reinterpret_cast<UINT_PTR>(connection.GetMessageEvent()));
  EXPECT_EQ(registrations[0].NotificationEvent, reinterpret_cast<UINT_PTR>(connection.GetNotificationEvent()));
  EXPECT_EQ(registrations[1].MessageEvent, 0u);
  EXPECT_EQ(registrations[1].NotificationEvent, 0u);

  // A failing registration disconnects again.
  OstrelDriver second;
  EXPECT_EQ(second.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), 0u);
  OstrelDriver third;
  EXPECT_EQ(third.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER), OSTREL_STATUS_ALREADY_DONE);
  EXPECT_FALSE(third.IsOpen());
}

}  // namespace
