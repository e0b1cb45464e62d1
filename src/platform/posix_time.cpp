// Time on POSIX. FILETIME counts 100 ns units from 1601-01-01 UTC; the
// calendar arithmetic is done here rather than through timegm/gmtime so that
// it covers the whole FILETIME range and does not depend on time_t.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>

#include "platform/posix_internal.h"
#include "platform/winapi.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// Converts between FILETIME ticks, calendar dates and packed DOS dates, and reads the system
// clocks. FileTimeValue joins the two FILETIME halves and StoreFileTime splits them; in between,
// ticks are signed 64-bit numbers, so a negative one can mean an invalid time. Dates pass through
// day numbers counted from 1970-01-01, with DaysFromCivil and CivilFromDays as inverses, and
// kDaysTo1970 shifts between that origin and 1601. A conversion that fails leaves its output
// unwritten.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;
constexpr int64_t kMaxFileTime = INT64_MAX;  // Windows rejects the top bit

// Returns -1 for a value with the top bit set, so callers need only test for a negative result.
int64_t FileTimeValue(const FILETIME& time) {
  const uint64_t value = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return value > static_cast<uint64_t>(kMaxFileTime) ? -1 : static_cast<int64_t>(value);
}

void StoreFileTime(int64_t value, FILETIME* time) {
  const uint64_t bits = static_cast<uint64_t>(value);
  time->dwLowDateTime = static_cast<DWORD>(bits);
  time->dwHighDateTime = static_cast<DWORD>(bits >> 32);
}

// Rounds towards minus infinity where C++ division rounds towards zero. One second before 1970 is
// -1, which must fall on day -1 at second 86399, not on day 0 at second -1.
int64_t FloorDivide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return quotient;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12, as it indexes the table; callers check it first. February has 29 days in
// 2000 but 28 in 1900.
uint32_t DaysInMonth(int64_t year, uint32_t month) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29u : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // Years are counted from March, so that a leap day comes last and does not shift the months
  // after it. January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDivide(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
  // The fraction yields the days before a month counted from March: 31 for April (1), 306 for
  // January (10).
  const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years, always 146097 days, and 719468 is the day number of 1970-01-01 on this
  // scale. That date becomes year 1969: era 4, year 369 of it, day 306, hence day 135080 of the
  // era; 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// Undoes DaysFromCivil, for days before 1970 as well, since FloorDivide keeps dayOfEra within
// 0..146096.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDivide(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. For day 135080 that is (135080 - 92 + 3 - 0) /
  // 365 = 369.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  CivilDate date;
  date.day = static_cast<uint32_t>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  date.month = static_cast<uint32_t>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

}  // namespace

namespace posix {

bool FileTimeFromTimespec(const timespec& time, FILETIME* fileTime) {
  int64_t ticks;
  // Each step is checked for overflow, and a negative sum is an instant before 1601. Time 0 gives
  // 116444736000000000. No last error is set here; GetFileTime does that itself.
  if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, kDaysTo1970 * kSecondsPerDay * kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, static_cast<int64_t>(time.tv_nsec / 100), &ticks) || ticks < 0) {
    return false;
  }
  StoreFileTime(ticks, fileTime);
  return true;
}

}  // namespace posix

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  int fd;
  if (!posix::DescriptorOf(file, &fd)) return FALSE;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  FILETIME changed, accessed, written;
  // All three are converted before any is handed out, so a failure never leaves the caller with
  // half the times.
  if (!posix::FileTimeFromTimespec(info.st_ctim, &changed) || !posix::FileTimeFromTimespec(info.st_atim, &accessed) ||
      !posix::FileTimeFromTimespec(info.st_mtim, &written)) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  // POSIX keeps no creation time; the status change time stands in for it.
  if (creation != nullptr) *creation = changed;
  if (lastAccess != nullptr) *lastAccess = accessed;
  if (lastWrite != nullptr) *lastWrite = written;
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (utc == nullptr || local == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  const int64_t ticks = FileTimeValue(*utc);
  if (ticks < 0) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  // The offset in force at that instant, so that the local date is the one a
  // clock on the wall showed then.
  const time_t seconds = static_cast<time_t>(FloorDivide(ticks, kTicksPerSecond) - kDaysTo1970 * kSecondsPerDay);
  struct tm parts;
  bool converted;
  {
    // The C library guards its zone state with a lock of its own that race
    // checkers cannot see; one lock here keeps workers in a line.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> lock(zoneLock);
    // localtime_r need not look at TZ itself, so the zone is loaded first.
    tzset();
    converted = localtime_r(&seconds, &parts) != nullptr;
  }
  if (!converted) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  int64_t result;
  // tm_gmtoff is in seconds east of UTC: one hour ahead adds 36000000000 ticks. The check catches
  // times that the shift would push before 1601 or past the largest FILETIME.
  if (__builtin_add_overflow(ticks, static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond, &result) || result < 0) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  StoreFileTime(result, local);
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = now.tv_sec;
  const int64_t days = FloorDivide(seconds, kSecondsPerDay);
  // Stays within 0..86399 even if the clock is set before 1970, because days was rounded down.
  const int64_t secondOfDay = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  time->wYear = static_cast<WORD>(date.year);
  time->wMonth = static_cast<WORD>(date.month);
  time->wDayOfWeek = static_cast<WORD>(days + 4 - FloorDivide(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  time->wDay = static_cast<WORD>(date.day);
  time->wHour = static_cast<WORD>(secondOfDay / 3600);
  time->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  time->wSecond = static_cast<WORD>(secondOfDay % 60);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

// The ranges are checked from left to right: wMonth must be known good before DaysInMonth uses it
// as an index. wDayOfWeek is not looked at. The year limit of 30827 keeps the tick count below the
// top of the signed range.
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* fileTime) {
  if (time == nullptr || fileTime == nullptr || time->wYear < 1601 || time->wYear > 30827 || time->wMonth < 1 ||
      time->wMonth > 12 || time->wDay < 1 || time->wDay > DaysInMonth(time->wYear, time->wMonth) ||
      time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59 || time->wMilliseconds > 999) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  const int64_t days = DaysFromCivil(time->wYear, time->wMonth, time->wDay) + kDaysTo1970;
  const int64_t seconds = days * kSecondsPerDay + time->wHour * 3600 + time->wMinute * 60 + time->wSecond;
  StoreFileTime(seconds * kTicksPerSecond + time->wMilliseconds * 10000, fileTime);
  return TRUE;
}

// Fails for dates outside 1980..2107, as the year has seven bits counted from 1980. 1980-01-01
// packs to 33. Seconds are stored halved, so 13:45:31 packs to 28079 and reads back as 13:45:30.
BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate, WORD* dosTime) {
  if (fileTime == nullptr || dosDate == nullptr || dosTime == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  const int64_t ticks = FileTimeValue(*fileTime);
  if (ticks < 0) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  // Plain division is enough here, since ticks cannot be negative any more.
  const int64_t seconds = ticks / kTicksPerSecond;
  const int64_t days = seconds / kSecondsPerDay;
  const int64_t secondOfDay = seconds % kSecondsPerDay;
  const CivilDate date = CivilFromDays(days - kDaysTo1970);
  if (date.year < 1980 || date.year > 2107) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  *dosDate = static_cast<WORD>(((date.year - 1980) << 9) | (date.month << 5) | date.day);
  *dosTime = static_cast<WORD>(((secondOfDay / 3600) << 11) | ((secondOfDay / 60 % 60) << 5) | (secondOfDay % 60 / 2));
  return TRUE;
}

DWORD GetTickCount() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Computed in 64 bits and cut afterwards. The result wraps after about 49.7 days, so compare two
  // readings by unsigned subtraction.
  const uint64_t milliseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(milliseconds);  // wraps like the Windows counter
}

// The unit depends on the processor: time stamp counter ticks on x86, nanoseconds elsewhere. Only
// differences between readings on one machine mean anything.
uint64_t ReadTimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
#endif
}
