// Device files: CreateFileW on \\.\<name>, DeviceIoControl and overlapped completion.
//
// A device name \\.\<name> opens the device object that a device host serves at dev/<name>
// under the system root; an interface path \\?\<instance>#{class GUID}[\<reference string>]
// opens the device behind an enabled interface (its host receives a create with the reference
// string as the file name). Other paths are refused loudly.
#pragma once

#include <w32/wintypes.h>

#include <string_view>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// The status a request shows in OVERLAPPED::Internal while it is in progress.
#define STATUS_PENDING 0x00000103u

// I/O control codes.
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u
#define FILE_DEVICE_UNKNOWN 0x00000022u
#define CTL_CODE(deviceType, function, method, access) \
  ((static_cast<DWORD>(deviceType) << 16) | (static_cast<DWORD>(access) << 14) | (static_cast<DWORD>(function) << 2) | \
   static_cast<DWORD>(method))

// Internal is the request's NTSTATUS: STATUS_PENDING while it runs, its final status after
// (GetOverlappedResult reports it as a Win32 error); InternalHigh is the number of output bytes.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// The process's I/O thread publishes Internal last, with release ordering, after the output
// bytes and InternalHigh; a caller polling it reads it with an acquire load, so that once it
// sees the request done it sees the rest too.
inline BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
  return static_cast<DWORD>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)) != STATUS_PENDING;
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);

// Overlapped handles: returns FALSE with ERROR_IO_PENDING once the request is sent; the request
// completes later (status, output bytes, byte count, the OVERLAPPED event and the file handle
// signalled). Non-overlapped handles complete before returning. Input and output are limited
// to 64 KiB each.
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped);
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancels the calling process's requests in progress on the handle (ERROR_OPERATION_ABORTED).
BOOL WINAPI CancelIo(HANDLE file);

namespace w32 {

// Stand-in extension: what NtCreateFile does with a RootDirectory handle. Opens `name` below the
// device file `parent` (opened by an interface path or itself so), with create parameters that
// the device receives with the create (a kernel-streaming pin's connect record and format, as
// KsCreatePin passes them). INVALID_HANDLE_VALUE with the device's error on failure;
// ERROR_INVALID_HANDLE when `parent` is no such file.
HANDLE CreateFileBelow(HANDLE parent, std::u16string_view name, DWORD desiredAccess, const void* parameters,
                       DWORD parametersSize, DWORD flagsAndAttributes);

}  // namespace w32
