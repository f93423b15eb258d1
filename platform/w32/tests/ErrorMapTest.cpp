// The stand-in's mapping of NTSTATUS values to the Win32 errors that callers read.
#include <windows.h>
#include <w32/errormap.h>

#include <gtest/gtest.h>

namespace {

TEST(ErrorMap, NtStatusToWin32Error) {
  struct Case {
    const char* what;
    DWORD status;
    DWORD error;
  } cases[] = {
      {"STATUS_SUCCESS", 0x00000000u, ERROR_SUCCESS},
      {"STATUS_PENDING", 0x00000103u, ERROR_IO_PENDING},
      {"STATUS_CANCELLED", 0xC0000120u, ERROR_OPERATION_ABORTED},
      {"STATUS_BUFFER_OVERFLOW", 0x80000005u, ERROR_MORE_DATA},
      {"STATUS_NO_MORE_ENTRIES", 0x8000001Au, ERROR_NO_MORE_ITEMS},
      {"STATUS_INVALID_DEVICE_REQUEST", 0xC0000010u, ERROR_INVALID_FUNCTION},
      {"STATUS_BUFFER_TOO_SMALL", 0xC0000023u, ERROR_INSUFFICIENT_BUFFER},
      {"STATUS_OBJECT_NAME_NOT_FOUND", 0xC0000034u, ERROR_FILE_NOT_FOUND},
      {"STATUS_NOT_FOUND", 0xC0000225u, ERROR_NOT_FOUND},
      {"NTWIN32 ERROR_NO_MORE_ITEMS", 0xC0070103u, ERROR_NO_MORE_ITEMS},
      {"NTWIN32 ERROR_DEVICE_NOT_CONNECTED", 0xC007048Fu, ERROR_DEVICE_NOT_CONNECTED},
      {"a driver's error code", 0xE0000035u, 0xE0000035u},
      {"a driver's informational code", 0x60000001u, 0x60000001u},
      {"no Win32 counterpart", 0xC0001234u, ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(w32::ErrorFromNtStatus(static_cast<LONG>(c.status)), c.error) << c.what;
}

TEST(ErrorMap, Win32ErrorsSurviveTheTripThroughAnNtStatus) {
  EXPECT_EQ(w32::NtStatusFromError(ERROR_SUCCESS), 0);
  EXPECT_EQ(static_cast<DWORD>(w32::NtStatusFromError(ERROR_NO_MORE_ITEMS)), 0xC0070103u);
  for (DWORD error : {ERROR_INVALID_FUNCTION, ERROR_GEN_FAILURE, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS,
                      ERROR_IO_PENDING, ERROR_DEVICE_NOT_CONNECTED, 0xFFFFu}) {
    const LONG status = w32::NtStatusFromError(error);
    EXPECT_NE(static_cast<DWORD>(status), static_cast<DWORD>(STATUS_PENDING)) << error;
    EXPECT_EQ(w32::ErrorFromNtStatus(status), error) << error;
  }
}

}  // namespace
