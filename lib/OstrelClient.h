// OstrelClient: a client of the service. It asks the server to change global streaming settings
// by posting request messages through the driver and waiting for the reply with its transaction
// number. OstrelCplClient adds the control panel's sound-device configuration requests.
#pragma once

#include "OstrelDriver.h"

// How long the control panel waits for the service's reply to each request.
inline constexpr DWORD OSTREL_REQUEST_TIMEOUT_MS = 30000;

class OstrelClient : public OstrelDriver {
 public:
  OstrelClient();
  ~OstrelClient() override;

  // One round trip: 0 when the reply with this request's transaction number arrived (in
  // `reply`); OSTREL_STATUS_TIMEOUT when a wait for the message event timed out;
  // OSTREL_STATUS_FAILED when it failed; or the failure of the post or of a read.
  DWORD Request(OstrelMessage& request, OstrelMessage& reply, DWORD timeoutMs);

  // The server's result, OSTREL_STATUS_UNEXPECTED_MSG_CODE for a reply other than 2001, or the
  // failure of the round trip.
  DWORD RequestSampleRate(DWORD rate, DWORD timeoutMs);
  DWORD RequestBufferSizes(const OstrelBufferSizeRequest& sizes);
  DWORD RequestStreamingDevice(DWORD key0, DWORD key1, DWORD allDevices);
  DWORD RequestPolicy(DWORD flags, DWORD timeoutMs);

 protected:
  // Builds a fresh request with `size` data bytes and returns the reply status of its round trip.
  DWORD RequestStatus(DWORD code, const void* data, DWORD size, DWORD timeoutMs);

  DWORD m_transaction = 0;  // the last transaction number used
};

class OstrelCplClient : public OstrelClient {
 public:
  DWORD SetSoundDeviceConfiguration(DWORD key0, DWORD key1, DWORD render, DWORD capture);
  DWORD GetSoundDeviceConfiguration(DWORD key0, DWORD key1, DWORD& render, DWORD& capture);
};
