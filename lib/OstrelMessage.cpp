// Building, filling and reading the messages that the driver relays between the service and its
// clients, and the event registration record. These routines hold no state and may run on any
// thread; each works only on the record it is given.
#include <cstring>

#include "OstrelProtocol.h"

void OstrelMessageInit(OstrelMessage& msg, DWORD type, DWORD code) {
  std::memset(&msg, 0, sizeof(msg));
  msg.Header.HeaderSize = OSTREL_MESSAGE_HEADER_SIZE;
  msg.Header.Type = type;
  msg.Header.Code = code;
}

void OstrelMessagePrepareRead(OstrelMessage& msg) {
  msg.Header.Type = 0;
  msg.Header.Code = 0;
}

DWORD OstrelMessageSetData(OstrelMessage& msg, const void* data, DWORD length) {
  if (length > OSTREL_MESSAGE_MAX_DATA) return OSTREL_STATUS_INVALID_LENGTH;
  if (length != 0) {
    if (data == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(msg.Data, data, length);
  }
  msg.Header.DataLength = length;
  return OSTREL_STATUS_SUCCESS;
}

DWORD OstrelMessageGetData(const OstrelMessage& msg, void* buffer, DWORD capacity, DWORD* length) {
  const DWORD dataLength = msg.Header.DataLength;
  // The length field of a message read from the driver is whatever its poster wrote.
  if (dataLength > OSTREL_MESSAGE_MAX_DATA || dataLength > capacity) return OSTREL_STATUS_INVALID_LENGTH;
  if (dataLength != 0) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(buffer, msg.Data, dataLength);
  }
  if (length != nullptr) *length = dataLength;
  return OSTREL_STATUS_SUCCESS;
}

DWORD OstrelMessageGetDataExact(const OstrelMessage& msg, void* buffer, DWORD size) {
  if (msg.Header.DataLength < size) return OSTREL_STATUS_INVALID_MSG_SIZE;
  return OstrelMessageGetData(msg, buffer, size, nullptr);
}

DWORD OstrelMessagePostSize(const OstrelMessage& msg) {
  const DWORD dataLength = msg.Header.DataLength;
  return OSTREL_MESSAGE_HEADER_SIZE + (dataLength < OSTREL_MESSAGE_MAX_DATA ? dataLength : OSTREL_MESSAGE_MAX_DATA);
}

OstrelEventRegistration OstrelMakeEventRegistration(HANDLE messageEvent, HANDLE notificationEvent) {
  // Through the unsigned pointer type, so that a 32-bit handle value is zero-extended, never
  // sign-extended.
  OstrelEventRegistration registration{};
  registration.MessageEvent = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(messageEvent));
  registration.NotificationEvent = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(notificationEvent));
  return registration;
}
