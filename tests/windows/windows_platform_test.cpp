// The three helpers the Windows build adds to the system's own calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/winapi.h"

namespace {

struct NameCase {
  const char* name;  // in the ANSI code page 1252
  const char* stored;
  bool utf8;
};

bool Has1252And437() { return GetACP() == 1252 && GetOEMCP() == 437; }

TEST(WindowsCodePage, NamesAreConvertedOrKeptAsUtf8) {
  if (!Has1252And437()) GTEST_SKIP() << "needs code pages 1252 and 437";
  const NameCase cases[] = {
      {"plain-ASCII name.txt", "plain-ASCII name.txt", false},
      {"caf\xE9 cr\xE8me.txt", "caf\x82 cr\x8A" "me.txt", false},
      {"\xC4\xD6\xDC\xDF", "\x8E\x99\x9A\xE1", false},
      // Euro sign, and an Eth that would become a stand-in D.
      {"\x80.txt", "\xE2\x82\xAC.txt", true},
      {"\xD0ver\xE9", "\xC3\x90ver\xC3\xA9", true},
      {"", "", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    char out[MAX_PATH + 1];
    std::memset(out, 'z', sizeof out);
    ASSERT_TRUE(CharToOemA(c.name, out));
    EXPECT_STREQ(out, c.stored);
    EXPECT_EQ(LastOemConversionKeptUtf8(), c.utf8);
  }
}

TEST(WindowsCodePage, ConvertsInPlaceAndRejectsNull) {
  if (!Has1252And437()) GTEST_SKIP() << "needs code pages 1252 and 437";
  char name[MAX_PATH + 1] = "na\xEFve \x80";
  ASSERT_TRUE(CharToOemA(name, name));
  EXPECT_STREQ(name, "na\xC3\xAFve \xE2\x82\xAC");
  EXPECT_TRUE(LastOemConversionKeptUtf8());
  char again[MAX_PATH + 1] = "na\xEFve";
  ASSERT_TRUE(CharToOemA(again, again));
  EXPECT_STREQ(again, "na\x8Bve");
  EXPECT_FALSE(LastOemConversionKeptUtf8());
  EXPECT_FALSE(CharToOemA(nullptr, again));
  EXPECT_FALSE(LastOemConversionKeptUtf8());
}

TEST(WindowsCodePage, UnrepresentableNameTooLongForUtf8GetsTheSystemConversion) {
  if (!Has1252And437()) GTEST_SKIP() << "needs code pages 1252 and 437";
  // 200 Euro signs are 600 bytes of UTF-8: more than the caller's buffer holds.
  std::string name(200, '\x80');
  char out[MAX_PATH + 1];
  std::memset(out, 'z', sizeof out);
  ASSERT_TRUE(CharToOemA(name.c_str(), out));
  EXPECT_EQ(std::strlen(out), name.size());
  EXPECT_FALSE(LastOemConversionKeptUtf8());
  // Within the buffer it is still kept exactly: 86 signs are 258 bytes.
  name.assign(86, '\x80');
  ASSERT_TRUE(CharToOemA(name.c_str(), out));
  EXPECT_EQ(std::strlen(out), 258u);
  EXPECT_TRUE(LastOemConversionKeptUtf8());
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
  EXPECT_FALSE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  EXPECT_TRUE(SetConsoleCtrlHandler(SecondHandler, FALSE));
  // The list is bounded and says so instead of overrunning.
  int added = 0;
  while (added < 1000 && SetConsoleCtrlHandler(FirstHandler, TRUE)) ++added;
  EXPECT_GT(added, 0);
  EXPECT_LT(added, 1000);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  for (int i = 0; i < added; ++i) EXPECT_TRUE(SetConsoleCtrlHandler(FirstHandler, FALSE));
  EXPECT_FALSE(ConsoleBreakPending());
}

TEST(WindowsConsole, KeyReadWithoutConsoleAnswersEscapeAtOnce) {
  HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    GTEST_SKIP() << "a console is attached; the pseudo-terminal test covers that case";
  }
  EXPECT_EQ(_getch(), 27);
  EXPECT_EQ(_getch(), 27);
  EXPECT_FALSE(ConsoleBreakPending());
}

TEST(WindowsTime, TimeStampCounterAdvances) {
  const uint64_t first = ReadTimeStampCounter();
  Sleep(20);
  EXPECT_GT(ReadTimeStampCounter(), first);
}

}  // namespace
