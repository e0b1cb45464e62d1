// Quicksort with an explicit stack and a selection sort for short ranges,
// by descending weight. The order it leaves equal weights in decides which
// symbol gets which code length, so every comparison and every swap is part
// of the contract, not only the sortedness of the result.

#include "huffman/sort.h"

#include <cstring>

namespace {

constexpr uint32_t kStackSlots = 300;
constexpr uint32_t kMaxSorted = 288;

// The weights travel with their indices, so every comparison reads its
// weight in place rather than through the index.
struct SortSlots {
  uint32_t* indices;
  uint32_t* weights;

  void Swap(uint32_t a, uint32_t b) const {
    const uint32_t index = indices[a];
    indices[a] = indices[b];
    indices[b] = index;
    const uint32_t weight = weights[a];
    weights[a] = weights[b];
    weights[b] = weight;
  }
};

void SelectionSort(const SortSlots& slots, uint32_t lo, uint32_t hi) {
  const uint32_t* const w = slots.weights;
  while (hi > lo) {
    // The first of the lightest, chosen without branches: the weights are
    // unordered, so a branch would guess wrong half the time.
    uint32_t m = lo;
    uint32_t least = w[lo];
    for (uint32_t p = lo + 1; p <= hi; ++p) {
      const bool lighter = w[p] < least;
      m = lighter ? p : m;
      least = lighter ? w[p] : least;
    }
    slots.Swap(m, hi);
    --hi;
  }
}

// The partition's scans, eight slots at a time where none of them stops the
// scan: they stop at the slots a scan one slot at a time stops at, and their
// long runs over the lightest weights were most of the sort's time.
// Where there are no 16-byte vectors (32-bit builds), one slot at a time.
#if defined(__GNUC__) && defined(__SSE2__)
using Lanes4 = uint32_t __attribute__((vector_size(16)));

inline uint64_t Lanes8(const uint32_t* w, uint32_t pivot, bool lighter) {
  Lanes4 low;
  Lanes4 high;
  std::memcpy(&low, w, sizeof low);
  std::memcpy(&high, w + 4, sizeof high);
  const Lanes4 marked = lighter ? (low < pivot) | (high < pivot) : (low > pivot) | (high > pivot);
  uint64_t halves[2];
  std::memcpy(halves, &marked, sizeof halves);
  return halves[0] | halves[1];
}
inline bool AnyLighter(const uint32_t* w, uint32_t pivot) { return Lanes8(w, pivot, true) != 0; }
inline bool AnyHeavier(const uint32_t* w, uint32_t pivot) { return Lanes8(w, pivot, false) != 0; }
#else
// Without vectors no slot is passed unread.
inline bool AnyLighter(const uint32_t*, uint32_t) { return true; }
inline bool AnyHeavier(const uint32_t*, uint32_t) { return true; }
#endif

// The first slot after a, up to hi, lighter than pivot; hi + 1 for none.
inline uint32_t FirstLighter(const uint32_t* w, uint32_t a, uint32_t hi, uint32_t pivot) {
  ++a;
  if (a > hi || w[a] < pivot) return a;
  ++a;
  while (a + 8 <= hi + 1 && !AnyLighter(w + a, pivot)) a += 8;
  while (a <= hi && w[a] >= pivot) ++a;
  return a;
}

// The last slot before b, down to lo, heavier than pivot; lo for none.
inline uint32_t LastHeavier(const uint32_t* w, uint32_t lo, uint32_t b, uint32_t pivot) {
  --b;
  if (b <= lo || w[b] > pivot) return b;
  --b;
  while (b >= lo + 8 && !AnyHeavier(w + b - 7, pivot)) b -= 8;
  while (b > lo && w[b] <= pivot) --b;
  return b;
}

}  // namespace

void ShortSort(const CodeEntry* entries, uint32_t* indices, uint32_t lo, uint32_t hi) {
  uint32_t weights[kMaxSorted];
  for (uint32_t p = lo; p <= hi; ++p) weights[p - lo] = entries[indices[p]].weight;
  SelectionSort(SortSlots{indices + lo, weights}, 0, hi - lo);
}

void SortByWeight(const CodeEntry* entries, uint32_t* indices, uint32_t n) {
  if (n < 2) return;
  if (n > kMaxSorted) throw "Too many symbols for a code";
  uint32_t w[kMaxSorted];
  for (uint32_t i = 0; i < n; ++i) w[i] = entries[indices[i]].weight;
  const SortSlots slots{indices, w};
  uint32_t lightest = w[0];
  for (uint32_t i = 1; i < n; ++i) lightest = w[i] < lightest ? w[i] : lightest;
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
      SelectionSort(slots, lo, hi);
    } else {
      slots.Swap(lo, lo + size / 2);
      const uint32_t pivot = w[lo];
      uint32_t a = lo;
      uint32_t b = hi + 1;
      for (;;) {
        if (pivot == lightest) {
          // Nothing is lighter than the pivot: the scan would run to the end.
          // Counts are mostly zeros, and this is where the time went.
          a = hi + 1;
        } else {
          a = FirstLighter(w, a, hi, pivot);
        }
        b = LastHeavier(w, lo, b, pivot);
        if (b < a) break;
        slots.Swap(a, b);
      }
      slots.Swap(lo, b);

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
