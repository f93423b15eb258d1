// OstrelDriver: a program's driver-wide connection to the Ostrel USB driver: its events, its
// connection kind, the driver-wide queries and messages, and one OstrelDevice per reported unit.
#pragma once

#include <vector>

#include "OstrelDevice.h"

class OstrelDriver : public OstrelApiContext {
 public:
  OstrelDriver();
  // Disconnects, closes both events and deletes every device object.
  ~OstrelDriver() override;
  // The per-unit object of this kind of connection; null when out of memory.
  virtual OstrelDevice* CreateDevice();

  DWORD Connect(LPCWSTR path, bool withMessageEvent, bool withNotificationEvent);
  DWORD SetEvents(HANDLE messageEvent, HANDLE notificationEvent);
  DWORD Register(DWORD kind);
  // Both only connect a closed connection (0 at once when open).
  DWORD ConnectWithEvents(LPCWSTR path, DWORD kind);
  DWORD ConnectPlain(LPCWSTR path, DWORD kind);
  void Disconnect();

  // Reconciles the device objects with the driver's list: units are matched by vendor id,
  // product id, serial number and key, kept objects take the new entry, new units (a re-keyed
  // unit among them) are opened, gone units deleted. A failed list query removes every object.
  DWORD RefreshDevices(bool& changed);
  OstrelDevice* FindDevice(DWORD key0, DWORD key1) const;
  OstrelDevice* GetDevice(DWORD index) const;
  DWORD GetDeviceCount() const { return static_cast<DWORD>(m_devices.size()); }

  // The queries clear their record before the call: the driver fills only the bytes it
  // answers, and a short answer must not leave behind a count or state that nobody sent.
  DWORD GetDeviceList(OstrelDeviceList& list);
  DWORD PostMessage(const OstrelMessage& message);
  DWORD ReadMessage(OstrelMessage& message);
  DWORD ReadNotification(OstrelMessage& message);
  // Reads until a notification (type 3) arrives or a read fails.
  DWORD ReadNextNotification(OstrelMessage& message);

  DWORD GetStreamingStatus(OstrelStreamingStatus& status);
  DWORD GetPolicy(DWORD& flags);
  DWORD GetErrorCounters(OstrelErrorCounters& counters);
  DWORD GetSampleRates(OstrelSampleRateInfo& rates);
  DWORD GetBufferSizes(OstrelBufferSizeInfo& sizes);
  DWORD GetAsioInputChannels(OstrelAsioChannelList& list);
  DWORD GetAsioOutputChannels(OstrelAsioChannelList& list);
  DWORD GetAsioChannelInfo(const OstrelAsioChannelRef& channel, OstrelAsioChannelInfo& info);

  HANDLE GetMessageEvent() const { return m_messageEvent.Get(); }
  HANDLE GetNotificationEvent() const { return m_notificationEvent.Get(); }

 protected:
  std::vector<OstrelDevice*> m_devices;  // owned, in the order of the last device list
  WnEvent m_messageEvent;                // auto reset: the message queue gained an entry
  WnEvent m_notificationEvent;           // auto reset: the notification queue gained an entry
  WCHAR m_path[OSTREL_PATH_CHARS];       // the device path last connected to
};
