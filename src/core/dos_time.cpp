// MS-DOS time stamps of the members: local time, in two-second steps, within
// the years 1980 to 2107.

#include "core/dos_time.h"

#include "core/file_entry.h"

namespace {

// The span a DOS date and time can hold, in local FILETIME units (100 ns from
// 1601-01-01): 1980-01-01 00:00:00 to 2107-12-31 23:59:58.
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kSecondsPerDay = 86400;
constexpr uint64_t kDaysFrom1601To1980 = 138426;
constexpr uint64_t kDaysFrom1601To2107Dec31 = 185176;
constexpr uint64_t kDosEarliest = kDaysFrom1601To1980 * kSecondsPerDay * kTicksPerSecond;
constexpr uint64_t kDosLatest = (kDaysFrom1601To2107Dec31 * kSecondsPerDay + kSecondsPerDay - 2) * kTicksPerSecond;
// The 128 years a DOS date counts: every fourth from 1980 to 2104 a leap year, but 2100.
static_assert(kDaysFrom1601To2107Dec31 + 1 - kDaysFrom1601To1980 == 128 * 365 + 32 - 1, "days of 1980 to 2107");

// Build outputs and package stores date files 1970 or earlier, and clocks
// gone wrong date them past 2107; such a file gets the nearest time the
// archive can record, as other ZIP programs do, instead of failing the run.
void ClampToDosRange(FILETIME& local) {
  uint64_t ticks = uint64_t{local.dwHighDateTime} << 32 | local.dwLowDateTime;
  if (ticks < kDosEarliest) ticks = kDosEarliest;
  if (ticks > kDosLatest) ticks = kDosLatest;
  local.dwLowDateTime = static_cast<DWORD>(ticks);
  local.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// A reproducible build names its moment: nothing it packs is dated later,
// whenever and in whatever order the files were made.
void ClampToLatestTime(FILETIME& utc, uint64_t latestTime) {
  if (latestTime == 0) return;
  const uint64_t ticks = uint64_t{utc.dwHighDateTime} << 32 | utc.dwLowDateTime;
  if (ticks <= latestTime) return;
  utc.dwLowDateTime = static_cast<DWORD>(latestTime);
  utc.dwHighDateTime = static_cast<DWORD>(latestTime >> 32);
}

}  // namespace

void TakeDosTime(FileEntry& entry, const FILETIME* lastWrite, uint64_t latestTime) {
  FILETIME local{};
  if (lastWrite != nullptr) {
    FILETIME utc = *lastWrite;
    ClampToLatestTime(utc, latestTime);
    if (!FileTimeToLocalFileTime(&utc, &local)) local = FILETIME{};
  }
  if (local.dwLowDateTime == 0 && local.dwHighDateTime == 0) {
    SYSTEMTIME now;
    FILETIME nowUtc;
    GetSystemTime(&now);
    if (!SystemTimeToFileTime(&now, &nowUtc)) throw "SystemTimeToFileTime() failed";
    ClampToLatestTime(nowUtc, latestTime);
    if (!FileTimeToLocalFileTime(&nowUtc, &local)) throw "LocalFileTimeToFileTime() failed";
  }
  ClampToDosRange(local);
  WORD dosDate;
  WORD dosTime;
  if (!FileTimeToDosDateTime(&local, &dosDate, &dosTime)) throw "FileTimeToDosDateTime() failed";
  entry.dosDate = dosDate;
  entry.dosTime = dosTime;
}
