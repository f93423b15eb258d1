// OstrelApiContext: opening the driver and the serialised overlapped I/O control call.
#include "OstrelApiContext.h"

#include "WnString.h"

OstrelApiContext::OstrelApiContext() { InitializeCriticalSection(&m_lock); }

OstrelApiContext::~OstrelApiContext() {
  Close();
  m_completionEvent.Close();
  DeleteCriticalSection(&m_lock);
}

DWORD OstrelApiContext::Open(LPCWSTR path) {
  Lock lock(*this);
  if (m_device != nullptr) return OSTREL_STATUS_REJECTED;
  if (m_completionEvent.Get() == nullptr) {
    // A failure without a reason leaves the calls to wait on the device handle instead.
    const DWORD error = m_completionEvent.Create(true, false, nullptr);
    if (error != ERROR_SUCCESS) return error;
  }
  WCHAR name[300];
  WnStringFormat(name, 300, u"\\\\.\\%s", path);
  HANDLE device = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Close();
    return error;
  }
  __atomic_store_n(&m_device, device, __ATOMIC_RELEASE);
  OstrelDriverInfo info = {};
  const DWORD status = GetDriverInfo(info);
  if (status != ERROR_SUCCESS) {
    Close();
    return status;
  }
  if (info.InterfaceVersionMajor != OSTREL_INTERFACE_VERSION_MAJOR) {
    Close();
    return OSTREL_STATUS_VERSION_MISMATCH;
  }
  return ERROR_SUCCESS;
}

void OstrelApiContext::Close() {
  Lock lock(*this);
  if (m_device != nullptr) {
    CloseHandle(m_device);
    __atomic_store_n(&m_device, static_cast<HANDLE>(nullptr), __ATOMIC_RELEASE);
  }
  if (m_completionEvent.Get() != nullptr) m_completionEvent.Close();
}

DWORD OstrelApiContext::IoControl(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                                  DWORD* bytesReturned) {
  Lock lock(*this);
  if (m_device == nullptr) return OSTREL_STATUS_NOT_OPENED;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = m_completionEvent.Get();
  DWORD count = 0;
  DWORD result = ERROR_SUCCESS;
  if (!DeviceIoControl(m_device, code, const_cast<void*>(input), inputSize, output, outputSize, &count, &overlapped)) {
    result = GetLastError();
    if (result == ERROR_IO_PENDING)
      result = GetOverlappedResult(m_device, &overlapped, &count, TRUE) ? ERROR_SUCCESS : GetLastError();
  }
  if (bytesReturned != nullptr) *bytesReturned = count;
  return result;
}

DWORD OstrelApiContext::GetDriverInfo(OstrelDriverInfo& info) {
  info = {};
  return IoControl(IOCTL_OSTREL_GET_DRIVER_INFO, nullptr, 0, &info, sizeof info);
}
