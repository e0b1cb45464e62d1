#include "huffman/block_code.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflate/bit_output.h"
#include "matchfinder/analysis.h"
#include "matchfinder/deflate_tables.h"
#include "support/random.h"

namespace {

// The code under test; tests run one at a time.
BlockCode code;

struct RunEntry {
  uint32_t symbol;
  uint32_t count;  // lengths the entry stands for (1 for a literal)
  bool operator==(const RunEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RunEntry& r) {
  return out << "{" << r.symbol << "," << r.count << "}";
}

uint32_t Covered(const LenRun& run) {
  if (run.symbol < 16) return 1;
  return run.symbol == 18 ? run.extra + 11u : run.extra + 3u;
}

std::vector<RunEntry> CurrentRuns() {
  std::vector<RunEntry> runs;
  for (uint32_t i = 0; i < code.NumLenRuns; ++i) runs.push_back({code.LenRuns[i].symbol, Covered(code.LenRuns[i])});
  return runs;
}

// Decodes code.LenRuns as a reader would; a repeat with nothing before it fails.
std::vector<uint8_t> ExpandRuns() {
  std::vector<uint8_t> lengths;
  for (uint32_t i = 0; i < code.NumLenRuns; ++i) {
    const LenRun& run = code.LenRuns[i];
    if (run.symbol < 16) {
      lengths.push_back(run.symbol);
    } else if (run.symbol == 16) {
      EXPECT_FALSE(lengths.empty()) << "repeat without a previous length";
      EXPECT_LE(run.extra, 3);
      const uint8_t previous = lengths.empty() ? 0 : lengths.back();
      lengths.insert(lengths.end(), run.extra + 3u, previous);
    } else {
      EXPECT_LE(run.extra, run.symbol == 17 ? 7 : 127);
      lengths.insert(lengths.end(), Covered(run), 0);
    }
  }
  return lengths;
}

std::vector<uint8_t> HeaderLengths() {
  std::vector<uint8_t> lengths;
  for (uint32_t i = 0; i < code.NumLitLen; ++i) lengths.push_back(static_cast<uint8_t>(code.LitLenTable[i].len));
  for (uint32_t i = 0; i < code.NumDist; ++i) lengths.push_back(static_cast<uint8_t>(code.DistTable[i].len));
  return lengths;
}

void SetRuns(const std::vector<LenRun>& runs) {
  for (size_t i = 0; i < runs.size(); ++i) code.LenRuns[i] = runs[i];
  code.NumLenRuns = static_cast<uint32_t>(runs.size());
}

void SetCodeLengthLengths(const std::vector<std::pair<uint32_t, uint8_t>>& lengths) {
  std::memset(code.Lengths, 0, 19);
  for (const auto& [symbol, len] : lengths) code.Lengths[symbol] = len;
}

class BlockCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code.FinalWrite = false;
    code.PlanRuns = false;
  }

  void Describe(const std::vector<uint8_t>& lengths) {
    std::memcpy(code.Lengths, lengths.data(), lengths.size());
    code.DescribeTrees(static_cast<uint32_t>(lengths.size()));
  }

  // A parse of text: matches[p] = {length, distance}.
  void SetParse(const std::string& text, const std::vector<std::pair<uint32_t, uint32_t>>& matches) {
    buffer.assign(text.begin(), text.end());
    buffer.push_back(0);
    info.assign(text.size(), FileInfoRecord{kNoPosition, kNoPosition});
    parse.assign(text.size(), 0);
    for (uint32_t p = 0; p < matches.size() && p < text.size(); ++p) {
      if (matches[p].first == 0) continue;
      parse[p] = static_cast<uint16_t>(matches[p].first);
      info[p].source = p - matches[p].second;
    }
  }

  // Builds the code of the parse over [start, start + length).
  void BuildBlockCode(uint32_t start, uint32_t length) {
    code.BuildBlockCode(buffer.data(), info.data(), parse.data(), start, length);
  }

  std::vector<uint8_t> buffer;
  std::vector<FileInfoRecord> info;
  std::vector<uint16_t> parse;
};

TEST_F(BlockCodeTest, FixedCodesAsSent) {
  struct Sent {
    uint32_t symbol, len, code;
  };
  const Sent litlen[] = {{0, 8, 12},   {143, 8, 253}, {144, 9, 19}, {255, 9, 511},
                         {256, 7, 0},  {279, 7, 116}, {280, 8, 3},  {287, 8, 227}};
  for (const Sent& s : litlen) {
    EXPECT_EQ(FixedLitLenTable[s.symbol].len, s.len) << s.symbol;
    EXPECT_EQ(FixedLitLenTable[s.symbol].code, s.code) << s.symbol;
  }
  const Sent dist[] = {{0, 5, 0}, {1, 5, 16}, {2, 5, 8}, {31, 5, 31}};
  for (const Sent& s : dist) {
    EXPECT_EQ(FixedDistTable[s.symbol].len, s.len) << s.symbol;
    EXPECT_EQ(FixedDistTable[s.symbol].code, s.code) << s.symbol;
  }
  EXPECT_EQ(FixedLitLenCount, 288u);
  EXPECT_EQ(FixedDistCount, 32u);
}

// The fixed code is, entry for entry, the one the code builder assigns to
// the fixed lengths.
TEST_F(BlockCodeTest, FixedTablesAreTheBuildersCodeOfTheFixedLengths) {
  CodeLengthBuilder builder;
  std::vector<uint8_t> lengths(288, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, uint8_t{9});
  std::fill(lengths.begin() + 256, lengths.begin() + 280, uint8_t{7});
  uint32_t count = 0;
  builder.AssignCodes(lengths.data(), 288, count);
  EXPECT_EQ(count, FixedLitLenCount);
  EXPECT_EQ(std::memcmp(builder.WorkEntries, FixedLitLenTable.data(), sizeof(FixedLitLenTable)), 0);

  lengths.assign(32, 5);
  builder.AssignCodes(lengths.data(), 32, count);
  EXPECT_EQ(count, FixedDistCount);
  EXPECT_EQ(std::memcmp(builder.WorkEntries, FixedDistTable.data(), sizeof(FixedDistTable)), 0);
}

TEST_F(BlockCodeTest, UseFixedCodeMakesTheFixedCodeCurrent) {
  const uint32_t lit[286] = {1, 1};
  const uint32_t dist[30] = {};
  code.BuildCodeFromCounts(lit, dist);
  code.UseFixedCode();
  EXPECT_EQ(code.NumLitLen, 288u);
  EXPECT_EQ(code.NumDist, 32u);
  EXPECT_EQ(std::memcmp(code.LitLenTable, FixedLitLenTable.data(), sizeof(code.LitLenTable)), 0);
  EXPECT_EQ(std::memcmp(code.DistTable, FixedDistTable.data(), sizeof(code.DistTable)), 0);
}

std::vector<uint8_t> Repeat(uint8_t value, uint32_t times) { return std::vector<uint8_t>(times, value); }

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Sequences that no pass opens up, so the plain run coding is what remains.
TEST_F(BlockCodeTest, RunCodingOfEqualLengths) {
  struct Case {
    std::vector<uint8_t> lengths;
    std::vector<RunEntry> runs;
  };
  const Case cases[] = {
      {Repeat(8, 10), {{8, 1}, {16, 6}, {16, 3}}},
      {Repeat(8, 7), {{8, 1}, {16, 6}}},
      {Repeat(8, 9), {{8, 1}, {16, 6}, {8, 1}, {8, 1}}},
      {Repeat(5, 4), {{5, 1}, {16, 3}}},
      {Repeat(5, 3), {{5, 1}, {5, 1}, {5, 1}}},
      {Repeat(0, 150), {{18, 138}, {18, 12}}},
      {Repeat(0, 140), {{18, 138}, {0, 1}, {0, 1}}},
      {Repeat(0, 141), {{18, 138}, {17, 3}}},
      {Repeat(0, 11), {{18, 11}}},
      {Repeat(0, 10), {{17, 10}}},
      {Join({Repeat(0, 2), Repeat(3, 2)}), {{0, 1}, {0, 1}, {3, 1}, {3, 1}}},
      {Join({Repeat(4, 5), Repeat(0, 3), Repeat(4, 1)}), {{4, 1}, {16, 4}, {17, 3}, {4, 1}}},
  };
  for (const Case& c : cases) {
    Describe(c.lengths);
    EXPECT_EQ(CurrentRuns(), c.runs) << "first length " << int(c.lengths[0]) << " x" << c.lengths.size();
  }
}

TEST_F(BlockCodeTest, NumCodeLenNeverDropsBelowFour) {
  Describe(Repeat(5, 3));  // only symbol 5, at position 9 of the send order
  EXPECT_EQ(code.NumCodeLen, 10u);
  Describe({1, 2, 2});  // symbols 1 and 2 only, all of 16, 17, 18 and 0 without a code
  EXPECT_EQ(code.NumCodeLen, 18u);
  Describe(Repeat(0, 11));  // only 18, third in the send order
  EXPECT_EQ(code.NumCodeLen, 4u);
  EXPECT_EQ(code.CodeLenTable[18].len, 1u);
  EXPECT_EQ(code.CodeLenTable[0].len, 0u);
}

// A repeat that costs more than its literals under the code it is sent with
// is opened, and the cheaper sequence is kept with its own code.
TEST_F(BlockCodeTest, SearchOpensADearRepeat) {
  std::vector<uint8_t> lengths;
  for (int i = 0; i < 10; ++i) lengths.insert(lengths.end(), {8, 7});
  lengths.insert(lengths.end(), {8, 8, 8, 8});
  for (int i = 0; i < 10; ++i) lengths.insert(lengths.end(), {9, 8});
  lengths.push_back(9);
  Describe(lengths);

  std::vector<RunEntry> literals;
  for (uint8_t l : lengths) literals.push_back({l, 1});
  EXPECT_EQ(CurrentRuns(), literals);
  EXPECT_EQ(code.CodeLenTable[8].len, 1u);
  EXPECT_EQ(code.CodeLenTable[7].len, 2u);
  EXPECT_EQ(code.CodeLenTable[9].len, 2u);
  EXPECT_EQ(code.CodeLenTable[16].len, 0u);
  EXPECT_EQ(code.NumCodeLen, 7u);
}

// Opening the short repeat gives a pass of exactly the same cost, and a tie
// keeps the earlier sequence: the one the first pass started from, with the
// code built for it.
TEST_F(BlockCodeTest, EqualCostKeepsTheEarlierSequence) {
  Describe(Join({Repeat(8, 4), {7}, Repeat(8, 7), {9, 8, 8}}));
  const std::vector<RunEntry> original = {{8, 1}, {16, 3}, {7, 1}, {8, 1}, {16, 6}, {9, 1}, {8, 1}, {8, 1}};
  EXPECT_EQ(CurrentRuns(), original);
  EXPECT_EQ(code.CodeLenTable[8].len, 1u);
  EXPECT_EQ(code.CodeLenTable[16].len, 2u);
  EXPECT_EQ(code.CodeLenTable[7].len, 3u);
  EXPECT_EQ(code.CodeLenTable[9].len, 3u);
  EXPECT_EQ(code.NumCodeLen, 7u);
  EXPECT_EQ(code.TreeCost(), 17u + 21u + 1 + 4 + 3 + 1 + 4 + 3 + 1 + 1);
}

TEST_F(BlockCodeTest, RefineTurnsAZeroRunAfterAZeroIntoARepeat) {
  // 0 then four zeros by 17: the repeat code is no dearer than 17, so the
  // entry becomes a 16 (four zeros by 16 cost 4 bits, not less than 2 + 2).
  SetRuns({{0, 0}, {17, 1}, {8, 0}, {9, 0}, {10, 0}});
  SetCodeLengthLengths({{0, 1}, {16, 2}, {8, 3}, {9, 4}, {10, 5}, {17, 5}});
  code.RefineLenRuns();
  EXPECT_EQ(CurrentRuns(), (std::vector<RunEntry>{{0, 1}, {16, 4}, {8, 1}, {9, 1}, {10, 1}}));
  EXPECT_EQ(code.Lengths[17], 0);  // no longer used
  EXPECT_NE(code.Lengths[16], 0);
}

TEST_F(BlockCodeTest, RefineOpensRunsAndRebuildsWithoutUnusedRunCodes) {
  SetRuns({{8, 0}, {16, 0}, {0, 0}, {17, 0}, {8, 0}, {8, 0}});
  SetCodeLengthLengths({{8, 1}, {16, 2}, {0, 3}, {17, 3}});
  code.RefineLenRuns();
  // The 16 after 8 opens (3 bits < 4); the 17 after 0 becomes a 16 of 3
  // zeros; 17 then loses its code and the code is rebuilt.
  EXPECT_EQ(CurrentRuns(),
            (std::vector<RunEntry>{{8, 1}, {8, 1}, {8, 1}, {8, 1}, {0, 1}, {16, 3}, {8, 1}, {8, 1}}));
  EXPECT_EQ(code.Lengths[8], 1);
  EXPECT_EQ(code.Lengths[0], 2);
  EXPECT_EQ(code.Lengths[16], 2);
  EXPECT_EQ(code.Lengths[17], 0);
}

TEST_F(BlockCodeTest, RefineSwapsLengthsTowardsTheFrequentSymbols) {
  struct Case {
    std::vector<LenRun> runs;
    std::vector<std::pair<uint32_t, uint8_t>> before, after;
  };
  const Case cases[] = {
      // 5 occurs three times but has a longer code than 6.
      {{{5, 0}, {6, 0}, {5, 0}, {7, 0}, {5, 0}}, {{6, 1}, {5, 2}, {7, 2}}, {{5, 1}, {6, 2}, {7, 2}}},
      // 5 has the shorter code but occurs less often than 6.
      {{{6, 0}, {5, 0}, {6, 0}, {7, 0}, {6, 0}}, {{5, 1}, {6, 2}, {7, 2}}, {{6, 1}, {5, 2}, {7, 2}}},
      // Equal counts keep their lengths.
      {{{6, 0}, {5, 0}, {7, 0}}, {{5, 1}, {6, 2}, {7, 2}}, {{5, 1}, {6, 2}, {7, 2}}},
  };
  for (const Case& c : cases) {
    SetRuns(c.runs);
    SetCodeLengthLengths(c.before);
    code.RefineLenRuns();
    for (const auto& [symbol, len] : c.after) EXPECT_EQ(code.Lengths[symbol], len) << symbol;
    EXPECT_EQ(code.NumLenRuns, c.runs.size());
  }
}

TEST_F(BlockCodeTest, RefineOpensAZeroRunThatCostsMoreThanItsZeros) {
  SetRuns({{3, 0}, {18, 0}, {0, 0}, {3, 0}});
  SetCodeLengthLengths({{0, 1}, {3, 2}, {16, 4}, {17, 5}, {18, 5}});
  code.RefineLenRuns();  // eleven zeros: 11 bits against 5 + 7
  std::vector<RunEntry> expected = {{3, 1}};
  expected.insert(expected.end(), 12, RunEntry{0, 1});
  expected.push_back({3, 1});
  EXPECT_EQ(CurrentRuns(), expected);
  EXPECT_EQ(code.Lengths[0], 1);
  EXPECT_EQ(code.Lengths[3], 1);
  EXPECT_EQ(code.Lengths[16] | code.Lengths[17] | code.Lengths[18], 0);
}

TEST_F(BlockCodeTest, RefineGoesOnAfterASwapMakesARepeatDear) {
  // Swapping gives 5 the 1-bit code; only then does the repeat of 5 cost
  // more than three literals.
  SetRuns({{5, 0}, {16, 0}, {6, 0}, {5, 0}, {6, 0}, {5, 0}, {5, 0}});
  SetCodeLengthLengths({{5, 2}, {6, 1}, {16, 2}});
  code.RefineLenRuns();
  EXPECT_EQ(CurrentRuns(), (std::vector<RunEntry>{{5, 1}, {5, 1}, {5, 1}, {5, 1}, {6, 1}, {5, 1}, {6, 1}, {5, 1}, {5, 1}}));
  EXPECT_EQ(code.Lengths[5], 1);
  EXPECT_EQ(code.Lengths[6], 1);
  EXPECT_EQ(code.Lengths[16], 0);
}

TEST_F(BlockCodeTest, FinalWriteRefinesTheDescription) {
  const std::vector<uint8_t> lengths = Join({Repeat(8, 4), {7}, Repeat(8, 7), {9, 8, 8}});
  code.FinalWrite = true;
  Describe(lengths);
  // The 16 for three 8s is opened under the search's code, which stays.
  EXPECT_EQ(CurrentRuns(), (std::vector<RunEntry>{{8, 1}, {8, 1}, {8, 1}, {8, 1}, {7, 1}, {8, 1}, {16, 6}, {9, 1}, {8, 1}, {8, 1}}));
  EXPECT_EQ(code.CodeLenTable[8].len, 1u);
  EXPECT_EQ(code.CodeLenTable[16].len, 2u);
  EXPECT_EQ(code.CodeLenTable[7].len, 3u);
  EXPECT_EQ(code.CodeLenTable[9].len, 3u);
  EXPECT_EQ(code.NumCodeLen, 7u);
  EXPECT_EQ(code.TreeCost(), 17u + 21u + 4 + 3 + 1 + 4 + 3 + 2);
  EXPECT_EQ(ExpandRuns(), lengths);
}

TEST_F(BlockCodeTest, RefineKeepsARunThatNothingPrecedes) {
  // A 17 first in the sequence has no previous zero to repeat.
  SetRuns({{17, 2}, {3, 0}, {3, 0}});
  SetCodeLengthLengths({{17, 1}, {3, 1}, {16, 1}});
  code.RefineLenRuns();
  EXPECT_EQ(CurrentRuns(), (std::vector<RunEntry>{{17, 5}, {3, 1}, {3, 1}}));
}

TEST_F(BlockCodeTest, BlockWithoutMatchesSendsOneZeroDistanceLength) {
  SetParse("abracadabra", {});
  BuildBlockCode(0, 11);
  EXPECT_EQ(code.NumDist, 1u);
  EXPECT_EQ(code.DistTable[0].len, 0u);
  EXPECT_EQ(code.NumLitLen, 257u);
  std::vector<uint8_t> lengths = HeaderLengths();
  EXPECT_EQ(lengths.size(), 258u);
  EXPECT_EQ(lengths.back(), 0);
  EXPECT_EQ(ExpandRuns(), lengths);
  for (uint32_t s = 0; s < 257; ++s) {
    const bool used = s == 'a' || s == 'b' || s == 'r' || s == 'c' || s == 'd' || s == 256;
    EXPECT_EQ(code.LitLenTable[s].len != 0, used) << s;
  }
  EXPECT_EQ(code.LitLenTable[uint32_t{'a'}].len, 1u);  // five of the twelve symbols
}

TEST_F(BlockCodeTest, BlockOfOnlyTheEndCode) {
  SetParse("x", {});
  BuildBlockCode(0, 0);
  EXPECT_EQ(code.NumLitLen, 257u);
  EXPECT_EQ(code.LitLenTable[256].len, 1u);
  EXPECT_EQ(code.NumDist, 1u);
  // 256 zeros, a 1 and the distance 0: two 18s and two literals.
  EXPECT_EQ(CurrentRuns(), (std::vector<RunEntry>{{18, 138}, {18, 118}, {1, 1}, {0, 1}}));
  EXPECT_EQ(code.CodeLenTable[18].len, 1u);
  EXPECT_EQ(code.CodeLenTable[0].len, 2u);
  EXPECT_EQ(code.CodeLenTable[1].len, 2u);
  EXPECT_EQ(code.NumCodeLen, 18u);  // symbol 1 is next to last in the send order
  EXPECT_EQ(code.TreeCost(), 17u + 3 * 18 + 2 * (1 + 7) + 2 + 2);
}

TEST_F(BlockCodeTest, HeaderSendsAtLeast257LiteralLengths) {
  // Counts from a caller need not include the end code.
  uint32_t lit[286] = {};
  uint32_t dist[30] = {};
  lit[0] = 3;
  lit[1] = 1;
  code.BuildCodeFromCounts(lit, dist);
  EXPECT_EQ(code.NumLitLen, 257u);
  EXPECT_EQ(code.LitLenTable[256].len, 0u);
  EXPECT_EQ(ExpandRuns(), HeaderLengths());
  EXPECT_EQ(HeaderLengths().size(), 258u);
}

TEST_F(BlockCodeTest, MatchesAreCountedWholeFromWhereTheyStart) {
  // "abc", a match of 6 at distance 3, and inside it (as a parse may hold
  // there) a match of 4 that the walk steps over.
  SetParse("abcabcabc", {{0, 0}, {0, 0}, {0, 0}, {6, 3}, {4, 3}});
  EXPECT_EQ(257 + LenCode[6], 260u);
  EXPECT_EQ(257 + LenCode[4], 258u);
  struct Case {
    uint32_t start, length;
    std::vector<uint32_t> symbols;
  };
  const Case cases[] = {
      {0, 9, {'a', 'b', 'c', 256, 260}},
      {0, 4, {'a', 'b', 'c', 256, 260}},  // the range ends inside the match
      {4, 5, {'c', 256, 258}},            // and starts inside it: only what starts there
      {5, 4, {'b', 'c', 'a', 256}},
  };
  for (const Case& c : cases) {
    BuildBlockCode(c.start, c.length);
    for (uint32_t s = 0; s < 286; ++s) {
      const bool used = std::find(c.symbols.begin(), c.symbols.end(), s) != c.symbols.end();
      EXPECT_EQ(code.LitLenTable[s].len != 0, used) << "range " << c.start << " symbol " << s;
    }
    const bool match = c.start < 5;
    EXPECT_EQ(code.NumDist, match ? DistCode[3] + 1 : 1u);
    if (match) {
      EXPECT_EQ(code.DistTable[DistCode[3]].len, 1u);
    }
    EXPECT_EQ(code.NumLitLen, std::max<uint32_t>(257, c.symbols.back() + 1));
    EXPECT_EQ(ExpandRuns(), HeaderLengths());
  }
}

uint32_t KraftUnits(const CodeEntry* table, uint32_t n, uint32_t maxlen) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (table[i].len != 0) sum += 1u << (maxlen - table[i].len);
  return sum;
}

// Complete within the limit, or a single 1-bit code, or no code at all.
void ExpectSoundCode(const CodeEntry* table, uint32_t n, uint32_t maxlen, const char* what) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_LE(table[i].len, maxlen) << what << " " << i;
    if (table[i].len != 0) ++used;
  }
  if (used == 1) {
    for (uint32_t i = 0; i < n; ++i) {
      if (table[i].len != 0) {
        ASSERT_EQ(table[i].len, 1u) << what;
      }
    }
  } else if (used > 1) {
    ASSERT_EQ(KraftUnits(table, n, maxlen), 1u << maxlen) << what;
  }
}

void RandomCounts(Random& random, uint32_t shape, uint32_t* lit, uint32_t* dist) {
  std::memset(lit, 0, 286 * sizeof(uint32_t));
  std::memset(dist, 0, 30 * sizeof(uint32_t));
  if (shape == 4) {
    // Clusters of equal counts between long gaps: repeats of lengths next to
    // zero runs that end in 3 to 6 zeros after a 138.
    uint32_t s = random() % 4;
    while (s < 250) {
      const uint32_t size = 4 + random() % 9;
      const uint32_t count = 1u << (random() % 8);
      for (uint32_t i = 0; i < size && s < 256; ++i) lit[s++] = count;
      s += random() % 2 ? 141 + random() % 6 : 1 + random() % 30;
    }
  }
  const uint32_t litUsed = shape == 4 ? 0 : 1 + random() % 286;
  const uint32_t distUsed = random() % 31;
  for (uint32_t i = 0; i < litUsed; ++i) {
    const uint32_t s = random() % 286;
    switch (shape) {
      case 0: lit[s] += 1 + random() % 3; break;
      case 1: lit[s] += 1u << (random() % 20); break;
      case 2: lit[s] += s < 256 ? 1 + random() % 100 : 0; break;  // literals only
      default: lit[s] += random() % 2 ? 1 : 100000 + random() % 1000; break;
    }
  }
  for (uint32_t i = 0; i < distUsed; ++i) dist[random() % 30] += shape == 1 ? 1u << (random() % 16) : 1 + random() % 50;
  lit[256] += 1;
}

// Seeded counts of every kind: the description always decodes back to the
// header lengths, and every code it relies on exists and is sound.
TEST_F(BlockCodeTest, RandomCountsGiveSoundDescriptions) {
  Random random(99173u);
  uint32_t lit[286];
  uint32_t dist[30];
  uint32_t opened = 0;
  uint32_t zeroRepeats = 0;
  for (uint32_t round = 0; round < 3000; ++round) {
    const uint32_t shape = round % 5;
    RandomCounts(random, shape, lit, dist);
    code.FinalWrite = (round / 5) % 2 == 1;
    code.PlanRuns = (round / 10) % 2 == 1;
    code.BuildCodeFromCounts(lit, dist);

    ExpectSoundCode(code.LitLenTable, 286, 15, "literal/length");
    ExpectSoundCode(code.DistTable, 30, 15, "distance");
    ExpectSoundCode(code.CodeLenTable, 19, 7, "code length");
    ASSERT_GE(code.NumLitLen, 257u);
    ASSERT_LE(code.NumLitLen, 286u);
    ASSERT_GE(code.NumDist, 1u);
    ASSERT_LE(code.NumDist, 30u);
    for (uint32_t s = code.NumLitLen; s < 286; ++s) ASSERT_EQ(code.LitLenTable[s].len, 0u);
    for (uint32_t k = code.NumDist; k < 30; ++k) ASSERT_EQ(code.DistTable[k].len, 0u);

    ASSERT_EQ(ExpandRuns(), HeaderLengths()) << "round " << round;
    ASSERT_GE(code.NumCodeLen, 4u);
    ASSERT_LE(code.NumCodeLen, 19u);
    uint32_t counts[19] = {};
    for (uint32_t i = 0; i < code.NumLenRuns; ++i) {
      ASSERT_LE(code.LenRuns[i].symbol, 18);
      ASSERT_NE(code.CodeLenTable[code.LenRuns[i].symbol].len, 0u) << "round " << round;
      ++counts[code.LenRuns[i].symbol];
    }
    for (uint32_t i = code.NumCodeLen; i < 19; ++i) ASSERT_EQ(code.CodeLenTable[CodeLengthOrder[i]].len, 0u);

    if (!code.FinalWrite) {
      // Unrefined, the code-length code is exactly the code of its own counts.
      uint8_t expected[19];
      code.builder.BuildLengths(counts, 19, expected, 7);
      for (uint32_t s = 0; s < 19; ++s) ASSERT_EQ(code.CodeLenTable[s].len, expected[s]) << "round " << round;
      uint32_t trimmed = 19;
      while (trimmed > 4 && expected[CodeLengthOrder[trimmed - 1]] == 0) --trimmed;
      ASSERT_EQ(code.NumCodeLen, trimmed);
    }
    // The plain run coding never leaves more than two literal zeros or three
    // equal literal lengths in a row, nor a repeat of a zero.
    uint32_t streak = 0;
    for (uint32_t i = 0; i < code.NumLenRuns; ++i) {
      const uint32_t s = code.LenRuns[i].symbol;
      streak = (s < 16 && i > 0 && code.LenRuns[i - 1].symbol == s) ? streak + 1 : 1;
      if (s < 16 && streak == (s == 0 ? 3u : 4u)) ++opened;
      if (s == 16 && i > 0 && (code.LenRuns[i - 1].symbol == 0 || code.LenRuns[i - 1].symbol >= 17)) ++zeroRepeats;
    }
  }
  EXPECT_GT(opened, 10u);  // the search and the refinement did open runs
  EXPECT_GT(zeroRepeats, 10u);  // and the refinement turned zero runs into repeats
}

// Planned runs never describe the same lengths dearer than the refined
// ones, and often cheaper; only a final write plans.
TEST_F(BlockCodeTest, PlannedRunsNeverCostMoreThanRefinedOnes) {
  Random random(51277u);
  uint32_t lit[286];
  uint32_t dist[30];
  uint32_t cheaper = 0;
  for (uint32_t round = 0; round < 1000; ++round) {
    RandomCounts(random, round % 5, lit, dist);
    code.FinalWrite = true;
    code.PlanRuns = false;
    code.BuildCodeFromCounts(lit, dist);
    const uint32_t refined = code.TreeCost();
    code.PlanRuns = true;
    code.BuildCodeFromCounts(lit, dist);
    const uint32_t planned = code.TreeCost();
    ASSERT_LE(planned, refined) << "round " << round;
    ASSERT_EQ(ExpandRuns(), HeaderLengths()) << "round " << round;
    if (planned < refined) ++cheaper;
    code.FinalWrite = false;
    const std::vector<RunEntry> before = (code.BuildCodeFromCounts(lit, dist), CurrentRuns());
    code.PlanRuns = false;
    code.BuildCodeFromCounts(lit, dist);
    ASSERT_EQ(CurrentRuns(), before) << "round " << round;
  }
  EXPECT_GT(cheaper, 50u);
}

// The codes and their description, sent as a dynamic block, are read back
// by an independent inflater to the bytes they stand for.
TEST_F(BlockCodeTest, DynamicBlocksInflateWithZlib) {
  Random random(4242u);
  uint32_t lit[286];
  uint32_t dist[30];
  for (uint32_t round = 0; round < 400; ++round) {
    RandomCounts(random, round % 5, lit, dist);
    code.FinalWrite = round % 2 == 1;
    code.PlanRuns = round % 4 == 3;
    code.BuildCodeFromCounts(lit, dist);

    BitOutput out;
    std::vector<uint8_t> written;
    out.SetSink(&written);
    out.ResetBits();
    out.WriteBits(1, 1);
    out.WriteBits(2, 2);
    out.WriteBits(5, code.NumLitLen - 257);
    out.WriteBits(5, code.NumDist - 1);
    out.WriteBits(4, code.NumCodeLen - 4);
    for (uint32_t i = 0; i < code.NumCodeLen; ++i) out.WriteBits(3, code.CodeLenTable[CodeLengthOrder[i]].len);
    for (uint32_t i = 0; i < code.NumLenRuns; ++i) {
      const LenRun& run = code.LenRuns[i];
      out.WriteBits(code.CodeLenTable[run.symbol].len, code.CodeLenTable[run.symbol].code);
      if (run.symbol == 16) out.WriteBits(2, run.extra);
      if (run.symbol == 17) out.WriteBits(3, run.extra);
      if (run.symbol == 18) out.WriteBits(7, run.extra);
    }

    std::vector<uint8_t> expected;
    std::vector<uint32_t> literals;
    for (uint32_t s = 0; s < 256; ++s)
      if (code.LitLenTable[s].len != 0) literals.push_back(s);
    // Enough literals that every distance can reach back.
    if (!literals.empty()) {
      for (uint32_t i = 0; i < 33000; ++i) {
        const uint32_t s = literals[random() % literals.size()];
        out.WriteBits(code.LitLenTable[s].len, code.LitLenTable[s].code);
        expected.push_back(static_cast<uint8_t>(s));
      }
      std::vector<uint32_t> distances;
      for (uint32_t k = 0; k < 30; ++k)
        if (code.DistTable[k].len != 0) distances.push_back(k);
      for (uint32_t s = 257; s < 286 && !distances.empty(); ++s) {
        if (code.LitLenTable[s].len == 0) continue;
        const uint32_t length = s == 285 ? 258 : LenBase[s - 257];
        const uint32_t k = distances[s % distances.size()];
        const uint32_t distance = DistBase[k];
        out.WriteBits(code.LitLenTable[s].len, code.LitLenTable[s].code);
        out.WriteBits(LengthExtraBits(length), 0);
        out.WriteBits(code.DistTable[k].len, code.DistTable[k].code);
        out.WriteBits(DistanceExtraBits(distance), 0);
        for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
      }
    }
    out.WriteBits(code.LitLenTable[256].len, code.LitLenTable[256].code);
    const uint32_t bytes = out.FinishBits();

    z_stream stream{};
    ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
    std::vector<uint8_t> output(expected.size() + 16);
    stream.next_in = written.data();
    stream.avail_in = bytes;
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    const std::string message = stream.msg ? stream.msg : "";
    inflateEnd(&stream);
    ASSERT_EQ(status, Z_STREAM_END) << "round " << round << ": " << message;
    output.resize(produced);
    ASSERT_EQ(output, expected) << "round " << round;
  }
}

}  // namespace
