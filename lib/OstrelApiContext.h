// OstrelApiContext: one open, overlapped handle to the Ostrel USB driver and the blocking,
// thread-safe I/O control call on it. The base of the driver-wide connection and of every
// per-unit object.
#pragma once

#include <windows.h>

#include "OstrelProtocol.h"
#include "OstrelStatus.h"
#include "WnHandle.h"

// The driver's control device and device-interface class, as every program names it.
inline constexpr const WCHAR* OSTREL_DEVICE_PATH = u"{A6C1259C-4686-4FDF-B6F1-908973C97E91}";
inline constexpr GUID OSTREL_INTERFACE_GUID = {0xA6C1259C, 0x4686, 0x4FDF, {0xB6, 0xF1, 0x90, 0x89, 0x73, 0xC9, 0x7E, 0x91}};

class OstrelApiContext {
 public:
  OstrelApiContext();
  OstrelApiContext(const OstrelApiContext&) = delete;
  OstrelApiContext& operator=(const OstrelApiContext&) = delete;
  virtual ~OstrelApiContext();

  // Opens "\\.\<path>" overlapped and checks the driver's interface major version (2).
  // OSTREL_STATUS_REJECTED when already open; the Win32 error when the device is absent;
  // OSTREL_STATUS_VERSION_MISMATCH for another interface generation (the handle is closed).
  DWORD Open(LPCWSTR path);
  // Closes the handle and the completion event; harmless when closed.
  void Close();
  // A hint, read without the lock.
  bool IsOpen() const { return __atomic_load_n(&m_device, __ATOMIC_ACQUIRE) != nullptr; }

  // One overlapped DeviceIoControl, waited for. OSTREL_STATUS_NOT_OPENED when closed; else 0,
  // the driver's status or the Win32 error. The byte count is stored also on failure.
  DWORD IoControl(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                  DWORD* bytesReturned = nullptr);
  // Clears the record first, so a short answer reads as no version at all.
  DWORD GetDriverInfo(OstrelDriverInfo& info);

 protected:
  CRITICAL_SECTION m_lock;       // recursive: Open calls IoControl and Close while holding it
  HANDLE m_device = nullptr;     // never INVALID_HANDLE_VALUE while stored
  WnEvent m_completionEvent;     // manual reset; the OVERLAPPED event of every call

  // Holds m_lock for a scope.
  class Lock {
   public:
    explicit Lock(OstrelApiContext& context) : m_section(context.m_lock) { EnterCriticalSection(&m_section); }
    ~Lock() { LeaveCriticalSection(&m_section); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CRITICAL_SECTION& m_section;
  };
};
