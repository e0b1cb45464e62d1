#include "huffman/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "huffman/code_entry.h"
#include "support/random.h"

namespace {

std::vector<uint32_t> SortKeys(const std::vector<uint32_t>& keys) {
  std::vector<uint32_t> indices(keys.size() + 1, 0xABCDu);  // one guard entry past the end
  std::vector<CodeEntry> entries(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    entries[i].weight = keys[i];
    indices[i] = i;
  }
  SortByWeight(entries.data(), indices.data(), static_cast<uint32_t>(keys.size()));
  EXPECT_EQ(indices.back(), 0xABCDu);
  indices.pop_back();
  return indices;
}

struct SortCase {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> order;
};

// The order of equal keys decides which symbol gets which code, so it is
// pinned down exactly, for the short sort and for the partitioning.
TEST(SortByWeight, LeavesEqualKeysInItsOwnOrder) {
  const SortCase cases[] = {
      {{}, {}},
      {{5}, {0}},
      {{1, 2, 3}, {2, 1, 0}},
      {{7, 7, 7}, {1, 2, 0}},
      {{0, 7, 0, 7}, {1, 3, 2, 0}},
      {{9, 9, 9, 9, 9, 9, 9, 9}, {1, 2, 3, 4, 5, 6, 7, 0}},
      {{9, 9, 9, 9, 9, 9, 9, 9, 9}, {4, 1, 2, 3, 0, 5, 6, 7, 8}},
      {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5}, {5, 7, 10, 4, 8, 2, 9, 0, 6, 3, 1}},
  };
  for (const SortCase& c : cases) EXPECT_EQ(SortKeys(c.keys), c.order);
}

TEST(SortByWeight, ShortSortTouchesOnlyItsRange) {
  const uint32_t keys[6] = {1, 5, 2, 5, 9, 0};
  CodeEntry entries[6]{};
  for (uint32_t i = 0; i < 6; ++i) entries[i].weight = keys[i];
  uint32_t indices[6] = {0, 1, 2, 3, 4, 5};
  ShortSort(entries, indices, 1, 3);
  const uint32_t expected[6] = {0, 3, 1, 2, 4, 5};  // the first of two equal minimums goes last
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(indices[i], expected[i]) << i;
}

// Seeded keys of every alphabet size, from all equal to all distinct, and the
// presorted extremes: always a permutation with keys that never increase.
TEST(SortByWeight, RandomKeysComeOutDescending) {
  Random random(20240517u);
  for (uint32_t n = 1; n <= 288; ++n) {
    for (uint32_t spread : {1u, 3u, 50u, 0xFFFFFFFFu}) {
      std::vector<uint32_t> keys(n);
      for (uint32_t& k : keys) k = spread == 0xFFFFFFFFu ? random() : random() % spread;
      if (spread == 50u) {
        // Presorted, ascending for odd sizes and descending for even ones.
        std::sort(keys.begin(), keys.end());
        if (n % 2 == 0) std::reverse(keys.begin(), keys.end());
      }
      std::vector<uint32_t> order = SortKeys(keys);
      std::vector<uint32_t> seen(order);
      std::sort(seen.begin(), seen.end());
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i) << "n " << n;
      for (uint32_t i = 1; i < n; ++i) ASSERT_GE(keys[order[i - 1]], keys[order[i]]) << "n " << n;
    }
  }
}

// The partitioning written out plainly: the order the program's sort must
// give, equal keys included.
void PlainSort(const std::vector<uint32_t>& w, std::vector<uint32_t>& idx, uint32_t lo, uint32_t hi) {
  while (hi > lo) {
    if (hi - lo + 1 <= 8) {
      while (hi > lo) {
        uint32_t m = lo;
        for (uint32_t p = lo + 1; p <= hi; ++p)
          if (w[idx[p]] < w[idx[m]]) m = p;
        std::swap(idx[m], idx[hi]);
        --hi;
      }
      return;
    }
    std::swap(idx[lo], idx[lo + (hi - lo + 1) / 2]);
    const uint32_t pivot = w[idx[lo]];
    uint32_t a = lo;
    uint32_t b = hi + 1;
    for (;;) {
      do ++a; while (a <= hi && w[idx[a]] >= pivot);
      do --b; while (b > lo && w[idx[b]] <= pivot);
      if (b < a) break;
      std::swap(idx[a], idx[b]);
    }
    std::swap(idx[lo], idx[b]);
    // The smaller part first, as the program does; the order of the parts
    // does not change the result, only the stack's depth.
    if (lo + 1 < b) PlainSort(w, idx, lo, b - 1);
    if (a >= hi) return;
    lo = a;
  }
}

// Counts as code building sees them: mostly zeros, a few ones, a long tail.
TEST(SortByWeight, GivesThePlainPartitioningsOrder) {
  Random random(7771u);
  for (uint32_t round = 0; round < 3000; ++round) {
    const uint32_t n = 2 + random() % 287;
    std::vector<uint32_t> keys(n);
    const uint32_t zeros = random() % 100;
    for (uint32_t& k : keys) {
      const uint32_t r = random() % 100;
      k = r < zeros ? 0 : r % 7 == 0 ? 1 : random() % (1u + random() % 5000);
    }
    if (round % 5 == 0) std::fill(keys.begin() + n / 2, keys.end(), 3);
    std::vector<uint32_t> expected(n);
    for (uint32_t i = 0; i < n; ++i) expected[i] = i;
    PlainSort(keys, expected, 0, n - 1);
    ASSERT_EQ(SortKeys(keys), expected) << "round " << round;
  }
}

}  // namespace
