// Event-log writing and event-source registration: WnEventLogHandle, WnEventLogWriter and the
// free functions that write and remove a source's registry key.
//
// Every operation returns a Win32 error code (0 = success). A writer owns at most one event
// source handle; Open closes a held one first; the destructor closes what is still open and
// ignores a failure to close.
#pragma once

#include <windows.h>

// The event ids of the program's message table: each text is "%1\r\n", so the logged text is
// exactly the one insertion string.
#define WN_EVENT_ID_INFORMATION 0x60070001u
#define WN_EVENT_ID_WARNING 0xA0070002u
#define WN_EVENT_ID_ERROR 0xE0070003u

// Owns an event source handle (null when closed).
class WnEventLogHandle {
 public:
  WnEventLogHandle() = default;
  WnEventLogHandle(const WnEventLogHandle&) = delete;
  WnEventLogHandle& operator=(const WnEventLogHandle&) = delete;
  virtual ~WnEventLogHandle();
  virtual DWORD Close() = 0;

  HANDLE Get() const { return m_handle; }

 protected:
  HANDLE m_handle = nullptr;
};

class WnEventLogWriter : public WnEventLogHandle {
 public:
  ~WnEventLogWriter() override;
  // DeregisterEventSource when open; 0 or the last error.
  DWORD Close() override;

  // Registers the source on the local computer. On failure returns the last error (which may
  // be 0: the writer then just stays closed).
  DWORD Open(LPCWSTR sourceName);
  // Formats (wide printf conversions) into 4096 characters, truncating longer text to 4095,
  // and reports it as information with id WN_EVENT_ID_INFORMATION.
  DWORD ReportInfo(LPCWSTR format, ...);
  // Reports the text unchanged as an error with id WN_EVENT_ID_ERROR.
  DWORD ReportError(LPCWSTR text);
};

// Creates or opens HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>
// and writes "EventMessageFile" (REG_EXPAND_SZ, the message file's path) and "TypesSupported"
// (REG_DWORD 7: error, warning and information). Returns the first failure.
DWORD RegisterEventSourceKey(LPCWSTR logName, LPCWSTR sourceName, LPCWSTR messageFilePath);
// Deletes the source's key below the log's key. Returns the failure to open the log's key, or
// 0: the result of the deletion itself is not reported.
DWORD UnregisterEventSourceKey(LPCWSTR logName, LPCWSTR sourceName);
