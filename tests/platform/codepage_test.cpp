#include <gtest/gtest.h>

#include <string>

#include "platform/winapi.h"

namespace {

std::string Convert(const std::string& name, bool* keptUtf8) {
  char out[1024];
  EXPECT_TRUE(CharToOemA(name.c_str(), out));
  *keptUtf8 = LastOemConversionKeptUtf8();
  return out;
}

TEST(PlatformCodePage, EveryUpperByteHasItsCharacter) {
  // Code page 437 from 0x80 to 0xFF, written as the glyphs (the last is U+00A0).
  const std::string glyphs =
      "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
  std::string expected;
  for (int byte = 0x80; byte <= 0xFF; ++byte) expected.push_back(static_cast<char>(byte));
  bool kept = true;
  EXPECT_EQ(Convert(glyphs, &kept), expected);
  EXPECT_FALSE(kept);
}

TEST(PlatformCodePage, NamesOutsideTheCodePageStayUtf8) {
  struct Case {
    const char* name;
    std::string expected;
    bool keptUtf8;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt", false},
      {"Ñandú/Ελ.txt", "Ñandú/Ελ.txt", true},  // neither Ε nor λ is in the code page
      {"Ñandú/σ.txt", "\xA5" "and\xA3/\xE5.txt", false},
      {"€uro", "€uro", true},
      {"日本.txt", "日本.txt", true},
      {"é€", "é€", true},             // the whole name, not only the missing character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},  // outside the BMP
      {"☺", "☺", true},               // the glyph of byte 0x01 is still no character of it
      // Not UTF-8 at all: copied as it is, and not flagged.
      {"\xE9t\xE9", "\xE9t\xE9", false},       // Latin-1
      {"\xC0\xAF", "\xC0\xAF", false},         // overlong "/"
      {"abc\xC3", "abc\xC3", false},           // cut short
      {"\xED\xA0\x80", "\xED\xA0\x80", false}, // a surrogate
      {"é\xFF", "é\xFF", false},
  };
  for (const Case& c : cases) {
    bool kept = !c.keptUtf8;
    EXPECT_EQ(Convert(c.name, &kept), c.expected) << c.name;
    EXPECT_EQ(kept, c.keptUtf8) << c.name;
  }
}

TEST(PlatformCodePage, ConvertsInPlaceAndResetsTheFlag) {
  char name[] = "café.txt";
  ASSERT_TRUE(CharToOemA(name, name));
  EXPECT_STREQ(name, "caf\x82.txt");
  EXPECT_FALSE(LastOemConversionKeptUtf8());
  char other[] = "€";
  ASSERT_TRUE(CharToOemA(other, other));
  EXPECT_TRUE(LastOemConversionKeptUtf8());
  char ascii[] = "a";
  ASSERT_TRUE(CharToOemA(ascii, ascii));
  EXPECT_FALSE(LastOemConversionKeptUtf8());
  EXPECT_FALSE(CharToOemA(nullptr, ascii));
}

}  // namespace
