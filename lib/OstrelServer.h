// OstrelServer: the service's server connection. It answers the clients' requests, reacts to the
// driver's notifications, drives the driver's streaming state machine through the stop and start
// sequences, and calls every unit's hooks around each streaming command. Everything runs on the
// one thread that calls Run.
#pragma once

#include "OstrelDriver.h"

class OstrelServer : public OstrelDriver {
 public:
  OstrelServer();
  ~OstrelServer() override;
  OstrelDevice* CreateDevice() override;

  virtual LPCWSTR GetServiceName();
  virtual LPCWSTR GetDisplayName();
  virtual LPCWSTR GetDescription();
  virtual void GetInterfaceGuid(GUID& guid);
  virtual LPCWSTR GetDevicePath();
  virtual LPCWSTR GetRegistryKey();
  virtual void OnDeviceListChanged();
  virtual DWORD HandleRequest(const OstrelMessage& request, OstrelMessage& reply);
  virtual DWORD HandleOtherRequest(const OstrelMessage& request, OstrelMessage& reply);
  virtual DWORD OnSetSampleRate(const DWORD* rate);
  virtual DWORD OnSetBufferSizes(const OstrelBufferSizeRequest* sizes);
  virtual DWORD OnSelectStreamingDevice(const DWORD* data);
  virtual DWORD OnRequestByte(const BYTE* value);
  virtual DWORD OnSetPolicy(const DWORD* flags);
  virtual void HandleNotification(const OstrelMessage& notification);
  virtual void OnOtherNotification(const OstrelMessage& notification);
  virtual void OnNotification3003();
  virtual void OnNotification3004();
  virtual void OnNotification3006();
  virtual void OnNotification3005();
  virtual void OnNotification3015(DWORD value0, DWORD value1);
  virtual void OnNotification3016(DWORD value0, DWORD value1);
  virtual void OnNotification3020();
  virtual void OnMixerNotification(DWORD key0, DWORD key1);
  virtual void OnVolumeNotification(const DWORD* data);
  virtual bool HasActiveClients(const OstrelStreamingStatus& status);
  virtual DWORD BeforeTransition(DWORD state, DWORD targetState, DWORD sampleRate);
  virtual void AfterTransition(DWORD state, DWORD targetState, DWORD sampleRate);
  virtual void TransitionFailed(DWORD state, DWORD targetState, DWORD error);
  virtual DWORD BeforeStart();
  // The driver stopped answering on the server connection (`error` is what the device list
  // query returned), and its connection is back after such a loss. Called on the server's
  // thread; the service reports them.
  virtual void OnDriverLost(DWORD error);
  virtual void OnDriverConnected();

  // The server loop: returns ERROR_SUCCESS when stopEvent is signalled, or at once with
  // OSTREL_STATUS_ALREADY_DONE when the driver refuses this server (another client holds the
  // server role). A wait that fails (a handle that is no longer valid) ends the loop too, with
  // the wait's error, for the caller to report: waiting again would only fail again, at
  // time-critical priority. pnpEvent says that a device interface of the driver arrived or went:
  // the loop connects when it is not connected, and an open connection whose driver no longer
  // answers is dropped and made again at once (the driver may be back with its units already).
  DWORD Run(HANDLE stopEvent, HANDLE pnpEvent);
  // Posts a notification without data to the clients.
  DWORD Notify(DWORD code);
  // Brings streaming up as far as the active clients need (running), or to ready without them.
  DWORD StartStreaming(DWORD argument);
  // Brings streaming down to state 1.
  DWORD StopStreaming(DWORD argument);
  // Goes back to ready from prepared or running when no client is active.
  DWORD StopIfIdle();

  DWORD SetStreamingState(DWORD command, DWORD argument);
  DWORD SetSampleRate(DWORD rate);
  DWORD SetBufferSizes(const OstrelBufferSizeRequest& sizes);
  DWORD AnnounceSampleRate(DWORD rate);
  DWORD SetPolicy(DWORD flags);
  DWORD SelectStreamingDevice(const OstrelStreamingDeviceSelection& selection);

 protected:
  // How a change made with streaming stopped is announced to the clients.
  enum class Announce {
    Nothing,
    // OSTREL_NOTIFICATION_STREAMING_CHANGED, also when streaming could not be stopped.
    StreamingChanged,
    // The same, then OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED unless streaming could not be stopped.
    StreamingAndSampleRateChanged,
  };

  // Makes a change that needs streaming stopped: StopStreaming(argument), then, unless that
  // failed, `change()` and StartStreaming(argument) whatever the change returned. Announces it
  // as `announce` says and returns the first failure: the stop's (nothing was changed then),
  // the change's, or the start's.
  template <class Change>
  DWORD ChangeWithStreamingStopped(DWORD argument, Announce announce, Change change);

  bool m_pendingDisconnect = false;  // the last unit went away; disconnect at the end of the iteration
  bool m_driverLost = false;         // the connection was dropped because the driver stopped answering

 private:
  // A device interface arrived or went: see Run.
  void OnInterfaceChange();
  void ProcessRequests();
  void ProcessNotifications();
  // Runs `hook` on every unit that is an OstrelDeviceCtrl, in device order.
  template <class Hook>
  void ForEachUnit(Hook hook);
};

template <class Change>
DWORD OstrelServer::ChangeWithStreamingStopped(DWORD argument, Announce announce, Change change) {
  DWORD result = StopStreaming(argument);
  const bool stopped = result == ERROR_SUCCESS;
  if (stopped) {
    const DWORD changeResult = change();
    const DWORD startResult = StartStreaming(argument);
    result = changeResult != ERROR_SUCCESS ? changeResult : startResult;
  }
  if (announce != Announce::Nothing) Notify(OSTREL_NOTIFICATION_STREAMING_CHANGED);
  if (announce == Announce::StreamingAndSampleRateChanged && stopped) Notify(OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED);
  return result;
}
