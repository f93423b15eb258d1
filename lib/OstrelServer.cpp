// OstrelServer: the server loop, request and notification dispatch, and the streaming sequences.
#include "OstrelServer.h"

#include <new>

namespace {

// The transition argument of a rate change: 1 before Windows Vista (major version 6), else 0.
DWORD RateChangeArgument() {
  // GetVersionExW fills the structure only if dwOSVersionInfoSize is set first. If the call fails,
  // the result is 0, the same as on major version 6 or later. For example, major 5 gives 1, and
  // major 6 or 10 gives 0.
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return 0;
  return version.dwMajorVersion < 6 ? 1 : 0;
}

// Streaming states for which a sequence knows what to do.
bool ValidState(DWORD state) {
  // Every value from the down constant to the not-supported constant counts as valid, so the stop
  // and start switches rely on their handled states lying in that numeric range. Any other value
  // makes a sequence return OSTREL_STATUS_INVALID_STATE without sending a command.
  return state >= OSTREL_STREAMING_STATE_DOWN && state <= OSTREL_STREAMING_STATE_NOT_SUPPORTED;
}

// The most streaming commands a stop or start sequence sends. The longest way is from error
// to running (reset, bring up, prepare, start); a driver that accepts commands without moving
// would otherwise keep the server's thread looping at time-critical priority, deaf to stop.
constexpr DWORD kMaxSequenceSteps = 8;

// Status settings are locked by activity counter B or the configuration lock.
bool SettingsLocked(const OstrelStreamingStatus& status) {
  // Counters A, C and D do not lock settings; they only count toward HasActiveClients.
  return status.ActivityB != 0 || status.ConfigurationLock != 0;
}

}  // namespace

OstrelServer::OstrelServer() = default;

OstrelServer::~OstrelServer() = default;

// With nothrow, a failed allocation gives the caller a null pointer instead of an exception.
OstrelDevice* OstrelServer::CreateDevice() { return new (std::nothrow) OstrelDeviceCtrl; }

LPCWSTR OstrelServer::GetServiceName() { return u"tavornsvc"; }
LPCWSTR OstrelServer::GetDisplayName() { return u"Tavorn control"; }
LPCWSTR OstrelServer::GetDescription() { return u"Tavorn control service"; }
void OstrelServer::GetInterfaceGuid(GUID& guid) { guid = OSTREL_INTERFACE_GUID; }
LPCWSTR OstrelServer::GetDevicePath() { return OSTREL_DEVICE_PATH; }
LPCWSTR OstrelServer::GetRegistryKey() { return u"Software\\BRASKEN\\tavorn"; }

// Devices that are not OstrelDeviceCtrl are skipped. The walk stops at the first hook that returns
// false, so callers that store each result return that unit's error. Units after it are never
// called, and units before it have already acted. With no units, the hook never runs and those
// callers return ERROR_SUCCESS.
template <class Hook>
void OstrelServer::ForEachUnit(Hook hook) {
  for (OstrelDevice* device : m_devices) {
    if (auto* unit = dynamic_cast<OstrelDeviceCtrl*>(device)) {
      if (!hook(*unit)) return;
    }
  }
}

DWORD OstrelServer::Run(HANDLE stopEvent, HANDLE pnpEvent) {
  // The priority holds for the whole loop, including every handler and streaming sequence run from
  // it.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  bool changed = false;
  // An already open connection is only refreshed. Otherwise a connection is tried. Any failure
  // other than OSTREL_STATUS_ALREADY_DONE still enters the loop, which then waits on the stop and
  // plug-and-play events alone, so a later interface arrival can connect.
  if (IsOpen()) {
    RefreshDevices(changed);
    OnDeviceListChanged();
  } else {
    const DWORD status = ConnectWithEvents(GetDevicePath(), OSTREL_CONNECTION_SERVER);
    if (status == ERROR_SUCCESS) {
      RefreshDevices(changed);
      OnDeviceListChanged();
    } else if (status == OSTREL_STATUS_ALREADY_DONE) {
      return status;
    }
  }

  for (;;) {
    // The order of the handles fixes the meaning of each wait result below. Stop comes first, so
    // when several events are signalled together the wait reports stop.
    HANDLE handles[4] = {stopEvent, pnpEvent, GetMessageEvent(), GetNotificationEvent()};
    // Without a connection, the message and notification events are left out of the wait.
    const DWORD count = IsOpen() ? 4 : 2;
    // The wait is alertable so that queued timer routines run on this thread; it then returns
    // WAIT_IO_COMPLETION and the loop waits again.
    const DWORD result = WaitForMultipleObjectsEx(count, handles, FALSE, INFINITE, TRUE);
    bool leave = false;
    DWORD failure = ERROR_SUCCESS;
    if (result == WAIT_OBJECT_0) {
      leave = true;
    } else if (result == WAIT_OBJECT_0 + 1) {
      OnInterfaceChange();
    } else if (result == WAIT_OBJECT_0 + 2 && count == 4) {
      // Both the handle count and the connection are checked before reading, so no read is made on
      // a closed connection.
      if (IsOpen()) ProcessRequests();
    } else if (result == WAIT_OBJECT_0 + 3 && count == 4) {
      if (IsOpen()) ProcessNotifications();
    } else if (result == WAIT_IO_COMPLETION) {
      // A unit's timer routine ran.
    } else if (result == WAIT_FAILED) {
      // A failed wait never returns ERROR_SUCCESS: if GetLastError reports 0, ERROR_GEN_FAILURE is
      // returned instead.
      failure = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
      leave = true;
    } else {
      // Any other result, such as an abandoned wait, ends the loop with ERROR_SUCCESS.
      leave = true;
    }
    // The mark of a refresh that found no unit holds only while the list is still empty: a
    // later refresh of the same turn (an unplug and a replug in one drain, an arrival after a
    // start without units) set the new unit up and announced it.
    if (m_pendingDisconnect) {
      m_pendingDisconnect = false;
      if (m_devices.empty()) Disconnect();
    }
    if (leave) return failure;
  }
}

void OstrelServer::OnInterfaceChange() {
  bool changed = false;
  if (IsOpen()) {
    const DWORD status = RefreshDevices(changed);
    OstrelDriverInfo info;
    // The connection counts as alive if either the refresh or the driver-info query succeeds.
    // Listeners then hear of the list only when the refresh reports a change.
    if (status == ERROR_SUCCESS || GetDriverInfo(info) == ERROR_SUCCESS) {
      if (changed) OnDeviceListChanged();
      return;
    }
    // Neither the list nor the driver's info: the driver behind this connection is gone. Its
    // interfaces may already be back (a driver restarted with its units), and nothing else
    // would wake the loop for them, so the connection is made again now.
    Disconnect();
    // Disconnect has just closed the connection, so a mark left by an earlier refresh must not
    // close it again at the end of the turn.
    m_pendingDisconnect = false;
    // OnDriverLost runs once per loss. Until a connection succeeds, further failures stay silent.
    if (!m_driverLost) {
      m_driverLost = true;
      OnDriverLost(status);
    }
  }
  // If reconnecting fails, m_driverLost stays set, so the next interface change that connects will
  // call OnDriverConnected. A connection that was not open on entry comes straight here.
  if (ConnectWithEvents(GetDevicePath(), OSTREL_CONNECTION_SERVER) != ERROR_SUCCESS) return;
  if (m_driverLost) {
    m_driverLost = false;
    OnDriverConnected();
  }
  RefreshDevices(changed);
  if (changed) OnDeviceListChanged();
}

void OstrelServer::ProcessRequests() {
  OstrelMessage request;
  // Messages are drained until ReadMessage reports anything but success, so one signal of the
  // event serves a whole batch.
  while (ReadMessage(request) == ERROR_SUCCESS) {
    // Replies and notifications arriving on this channel are dropped without an answer.
    if (request.Header.Type != OSTREL_MSG_TYPE_REQUEST) continue;
    OstrelMessage reply;
    OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
    reply.Header.Status = OSTREL_STATUS_INVALID_COMMAND;
    // The transaction number and both routing fields are copied so that the reply reaches the
    // requester and matches its request. A handler that adds data sees this header already set.
    reply.Header.TransactionNumber = request.Header.TransactionNumber;
    reply.Header.Routing1 = request.Header.Routing1;
    reply.Header.Routing2 = request.Header.Routing2;
    const DWORD result = HandleRequest(request, reply);
    // A pending request gets no reply here.
    if (result == OSTREL_STATUS_PENDING) continue;
    reply.Header.Status = result;
    PostMessage(reply);
  }
}

void OstrelServer::ProcessNotifications() {
  OstrelMessage notification;
  while (ReadNotification(notification) == ERROR_SUCCESS) {
    if (notification.Header.Type == OSTREL_MSG_TYPE_NOTIFICATION) HandleNotification(notification);
  }
}

DWORD OstrelServer::HandleRequest(const OstrelMessage& request, OstrelMessage& reply) {
  // Each request's data is fetched with exactly the size of its record.
  union {
    DWORD rate;                             // in Hz
    OstrelBufferSizeRequest sizes;
    DWORD selection[3];                     // an OstrelStreamingDeviceSelection, as its handler takes it
    BYTE byte;
    OstrelPolicyFlags policy;
  } data = {};
  // The selection is read as three DWORDs, so this assertion keeps their size equal to the record
  // it stands for.
  static_assert(sizeof data.selection == sizeof(OstrelStreamingDeviceSelection));
  DWORD status;
  switch (request.Header.Code) {
    case OSTREL_REQUEST_SET_SAMPLE_RATE:
      status = OstrelMessageGetDataExact(request, &data.rate, sizeof data.rate);
      return status != ERROR_SUCCESS ? status : OnSetSampleRate(&data.rate);
    case OSTREL_REQUEST_SET_BUFFER_SIZES:
      status = OstrelMessageGetDataExact(request, &data.sizes, sizeof data.sizes);
      return status != ERROR_SUCCESS ? status : OnSetBufferSizes(&data.sizes);
    case OSTREL_REQUEST_SELECT_STREAMING_DEVICE:
      status = OstrelMessageGetDataExact(request, data.selection, sizeof data.selection);
      return status != ERROR_SUCCESS ? status : OnSelectStreamingDevice(data.selection);
    case OSTREL_REQUEST_DEVICE_BYTE:
      status = OstrelMessageGetDataExact(request, &data.byte, sizeof data.byte);
      return status != ERROR_SUCCESS ? status : OnRequestByte(&data.byte);
    case OSTREL_REQUEST_SET_POLICY:
      status = OstrelMessageGetDataExact(request, &data.policy, sizeof data.policy);
      // The policy handler is given only the Flags field of the record.
      return status != ERROR_SUCCESS ? status : OnSetPolicy(&data.policy.Flags);
    default:
      return HandleOtherRequest(request, reply);
  }
}

// Unknown request codes are answered with OSTREL_STATUS_INVALID_COMMAND.
DWORD OstrelServer::HandleOtherRequest(const OstrelMessage&, OstrelMessage&) { return OSTREL_STATUS_INVALID_COMMAND; }

DWORD OstrelServer::OnSetSampleRate(const DWORD* rate) {
  OstrelStreamingStatus status;
  DWORD result = GetStreamingStatus(status);
  if (result != ERROR_SUCCESS) return result;
  // Asking for the current rate succeeds without any driver call, even while settings are locked.
  if (*rate == status.SampleRate) return ERROR_SUCCESS;
  if (SettingsLocked(status)) return OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  // The new rate is announced before the change, and the result of the announcement is not
  // checked.
  AnnounceSampleRate(*rate);
  // The transition argument for a rate change depends on the system version (1 or 0). Buffer sizes
  // pass 0 and device selection passes 1. The lambda captures the caller's data by reference.
  return ChangeWithStreamingStopped(RateChangeArgument(), Announce::StreamingAndSampleRateChanged,
                                    [&] { return SetSampleRate(*rate); });
}

// Unlike the rate, equal sizes are not skipped: every unlocked request goes through the change.
DWORD OstrelServer::OnSetBufferSizes(const OstrelBufferSizeRequest* sizes) {
  OstrelStreamingStatus status;
  DWORD result = GetStreamingStatus(status);
  if (result != ERROR_SUCCESS) return result;
  if (SettingsLocked(status)) return OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  return ChangeWithStreamingStopped(0, Announce::StreamingChanged, [&] { return SetBufferSizes(*sizes); });
}

DWORD OstrelServer::OnSelectStreamingDevice(const DWORD* data) {
  OstrelStreamingStatus status;
  DWORD result = GetStreamingStatus(status);
  if (result != ERROR_SUCCESS) return result;
  if (SettingsLocked(status)) return OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  // The three DWORDs are rebuilt into the selection record in the order they arrived.
  const OstrelStreamingDeviceSelection selection = {data[0], data[1], data[2]};
  return ChangeWithStreamingStopped(1, Announce::StreamingChanged, [&] { return SelectStreamingDevice(selection); });
}

// Units are called in list order until one fails. That unit's error is returned, and earlier units
// keep the value they were given.
DWORD OstrelServer::OnRequestByte(const BYTE* value) {
  DWORD result = ERROR_SUCCESS;
  ForEachUnit([&](OstrelDeviceCtrl& unit) {
    result = unit.OnRequestByte(*value);
    return result == ERROR_SUCCESS;
  });
  return result;
}

// Equal flags succeed at once. A change is refused only while counter B is non-zero; the
// configuration lock that guards the other settings does not apply here.
DWORD OstrelServer::OnSetPolicy(const DWORD* flags) {
  DWORD current = 0;
  DWORD result = GetPolicy(current);
  if (result != ERROR_SUCCESS) return result;
  if (current == *flags) return ERROR_SUCCESS;
  OstrelStreamingStatus status;
  result = GetStreamingStatus(status);
  if (result != ERROR_SUCCESS) return result;
  if (status.ActivityB != 0) return OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  return SetPolicy(*flags);
}

void OstrelServer::HandleNotification(const OstrelMessage& notification) {
  // The data of the codes that carry some, fetched with exactly the size of its record.
  union {
    // The two values carried by notifications 3015 and 3016.
    DWORD values[2];  // 3015, 3016
    OstrelDeviceKey key;
    DWORD volume[4];  // an OstrelVolumeNotification, as its handler takes it
  } data = {};
  static_assert(sizeof data.volume == sizeof(OstrelVolumeNotification));
  switch (notification.Header.Code) {
    case OSTREL_NOTIFICATION_3003: OnNotification3003(); break;
    case OSTREL_NOTIFICATION_3004: OnNotification3004(); break;
    case OSTREL_NOTIFICATION_3005: OnNotification3005(); break;
    case OSTREL_NOTIFICATION_3006: OnNotification3006(); break;
    // For codes that carry data, a notification whose data size does not match is dropped without
    // a handler call.
    case OSTREL_NOTIFICATION_3015:
      if (OstrelMessageGetDataExact(notification, data.values, sizeof data.values) == ERROR_SUCCESS)
        OnNotification3015(data.values[0], data.values[1]);
      break;
    case OSTREL_NOTIFICATION_3016:
      if (OstrelMessageGetDataExact(notification, data.values, sizeof data.values) == ERROR_SUCCESS)
        OnNotification3016(data.values[0], data.values[1]);
      break;
    case OSTREL_NOTIFICATION_3020: OnNotification3020(); break;
    // Notification 3021 is accepted and ignored.
    case OSTREL_NOTIFICATION_3021: break;
    case OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED:
      if (OstrelMessageGetDataExact(notification, &data.key, sizeof data.key) == ERROR_SUCCESS)
        OnMixerNotification(data.key.Key0, data.key.Key1);
      break;
    case OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED:
      if (OstrelMessageGetDataExact(notification, data.volume, sizeof data.volume) == ERROR_SUCCESS)
        OnVolumeNotification(data.volume);
      break;
    // By default, unknown notification codes are ignored.
    default: OnOtherNotification(notification); break;
  }
}

void OstrelServer::OnOtherNotification(const OstrelMessage&) {}
// The results of the streaming sequences run from notifications are discarded.
void OstrelServer::OnNotification3003() { StartStreaming(0); }
void OstrelServer::OnNotification3004() { StopIfIdle(); }
void OstrelServer::OnNotification3006() { StartStreaming(0); }

// Unlike OnInterfaceChange, this path announces the list even when the refresh found no change.
void OstrelServer::OnNotification3005() {
  bool changed = false;
  RefreshDevices(changed);
  OnDeviceListChanged();
}

void OstrelServer::OnNotification3015(DWORD, DWORD) { StartStreaming(0); }
void OstrelServer::OnNotification3016(DWORD, DWORD) { StopIfIdle(); }
void OstrelServer::OnNotification3020() { Notify(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED); }

void OstrelServer::OnMixerNotification(DWORD key0, DWORD key1) {
  // A key pair that matches no device, or a device that is not OstrelDeviceCtrl, is ignored.
  if (auto* unit = dynamic_cast<OstrelDeviceCtrl*>(FindDevice(key0, key1))) unit->OnMixerChanged();
}

void OstrelServer::OnVolumeNotification(const DWORD* data) {
  // The record holds the device keys in slots 0 and 1, the node kind in slot 2 and the volume in
  // slot 3. Node kinds other than capture and render are ignored.
  auto* unit = dynamic_cast<OstrelDeviceCtrl*>(FindDevice(data[0], data[1]));
  if (unit == nullptr) return;
  if (data[2] == OSTREL_WDM_NODE_CAPTURE)
    unit->OnCaptureVolumeChanged(data[3]);
  else if (data[2] == OSTREL_WDM_NODE_RENDER)
    unit->OnRenderVolumeChanged(data[3]);
}

void OstrelServer::OnDeviceListChanged() {
  // An empty list is not disconnected here. Run does it at the end of the loop turn, so a later
  // refresh in the same turn that finds a unit can still keep the connection.
  if (m_devices.empty())
    m_pendingDisconnect = true;
  else
    StartStreaming(1);
  // Both notifications are posted whether the list is empty or not.
  Notify(OSTREL_NOTIFICATION_STREAMING_CHANGED);
  Notify(OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED);
}

bool OstrelServer::HasActiveClients(const OstrelStreamingStatus& status) {
  return status.ActivityA != 0 || status.ActivityB != 0 || status.ActivityC != 0 || status.ActivityD != 0;
}

// The first unit that refuses stops the walk. StartStreaming aborts on that error, while
// StopStreaming and StopIfIdle go on regardless.
DWORD OstrelServer::BeforeTransition(DWORD state, DWORD targetState, DWORD sampleRate) {
  DWORD result = ERROR_SUCCESS;
  ForEachUnit([&](OstrelDeviceCtrl& unit) {
    result = unit.OnBeforeTransition(state, targetState, sampleRate);
    return result == ERROR_SUCCESS;
  });
  return result;
}

void OstrelServer::AfterTransition(DWORD state, DWORD targetState, DWORD sampleRate) {
  ForEachUnit([&](OstrelDeviceCtrl& unit) {
    unit.OnAfterTransition(state, targetState, sampleRate);
    return true;
  });
}

void OstrelServer::TransitionFailed(DWORD state, DWORD targetState, DWORD error) {
  ForEachUnit([&](OstrelDeviceCtrl& unit) {
    unit.OnTransitionFailed(state, targetState, error);
    return true;
  });
}

DWORD OstrelServer::BeforeStart() {
  DWORD result = ERROR_SUCCESS;
  ForEachUnit([&](OstrelDeviceCtrl& unit) {
    result = unit.OnBeforeStart();
    return result == ERROR_SUCCESS;
  });
  return result;
}

void OstrelServer::OnDriverLost(DWORD) {}
void OstrelServer::OnDriverConnected() {}

// The notification carries no data, and the result of posting it is returned.
DWORD OstrelServer::Notify(DWORD code) {
  OstrelMessage notification;
  OstrelMessageInit(notification, OSTREL_MSG_TYPE_NOTIFICATION, code);
  return PostMessage(notification);
}

DWORD OstrelServer::StopStreaming(DWORD argument) {
  // Each turn reads the state again and sends one command. For example, running sends stop, then
  // ready sends bring down, then down returns success: two commands and three reads.
  for (DWORD step = 0;; ++step) {
    OstrelStreamingStatus status;
    DWORD result = GetStreamingStatus(status);
    if (result != ERROR_SUCCESS) return result;
    const DWORD state = status.State;
    const DWORD rate = status.SampleRate;
    if (!ValidState(state)) return OSTREL_STATUS_INVALID_STATE;
    // The step equals the number of commands sent, so at most kMaxSequenceSteps commands go out
    // before a state other than down fails the sequence.
    if (state != OSTREL_STREAMING_STATE_DOWN && step == kMaxSequenceSteps) return OSTREL_STATUS_INVALID_STATE;
    switch (state) {
      case OSTREL_STREAMING_STATE_DOWN:
        return ERROR_SUCCESS;
      case OSTREL_STREAMING_STATE_READY:
        BeforeTransition(state, OSTREL_STREAMING_STATE_DOWN, rate);
        // The caller's argument goes only with bring down. If that command fails, no failed
        // transition is reported.
        result = SetStreamingState(OSTREL_STREAMING_COMMAND_BRING_DOWN, argument);
        if (result != ERROR_SUCCESS) return result;
        AfterTransition(state, OSTREL_STREAMING_STATE_DOWN, rate);
        break;
      case OSTREL_STREAMING_STATE_PREPARED:
      case OSTREL_STREAMING_STATE_RUNNING:
        BeforeTransition(state, OSTREL_STREAMING_STATE_READY, rate);
        result = SetStreamingState(OSTREL_STREAMING_COMMAND_STOP, 0);
        if (result != ERROR_SUCCESS) {
          TransitionFailed(state, OSTREL_STREAMING_STATE_READY, result);
          return result;
        }
        AfterTransition(state, OSTREL_STREAMING_STATE_READY, rate);
        break;
      default:  // error or not supported
        // A reset calls no unit hooks, and the next read decides what follows.
        result = SetStreamingState(OSTREL_STREAMING_COMMAND_RESET, 0);
        if (result != ERROR_SUCCESS) return result;
        break;
    }
  }
}

DWORD OstrelServer::StartStreaming(DWORD argument) {
  // Every unit must accept the start before any command is sent. This check runs once, not on
  // every step.
  DWORD result = BeforeStart();
  if (result != ERROR_SUCCESS) return result;
  for (DWORD step = 0;; ++step) {
    OstrelStreamingStatus status;
    result = GetStreamingStatus(status);
    if (result != ERROR_SUCCESS) return result;
    const DWORD state = status.State;
    const DWORD rate = status.SampleRate;
    if (!ValidState(state)) return OSTREL_STATUS_INVALID_STATE;
    // The sequence ends at running, or at ready when no client is active. From down with active
    // clients it sends bring up, prepare and start, returning at step 3. From an error state it
    // needs one extra command, the reset.
    const bool arrived = state == OSTREL_STREAMING_STATE_RUNNING ||
                         (state == OSTREL_STREAMING_STATE_READY && !HasActiveClients(status));
    if (!arrived && step == kMaxSequenceSteps) return OSTREL_STATUS_INVALID_STATE;
    // One step of the way up: the command for this state and the state it leads to.
    DWORD command;
    DWORD target;
    DWORD commandArgument = 0;
    switch (state) {
      case OSTREL_STREAMING_STATE_DOWN:
        // Only bring up carries the caller's argument; every other command sends 0.
        command = OSTREL_STREAMING_COMMAND_BRING_UP, target = OSTREL_STREAMING_STATE_READY, commandArgument = argument;
        break;
      case OSTREL_STREAMING_STATE_READY:
        if (!HasActiveClients(status)) return ERROR_SUCCESS;
        command = OSTREL_STREAMING_COMMAND_PREPARE, target = OSTREL_STREAMING_STATE_PREPARED;
        break;
      case OSTREL_STREAMING_STATE_PREPARED:
        command = OSTREL_STREAMING_COMMAND_START, target = OSTREL_STREAMING_STATE_RUNNING;
        break;
      case OSTREL_STREAMING_STATE_RUNNING:
        return ERROR_SUCCESS;
      default:  // error or not supported
        result = SetStreamingState(OSTREL_STREAMING_COMMAND_RESET, 0);
        if (result != ERROR_SUCCESS) return result;
        // Continue still increments the step, so resets count toward the limit.
        continue;
    }
    result = BeforeTransition(state, target, rate);
    // If a unit refuses the transition, no command is sent.
    if (result != ERROR_SUCCESS) return result;
    result = SetStreamingState(command, commandArgument);
    if (result != ERROR_SUCCESS) {
      // Bringing the driver up from down reports no failed transition.
      if (state != OSTREL_STREAMING_STATE_DOWN) TransitionFailed(state, target, result);
      return result;
    }
    AfterTransition(state, target, rate);
  }
}

DWORD OstrelServer::StopIfIdle() {
  OstrelStreamingStatus status;
  DWORD result = GetStreamingStatus(status);
  if (result != ERROR_SUCCESS) return result;
  const DWORD state = status.State;
  // Only prepared or running with no active client is stopped, and only down to ready. Any other
  // state is left as it is and counts as success.
  if ((state != OSTREL_STREAMING_STATE_PREPARED && state != OSTREL_STREAMING_STATE_RUNNING) ||
      HasActiveClients(status))
    return ERROR_SUCCESS;
  BeforeTransition(state, OSTREL_STREAMING_STATE_READY, status.SampleRate);
  result = SetStreamingState(OSTREL_STREAMING_COMMAND_STOP, 0);
  if (result != ERROR_SUCCESS) {
    TransitionFailed(state, OSTREL_STREAMING_STATE_READY, result);
    return result;
  }
  AfterTransition(state, OSTREL_STREAMING_STATE_READY, status.SampleRate);
  return ERROR_SUCCESS;
}

DWORD OstrelServer::SetStreamingState(DWORD command, DWORD argument) {
  // The command and its argument travel as one record. No output is read.
  const OstrelStreamingCommand record = {command, argument};
  return IoControl(IOCTL_OSTREL_SET_STREAMING_STATE, &record, sizeof record, nullptr, 0);
}

// Each of these setters sends its value as the only input and returns the driver's result
// unchanged.
DWORD OstrelServer::SetSampleRate(DWORD rate) {
  return IoControl(IOCTL_OSTREL_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0);
}

DWORD OstrelServer::SetBufferSizes(const OstrelBufferSizeRequest& sizes) {
  return IoControl(IOCTL_OSTREL_SET_BUFFER_SIZES, &sizes, sizeof sizes, nullptr, 0);
}

DWORD OstrelServer::AnnounceSampleRate(DWORD rate) {
  return IoControl(IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0);
}

DWORD OstrelServer::SetPolicy(DWORD flags) {
  return IoControl(IOCTL_OSTREL_SET_POLICY, &flags, sizeof flags, nullptr, 0);
}

DWORD OstrelServer::SelectStreamingDevice(const OstrelStreamingDeviceSelection& selection) {
  return IoControl(IOCTL_OSTREL_SELECT_STREAMING_DEVICE, &selection, sizeof selection, nullptr, 0);
}
