/*
 * Tests the conversions between calendar dates, FILETIME, DOS date and time and local time, then
 * the file times and clocks. Value and Make turn a FILETIME into one 64-bit count of 100 ns ticks
 * and back, so expected results are plain sums from kUnixEpoch. TimeZone changes TZ for the whole
 * process, so no other thread may use local time while one exists.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

// The 11644473600 seconds from 1601 to 1970, times 10000000 ticks a second.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a FILETIME

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
uint64_t Value(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

FILETIME Make(uint64_t value) { return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)}; }

// The third field, the day of the week, stays 0 whatever the date; the conversions succeed without
// it.
SYSTEMTIME Date(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

// Sets TZ for one test and restores it afterwards.
class TimeZone {
 public:
  // The old value is copied before setenv can invalidate it. tzset makes the C library take up the
  // new zone.
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

TEST(PlatformTime, SystemTimeToFileTimeCountsFrom1601) {
  struct Case {
    SYSTEMTIME time;
    uint64_t expected;
  };
  // 2001-09-09 01:46:40 is Unix second 1000000000, which gives the last sum. In the case before
  // it, the 789 ms add 7890000 ticks.
  const Case cases[] = {
      {Date(1601, 1, 1), 0},
      {Date(1970, 1, 1), kUnixEpoch},
      {Date(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ull},
      {Date(2001, 9, 9, 1, 46, 40), kUnixEpoch + 1000000000ull * 10000000ull},
  };
  for (const Case& c : cases) {
    FILETIME result;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &result)) << c.time.wYear;
    EXPECT_EQ(Value(result), c.expected) << c.time.wYear;
  }
  // 1900 divides by 100 but not by 400, so it has no February 29, while 2000 above has one. The
  // last day of 1600 lies just before tick 0.
  const SYSTEMTIME invalid[] = {Date(2001, 2, 29), Date(1900, 2, 29), Date(2024, 13, 1), Date(2024, 4, 31),
                                Date(2024, 1, 1, 24), Date(2024, 1, 1, 0, 60), Date(1600, 12, 31), Date(2024, 1, 0)};
  for (const SYSTEMTIME& time : invalid) {
    FILETIME result;
    EXPECT_FALSE(SystemTimeToFileTime(&time, &result)) << time.wYear << "-" << time.wMonth << "-" << time.wDay;
  }
}

TEST(PlatformTime, DosDateTimeCoversOnly1980To2107) {
  struct Case {
    SYSTEMTIME time;
    bool ok;
    WORD date;
    WORD time16;
  };
  // The date holds the years since 1980, the month and the day in 7, 4 and 5 bits: 1980-01-01 is
  // (0 << 9) | (1 << 5) | 1 = 0x0021. Seven bits end at 127, the year 2107. The time stores
  // seconds in steps of two, so 59 becomes 29 and 42 becomes 21.
  const Case cases[] = {
      {Date(1980, 1, 1), true, 0x0021, 0x0000},
      {Date(2107, 12, 31, 23, 59, 59), true, 0xFF9F, 0xBF7D},  // odd seconds round down
      {Date(2024, 2, 29, 13, 7, 42), true, static_cast<WORD>((44 << 9) | (2 << 5) | 29),
       static_cast<WORD>((13 << 11) | (7 << 5) | 21)},
      {Date(1979, 12, 31, 23, 59, 59), false, 0, 0},
      {Date(2108, 1, 1), false, 0, 0},
  };
  for (const Case& c : cases) {
    FILETIME fileTime;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime));
    WORD date = 0, time = 0;
    EXPECT_EQ(FileTimeToDosDateTime(&fileTime, &date, &time) != FALSE, c.ok) << c.time.wYear;
    if (c.ok) {
      EXPECT_EQ(date, c.date) << c.time.wYear;
      EXPECT_EQ(time, c.time16) << c.time.wYear;
    }
  }
  // A count with the top bit set would be negative as a signed number and must be refused.
  const FILETIME topBit = Make(0x8000000000000000ull);
  WORD date, time;
  EXPECT_FALSE(FileTimeToDosDateTime(&topBit, &date, &time));
}

TEST(PlatformTime, LocalTimeUsesTheOffsetInForceAtThatInstant) {
  // A rule-based zone needs no time-zone database.
  TimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  const SYSTEMTIME winter = Date(2023, 1, 15, 12);
  const SYSTEMTIME summer = Date(2023, 7, 15, 12);
  FILETIME utc, local;
  ASSERT_TRUE(SystemTimeToFileTime(&winter, &utc));
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  // January has standard time, five hours behind UTC, and July below has daylight time, four
  // behind. A conversion with today's offset would fail one of the two.
  EXPECT_EQ(Value(utc) - Value(local), 5ull * 3600 * 10000000);
  ASSERT_TRUE(SystemTimeToFileTime(&summer, &utc));
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(Value(utc) - Value(local), 4ull * 3600 * 10000000);

  // East of Greenwich the local time is later; before 1601 there is none.
  TimeZone east("XXX-2");
  // In TZ a positive number lies west of Greenwich, so "XXX-2" is two hours ahead of UTC.
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(Value(local) - Value(utc), 2ull * 3600 * 10000000);
  TimeZone west("XXX5");
  // 1000 ticks are 0.1 ms after the start of 1601; five hours less would be below zero.
  const FILETIME early = Make(1000);
  EXPECT_FALSE(FileTimeToLocalFileTime(&early, &local));
}

TEST(PlatformTime, FileTimeIsTheLastWriteFromTheHandle) {
  ScratchDir dir;
  const std::string name = dir.Write("t.txt");
  // The two times differ, so mixing them up would show. The 123456789 ns become 1234567 ticks, and
  // the remaining 89 ns are dropped.
  const timespec times[2] = {{1700000000, 0}, {1000000000, 123456789}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME access, write;
  // A time that is not wanted may be null.
  ASSERT_TRUE(GetFileTime(file, nullptr, &access, &write));
  EXPECT_EQ(Value(write), kUnixEpoch + 1000000000ull * 10000000 + 1234567);
  EXPECT_EQ(Value(access), kUnixEpoch + 1700000000ull * 10000000);
  CloseHandle(file);
  EXPECT_FALSE(GetFileTime(file, nullptr, nullptr, &write));
}

TEST(PlatformTime, SystemTimeIsNowInUtc) {
  // time() reads a coarse clock that may lag a few milliseconds behind the
  // precise one, across a second's boundary too.
  const auto preciseNow = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  // Taken on both sides of the call, so the result must lie between them whatever the delay.
  const time_t before = preciseNow();
  SYSTEMTIME now;
  GetSystemTime(&now);
  const time_t after = preciseNow();
  FILETIME fileTime;
  ASSERT_TRUE(SystemTimeToFileTime(&now, &fileTime));
  const int64_t seconds = static_cast<int64_t>((Value(fileTime) - kUnixEpoch) / 10000000);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  struct tm parts;
  gmtime_r(&before, &parts);
  // The weekday belongs to the second in "before". If the call fell into a later second, midnight
  // may have passed in between, so it is not compared.
  if (seconds == before) {
    EXPECT_EQ(now.wDayOfWeek, parts.tm_wday);
  }
}

TEST(PlatformTime, CountersMoveForward) {
  const DWORD ticks = GetTickCount();
  const uint64_t cycles = ReadTimeStampCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The subtraction wraps with the counter: from 0xFFFFFFF0 to 0x10 is still 32. The bound of 15
  // leaves room for a counter that moves in coarse steps.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - ticks), 15u);
  EXPECT_GT(ReadTimeStampCounter(), cycles);
}

}  // namespace
