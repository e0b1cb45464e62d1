/*
 * Checks how TextBuffers packs zero-terminated texts one after another into blocks, optionally
 * taking off a pair of quotes and the blanks around a text first. AddText returns a pointer into a
 * block, and that pointer must stay good while later texts open further blocks. To reach a block's
 * edge, the tests first store a filler whose length is counted back from kTextBlockSize.
 */
#include "app/text_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(TextStoreTest, QuotesAndTrimming) {
  const struct {
    const char* text;
    // Quotes go just as a pair, one at either end; a single quote character is not its own partner
    // and stays.
    bool stripQuotes;
    // Trimming takes control characters such as \x01 as well as spaces, tabs and line ends.
    bool trim;
    const char* stored;
  } cases[] = {
      {"\"abc\"", true, true, "abc"},
      {"\"abc\"", false, true, "\"abc\""},
      {"\"", true, true, "\""},
      {"\"\"", true, true, ""},
      {"\"abc", true, true, "\"abc"},
      {"abc\"", true, true, "abc\""},
      {"  abc  ", true, true, "abc"},
      {"  abc  ", true, false, "  abc  "},
      {"   ", true, true, ""},
      {"\t\r\n abc \x01", false, true, "abc"},
      {"a b", true, true, "a b"},
      {"\xA0x\xA0", false, true, "\xA0x\xA0"},  // bytes above 127 are not blanks
      {" \"abc\" ", true, true, "\"abc\""},      // quotes go before trimming, not after
      {"\" abc \"", true, true, "abc"},
      {"\" abc \"", true, false, " abc "},
      {"", true, true, ""},
  };
  // The rows share one store, and their results are short enough to stay in its first block, as
  // the count at the end confirms.
  auto store = std::make_unique<TextBuffers>();
  for (const auto& c : cases) {
    EXPECT_STREQ(store->AddText(c.text, c.stripQuotes, c.trim), c.stored)
        << "'" << c.text << "' strip " << c.stripQuotes << " trim " << c.trim;
  }
  EXPECT_EQ(store->BlockCount(), 1u);
}

TEST(TextStoreTest, FirstTextAllocatesAndTextsArePackedWithTheirZero) {
  auto store = std::make_unique<TextBuffers>();
  EXPECT_EQ(store->BlockCount(), 0u);
  const char* a = store->AddText("one", true, true);
  EXPECT_EQ(store->BlockCount(), 1u);
  const char* b = store->AddText(" two ", true, true);
  const char* c = store->AddText("", true, true);
  const char* d = store->AddText("x", true, true);
  // Three letters and the zero make 4 bytes. The blanks trimmed from the next text take no room,
  // and the empty text still takes one byte for its zero.
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(d, c + 1);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(b, "two");
}

TEST(TextStoreTest, FullBlockRollsOverAndKeepsEarlierTexts) {
  auto store = std::make_unique<TextBuffers>();
  // With its zero this takes kTextBlockSize - 10 bytes and leaves 10, exactly enough for nine
  // characters and their zero.
  const std::string big(kTextBlockSize - 11, 'b');
  const char* first = store->AddText(big.c_str(), false, false);
  const char* fits = store->AddText("123456789", false, false);  // ends exactly at the block's end
  EXPECT_EQ(fits, first + big.size() + 1);
  EXPECT_EQ(store->BlockCount(), 1u);

  const char* next = store->AddText("", false, false);  // one zero byte more no longer fits
  EXPECT_EQ(store->BlockCount(), 2u);
  const char* after = store->AddText("tail", false, false);
  EXPECT_EQ(after, next + 1);
  EXPECT_EQ(std::string(first), big);
  EXPECT_STREQ(fits, "123456789");
  EXPECT_STREQ(next, "");
  EXPECT_STREQ(after, "tail");
}

// The fit is judged on the length after the quotes are gone but before trimming.
TEST(TextStoreTest, FitUsesLengthAfterQuotesBeforeTrim) {
  auto store = std::make_unique<TextBuffers>();
  store->AddText(std::string(kTextBlockSize - 11, 'b').c_str(), false, false);  // 10 bytes left
  // The quoted text would need 10 + 1 bytes, but without its quotes it needs 8 + 1 and fits into
  // the 10 left.
  store->AddText("\"12345678\"", true, false);
  EXPECT_EQ(store->BlockCount(), 1u);

  store = std::make_unique<TextBuffers>();
  store->AddText(std::string(kTextBlockSize - 11, 'b').c_str(), false, false);
  const char* trimmed = store->AddText("  123456  ", false, true);  // 10 + 1 > 10 though 6 + 1 would fit
  EXPECT_EQ(store->BlockCount(), 2u);
  EXPECT_STREQ(trimmed, "123456");
}

TEST(TextStoreTest, TextAsLongAsABlockIsRefused) {
  auto store = std::make_unique<TextBuffers>();
  // With its zero this is one byte more than an empty block holds, so a new block would not help.
  const std::string huge(kTextBlockSize, 'h');
  try {
    store->AddText(huge.c_str(), false, false);
    FAIL() << "no throw";
  } catch (const char* message) {
    EXPECT_STREQ(message, "TextBuffers::AddText(): Out of memory for storing texts");
  }
  // The refused text leaves the store usable.
  EXPECT_STREQ(store->AddText("ok", true, true), "ok");
}

TEST(TextStoreTest, FreeTextBlocksKeepsTheOldestAndAStoreCanGoOn) {
  auto store = std::make_unique<TextBuffers>();
  // Fills a block to its last byte, so both copies need a block of their own after the one that
  // holds the short text.
  const std::string big(kTextBlockSize - 1, 'b');
  const char* kept = store->AddText("kept", false, false);
  store->AddText(big.c_str(), false, false);
  store->AddText(big.c_str(), false, false);
  ASSERT_EQ(store->BlockCount(), 3u);
  // The argument is how many blocks to keep and the result is how many remain; asking for more
  // than there are changes nothing.
  EXPECT_EQ(store->FreeTextBlocks(1), 1u);
  EXPECT_EQ(store->FreeTextBlocks(5), 1u);
  EXPECT_STREQ(kept, "kept");
  EXPECT_STREQ(store->AddText("again", false, false), "again");
  // After freeing, the next text opens a new block instead of going on in the one that was kept.
  EXPECT_EQ(store->BlockCount(), 2u);
  EXPECT_EQ(store->FreeTextBlocks(0), 0u);
}

}  // namespace
