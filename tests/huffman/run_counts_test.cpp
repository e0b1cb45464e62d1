#include "huffman/run_counts.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/random.h"

namespace {

std::vector<uint32_t> Alike(const std::vector<uint32_t>& counts, uint32_t step) {
  std::vector<uint32_t> out(counts.size() + 1, 0xEEEEEEEEu);  // guard past the end
  CountsAlikeInRuns(counts.data(), static_cast<uint32_t>(counts.size()), step, out.data());
  EXPECT_EQ(out.back(), 0xEEEEEEEEu);
  out.pop_back();
  return out;
}

TEST(CountsAlikeInRuns, MakesNearCountsEqualAndKeepsRunsThatAlreadyAre) {
  struct Case {
    std::vector<uint32_t> counts;
    uint32_t step;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      // Step 0 changes nothing.
      {{10, 11, 9, 10, 12, 0, 3}, 0, {10, 11, 9, 10, 12, 0, 3}},
      // Five near counts take their mean; a long zero run and a lone count stay.
      {{10, 11, 9, 10, 12, 0, 0, 0, 0, 0, 50}, 2, {10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 50}},
      // Too far apart for the step.
      {{10, 20, 10, 20, 10}, 2, {10, 20, 10, 20, 10}},
      // A short zero gap inside small counts gets used.
      {{2, 0, 1, 2, 1, 0, 0, 0, 0, 0, 7}, 2, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 7}},
      // Seven equal counts are kept, apart from the near counts after them.
      {{9, 4, 4, 4, 4, 4, 4, 4, 5, 5, 6, 5}, 2, {9, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5}},
      // Too short a stretch stays as it is; trailing zeros stay unused.
      {{5, 6, 5, 0, 0}, 4, {5, 6, 5, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Alike(c.counts, c.step), c.expected) << "step " << c.step;
}

TEST(CountsAlikeInRuns, UsedSymbolsStayUsedAndNoneAfterTheLastUsed) {
  Random random(7);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<uint32_t> counts(trial % 2 ? 286 : 30);
    for (uint32_t& count : counts) count = random() % 3 == 0 ? 0 : random() % (1u << (random() % 12));
    const uint32_t step = 1u << (random() % 6);
    const std::vector<uint32_t> out = Alike(counts, step);
    size_t last = counts.size();
    while (last > 0 && counts[last - 1] == 0) --last;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] != 0) {
        EXPECT_NE(out[i], 0u) << i;
      }
      if (i >= last) {
        EXPECT_EQ(out[i], 0u) << i;
      }
    }
  }
}

}  // namespace
