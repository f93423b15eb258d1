#include "ScriptedDriver.h"

#include <cstring>

#include "WnString.h"

namespace {

template <class T>
bool Read(const std::vector<BYTE>& input, T& record) {
  if (input.size() != sizeof record) return false;
  std::memcpy(&record, input.data(), sizeof record);
  return true;
}

}  // namespace

OstrelDeviceInfo MakeUnit(DWORD key0, DWORD key1, const char16_t* serial, WORD vendor, WORD product) {
  OstrelDeviceInfo info = {};
  info.Key0 = key0;
  info.Key1 = key1;
  info.VendorId = vendor;
  info.ProductId = product;
  WnStringCopy(info.SerialNumber, OSTREL_SERIAL_NUMBER_CHARS, serial);
  WnStringCopy(info.DeviceName, OSTREL_DEVICE_NAME_CHARS, u"Tavorn test unit");
  info.Flags = OSTREL_DEVICE_FLAG_HIGH_SPEED;
  return info;
}

ScriptedDriver::ScriptedDriver() {
  m_status.State = OSTREL_STREAMING_STATE_DOWN;
  m_status.SampleRate = 48000;
  std::string name;
  for (const WCHAR* p = OSTREL_DEVICE_PATH; *p != 0; ++p) name += static_cast<char>(*p);
  m_host.Serve(name, this);
  m_thread = std::thread([this] { m_host.Run(); });
}

ScriptedDriver::~ScriptedDriver() {
  m_host.Stop();
  m_thread.join();
}

void ScriptedDriver::SetScript(DWORD code, Script script) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_scripts[code] = std::move(script);
}

void ScriptedDriver::SetInterfaceVersion(DWORD major, DWORD minor) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_info.InterfaceVersionMajor = major;
  m_info.InterfaceVersionMinor = minor;
}

void ScriptedDriver::SetDevices(const std::vector<OstrelDeviceInfo>& devices) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_devices = devices;
}

void ScriptedDriver::SetStatus(const OstrelStreamingStatus& status) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_status = status;
}

OstrelStreamingStatus ScriptedDriver::GetStatus() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_status;
}

void ScriptedDriver::QueueMessage(DWORD kind, bool notification, const OstrelMessage& message) {
  // Delivered on the host's thread, where the connections live.
  m_host.Post([this, kind, notification, message] {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& [id, state] : m_connections)
      if (state.kind == kind) Deliver(state, notification, message);
  });
}

std::vector<OstrelMessage> ScriptedDriver::Posted() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_posted;
}

std::vector<ScriptedDriver::Call> ScriptedDriver::Calls() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

size_t ScriptedDriver::CallCount(DWORD code) {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t count = 0;
  for (const Call& call : m_calls) count += call.code == code;
  return count;
}

std::vector<std::pair<DWORD, DWORD>> ScriptedDriver::StreamingCommands() {
  std::vector<std::pair<DWORD, DWORD>> commands;
  for (const Call& call : Calls()) {
    OstrelStreamingCommand command;
    if (call.code == IOCTL_OSTREL_SET_STREAMING_STATE && Read(call.input, command))
      commands.emplace_back(command.Command, command.Argument);
  }
  return commands;
}

void ScriptedDriver::FailStreamingCommand(DWORD command, DWORD status) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_failingCommand = command;
  m_failingStatus = status;
}

void ScriptedDriver::ClearCalls() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_calls.clear();
  m_posted.clear();
}

void ScriptedDriver::OnCreate(devhost::Connection& connection) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_connections[connection.Id()].connection = &connection;
}

void ScriptedDriver::OnClose(devhost::Connection& connection) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_connections.erase(connection.Id());
}

void ScriptedDriver::Deliver(ConnectionState& state, bool notification, const OstrelMessage& message) {
  (notification ? state.notifications : state.messages).push_back(message);
  const uint64_t event = notification ? state.notificationEvent : state.messageEvent;
  if (event != 0) state.connection->SignalEvent(event);
}

void ScriptedDriver::OnIoControl(std::unique_ptr<devhost::Request> request) {
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back({request->Caller().Id(), request->Code(), request->Input()});
    auto script = m_scripts.find(request->Code());
    if (script != m_scripts.end()) {
      answer = script->second(request->Input());
    } else {
      answer = DefaultAnswer(m_connections[request->Caller().Id()], request->Code(), request->Input());
    }
  }
  request->Complete(answer.status, answer.output.data(), static_cast<DWORD>(answer.output.size()));
}

ScriptedDriver::Answer ScriptedDriver::DefaultAnswer(ConnectionState& state, DWORD code,
                                                     const std::vector<BYTE>& input) {
  switch (code) {
    case IOCTL_OSTREL_GET_DRIVER_INFO:
      return RecordAnswer(m_info);
    case IOCTL_OSTREL_SET_EVENTS: {
      OstrelEventRegistration registration;
      if (!Read(input, registration)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      state.messageEvent = registration.MessageEvent;
      state.notificationEvent = registration.NotificationEvent;
      return {};
    }
    case IOCTL_OSTREL_REGISTER: {
      DWORD kind;
      if (!Read(input, kind)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      if (kind == OSTREL_CONNECTION_SERVER)
        for (auto& [id, other] : m_connections)
          if (other.kind == OSTREL_CONNECTION_SERVER) return {OSTREL_STATUS_ALREADY_DONE, {}};
      state.kind = kind;
      return {};
    }
    case IOCTL_OSTREL_GET_DEVICE_LIST: {
      OstrelDeviceList list = {};
      list.Count = static_cast<DWORD>(m_devices.size());
      for (size_t i = 0; i < m_devices.size() && i < OSTREL_MAX_DEVICES; ++i) list.Devices[i] = m_devices[i];
      return RecordAnswer(list);
    }
    case IOCTL_OSTREL_ATTACH: {
      OstrelDeviceKey key;
      if (!Read(input, key)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      for (const OstrelDeviceInfo& unit : m_devices)
        if (unit.Key0 == key.Key0 && unit.Key1 == key.Key1) return {};
      return {OSTREL_STATUS_NO_DEVICE, {}};
    }
    case IOCTL_OSTREL_POST_MESSAGE: {
      OstrelMessage message = {};
      if (input.size() < OSTREL_MESSAGE_HEADER_SIZE || input.size() > sizeof message)
        return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      std::memcpy(&message, input.data(), input.size());
      m_posted.push_back(message);
      // Replies go back to the clients, notifications to their notification queues.
      for (auto& [id, other] : m_connections) {
        if (other.kind != OSTREL_CONNECTION_CLIENT) continue;
        if (message.Header.Type == OSTREL_MSG_TYPE_REPLY) Deliver(other, false, message);
        if (message.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION) Deliver(other, true, message);
      }
      return {};
    }
    case IOCTL_OSTREL_READ_MESSAGE:
    case IOCTL_OSTREL_READ_NOTIFICATION: {
      auto& queue = code == IOCTL_OSTREL_READ_MESSAGE ? state.messages : state.notifications;
      if (queue.empty()) return {OSTREL_STATUS_NO_MORE_ITEMS, {}};
      const OstrelMessage message = queue.front();
      queue.pop_front();
      return RecordAnswer(message);
    }
    case IOCTL_OSTREL_GET_STREAMING_STATUS:
      return RecordAnswer(m_status);
    case IOCTL_OSTREL_SET_STREAMING_STATE: {
      OstrelStreamingCommand command;
      if (!Read(input, command)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      static const DWORD kTarget[] = {0, OSTREL_STREAMING_STATE_DOWN, OSTREL_STREAMING_STATE_READY,
                                      OSTREL_STREAMING_STATE_DOWN, OSTREL_STREAMING_STATE_PREPARED,
                                      OSTREL_STREAMING_STATE_RUNNING, OSTREL_STREAMING_STATE_READY};
      if (command.Command < 1 || command.Command > 6) return {OSTREL_STATUS_NOT_ALLOWED, {}};
      if (command.Command == m_failingCommand) return {m_failingStatus, {}};
      m_status.State = kTarget[command.Command];
      return {};
    }
    case IOCTL_OSTREL_SET_SAMPLE_RATE: {
      DWORD rate;
      if (!Read(input, rate)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      m_status.SampleRate = rate;
      return {};
    }
    case IOCTL_OSTREL_GET_POLICY:
      return RecordAnswer(m_policy);
    case IOCTL_OSTREL_SET_POLICY:
      if (!Read(input, m_policy)) return {OSTREL_STATUS_INVALID_INBUFFER_SIZE, {}};
      return {};
    case IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE:
    case IOCTL_OSTREL_SET_BUFFER_SIZES:
    case IOCTL_OSTREL_SELECT_STREAMING_DEVICE:
      return {};
    default:
      return {OSTREL_STATUS_INVALID_IOCTL, {}};
  }
}
