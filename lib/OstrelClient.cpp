// OstrelClient: the request round trip and the request helpers.
#include "OstrelClient.h"

OstrelClient::OstrelClient() = default;

OstrelClient::~OstrelClient() = default;

DWORD OstrelClient::Request(OstrelMessage& request, OstrelMessage& reply, DWORD timeoutMs) {
  Lock lock(*this);
  m_transaction = m_transaction + 1 == 0 ? 1 : m_transaction + 1;
  request.Header.TransactionNumber = m_transaction;
  DWORD status = PostMessage(request);
  if (status != ERROR_SUCCESS) return status;
  for (;;) {
    const DWORD wait = WaitForSingleObject(GetMessageEvent(), timeoutMs);
    if (wait != WAIT_OBJECT_0) return wait == WAIT_TIMEOUT ? OSTREL_STATUS_TIMEOUT : OSTREL_STATUS_FAILED;
    for (;;) {
      status = ReadMessage(reply);
      if (status == OSTREL_STATUS_NO_MORE_ITEMS) break;  // drained without our reply: wait again
      if (status != ERROR_SUCCESS) return status;
      if (reply.Header.Type != OSTREL_MSG_TYPE_REPLY) continue;
      if (reply.Header.TransactionNumber == m_transaction) return ERROR_SUCCESS;
      // A late reply to an earlier, timed-out request: dropped. Reading goes on, because our
      // reply may already be queued behind it with its one signal of the event spent.
    }
  }
}

DWORD OstrelClient::RequestStatus(DWORD code, const void* data, DWORD size, DWORD timeoutMs) {
  OstrelMessage request;
  OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, code);
  OstrelMessageSetData(request, data, size);
  OstrelMessage reply = {};
  const DWORD status = Request(request, reply, timeoutMs);
  if (status != ERROR_SUCCESS) return status;
  if (reply.Header.Code != OSTREL_REPLY_STATUS) return OSTREL_STATUS_UNEXPECTED_MSG_CODE;
  return reply.Header.Status;
}

DWORD OstrelClient::RequestSampleRate(DWORD rate, DWORD timeoutMs) {
  return RequestStatus(OSTREL_REQUEST_SET_SAMPLE_RATE, &rate, sizeof rate, timeoutMs);
}

DWORD OstrelClient::RequestBufferSizes(const OstrelBufferSizeRequest& sizes) {
  return RequestStatus(OSTREL_REQUEST_SET_BUFFER_SIZES, &sizes, sizeof sizes, OSTREL_REQUEST_TIMEOUT_MS);
}

DWORD OstrelClient::RequestStreamingDevice(DWORD key0, DWORD key1, DWORD allDevices) {
  const OstrelStreamingDeviceSelection selection = {key0, key1, allDevices};
  return RequestStatus(OSTREL_REQUEST_SELECT_STREAMING_DEVICE, &selection, sizeof selection, OSTREL_REQUEST_TIMEOUT_MS);
}

DWORD OstrelClient::RequestPolicy(DWORD flags, DWORD timeoutMs) {
  return RequestStatus(OSTREL_REQUEST_SET_POLICY, &flags, sizeof flags, timeoutMs);
}

DWORD OstrelCplClient::SetSoundDeviceConfiguration(DWORD key0, DWORD key1, DWORD render, DWORD capture) {
  const OstrelSoundDeviceConfiguration configuration = {key0, key1, render, capture};
  return RequestStatus(OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG, &configuration, sizeof configuration,
                       OSTREL_REQUEST_TIMEOUT_MS);
}

DWORD OstrelCplClient::GetSoundDeviceConfiguration(DWORD key0, DWORD key1, DWORD& render, DWORD& capture) {
  const OstrelSoundDeviceConfiguration query = {key0, key1, 0, 0};
  OstrelMessage request;
  OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG);
  OstrelMessageSetData(request, &query, sizeof query);
  OstrelMessage reply = {};
  DWORD status = Request(request, reply, OSTREL_REQUEST_TIMEOUT_MS);
  if (status != ERROR_SUCCESS) return status;
  if (reply.Header.Code != OSTREL_REPLY_SOUND_DEVICE_CONFIG) return OSTREL_STATUS_UNEXPECTED_MSG_CODE;
  if (reply.Header.Status != ERROR_SUCCESS) return reply.Header.Status;
  OstrelSoundDeviceConfiguration configuration;
  status = OstrelMessageGetDataExact(reply, &configuration, sizeof configuration);
  if (status != ERROR_SUCCESS) return status;
  render = configuration.RenderConfiguration;
  capture = configuration.CaptureConfiguration;
  return ERROR_SUCCESS;
}
