#include "huffman/run_counts.h"

namespace {

// A run of equal counts this long already gives equal lengths: it is kept
// and ends the stretches around it (zeros sooner, being cheaper to repeat).
inline constexpr uint32_t kKeptZeroRun = 5;
inline constexpr uint32_t kKeptRun = 7;
// Shorter stretches gain no repeat code.
inline constexpr uint32_t kMinStretch = 4;

inline uint32_t Gap(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

void CountsAlikeInRuns(const uint32_t* counts, uint32_t n, uint32_t step, uint32_t* out) {
  for (uint32_t i = 0; i < n; ++i) out[i] = counts[i];
  if (step == 0) return;
  uint32_t end = n;
  while (end > 0 && counts[end - 1] == 0) --end;
  // kept[i]: counts[i] lies in a run of equal counts that is left alone.
  bool kept[288] = {};
  for (uint32_t i = 0; i < end;) {
    uint32_t j = i + 1;
    while (j < end && counts[j] == counts[i]) ++j;
    if (j - i >= (counts[i] == 0 ? kKeptZeroRun : kKeptRun)) {
      for (uint32_t k = i; k < j; ++k) kept[k] = true;
    }
    i = j;
  }
  // Stretches whose counts stay within step of a level taken from their
  // first four take their mean.
  uint32_t first = 0;
  uint64_t sum = 0;
  uint32_t level = 0;
  for (uint32_t i = 0; i <= end; ++i) {
    if (i == end || kept[i] || Gap(counts[i], level) > step) {
      const uint32_t length = i - first;
      if (length >= kMinStretch) {
        uint32_t mean = static_cast<uint32_t>((sum + length / 2) / length);
        if (sum != 0 && mean == 0) mean = 1;
        for (uint32_t k = first; k < i; ++k) out[k] = mean;
      }
      first = i;
      sum = 0;
      if (i + 4 <= end) {
        level = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
      } else {
        level = i < end ? counts[i] : 0;
      }
    }
    if (i < end && kept[i]) {
      first = i + 1;  // a kept run joins no stretch
      continue;
    }
    if (i < end) sum += counts[i];
  }
}
