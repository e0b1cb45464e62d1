// The helpers the Windows build adds to the system's own calls: names, console, time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/winapi.h"

namespace {

// For a converted name, stored holds the bytes of code page 437 and utf8 is false. For a name kept
// as UTF-8, stored repeats name and utf8 is true.
struct NameCase {
  const char* name;  // UTF-8, as the platform layer gives names
  const char* stored;
  bool utf8;
};

// The expected bytes, such as 0x82 for e-acute, hold for this code page, so the tests skip
// themselves under others.
bool HasOem437() { return GetOEMCP() == 437; }

// Conversion is all or nothing: in the name with the Eth, the e-acute has a place in code page 437
// but stays UTF-8 because the Eth has none.
TEST(WindowsCodePage, NamesAreConvertedOrKeptAsUtf8) {
  if (!HasOem437()) GTEST_SKIP() << "needs OEM code page 437";
  const NameCase cases[] = {
      {"plain-ASCII name.txt", "plain-ASCII name.txt", false},
      {"caf\xC3\xA9 cr\xC3\xA8me.txt", "caf\x82 cr\x8A" "me.txt", false},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\x8E\x99\x9A\xE1", false},
      // Euro sign, an Eth that would become a stand-in D, CJK, an emoji
      // (a surrogate pair in UTF-16).
      {"\xE2\x82\xAC.txt", "\xE2\x82\xAC.txt", true},
      {"\xC3\x90ver\xC3\xA9", "\xC3\x90ver\xC3\xA9", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/a.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/a.txt", true},
      {"\xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80.txt", true},
      // Not UTF-8: the bytes go as they are, unflagged.
      {"caf\xE9.txt", "caf\xE9.txt", false},
      {"", "", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    char out[MAX_PATH + 1];
    // The filler makes a missing terminating null show up in the comparison.
    std::memset(out, 'z', sizeof out);
    ASSERT_TRUE(CharToOemA(c.name, out));
    EXPECT_STREQ(out, c.stored);
    EXPECT_EQ(LastOemConversionKeptUtf8(), c.utf8);
  }
}

TEST(WindowsCodePage, ConvertsInPlaceAndRejectsNull) {
  if (!HasOem437()) GTEST_SKIP() << "needs OEM code page 437";
  // The i-diaeresis could be converted and the Euro sign cannot. With source and target the same
  // buffer, the name must come through without its first part already overwritten.
  char name[MAX_PATH + 1] = "na\xC3\xAFve \xE2\x82\xAC";
  ASSERT_TRUE(CharToOemA(name, name));
  EXPECT_STREQ(name, "na\xC3\xAFve \xE2\x82\xAC");
  EXPECT_TRUE(LastOemConversionKeptUtf8());
  char again[MAX_PATH + 1] = "na\xC3\xAFve";
  ASSERT_TRUE(CharToOemA(again, again));
  EXPECT_STREQ(again, "na\x8Bve");
  EXPECT_FALSE(LastOemConversionKeptUtf8());
  // A null source is refused, and the flag must not claim a name kept as UTF-8.
  EXPECT_FALSE(CharToOemA(nullptr, again));
  EXPECT_FALSE(LastOemConversionKeptUtf8());
}

TEST(WindowsCodePage, NamesLongerThanMaxPathAreConvertedWhole) {
  if (!HasOem437()) GTEST_SKIP() << "needs OEM code page 437";
  // 300 Euro signs are 900 bytes of UTF-8, kept; 300 e-acutes become 300 bytes.
  std::string euros;
  std::string acutes;
  for (int i = 0; i < 300; ++i) {
    euros += "\xE2\x82\xAC";
    acutes += "\xC3\xA9";
  }
  // Sized for the longer result, 900 bytes and the null. The second conversion reuses it, and
  // c_str() ends the comparison at the new null after 300 bytes.
  std::string out(euros.size() + 1, 'z');
  ASSERT_TRUE(CharToOemA(euros.c_str(), out.data()));
  EXPECT_EQ(out.c_str(), euros);
  EXPECT_TRUE(LastOemConversionKeptUtf8());
  ASSERT_TRUE(CharToOemA(acutes.c_str(), out.data()));
  EXPECT_EQ(out.c_str(), std::string(300, '\x82'));
  EXPECT_FALSE(LastOemConversionKeptUtf8());
}

BOOL WINAPI FirstHandler(DWORD) { return FALSE; }
BOOL WINAPI SecondHandler(DWORD) { return FALSE; }

TEST(WindowsConsole, HandlersComeAndGoLikeTheSystemS) {
  EXPECT_FALSE(SetConsoleCtrlHandler(FirstHandler, FALSE));  // never added
  ASSERT_TRUE(SetConsoleCtrlHandler(FirstHandler, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(SecondHandler, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(FirstHandler, TRUE));  // twice, removed one at a time
  EXPECT_TRUE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  EXPECT_TRUE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  // Two additions have been matched by two removals, so a third finds nothing.
  EXPECT_FALSE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  // Removing the first handler must have left this one in place.
  EXPECT_TRUE(SetConsoleCtrlHandler(SecondHandler, FALSE));
  // The list is bounded and says so instead of overrunning.
  int added = 0;
  while (added < 1000 && SetConsoleCtrlHandler(FirstHandler, TRUE)) ++added;
  EXPECT_GT(added, 0);
  EXPECT_LT(added, 1000);
  // The error comes from the addition that ended the loop; the limit of 1000 only stops a list
  // without bounds.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Takes out exactly as many as went in, so that no handler stays behind for later tests.
  for (int i = 0; i < added; ++i) EXPECT_TRUE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  EXPECT_FALSE(ConsoleBreakPending());
}

TEST(WindowsConsole, KeyReadWithoutConsoleAnswersEscapeAtOnce) {
  // CONIN$ opens only when the process has a console. In that case a key read would wait for a
  // key, so the test is skipped.
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    GTEST_SKIP() << "a console is attached; the pseudo-terminal test covers that case";
  }
  // 27 is Escape; the second read shows that the answer repeats.
  EXPECT_EQ(_getch(), 27);
  EXPECT_EQ(_getch(), 27);
  EXPECT_FALSE(ConsoleBreakPending());
}

TEST(WindowsTime, TimeStampCounterAdvances) {
  const uint64_t first = ReadTimeStampCounter();
  // Leaves the counter ample time to move, as the comparison is strict.
  Sleep(20);
  EXPECT_GT(ReadTimeStampCounter(), first);
}

}  // namespace
