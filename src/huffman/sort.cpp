// Quicksort with an explicit stack and a selection sort for short ranges,
// by descending weight. The order it leaves equal weights in decides which
// symbol gets which code length, so every comparison and every swap is part
// of the contract, not only the sortedness of the result.

#include "huffman/sort.h"

namespace {

constexpr uint32_t kStackSlots = 300;

inline void Swap(uint32_t* indices, uint32_t a, uint32_t b) {
  uint32_t t = indices[a];
  indices[a] = indices[b];
  indices[b] = t;
}

}  // namespace

void ShortSort(const CodeEntry* entries, uint32_t* indices, uint32_t lo, uint32_t hi) {
  auto weightOf = [entries](uint32_t index) { return entries[index].weight; };
  while (hi > lo) {
    uint32_t m = lo;
    for (uint32_t p = lo + 1; p <= hi; ++p)
      if (weightOf(indices[p]) < weightOf(indices[m])) m = p;
    Swap(indices, m, hi);
    --hi;
  }
}

void SortByWeight(const CodeEntry* entries, uint32_t* indices, uint32_t n) {
  auto weightOf = [entries](uint32_t index) { return entries[index].weight; };
  if (n < 2) return;
  uint32_t lightest = weightOf(indices[0]);
  for (uint32_t i = 1; i < n; ++i) lightest = weightOf(indices[i]) < lightest ? weightOf(indices[i]) : lightest;
  uint32_t stackLo[kStackSlots];
  uint32_t stackHi[kStackSlots];
  uint32_t depth = 0;
  uint32_t lo = 0;
  uint32_t hi = n - 1;

  auto push = [&](uint32_t l, uint32_t h) {
    if (depth == kStackSlots) throw "Out of stack space for sorting";
    stackLo[depth] = l;
    stackHi[depth] = h;
    ++depth;
  };

  for (;;) {
    uint32_t size = hi - lo + 1;
    if (size <= 8) {
      ShortSort(entries, indices, lo, hi);
    } else {
      Swap(indices, lo, lo + size / 2);
      const uint32_t pivot = weightOf(indices[lo]);
      uint32_t a = lo;
      uint32_t b = hi + 1;
      for (;;) {
        if (pivot == lightest) {
          // Nothing is lighter than the pivot: the scan would run to the end.
          // Counts are mostly zeros, and this is where the time went.
          a = hi + 1;
        } else {
          do ++a; while (a <= hi && weightOf(indices[a]) >= pivot);
        }
        do --b; while (b > lo && weightOf(indices[b]) <= pivot);
        if (b < a) break;
        Swap(indices, a, b);
      }
      Swap(indices, lo, b);

      // Sort the smaller part next and keep the larger one for later, so the
      // stack stays shallow; equal parts push the left one.
      if (b - lo >= hi - a + 1) {
        if (lo + 1 < b) push(lo, b - 1);
        if (a < hi) {
          lo = a;
          continue;
        }
      } else {
        if (a < hi) push(a, hi);
        if (lo + 1 < b) {
          hi = b - 1;
          continue;
        }
      }
    }
    if (depth == 0) return;
    --depth;
    lo = stackLo[depth];
    hi = stackHi[depth];
  }
}
