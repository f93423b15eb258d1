// Test helper: a scripted Ostrel control device served by a device host on a thread of the test
// process. It answers the connection calls (driver info, events, registration, attach), keeps a
// device list, message and notification queues per connection that set the registered events,
// and a streaming state machine; a test can replace the answer to any code, and records every
// call it receives.
#pragma once

#include <devhost/DeviceHost.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "OstrelApiContext.h"

class ScriptedDriver : public devhost::Device {
 public:
  // An answer: status and output bytes.
  struct Answer {
    DWORD status = ERROR_SUCCESS;
    std::vector<BYTE> output;
  };
  using Script = std::function<Answer(const std::vector<BYTE>& input)>;

  // One received call.
  struct Call {
    uint64_t connection;
    DWORD code;
    std::vector<BYTE> input;
  };

  ScriptedDriver();
  ~ScriptedDriver() override;

  // Replaces the answer to `code` (all connections).
  void SetScript(DWORD code, Script script);
  // An answer carrying `record`; with a failure status, the status and no bytes.
  template <typename T>
  static Answer RecordAnswer(const T& record, DWORD status = ERROR_SUCCESS) {
    Answer answer;
    answer.status = status;
    if (status == ERROR_SUCCESS) {
      answer.output.resize(sizeof record);
      std::memcpy(answer.output.data(), &record, sizeof record);
    }
    return answer;
  }
  // Answers `code` with `record` (or fails it with `status`) from now on.
  template <typename T>
  void SetRecord(DWORD code, const T& record, DWORD status = ERROR_SUCCESS) {
    SetScript(code, [record, status](const std::vector<BYTE>&) { return RecordAnswer(record, status); });
  }
  // The driver info answer.
  void SetInterfaceVersion(DWORD major, DWORD minor);
  // Units of the device list; their keys are what Attach accepts.
  void SetDevices(const std::vector<OstrelDeviceInfo>& devices);
  // Streaming status answered to GetStreamingStatus (the state follows the commands).
  void SetStatus(const OstrelStreamingStatus& status);
  OstrelStreamingStatus GetStatus();
  // Streaming command `command` fails with `status` and leaves the state (0: none fails).
  void FailStreamingCommand(DWORD command, DWORD status);
  // Queues a message for the server connection (kind 0) or the clients (kind 2) and sets their
  // events: to the message queue (requests, replies) or the notification queue.
  void QueueMessage(DWORD kind, bool notification, const OstrelMessage& message);
  // What the connections posted, in order.
  std::vector<OstrelMessage> Posted();
  std::vector<Call> Calls();
  // How many calls of `code` have arrived.
  size_t CallCount(DWORD code);
  // Calls of one code, as streaming commands (command, argument) for IOCTL_OSTREL_SET_STREAMING_STATE.
  std::vector<std::pair<DWORD, DWORD>> StreamingCommands();
  void ClearCalls();

  void OnCreate(devhost::Connection& connection) override;
  void OnClose(devhost::Connection& connection) override;
  void OnIoControl(std::unique_ptr<devhost::Request> request) override;

 private:
  struct ConnectionState {
    devhost::Connection* connection = nullptr;
    DWORD kind = 0xFFFFFFFF;
    uint64_t messageEvent = 0;
    uint64_t notificationEvent = 0;
    std::deque<OstrelMessage> messages;
    std::deque<OstrelMessage> notifications;
  };
  Answer DefaultAnswer(ConnectionState& state, DWORD code, const std::vector<BYTE>& input);
  void Deliver(ConnectionState& state, bool notification, const OstrelMessage& message);

  std::mutex m_lock;
  std::map<DWORD, Script> m_scripts;
  std::map<uint64_t, ConnectionState> m_connections;
  OstrelDriverInfo m_info = {2, 0, 1, 2, 3, 0};
  std::vector<OstrelDeviceInfo> m_devices;
  OstrelStreamingStatus m_status = {};
  DWORD m_policy = 0;
  DWORD m_failingCommand = 0;
  DWORD m_failingStatus = ERROR_SUCCESS;
  std::vector<OstrelMessage> m_posted;
  std::vector<Call> m_calls;

  devhost::DeviceHost m_host;
  std::thread m_thread;
};

// A unit for the device list.
OstrelDeviceInfo MakeUnit(DWORD key0, DWORD key1, const char16_t* serial, WORD vendor = 0x1234, WORD product = 0x5678);
