// Service-control handles, the service marker and the control handler routine.
#include "WnService.h"

namespace {

// The last error, or `fallback` when a failed call left none: a failure must never read as
// success.
DWORD FailureCode(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

}  // namespace

WnServiceCtrlHandle::~WnServiceCtrlHandle() { Close(); }

DWORD WnServiceCtrlHandle::Close() {
  if (m_handle == nullptr) return ERROR_SUCCESS;
  const DWORD result = CloseServiceHandle(m_handle) ? ERROR_SUCCESS : GetLastError();
  m_handle = nullptr;
  return result;
}

WnServiceCtrlMgr::~WnServiceCtrlMgr() = default;

DWORD WnServiceCtrlMgr::Open(LPCWSTR machine, LPCWSTR databaseName, DWORD access) {
  Close();
  m_handle = OpenSCManagerW(machine, databaseName, access);
  return m_handle != nullptr ? ERROR_SUCCESS : FailureCode(ERROR_INVALID_HANDLE);
}

WnServiceCtrl::~WnServiceCtrl() = default;

DWORD WnServiceCtrl::Create(const WnServiceCtrlMgr& manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access,
                            DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath,
                            LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR account,
                            LPCWSTR password) {
  Close();
  m_handle = CreateServiceW(manager.Get(), serviceName, displayName, access, serviceType, startType, errorControl,
                            binaryPath, loadOrderGroup, tagId, dependencies, account, password);
  return m_handle != nullptr ? ERROR_SUCCESS : FailureCode(ERROR_INVALID_HANDLE);
}

DWORD WnServiceCtrl::Open(const WnServiceCtrlMgr& manager, LPCWSTR serviceName, DWORD access) {
  Close();
  m_handle = OpenServiceW(manager.Get(), serviceName, access);
  return m_handle != nullptr ? ERROR_SUCCESS : FailureCode(ERROR_INVALID_HANDLE);
}

WnService::~WnService() = default;

DWORD WINAPI WnServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* callback = static_cast<WnServiceCallbackInterface*>(context);
  if (callback == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return callback->OnServiceControl(control, eventType, eventData);
}
