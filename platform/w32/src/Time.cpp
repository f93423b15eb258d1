// Clocks: the tick count and the performance counter run on the monotonic clock; system time
// is UTC as FILETIME (100 ns units since 1601) and SYSTEMTIME.
#include <w32/sysinfoapi.h>
#include <w32/handleapi.h>
#include <w32/winerror.h>

#include <time.h>

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;
constexpr LONGLONG kPerformanceFrequency = 10000000;  // 100 ns resolution

ULONGLONG MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(now.tv_nsec);
}

ULONGLONG FileTimeValue(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian calendar).
LONGLONG DaysFromCivil(LONGLONG year, unsigned month, unsigned day) {
  year -= month <= 2;
  const LONGLONG era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<LONGLONG>(dayOfEra) - 719468;
}

void CivilFromDays(LONGLONG days, LONGLONG* year, unsigned* month, unsigned* day) {
  days += 719468;
  const LONGLONG era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<LONGLONG>(yearOfEra) + era * 400 + (*month <= 2);
}

}  // namespace

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG WINAPI GetTickCount64() { return MonotonicNanoseconds() / 1000000ull; }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  count->QuadPart = static_cast<LONGLONG>(MonotonicNanoseconds() / 100ull);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = kPerformanceFrequency;
  return TRUE;
}

VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const ULONGLONG value = kUnixEpochAsFileTime + static_cast<ULONGLONG>(now.tv_sec) * 10000000ull +
                          static_cast<ULONGLONG>(now.tv_nsec) / 100ull;
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  const ULONGLONG value = FileTimeValue(*fileTime);
  if (value >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG milliseconds = value / 10000ull;
  const LONGLONG daysSince1601 = static_cast<LONGLONG>(milliseconds / 86400000ull);
  const ULONGLONG msOfDay = milliseconds % 86400000ull;
  LONGLONG year;
  unsigned month, day;
  CivilFromDays(daysSince1601 + DaysFromCivil(1601, 1, 1), &year, &month, &day);
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(day);
  systemTime->wDayOfWeek = static_cast<WORD>((daysSince1601 + 1) % 7);  // 1601-01-01 was a Monday
  systemTime->wHour = static_cast<WORD>(msOfDay / 3600000ull);
  systemTime->wMinute = static_cast<WORD>(msOfDay / 60000ull % 60);
  systemTime->wSecond = static_cast<WORD>(msOfDay / 1000ull % 60);
  systemTime->wMilliseconds = static_cast<WORD>(msOfDay % 1000ull);
  return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  const SYSTEMTIME& t = *systemTime;
  static const unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > kDaysInMonth[t.wMonth - 1] || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
  if (t.wMonth == 2 && t.wDay == 29 && !leap) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONGLONG days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) - DaysFromCivil(1601, 1, 1);
  const ULONGLONG milliseconds = static_cast<ULONGLONG>(days) * 86400000ull + t.wHour * 3600000ull +
                                 t.wMinute * 60000ull + t.wSecond * 1000ull + t.wMilliseconds;
  const ULONGLONG value = milliseconds * 10000ull;
  fileTime->dwLowDateTime = static_cast<DWORD>(value);
  fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
  return TRUE;
}

VOID WINAPI GetSystemTime(LPSYSTEMTIME time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, time);
}

VOID WINAPI GetLocalTime(LPSYSTEMTIME time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
