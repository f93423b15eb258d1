// Feeds the service's server (CustomServer, with the library's OstrelServer below it) what its
// clients and the driver can send it: requests of any type, code, data length and data, and
// notifications of any code and length, each read from the server connection of a scripted
// control device and handled as the server loop handles them, with up to three units whose
// set-up and whose answers to the unit I/O controls (gains, volumes, layouts...) are any bytes or
// fail. A scripted control device answers on a device host thread of this process, so every
// byte travels the real device I/O path.
//
// Besides the sanitizers it checks the server's promises: a reply it posts never claims more
// data than a message holds and carries the request's transaction number, and its unit objects
// always belong to the list the driver reported.
//
// The registry the units keep their configuration in lives under TAVORN_ROOT; without one the
// target makes a fresh root under /tmp for the run and removes it at the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TemporaryRoot.h"
#include "CustomDevice.h"
#include "CustomServer.h"
#include "ScriptedDriver.h"

namespace {

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "the service broke its promise: %s\n", promise);
  std::abort();
}

// The control device and the service's server, both for the whole run.
ScriptedDriver& Driver() {
  static ScriptedDriver* driver = new ScriptedDriver;
  return *driver;
}

CustomServer& Server() {
  static CustomServer* server = [] {
    Driver();
    auto* created = new CustomServer;
    if (created->ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER) != ERROR_SUCCESS) {
      std::fprintf(stderr, "the scripted driver does not take the server connection\n");
      std::abort();
    }
    return created;
  }();
  return *server;
}

// The units the driver may report: keys and serial numbers.
struct UnitSlot {
  DWORD key0;
  DWORD key1;
  const char16_t* serial;
};
constexpr UnitSlot kUnits[] = {{1, 1, u"SER1"}, {2, 7, u"SER2"}, {0x10, 0x20, u"SER3"}};

// The I/O controls a unit's set-up, its hooks and its mirroring send. Each input decides how
// every one of them is answered.
constexpr DWORD kUnitCodes[] = {
    IOCTL_OSTREL_GET_CHANNEL_LAYOUT,    IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, IOCTL_OSTREL_SET_CROSS_POINT_GAINS,
    IOCTL_OSTREL_SET_CHANNEL_NAMES,     IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES,    IOCTL_OSTREL_SET_PORT_STATE,
    IOCTL_OSTREL_SET_PORT_VALUE,        IOCTL_OSTREL_SET_WDM_VOLUME,            IOCTL_OSTREL_SET_OUTPUT_GAINS,
    IOCTL_OSTREL_GET_OUTPUT_GAINS,      IOCTL_OSTREL_GET_WDM_VOLUME,            IOCTL_OSTREL_GET_MIXER_PINS,
    IOCTL_OSTREL_GET_CROSS_POINT_GAINS, IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS,   IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS,
    IOCTL_OSTREL_GET_SAMPLE_RATES,      IOCTL_OSTREL_GET_BUFFER_SIZES,
};

// Codes a request or notification mostly carries: those the server knows, and their neighbours.
constexpr DWORD kRequestCodes[] = {OSTREL_REQUEST_SET_SAMPLE_RATE,         OSTREL_REQUEST_SET_BUFFER_SIZES,
                                   OSTREL_REQUEST_SELECT_STREAMING_DEVICE, OSTREL_REQUEST_DEVICE_BYTE,
                                   OSTREL_REQUEST_SET_POLICY,              OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG,
                                   OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG, 1000,
                                   1006,                                   11000,
                                   11003};
constexpr DWORD kNotificationCodes[] = {OSTREL_NOTIFICATION_3003,
                                        OSTREL_NOTIFICATION_3004,
                                        OSTREL_NOTIFICATION_3005,
                                        OSTREL_NOTIFICATION_3006,
                                        OSTREL_NOTIFICATION_3015,
                                        OSTREL_NOTIFICATION_3016,
                                        OSTREL_NOTIFICATION_3020,
                                        OSTREL_NOTIFICATION_3021,
                                        OSTREL_NOTIFICATION_SETTINGS_CHANGED,
                                        OSTREL_NOTIFICATION_STREAMING_CHANGED,
                                        OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED,
                                        OSTREL_NOTIFICATION_DEVICE_CHANGED,
                                        OSTREL_NOTIFICATION_MIXER_PINS_CHANGED,
                                        OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED,
                                        OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED,
                                        OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED};

template <size_t N>
DWORD PickCode(FuzzedDataProvider& data, const DWORD (&codes)[N]) {
  if (data.ConsumeIntegralInRange<int>(0, 7) == 0) return data.ConsumeIntegral<DWORD>();
  return codes[data.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// The answers of the unit I/O controls for this input: mostly success with any bytes, sometimes
// a failure.
void ScriptUnitAnswers(FuzzedDataProvider& data) {
  static const DWORD kFailures[] = {OSTREL_STATUS_NOT_SUPPORTED, OSTREL_STATUS_NO_DEVICE, ERROR_MORE_DATA,
                                    OSTREL_STATUS_INVALID_PARAMETER, ERROR_GEN_FAILURE};
  for (DWORD code : kUnitCodes) {
    ScriptedDriver::Answer answer;
    if (data.ConsumeIntegralInRange<int>(0, 5) == 0)
      answer.status = kFailures[data.ConsumeIntegralInRange<size_t>(0, std::size(kFailures) - 1)];
    if (answer.status == ERROR_SUCCESS && data.ConsumeBool()) {
      answer.output = data.ConsumeBytes<BYTE>(data.ConsumeIntegralInRange<size_t>(0, 4096));
      answer.output.resize(data.ConsumeIntegralInRange<size_t>(answer.output.size(), answer.output.size() + 64));
    }
    Driver().SetScript(code, [answer](const std::vector<BYTE>&) { return answer; });
  }
  const DWORD failing = data.ConsumeIntegralInRange<DWORD>(0, 7);
  Driver().FailStreamingCommand(failing, failing == 0 ? ERROR_SUCCESS : OSTREL_STATUS_NOT_ALLOWED);
}

// A device list of some of the units, and the server's reconciliation with it.
void ChangeUnits(FuzzedDataProvider& data) {
  std::vector<OstrelDeviceInfo> units;
  const auto mask = data.ConsumeIntegral<uint8_t>();
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    if ((mask & (1u << i)) == 0) continue;
    OstrelDeviceInfo unit = MakeUnit(kUnits[i].key0, kUnits[i].key1, kUnits[i].serial);
    unit.Flags = data.ConsumeIntegral<DWORD>();
    units.push_back(unit);
  }
  Driver().SetDevices(units);
  CustomServer& server = Server();
  bool changed = false;
  if (server.RefreshDevices(changed) == ERROR_SUCCESS) {
    // A unit whose opening failed has no object; every object is a listed unit's.
    if (server.GetDeviceCount() > units.size()) Broken("more unit objects than listed units");
    for (DWORD i = 0; i < server.GetDeviceCount(); ++i) {
      const OstrelDevice* device = server.GetDevice(i);
      if (device == nullptr) Broken("a unit index below the count without an object");
      const OstrelDeviceInfo& info = device->GetInfo();
      bool listed = false;
      for (const OstrelDeviceInfo& unit : units) listed = listed || (unit.Key0 == info.Key0 && unit.Key1 == info.Key1);
      if (!listed) Broken("a unit object the device list does not name");
    }
  }
  if (changed) server.OnDeviceListChanged();
}

// A message of any content; its data mostly begins with the key of a unit the driver knows.
OstrelMessage AnyMessage(FuzzedDataProvider& data, DWORD type, DWORD code) {
  OstrelMessage message;
  OstrelMessageInit(message, type, code);
  std::vector<BYTE> bytes = data.ConsumeBytes<BYTE>(data.ConsumeIntegralInRange<size_t>(0, OSTREL_MESSAGE_MAX_DATA));
  if (bytes.size() >= 8 && data.ConsumeBool()) {
    const UnitSlot& unit = kUnits[data.ConsumeIntegralInRange<size_t>(0, std::size(kUnits) - 1)];
    std::memcpy(bytes.data(), &unit.key0, sizeof unit.key0);
    std::memcpy(bytes.data() + 4, &unit.key1, sizeof unit.key1);
  }
  std::memcpy(message.Data, bytes.data(), bytes.size());
  // Mostly the length of the bytes, sometimes any length at all.
  message.Header.DataLength = data.ConsumeIntegralInRange<int>(0, 5) != 0 ? static_cast<DWORD>(bytes.size())
                                                                          : data.ConsumeIntegral<DWORD>();
  if (data.ConsumeIntegralInRange<int>(0, 15) == 0) message.Header.HeaderSize = data.ConsumeIntegral<DWORD>();
  message.Header.TransactionNumber = data.ConsumeIntegral<DWORD>();
  message.Header.Routing1 = data.ConsumeIntegral<DWORD>();
  message.Header.Routing2 = data.ConsumeIntegral<DWORD>();
  message.Header.Status = data.ConsumeIntegral<DWORD>();
  return message;
}

// A request from a client, read from the server connection and answered as the server loop
// answers it.
void HandleARequest(FuzzedDataProvider& data) {
  const DWORD type = data.ConsumeIntegralInRange<int>(0, 7) != 0 ? OSTREL_MSG_TYPE_REQUEST : data.ConsumeIntegral<DWORD>();
  const DWORD code = PickCode(data, kRequestCodes);
  Driver().QueueMessage(OSTREL_CONNECTION_SERVER, false, AnyMessage(data, type, code));
  CustomServer& server = Server();
  OstrelMessage request;
  if (server.ReadMessage(request) != ERROR_SUCCESS || request.Header.Type != OSTREL_MSG_TYPE_REQUEST) return;
  OstrelMessage reply;
  OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
  reply.Header.Status = OSTREL_STATUS_INVALID_COMMAND;
  reply.Header.TransactionNumber = request.Header.TransactionNumber;
  reply.Header.Routing1 = request.Header.Routing1;
  reply.Header.Routing2 = request.Header.Routing2;
  const DWORD result = server.HandleRequest(request, reply);
  if (result == OSTREL_STATUS_PENDING) return;
  if (reply.Header.DataLength > OSTREL_MESSAGE_MAX_DATA || OstrelMessagePostSize(reply) > sizeof reply)
    Broken("a reply that claims more data than a message holds");
  if (reply.Header.TransactionNumber != request.Header.TransactionNumber)
    Broken("a reply without the request's transaction number");
  reply.Header.Status = result;
  server.PostMessage(reply);
}

// A notification from the driver or a client, read from the server connection and handled.
void HandleANotification(FuzzedDataProvider& data) {
  const DWORD code = PickCode(data, kNotificationCodes);
  Driver().QueueMessage(OSTREL_CONNECTION_SERVER, true, AnyMessage(data, OSTREL_MSG_TYPE_NOTIFICATION, code));
  CustomServer& server = Server();
  OstrelMessage notification;
  if (server.ReadNotification(notification) != ERROR_SUCCESS) return;
  if (notification.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION) server.HandleNotification(notification);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzroot::UseTemporaryRootUnlessSet("tavorn-service-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  Server();
  ScriptUnitAnswers(data);
  ChangeUnits(data);
  for (int operations = data.ConsumeIntegralInRange<int>(1, 8); operations > 0 && data.remaining_bytes() > 0;
       --operations) {
    switch (data.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        ChangeUnits(data);
        break;
      case 1:
      case 2:
        HandleANotification(data);
        break;
      default:
        HandleARequest(data);
        break;
    }
  }
  // What the connections posted is not needed again; the queues of the next input start empty.
  Driver().ClearCalls();
  return 0;
}
