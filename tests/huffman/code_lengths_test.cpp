#include "huffman/code_lengths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "huffman/sort.h"
#include "matchfinder/deflate_tables.h"
#include "support/random.h"

namespace {

CodeLengthBuilder builder;

std::vector<uint8_t> Lengths(const std::vector<uint32_t>& freq, uint32_t maxlen) {
  std::vector<uint8_t> lengths(freq.size() + 1, 0xEE);  // guard byte past the end
  builder.BuildLengths(freq.data(), static_cast<uint32_t>(freq.size()), lengths.data(), maxlen);
  EXPECT_EQ(lengths.back(), 0xEE);
  lengths.pop_back();
  return lengths;
}

std::string Message(const std::vector<uint32_t>& freq, uint32_t maxlen) {
  std::vector<uint8_t> lengths(freq.size());
  try {
    builder.BuildLengths(freq.data(), static_cast<uint32_t>(freq.size()), lengths.data(), maxlen);
  } catch (const char* message) {
    return message;
  }
  return "";
}

struct LengthCase {
  std::vector<uint32_t> freq;
  uint32_t maxlen;
  std::vector<uint8_t> lengths;
};

TEST(CodeLengths, LengthsOfSmallAlphabets) {
  const LengthCase cases[] = {
      {{1, 1}, 15, {1, 1}},
      {{4, 4, 4, 4}, 15, {2, 2, 2, 2}},
      {{6, 6, 6, 6, 6}, 15, {2, 2, 3, 3, 2}},
      {{3, 1, 4, 1, 5, 9, 2, 6}, 15, {3, 5, 3, 5, 3, 2, 4, 2}},
      {{10, 1, 1, 0, 1}, 15, {1, 3, 2, 0, 3}},
      // The merged 1 + 1 goes in front of the leaves of weight 2, so the two
      // leaves are merged next.
      {{2, 2, 1, 1}, 15, {2, 2, 2, 2}},
      // The merge alone builds this tree 9 deep.
      {{1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 15, {9, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 9, {9, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      // Squeezed to 7: one code each of 1..4 bits, two of 6 and four of 7.
      {{1, 1, 2, 3, 5, 8, 13, 21, 34, 55}, 7, {7, 7, 7, 7, 6, 6, 4, 3, 2, 1}},
      {{0, 0, 9, 0}, 15, {0, 0, 1, 0}},
      {{0, 0, 9, 0}, 7, {0, 0, 1, 0}},
      {{0, 0, 0}, 15, {0, 0, 0}},
      {{}, 15, {}},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(Lengths(c.freq, c.maxlen), c.lengths) << "case with " << c.freq.size() << " symbols, limit " << c.maxlen;
  }
}

// A limit that no full code of that many symbols can meet ends in the
// internal error instead of reading outside the length counters.
TEST(CodeLengths, ImpossibleLimitThrows) {
  EXPECT_EQ(Message({1, 1, 1, 1, 1}, 2), "numavail is not zero!?!?!?");
  EXPECT_EQ(Message({1, 2, 4}, 1), "numavail is not zero!?!?!?");
  EXPECT_EQ(Message({1, 2, 4, 8}, 2), "");
}

struct CodeCase {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  uint32_t count;
};

TEST(CodeLengths, CanonicalCodesAreStoredReversed) {
  const CodeCase cases[] = {
      {{3, 3, 3, 3, 3, 2, 4, 4}, {2, 6, 1, 5, 3, 0, 7, 15}, 8},
      {{2, 1, 3, 3}, {1, 0, 3, 7}, 4},
      {{1, 1}, {0, 1}, 2},
      {{0, 0, 0}, {0, 0, 0}, 1},
      {{0, 1, 0, 1, 0}, {0, 0, 0, 1, 0}, 4},
  };
  for (const CodeCase& c : cases) {
    // Leave junk behind to see that every entry is cleared.
    std::memset(builder.WorkEntries, 0x5A, sizeof(builder.WorkEntries));
    uint32_t count = 0;
    builder.AssignCodes(c.lengths.data(), static_cast<uint32_t>(c.lengths.size()), count);
    EXPECT_EQ(count, c.count);
    for (uint32_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(builder.WorkEntries[i].code, c.codes[i]) << i;
      EXPECT_EQ(builder.WorkEntries[i].len, c.lengths[i]) << i;
      EXPECT_EQ(builder.WorkEntries[i].symbol, i);
      EXPECT_EQ(builder.WorkEntries[i].weight, 0u);
      EXPECT_EQ(builder.WorkEntries[i].next, 0u);
    }
    for (uint32_t i = static_cast<uint32_t>(c.lengths.size()); i < kWorkEntries; ++i) {
      ASSERT_EQ(builder.WorkEntries[i].len, 0u);
      ASSERT_EQ(builder.WorkEntries[i].code, 0u);
      ASSERT_EQ(builder.WorkEntries[i].symbol, 0u);
    }
  }
}

TEST(CodeLengths, CountEndsAtTheLastSymbolWithALength) {
  std::vector<uint8_t> lengths(288, 9);
  for (uint32_t i = 258; i < 288; ++i) lengths[i] = 0;
  uint32_t count = 0;
  builder.AssignCodes(lengths.data(), 288, count);
  EXPECT_EQ(count, 258u);
}

// The compile-time canonical code is entry for entry the one AssignCodes
// gives, on seeded complete codes of up to 15 bits with unused symbols.
TEST(CodeLengths, CanonicalCodeMatchesAssignCodes) {
  Random random(5113u);
  for (uint32_t round = 0; round < 64; ++round) {
    std::vector<uint32_t> freq(288);
    for (uint32_t& f : freq) f = random() % 4 == 0 ? 0 : 1u << (random() % 20);
    const std::vector<uint8_t> built = Lengths(freq, 15);
    std::array<uint8_t, 288> lengths{};
    std::copy(built.begin(), built.end(), lengths.begin());

    const std::array<CodeEntry, 288> canonical = CanonicalCode(lengths);
    uint32_t count = 0;
    builder.AssignCodes(lengths.data(), 288, count);
    for (uint32_t i = 0; i < 288; ++i) {
      const CodeEntry& want = builder.WorkEntries[i];
      ASSERT_EQ(canonical[i].code, want.code) << "round " << round << " symbol " << i;
      ASSERT_EQ(canonical[i].len, want.len) << i;
      ASSERT_EQ(canonical[i].symbol, want.symbol) << i;
      ASSERT_EQ(canonical[i].weight, want.weight) << i;
      ASSERT_EQ(canonical[i].next, want.next) << i;
    }
  }
}

// Kraft sum in units of 2^-15: 32768 for a complete code.
uint32_t KraftUnits(const uint8_t* lengths, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (lengths[i] != 0) sum += 1u << (15 - lengths[i]);
  return sum;
}

// Seeded frequencies over every alphabet size, flat and heavily skewed, for
// both limits: a complete prefix code within the limit (or one 1-bit code),
// lengths that never grow with frequency, and codes that decode uniquely.
TEST(CodeLengths, RandomFrequenciesGiveCompleteLimitedCodes) {
  Random random(7031u);
  uint32_t limited = 0;
  for (uint32_t n = 1; n <= 288; ++n) {
    for (uint32_t shape = 0; shape < 4; ++shape) {
      for (uint32_t maxlen : {7u, 15u}) {
        if (maxlen == 7 && n > 128) continue;  // no full 7-bit code has more symbols
        std::vector<uint32_t> freq(n);
        for (uint32_t i = 0; i < n; ++i) {
          switch (shape) {
            case 0: freq[i] = 1 + random() % 4; break;                              // flat
            case 1: freq[i] = random() % 3 == 0 ? 0 : 1 + random() % 1000; break;    // sparse
            case 2: freq[i] = 1u << (random() % 24); break;                          // skewed
            default: freq[i] = i < 30 ? (1u << i) + random() % 3 : random() % 2; break;           // deep
          }
        }
        std::vector<uint8_t> lengths = Lengths(freq, maxlen);
        uint32_t used = 0;
        uint32_t deepest = 0;
        for (uint32_t i = 0; i < n; ++i) {
          if (freq[i] != 0) ++used;
          ASSERT_EQ(freq[i] == 0, lengths[i] == 0) << "n " << n << " symbol " << i;
          ASSERT_LE(lengths[i], maxlen);
          if (lengths[i] > deepest) deepest = lengths[i];
        }
        if (used == 1) {
          ASSERT_EQ(deepest, 1u);
        } else if (used > 1) {
          ASSERT_EQ(KraftUnits(lengths.data(), n), 32768u) << "n " << n << " shape " << shape;
        }
        std::vector<uint8_t> unlimited = Lengths(freq, 255);
        for (uint8_t l : unlimited)
          if (l > maxlen) {
            ++limited;
            break;
          }
        for (uint32_t a = 0; a < n; ++a)
          for (uint32_t b = 0; b < n; ++b)
            if (freq[a] > freq[b] && freq[b] != 0) {
              ASSERT_LE(lengths[a], lengths[b]);
            }

        // Prefix-free: no code is the start of another, in sending order.
        uint32_t count = 0;
        builder.AssignCodes(lengths.data(), n, count);
        for (uint32_t a = 0; a < n; ++a) {
          const CodeEntry& x = builder.WorkEntries[a];
          if (x.len == 0) continue;
          ASSERT_EQ(x.code >> x.len, 0u);
          for (uint32_t b = a + 1; b < n; ++b) {
            const CodeEntry& y = builder.WorkEntries[b];
            if (y.len == 0) continue;
            const uint32_t shorter = x.len < y.len ? x.len : y.len;
            const uint32_t mask = (1u << shorter) - 1;
            ASSERT_NE(x.code & mask, y.code & mask) << a << " " << b;
          }
        }
      }
    }
  }
  EXPECT_GT(limited, 20u);  // the limiting step was exercised
}

}  // namespace

namespace {

// The merging written out plainly: a list by descending weight, the two at the
// back merged, the new node put behind the heavier nodes and behind equal
// weights whose head leaf sits at least as deep; every leaf of a merged node
// one level deeper. Symbols enter in the program's sorted order.
std::vector<uint8_t> PlainDepths(const std::vector<uint32_t>& freq) {
  struct Node {
    uint32_t weight;
    uint32_t headDepth;
    std::vector<uint32_t> leaves;
  };
  std::vector<uint32_t> order(freq.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<CodeEntry> entries(freq.size());
  for (uint32_t i = 0; i < freq.size(); ++i) entries[i].weight = freq[i];
  SortByWeight(entries.data(), order.data(), static_cast<uint32_t>(order.size()));
  std::vector<Node> list;
  for (uint32_t s : order)
    if (freq[s] != 0) list.push_back({freq[s], 0, {s}});
  std::vector<uint8_t> depth(freq.size(), 0);
  while (list.size() > 1) {
    Node lighter = list.back();
    list.pop_back();
    Node head = list.back();
    list.pop_back();
    Node merged{head.weight + lighter.weight, head.headDepth + 1, head.leaves};
    merged.leaves.insert(merged.leaves.end(), lighter.leaves.begin(), lighter.leaves.end());
    for (uint32_t s : merged.leaves) ++depth[s];
    size_t at = 0;
    while (at < list.size() && (list[at].weight > merged.weight ||
                                (list[at].weight == merged.weight && list[at].headDepth >= merged.headDepth)))
      ++at;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), merged);
  }
  if (list.size() == 1 && depth[list[0].leaves[0]] == 0) depth[list[0].leaves[0]] = 1;
  return depth;
}

// Ties decide which symbol gets which length, so the lengths are compared
// symbol by symbol, on counts full of equal weights.
TEST(CodeLengths, MergingGivesThePlainListsLengths) {
  Random random(90210u);
  for (uint32_t round = 0; round < 4000; ++round) {
    const uint32_t n = 2 + random() % 287;
    const uint32_t spread = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 100000;
    std::vector<uint32_t> freq(n);
    for (uint32_t& f : freq) f = random() % 4 == 0 ? 0 : 1 + random() % spread;
    ASSERT_EQ(Lengths(freq, 255), PlainDepths(freq)) << "round " << round;
  }
}

}  // namespace
