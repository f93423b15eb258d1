// OstrelDriver: connecting, the device list refresh and the driver-wide calls.
#include "OstrelDriver.h"

#include <algorithm>
#include <list>
#include <new>
#include <string_view>

#include "WnString.h"

namespace {

// A fixed-size string field up to its terminator (or its whole capacity when unterminated).
template <size_t N>
std::u16string_view FixedString(const WCHAR (&text)[N]) {
  size_t length = 0;
  while (length < N && text[length] != 0) ++length;
  return std::u16string_view(text, length);
}

}  // namespace

OstrelDriver::OstrelDriver() : m_path{} {}

OstrelDriver::~OstrelDriver() {
  Disconnect();
  m_messageEvent.Close();
  m_notificationEvent.Close();
  for (OstrelDevice* device : m_devices) delete device;
  m_devices.clear();
}

OstrelDevice* OstrelDriver::CreateDevice() { return new (std::nothrow) OstrelDevice; }

DWORD OstrelDriver::Connect(LPCWSTR path, bool withMessageEvent, bool withNotificationEvent) {
  WnStringCopy(m_path, OSTREL_PATH_CHARS, path);
  DWORD status = Open(path);
  if (status != ERROR_SUCCESS) return status;
  if (withMessageEvent && m_messageEvent.Get() == nullptr) status = m_messageEvent.Create(false, false, nullptr);
  if (status == ERROR_SUCCESS && withNotificationEvent && m_notificationEvent.Get() == nullptr)
    status = m_notificationEvent.Create(false, false, nullptr);
  if (status == ERROR_SUCCESS)
    status = SetEvents(withMessageEvent ? m_messageEvent.Get() : nullptr,
                       withNotificationEvent ? m_notificationEvent.Get() : nullptr);
  if (status != ERROR_SUCCESS) Close();
  return status;
}

DWORD OstrelDriver::SetEvents(HANDLE messageEvent, HANDLE notificationEvent) {
  const OstrelEventRegistration registration = OstrelMakeEventRegistration(messageEvent, notificationEvent);
  return IoControl(IOCTL_OSTREL_SET_EVENTS, &registration, sizeof registration, nullptr, 0);
}

DWORD OstrelDriver::Register(DWORD kind) { return IoControl(IOCTL_OSTREL_REGISTER, &kind, sizeof kind, nullptr, 0); }

DWORD OstrelDriver::ConnectWithEvents(LPCWSTR path, DWORD kind) {
  if (IsOpen()) return ERROR_SUCCESS;
  DWORD status = Connect(path, true, true);
  if (status != ERROR_SUCCESS) return status;
  status = Register(kind);
  if (status != ERROR_SUCCESS) Disconnect();
  return status;
}

DWORD OstrelDriver::ConnectPlain(LPCWSTR path, DWORD kind) {
  if (IsOpen()) return ERROR_SUCCESS;
  WnStringCopy(m_path, OSTREL_PATH_CHARS, path);
  DWORD status = Open(path);
  if (status != ERROR_SUCCESS) return status;
  status = SetEvents(nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    Close();
    return status;
  }
  status = Register(kind);
  if (status != ERROR_SUCCESS) Disconnect();
  return status;
}

void OstrelDriver::Disconnect() {
  SetEvents(nullptr, nullptr);
  Close();
  m_messageEvent.Close();
  m_notificationEvent.Close();
}

DWORD OstrelDriver::RefreshDevices(bool& changed) {
  changed = false;
  std::list<OstrelDevice*> previous(m_devices.begin(), m_devices.end());
  m_devices.clear();

  OstrelDeviceList list;
  const DWORD status = GetDeviceList(list);
  if (status == ERROR_SUCCESS) {
    const DWORD count = OstrelValidCount(list.Count, list.Devices);
    for (DWORD i = 0; i < count; ++i) {
      // Compared as it will be stored, so that a unit whose serial number fills its field still
      // finds its object again.
      OstrelDeviceInfo entry = list.Devices[i];
      OstrelTerminate(entry.SerialNumber);
      OstrelTerminate(entry.DeviceName);
      // The key is part of the match: a unit the driver re-keyed (unplugged and plugged again
      // since the last refresh) no longer answers on the old object's attached handle, so it
      // gets a new object that is opened, attached and set up again.
      auto same = std::find_if(previous.begin(), previous.end(), [&entry](const OstrelDevice* device) {
        const OstrelDeviceInfo& info = device->GetInfo();
        return info.VendorId == entry.VendorId && info.ProductId == entry.ProductId && info.Key0 == entry.Key0 &&
               info.Key1 == entry.Key1 && FixedString(info.SerialNumber) == FixedString(entry.SerialNumber);
      });
      if (same != previous.end()) {
        (*same)->SetInfo(entry);
        m_devices.push_back(*same);
        previous.erase(same);
        continue;
      }
      OstrelDevice* device = CreateDevice();
      if (device == nullptr) continue;
      if (device->Open(m_path, entry) == ERROR_SUCCESS) {
        m_devices.push_back(device);
        changed = true;
      } else {
        delete device;
      }
    }
  }
  for (OstrelDevice* device : previous) {
    delete device;
    changed = true;
  }
  return status;
}

OstrelDevice* OstrelDriver::FindDevice(DWORD key0, DWORD key1) const {
  for (OstrelDevice* device : m_devices)
    if (device->GetInfo().Key0 == key0 && device->GetInfo().Key1 == key1) return device;
  return nullptr;
}

OstrelDevice* OstrelDriver::GetDevice(DWORD index) const {
  return index < m_devices.size() ? m_devices[index] : nullptr;
}

DWORD OstrelDriver::GetDeviceList(OstrelDeviceList& list) {
  list = {};
  return IoControl(IOCTL_OSTREL_GET_DEVICE_LIST, nullptr, 0, &list, sizeof list);
}

DWORD OstrelDriver::PostMessage(const OstrelMessage& message) {
  return IoControl(IOCTL_OSTREL_POST_MESSAGE, &message, OstrelMessagePostSize(message), nullptr, 0);
}

DWORD OstrelDriver::ReadMessage(OstrelMessage& message) {
  OstrelMessagePrepareRead(message);
  return IoControl(IOCTL_OSTREL_READ_MESSAGE, nullptr, 0, &message, sizeof message);
}

DWORD OstrelDriver::ReadNotification(OstrelMessage& message) {
  OstrelMessagePrepareRead(message);
  return IoControl(IOCTL_OSTREL_READ_NOTIFICATION, nullptr, 0, &message, sizeof message);
}

DWORD OstrelDriver::ReadNextNotification(OstrelMessage& message) {
  for (;;) {
    const DWORD status = ReadNotification(message);
    if (status != ERROR_SUCCESS || message.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION) return status;
  }
}

DWORD OstrelDriver::GetStreamingStatus(OstrelStreamingStatus& status) {
  status = {};
  return IoControl(IOCTL_OSTREL_GET_STREAMING_STATUS, nullptr, 0, &status, sizeof status);
}

DWORD OstrelDriver::GetPolicy(DWORD& flags) {
  flags = 0;
  return IoControl(IOCTL_OSTREL_GET_POLICY, nullptr, 0, &flags, sizeof flags);
}

DWORD OstrelDriver::GetErrorCounters(OstrelErrorCounters& counters) {
  counters = {};
  return IoControl(IOCTL_OSTREL_GET_ERROR_COUNTERS, nullptr, 0, &counters, sizeof counters);
}

DWORD OstrelDriver::GetSampleRates(OstrelSampleRateInfo& rates) {
  rates = {};
  return IoControl(IOCTL_OSTREL_GET_SAMPLE_RATES, nullptr, 0, &rates, sizeof rates);
}

DWORD OstrelDriver::GetBufferSizes(OstrelBufferSizeInfo& sizes) {
  sizes = {};
  return IoControl(IOCTL_OSTREL_GET_BUFFER_SIZES, nullptr, 0, &sizes, sizeof sizes);
}

DWORD OstrelDriver::GetAsioInputChannels(OstrelAsioChannelList& list) {
  list = {};
  return IoControl(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, nullptr, 0, &list, sizeof list);
}

DWORD OstrelDriver::GetAsioOutputChannels(OstrelAsioChannelList& list) {
  list = {};
  return IoControl(IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, nullptr, 0, &list, sizeof list);
}

DWORD OstrelDriver::GetAsioChannelInfo(const OstrelAsioChannelRef& channel, OstrelAsioChannelInfo& info) {
  info = {};
  return IoControl(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, &channel, sizeof channel, &info, sizeof info);
}
