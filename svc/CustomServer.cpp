// CustomServer: the per-unit objects of the service and the sound-device configuration requests.
#include "CustomServer.h"

#include <new>

#include "CustomDevice.h"
#include "WnString.h"

OstrelDevice* CustomServer::CreateDevice() { return new (std::nothrow) CustomDevice(GetRegistryKey()); }

DWORD CustomServer::HandleOtherRequest(const OstrelMessage& request, OstrelMessage& reply) {
  switch (request.Header.Code) {
    case OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG:
      return OnSetSoundDeviceConfiguration(request);
    case OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG:
      return OnGetSoundDeviceConfiguration(request, reply);
    default:
      return OSTREL_STATUS_INVALID_COMMAND;
  }
}

DWORD CustomServer::OnSetSoundDeviceConfiguration(const OstrelMessage& request) {
  OstrelSoundDeviceConfiguration data;
  DWORD status = OstrelMessageGetDataExact(request, &data, sizeof data);
  if (status != ERROR_SUCCESS) return status;
  auto* unit = dynamic_cast<CustomDevice*>(FindDevice(data.Key0, data.Key1));
  if (unit == nullptr) return OSTREL_STATUS_OBJECT_NOT_FOUND;
  if (data.RenderConfiguration != 0 || data.CaptureConfiguration != 0) return OSTREL_STATUS_INVALID_PARAMETER;
  OstrelStreamingStatus streaming;
  status = GetStreamingStatus(streaming);
  if (status != ERROR_SUCCESS) return status;
  if (streaming.ActivityB != 0) return OSTREL_STATUS_SOUND_DEVICE_IN_USE;
  // Streaming comes back up whatever the unit said; a unit that refused its new sound devices
  // still fails the request, which would otherwise report a layout the driver does not have.
  return ChangeWithStreamingStopped(0, Announce::Nothing, [&] {
    return unit->ApplyConfiguration(data.RenderConfiguration, data.CaptureConfiguration);
  });
}

DWORD CustomServer::OnGetSoundDeviceConfiguration(const OstrelMessage& request, OstrelMessage& reply) {
  OstrelSoundDeviceConfiguration data;
  const DWORD status = OstrelMessageGetDataExact(request, &data, sizeof data);
  if (status != ERROR_SUCCESS) return status;
  auto* unit = dynamic_cast<CustomDevice*>(FindDevice(data.Key0, data.Key1));
  if (unit == nullptr) return OSTREL_STATUS_OBJECT_NOT_FOUND;
  data.RenderConfiguration = unit->GetRenderConfiguration();
  data.CaptureConfiguration = unit->GetCaptureConfiguration();
  reply.Header.Code = OSTREL_REPLY_SOUND_DEVICE_CONFIG;
  OstrelMessageSetData(reply, &data, sizeof data);
  return ERROR_SUCCESS;
}

void CustomServer::OnDriverLost(DWORD error) {
  if (m_reporter == nullptr) return;
  WCHAR text[128];
  WnStringFormat(text, 128, u"The connection to the Ostrel USB driver was lost (0x%08X); waiting for it to return.",
                 error);
  m_reporter->Report(true, text);
}

void CustomServer::OnDriverConnected() {
  if (m_reporter != nullptr) m_reporter->Report(false, u"The Ostrel USB driver is back; the server is connected again.");
}
