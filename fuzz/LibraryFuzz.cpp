// Feeds the driver-interface library what the driver (or a program posting through it) can hand
// back: device lists of any length and content with attach answers that fail or succeed, and
// messages and notifications of any size, type, code and data length, read through a driver-wide
// connection and taken apart with the library's data rules. A scripted control device answers on
// a device host thread of this process, so every byte travels the real device I/O path.
//
// Besides the sanitizers it checks the library's promises: a data read never reports more bytes
// than the message can hold or the caller gave room for, and the device objects always match a
// list the driver reported.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OstrelDriver.h"
#include "ScriptedDriver.h"

namespace {

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "library broke its promise: %s\n", promise);
  std::abort();
}

// The control device, served for the whole run.
ScriptedDriver& Driver() {
  static ScriptedDriver* driver = new ScriptedDriver;
  return *driver;
}

ScriptedDriver::Answer Bytes(FuzzedDataProvider& data, size_t plausible) {
  ScriptedDriver::Answer answer;
  static const DWORD kStatuses[] = {ERROR_SUCCESS, ERROR_MORE_DATA, OSTREL_STATUS_NO_DEVICE,
                                    OSTREL_STATUS_INVALID_LENGTH, ERROR_INVALID_PARAMETER};
  answer.status = data.ConsumeIntegralInRange<int>(0, 3) != 0
                      ? ERROR_SUCCESS
                      : kStatuses[data.ConsumeIntegralInRange<size_t>(0, std::size(kStatuses) - 1)];
  const size_t size = data.ConsumeBool() ? plausible : data.ConsumeIntegralInRange<size_t>(0, plausible + 64);
  answer.output = data.ConsumeBytes<BYTE>(size);
  answer.output.resize(size);
  return answer;
}

// A device list of any content, then the reconciliation of the device objects with it.
void RefreshWithList(FuzzedDataProvider& data, OstrelDriver& connection) {
  ScriptedDriver::Answer list = Bytes(data, sizeof(OstrelDeviceList));
  if (list.output.size() >= sizeof(DWORD) && data.ConsumeBool()) {
    // Mostly a count the record can hold, so that the entries are looked at.
    const DWORD count = data.ConsumeIntegralInRange<DWORD>(0, OSTREL_MAX_DEVICES + 1);
    std::memcpy(list.output.data(), &count, sizeof count);
  }
  Driver().SetScript(IOCTL_OSTREL_GET_DEVICE_LIST, [list](const std::vector<BYTE>&) { return list; });
  const DWORD attachStatus = data.ConsumeBool() ? ERROR_SUCCESS : OSTREL_STATUS_NO_DEVICE;
  Driver().SetScript(IOCTL_OSTREL_ATTACH, [attachStatus](const std::vector<BYTE>&) {
    ScriptedDriver::Answer answer;
    answer.status = attachStatus;
    return answer;
  });
  bool changed = false;
  const DWORD status = connection.RefreshDevices(changed);
  if (status == ERROR_SUCCESS && connection.GetDeviceCount() > OSTREL_MAX_DEVICES)
    Broken("more device objects than a list can hold");
  for (DWORD i = 0; i < connection.GetDeviceCount(); ++i)
    if (connection.GetDevice(i) == nullptr) Broken("a device index below the count without an object");
}

// A message or notification of any content, read and taken apart.
void ReadAMessage(FuzzedDataProvider& data, OstrelDriver& connection) {
  const bool notification = data.ConsumeBool();
  OstrelMessage message;
  std::vector<BYTE> bytes = data.ConsumeBytes<BYTE>(sizeof message);
  bytes.resize(sizeof message);
  std::memcpy(&message, bytes.data(), sizeof message);
  Driver().QueueMessage(OSTREL_CONNECTION_SERVER, notification, message);
  OstrelMessage read;
  const DWORD status = notification ? connection.ReadNotification(read) : connection.ReadMessage(read);
  if (status != ERROR_SUCCESS) return;
  std::vector<BYTE> buffer(data.ConsumeIntegralInRange<size_t>(0, OSTREL_MESSAGE_MAX_DATA + 16));
  DWORD length = 0xFFFFFFFF;
  if (OstrelMessageGetData(read, buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                           &length) == OSTREL_STATUS_SUCCESS &&
      (length > buffer.size() || length > OSTREL_MESSAGE_MAX_DATA))
    Broken("a data read reported more bytes than there was room for");
  if (OstrelMessagePostSize(read) > sizeof(OstrelMessage)) Broken("a post size past the message");
  DWORD exact = 0;
  OstrelMessageGetDataExact(read, &exact, sizeof exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  ScriptedDriver& driver = Driver();
  FuzzedDataProvider data(bytes, size);
  OstrelDriver connection;
  if (connection.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_SERVER) != ERROR_SUCCESS) {
    std::fprintf(stderr, "the scripted driver does not take the connection\n");
    std::abort();
  }
  for (int operations = data.ConsumeIntegralInRange<int>(1, 6); operations > 0 && data.remaining_bytes() > 0;
       --operations) {
    if (data.ConsumeBool())
      RefreshWithList(data, connection);
    else
      ReadAMessage(data, connection);
  }
  connection.Disconnect();
  driver.ClearCalls();
  return 0;
}
