// The event log: event sources and reports.
//
// Every log of the machine is kept in eventlog.db under the system root, shared by every
// process. A source belongs to the log under whose registry key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source> it is registered;
// a source registered nowhere reports to "Application", as on Windows. A record keeps the log,
// the source, the type, the category, the event id, the time and the insertion strings; the
// text is made when the log is read, from the source's message file (see w32/msgtable.h and
// w32/eventlogreader.h).
#pragma once

#include <w32/wintypes.h>

typedef PVOID PSID;

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

// Only the local computer (a null or empty server name). Returns null on failure.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL WINAPI DeregisterEventSource(HANDLE eventLog);
// Each insertion string holds at most 31839 characters. User SIDs and binary data are not
// supported (ERROR_CALL_NOT_IMPLEMENTED).
BOOL WINAPI ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD stringCount,
                         DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
