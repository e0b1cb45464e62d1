#include "app/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConsoleText, ControlCharactersAreShownEscaped) {
  const struct {
    const char* text;
    const char* shown;
    size_t width;
  } cases[] = {
      {"plain.txt", "plain.txt", 9},
      {"\x1b[2J\x1b[31mred.txt", "\\x1b[2J\\x1b[31mred.txt", 22},
      {"tab\there", "tab\\x09here", 11},
      {"cr\rlf\n", "cr\\x0dlf\\x0a", 12},
      {"del\x7f", "del\\x7f", 7},
      {"back\\slash", "back\\slash", 10},  // a backslash of a name stays as it is
      // C1 controls: as UTF-8 (U+009B) and as a byte of no UTF-8 character.
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J", 13},
      {"csi\x9b" "2J", "csi\\x9b2J", 9},
      // A byte of a well-formed character is no control; others are shown as they are.
      {"caf\xc3\xa9", "caf\xc3\xa9", 4},
      {"\xe2\x80\x9c", "\xe2\x80\x9c", 1},  // U+201C, whose last byte is 0x9c
      {"oem\x82", "oem\\x82", 7},
      {"latin\xe9", "latin\xe9", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownText(c.text), c.shown) << c.text;
    EXPECT_EQ(ShownWidth(c.text), c.width) << c.text;
  }
}

TEST(ConsoleText, WidthCountsColumnsNotBytes) {
  EXPECT_EQ(ShownWidth("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"), 10u);  // three wide CJK characters
  EXPECT_EQ(ShownWidth("\xed\x95\x9c"), 2u);                               // a Hangul syllable
  EXPECT_EQ(ShownWidth("smile \xf0\x9f\x98\x80"), 8u);                     // an emoji
  EXPECT_EQ(ShownWidth("e\xcc\x81"), 1u);                                  // a combining accent
  EXPECT_EQ(ShownWidth("\xef\xbc\xa1"), 2u);                               // a full-width A
  EXPECT_EQ(ShownWidth(""), 0u);
}

TEST(ConsoleText, PrefixesKeepWholeCharacters) {
  size_t width = 99;
  EXPECT_EQ(ShownPrefix("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, &width), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(ShownPrefix("ab\x1b" "cd", 5, &width), "ab");  // an escape is four columns, never cut
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(ShownPrefix("ab\x1b" "cd", 6, &width), "ab\\x1b");
  EXPECT_EQ(width, 6u);
  EXPECT_EQ(ShownPrefix("e\xcc\x81x", 1, &width), "e\xcc\x81");  // the mark goes with its letter
  EXPECT_EQ(ShownPrefix("abc", 0, &width), "");
  EXPECT_EQ(width, 0u);
}

}  // namespace
