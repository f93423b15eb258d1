// Event-log writer and event-source registration.
#include "WnEventLog.h"

#include "RegistryKey.h"
#include "WnString.h"

#include <cstdarg>

namespace {

// The key of one log below HKEY_LOCAL_MACHINE.
const WCHAR kLogKeyFormat[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\%s";
const WCHAR kSourceKeyFormat[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\%s\\%s";
constexpr size_t kKeyCapacity = 260;
constexpr size_t kReportCapacity = 4096;
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

DWORD Report(HANDLE source, WORD type, DWORD eventId, LPCWSTR text) {
  LPCWSTR strings[] = {text};
  return ReportEventW(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace

WnEventLogHandle::~WnEventLogHandle() = default;

WnEventLogWriter::~WnEventLogWriter() { Close(); }

DWORD WnEventLogWriter::Close() {
  if (m_handle == nullptr) return ERROR_SUCCESS;
  const DWORD result = DeregisterEventSource(m_handle) ? ERROR_SUCCESS : GetLastError();
  m_handle = nullptr;
  return result;
}

DWORD WnEventLogWriter::Open(LPCWSTR sourceName) {
  Close();
  m_handle = RegisterEventSourceW(nullptr, sourceName);
  return m_handle != nullptr ? ERROR_SUCCESS : GetLastError();
}

DWORD WnEventLogWriter::ReportInfo(LPCWSTR format, ...) {
  WCHAR text[kReportCapacity];
  va_list arguments;
  va_start(arguments, format);
  WnStringFormatV(text, kReportCapacity, format, arguments);  // truncated text is still reported
  va_end(arguments);
  return Report(m_handle, EVENTLOG_INFORMATION_TYPE, WN_EVENT_ID_INFORMATION, text);
}

DWORD WnEventLogWriter::ReportError(LPCWSTR text) {
  return Report(m_handle, EVENTLOG_ERROR_TYPE, WN_EVENT_ID_ERROR, text);
}

DWORD RegisterEventSourceKey(LPCWSTR logName, LPCWSTR sourceName, LPCWSTR messageFilePath) {
  WCHAR path[kKeyCapacity];
  WnStringFormat(path, kKeyCapacity, kSourceKeyFormat, logName, sourceName);
  RegistryKey key;
  DWORD result = key.Create(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE);
  if (result == ERROR_SUCCESS) result = key.SetString(u"EventMessageFile", messageFilePath, REG_EXPAND_SZ);
  if (result == ERROR_SUCCESS) result = key.SetDword(u"TypesSupported", kTypesSupported);
  return result;
}

DWORD UnregisterEventSourceKey(LPCWSTR logName, LPCWSTR sourceName) {
  WCHAR path[kKeyCapacity];
  WnStringFormat(path, kKeyCapacity, kLogKeyFormat, logName);
  RegistryKey key;
  const DWORD result = key.Open(HKEY_LOCAL_MACHINE, path, KEY_WRITE);
  if (result != ERROR_SUCCESS) return result;
  key.DeleteSubKey(sourceName);
  return ERROR_SUCCESS;
}
