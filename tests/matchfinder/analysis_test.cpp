/*
 * Runs the match analysis on files and checks what it leaves behind: match lengths and sources by
 * position, the CRC-32, the size and the DOS time stamp. The fixture writes an input into a
 * temporary directory and passes its path to AnalyseForTest. The tests then read the arrays
 * through Current(), state that outlives the call and is freed in TearDown. Small inputs pin exact
 * lengths worked out by hand, while the last test compares recorded matches with the generated
 * bytes themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "matchfinder/analysis.h"
#include "support/encode_harness.h"

namespace {

class AnalysisTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override {
    FreeAnalysisArrays();
    RemoveTree(dir_);
  }

  // Each call rewrites the same input file, so one test can analyse several inputs in turn.
  FileEntry Analyse(const std::vector<uint8_t>& bytes, const std::vector<std::string>& options = {}) {
    path_ = dir_ + "/input";
    WriteFileBytes(path_, bytes);
    return AnalyseForTest(path_, options);
  }
  // Copies by iterator, so zero bytes inside the text reach the file too.
  FileEntry Analyse(const std::string& text, const std::vector<std::string>& options = {}) {
    return Analyse(std::vector<uint8_t>(text.begin(), text.end()), options);
  }

  // Meaningful only where a source before i is recorded: the subtraction is unsigned and wraps for
  // a later one.
  static uint32_t Distance(uint32_t i) { return i - Current().file.FileInfo[i].source; }

  std::string dir_;
  std::string path_;
};

TEST_F(AnalysisTest, TenEqualBytesGetDistanceOneRunMatches) {
  Analyse(std::string(10, 'x'));
  // Position 0 has nothing before it to copy. From 1 on, a match at distance 1 overlaps itself and
  // runs to the end, giving 10 - i; at 8 and 9 fewer than three bytes remain.
  const uint16_t expected[10] = {0, 9, 8, 7, 6, 5, 4, 3, 0, 0};
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(Current().file.MatchLen[i], expected[i]) << i;
    if (expected[i] != 0) {
      EXPECT_EQ(Distance(i), 1u) << i;
    }
  }
}

TEST_F(AnalysisTest, ThreeHundredEqualBytesAreCutBackFromTheEnd) {
  Analyse(std::string(300, 'x'));
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t expected = 0;
    // A match of the maximum 258 that ends the file starts at 300 - 258 = 42. Earlier matches stop
    // where it begins: position 1 gets 41 and position 39 gets 3, while 40 and 41 would be left
    // with 2 and 1 and so get 0.
    if (i >= 1 && i <= 39) expected = 42 - i;
    if (i >= 42 && i <= 297) expected = 300 - i;
    EXPECT_EQ(Current().file.MatchLen[i], expected > 258 ? 258 : expected) << i;
    if (expected != 0) {
      EXPECT_EQ(Distance(i), 1u) << i;
    }
  }
}

TEST_F(AnalysisTest, RepeatedTripletTakesTheNearestSource) {
  Analyse(std::string("abcabcabcXabc"));
  for (uint32_t i = 0; i < 13; ++i) {
    // Positions 3 to 6 match up to the X at 9, so lengths fall from 6 to 3. Position 10 could copy
    // from 0, 3 or 6; the nearest, 6, gives distance 4.
    uint32_t expected = (i >= 3 && i <= 6) ? 9 - i : (i == 10 ? 3 : 0);
    EXPECT_EQ(Current().file.MatchLen[i], expected) << i;
  }
  for (uint32_t i = 3; i <= 6; ++i) EXPECT_EQ(Distance(i), 3u);
  EXPECT_EQ(Distance(10), 4u);
}

TEST_F(AnalysisTest, RunThresholdTwoDropsTheFarMatchOfARunStart) {
  // pqr, ten a, 100 bytes without an a, pqr, twelve a, z
  AnalyseForTest(VELMORZE_SOURCE_DIR "/tests/fixtures/inputs/pqr-runs", {"-f", "2"});
  ASSERT_EQ(Current().file.fileSize, 129u);
  const uint32_t runStart = 3 + 10 + 100 + 3;
  // The length is dropped but the source stays recorded: 116 - 113 = 3 is the first a of the
  // earlier run.
  EXPECT_EQ(Current().file.MatchLen[runStart], 0);
  EXPECT_EQ(Distance(runStart), 113u);
}

// Candidates near the start of the file must not be compared with bytes
// that lie before it.
TEST_F(AnalysisTest, QuickTestNeverLooksBeforeTheFile) {
  std::string text(300, 'A');
  for (int i = 0; i < 100; ++i) text += static_cast<char>('b' + i % 20);
  text += std::string(3, '\0') + std::string(300, 'A') + "z";
  Analyse(text);
  // Position 403 = 300 + 100 + 3 is the first A of the second run. Its source, 403 - 106 = 297, is
  // the last place in the first run where three A's still stand together.
  EXPECT_EQ(Current().file.MatchLen[403], 0);
  EXPECT_EQ(Distance(403), 106u);
}

TEST_F(AnalysisTest, CrcOfTheNineDigits) {
  EXPECT_EQ(Analyse(std::string("123456789")).crc32, 0xCBF43926u);
  EXPECT_EQ(Analyse(std::string()).crc32, 0u);
  EXPECT_EQ(Analyse(std::string("a")).crc32, 0xE8B7BE43u);
}

TEST_F(AnalysisTest, FileAboveTheLimitFailsBeforeAnythingIsRead) {
  path_ = dir_ + "/big";
  WriteFileBytes(path_, {});
  // Resizing sets the length without writing the content; the sum is taken in 64 bits.
  std::filesystem::resize_file(path_, uint64_t{kMaxFileSize} + 1);
  try {
    AnalyseForTest(path_, {});
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "File too large: \"" + path_ + "\" is over 64 MiB; -l compresses it in parts");
  }
  // The null buffer shows that the failure came before any content was loaded.
  EXPECT_EQ(Current().file.FileBuffer, nullptr);
}

// A pseudo-file tells a size of 0 and holds more: it is read to its end, and
// its size and CRC-32 are those of what was read.
TEST_F(AnalysisTest, PseudoFileIsReadToItsEnd) {
  if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "no /proc here";
  ASSERT_EQ(std::filesystem::file_size("/proc/self/status"), 0u);
  const FileEntry entry = AnalyseForTest("/proc/self/status", {});
  ASSERT_GT(entry.size, 0u);
  EXPECT_EQ(Current().file.fileSize, entry.size);
  const uint8_t* content = Current().file.FileBuffer;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content), 5), "Name:");
  EXPECT_EQ(entry.crc32, static_cast<uint32_t>(crc32(0, content, static_cast<uInt>(entry.size))));
}

// A time a DOS date cannot hold is recorded as its nearest limit, whatever
// the local zone: 1980-01-01 00:00:00 or 2107-12-31 23:59:58.
TEST_F(AnalysisTest, TimeStampsOutsideTheDosRangeTakeTheNearestLimit) {
  using namespace std::chrono;
  // A DOS date packs the year since 1980 from bit 9, the month from bit 5 and the day below; a DOS
  // time packs hour, minute and half the seconds, so 29 stands for 58.
  constexpr uint16_t kEarliestDate = 1 << 5 | 1;
  constexpr uint16_t kLatestDate = 127 << 9 | 12 << 5 | 31;
  constexpr uint16_t kLatestTime = 23 << 11 | 59 << 5 | 29;
  struct Case {
    sys_days day;
    uint16_t dosDate;
    uint16_t dosTime;
  };
  const Case cases[] = {
      {sys_days{1970y / 1 / 1}, kEarliestDate, 0},
      {sys_days{1979y / 12 / 30}, kEarliestDate, 0},
      {sys_days{2110y / 1 / 1}, kLatestDate, kLatestTime},
      {sys_days{2200y / 6 / 1}, kLatestDate, kLatestTime},
  };
  const std::string path = dir_ + "/dated";
  WriteFileBytes(path, {'d', 'a', 't', 'e', 'd'});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(year_month_day{c.day}.year()));
    SetModificationTime(path, sys_seconds{c.day});
    const FileEntry entry = AnalyseForTest(path, {});
    EXPECT_EQ(entry.dosDate, c.dosDate);
    EXPECT_EQ(entry.dosTime, c.dosTime);
  }
}

// The fixed seed makes each input repeatable.
std::vector<uint8_t> Generated(int kind, uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  const char* words[] = {"the ", "compression ", "of ", "data ", "and ", "a ", "block ", "\n"};
  std::string text;
  switch (kind) {
    case 0:  // random
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      break;
    case 1:  // long runs
      // The inner loop alone advances i; a run length of 0 writes nothing and the next round draws
      // again.
      for (uint32_t i = 0; i < size;) {
        uint8_t v = static_cast<uint8_t>(rng() % 4);
        for (uint32_t n = static_cast<uint32_t>(rng() % 700); n-- > 0 && i < size;) bytes[i++] = v;
      }
      break;
    case 2:  // short periods
      // The period is 3 to 8 letters, so the index stays inside the nine-letter string. Size 5000
      // with kind 2 gives seed 5002, period 3 + 4 = 7 and the repeated text "abcabda".
      for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>("abcabdabc"[i % (3 + seed % 6)]);
      break;
    default:  // text
      while (text.size() < size) text += words[rng() % 8];
      // The text may overshoot and is cut to size. An empty vector may have a null data pointer,
      // which memcpy must not be given even for zero bytes.
      if (size != 0) std::memcpy(bytes.data(), text.data(), size);
      break;
  }
  return bytes;
}

TEST_F(AnalysisTest, EveryRecordedMatchIsRealAndInsideTheWindow) {
  const std::vector<std::vector<std::string>> optionSets = {{}, {"-f2"}, {"-x2"}, {"-d", "8"}};
  for (int kind = 0; kind < 4; ++kind) {
    for (uint32_t size : {0u, 1u, 2u, 3u, 64u, 5000u, 70000u}) {
      for (const auto& options : optionSets) {
        SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(size));
        const std::vector<uint8_t> bytes = Generated(kind, size, size + static_cast<uint32_t>(kind));
        Analyse(bytes, options);
        // Recognises the -d set by being the only one with two elements; another two-element set
        // would wrongly be held to 32768 >> 5 = 1024.
        const uint32_t window = options.size() == 2 ? 32768u >> 5 : 32768u;
        for (uint32_t i = 0; i < size; ++i) {
          const uint32_t length = Current().encoder.Lengths().ParseLen[i];
          ASSERT_EQ(Current().file.MatchLen[i], length);
          ASSERT_EQ(Current().encoder.Lengths().SavedLen[i], length);
          ASSERT_EQ(Current().encoder.Lengths().ScratchLen[i], 0);
          if (length == 0) continue;
          ASSERT_GE(length, 3u);
          ASSERT_LE(length, 258u);
          const uint32_t source = Current().file.FileInfo[i].source;
          ASSERT_LT(source, i);
          ASSERT_LE(i - source, window);
          // Keeps the memcmp below inside the input. Source and target may overlap there, as in a
          // run at distance 1.
          ASSERT_LE(i + length, size);
          ASSERT_EQ(std::memcmp(bytes.data() + i, bytes.data() + source, length), 0) << i;
        }
      }
    }
  }
}

}  // namespace
