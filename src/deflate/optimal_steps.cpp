// The steps of a shortest-path pass: every position reached the
// cheapest way so far goes on by its literal and by every match length
// from the cheapest of its sources at least that long, the nearest among
// equals. Where the processor has wide vectors, a position's lengths up to
// kLaneTop are taken in one vector, and each source's longer lengths a
// vector at a time; the choices are the same either way (each is the least
// of keys that differ by distance), so is the parse.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "deflate/optimal_steps.h"
#include "matchfinder/deflate_tables.h"

// Vectors only where the compiler can aim functions at them; on Windows
// its wide vectors may be spilt to a stack it cannot align.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define VELMORZE_STEP_LANES 1
#endif

namespace {

inline constexpr uint32_t kUnreached = 0xFFFFFFFFu;
inline constexpr uint32_t kTopRing = 512;
inline constexpr uint32_t kSweepTop = 16;

#if VELMORZE_STEP_LANES
// Lengths kMinMatch to kLaneTop, in vectors of kWidth lanes.
inline constexpr uint32_t kLaneCount = 16;
inline constexpr uint32_t kLaneTop = kMinMatch + kLaneCount - 1;
inline constexpr int32_t kLaneLengths[kLaneCount] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
using Lanes8 = uint32_t __attribute__((vector_size(32)));
using SignedLanes8 = int32_t __attribute__((vector_size(32)));
using Lanes16 = uint32_t __attribute__((vector_size(64)));
using SignedLanes16 = int32_t __attribute__((vector_size(64)));

enum class StepLanes { kNone, kAvx2, kAvx512 };

StepLanes ProcessorLanes() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return StepLanes::kAvx512;
  if (__builtin_cpu_supports("avx2")) return StepLanes::kAvx2;
  return StepLanes::kNone;
}
#else
inline constexpr uint32_t kLaneTop = 0;
#endif

}  // namespace

namespace {

struct PassSteps {
  template <uint32_t kWidth>
  [[gnu::always_inline]] static inline void LaneSteps(const OptimalSource* sources, uint32_t count,
                                                      const uint32_t* distanceBits, uint32_t here,
                                                      const uint32_t* priceOf, uint32_t* bitsAt, uint32_t* choiceAt);
  template <uint32_t kWidth>
  [[gnu::always_inline]] static inline void LaneRange(uint32_t base, uint32_t choice, uint32_t floor, uint32_t length,
                                                      const uint32_t* priceOf, uint32_t* bitsAt, uint32_t* choiceAt);
  [[gnu::always_inline]] static inline void SweepShortSources(const OptimalSource* sources, uint32_t count,
                                                              const uint32_t* distanceBits, uint32_t here,
                                                              const uint32_t* priceOf, uint32_t* bitsAt,
                                                              uint32_t* choiceAt, uint32_t* leastAt, uint32_t* keyAt);
  template <uint32_t kWidth>
  [[gnu::always_inline]] static inline void GroupSteps(const OptimalSource* sources, uint32_t count, uint32_t lowest,
                                                       const uint32_t* distanceBits, uint32_t here,
                                                       const uint32_t* priceOf, uint32_t* bitsAt, uint32_t* choiceAt);
  template <uint32_t kWidth>
  [[gnu::always_inline]] static inline void Take(const StepPass& pass);
  static void Plain(const StepPass& pass) { Take<0>(pass); }
#if VELMORZE_STEP_LANES
  [[gnu::target("avx2")]] static void Avx2(const StepPass& pass) { Take<8>(pass); }
  [[gnu::target("avx512f")]] static void Avx512(const StepPass& pass) { Take<16>(pass); }
#endif
};

}  // namespace

#if VELMORZE_STEP_LANES
namespace {

template <uint32_t kWidth>
using LanesOf = std::conditional_t<kWidth == 8, Lanes8, Lanes16>;
template <uint32_t kWidth>
using SignedLanesOf = std::conditional_t<kWidth == 8, SignedLanes8, SignedLanes16>;

// Each lane's step from total, where it is cheaper than the lane's step so far.
template <class Lanes>
[[gnu::always_inline]] inline void StepIn(const Lanes& total, const Lanes& choice, uint32_t* bitsAt,
                                          uint32_t* choiceAt) {
  Lanes old;
  Lanes oldChoice;
  std::memcpy(&old, bitsAt, sizeof old);
  std::memcpy(&oldChoice, choiceAt, sizeof oldChoice);
  const Lanes least = total < old ? total : old;
  const Lanes kept = least == old ? oldChoice : choice;
  std::memcpy(bitsAt, &least, sizeof least);
  std::memcpy(choiceAt, &kept, sizeof kept);
}

}  // namespace
#endif

// A position's steps of lengths up to kLaneTop, each lane a length: from the
// least key of the sources that reach it; a lane no source reaches has no
// key, and its total stays above every step.
template <uint32_t kWidth>
void PassSteps::LaneSteps(const OptimalSource* sources, uint32_t count, const uint32_t* distanceBits,
                          uint32_t here, const uint32_t* priceOf, uint32_t* bitsAt, uint32_t* choiceAt) {
#if VELMORZE_STEP_LANES
  using Lanes = LanesOf<kWidth>;
  constexpr uint32_t kParts = kLaneCount / kWidth;
  SignedLanesOf<kWidth> lengths[kParts];
  Lanes keys[kParts];
  for (uint32_t j = 0; j < kParts; ++j) {
    std::memcpy(&lengths[j], kLaneLengths + j * kWidth, sizeof(Lanes));
    keys[j] = ~Lanes{};
  }
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t key = distanceBits[sources[k].Code()] << 16 | sources[k].distance;
    const int32_t length = static_cast<int32_t>(sources[k].Length());
    for (uint32_t j = 0; j < kParts; ++j) {
      const Lanes offered = key | reinterpret_cast<Lanes>(lengths[j] > length);
      keys[j] = keys[j] < offered ? keys[j] : offered;
    }
  }
  for (uint32_t j = 0; j < kParts; ++j) {
    const uint32_t at = kMinMatch + j * kWidth;
    Lanes price;
    std::memcpy(&price, priceOf + at, sizeof price);
    const Lanes missing = reinterpret_cast<Lanes>(keys[j] == ~Lanes{});
    const Lanes total = (here + (keys[j] >> 16) + price) | missing;
    const Lanes choice = (keys[j] & 0xFFFF) << kLengthBits | reinterpret_cast<const Lanes&>(lengths[j]);
    StepIn(total, choice, bitsAt + at, choiceAt + at);
  }
#endif
}

// The steps of lengths floor to length from one base, kWidth lanes at a
// time; the lanes past length (at most kStepSlack) keep their steps.
template <uint32_t kWidth>
void PassSteps::LaneRange(uint32_t base, uint32_t choice, uint32_t floor, uint32_t length, const uint32_t* priceOf,
                          uint32_t* bitsAt, uint32_t* choiceAt) {
#if VELMORZE_STEP_LANES
  using Lanes = LanesOf<kWidth>;
  Lanes offsets;
  for (uint32_t i = 0; i < kWidth; ++i) offsets[i] = i;
  for (uint32_t l = floor; l <= length; l += kWidth) {
    Lanes price;
    std::memcpy(&price, priceOf + l, sizeof price);
    const Lanes lengths = offsets + l;
    const Lanes past = reinterpret_cast<Lanes>(lengths > length);
    StepIn((base + price) | past, choice | lengths, bitsAt + l, choiceAt + l);
  }
#endif
}

template <uint32_t kWidth>
void PassSteps::Take(const StepPass& pass) {
  const uint8_t* const bytes = pass.bytes;
  const uint32_t start = pass.start;
  const uint32_t stop = pass.stop;
  const CostModel& prices = pass.costs;
  const uint32_t* const literalBits = prices.literal;
  const uint32_t* const distanceBits = prices.distance;
  const SourceStore& store = pass.store;
  const bool cached = store.cached;
  const uint32_t n = stop - start;
  pass.stepBits.assign(size_t{n} + 1 + kStepSlack, kUnreached);
  pass.stepChoice.resize(size_t{n} + 1 + kStepSlack);
  uint32_t* const stepBits = pass.stepBits.data();
  uint32_t* const stepChoice = pass.stepChoice.data();
  stepBits[0] = 0;
  // A store that runs on past stop holds matches that run past it.
  const bool clip = cached && store.roomStop > stop;
  const uint32_t* const firstSource = cached ? store.firstSource.data() + (start - store.start) : nullptr;
  OptimalSource found[30];

  uint16_t topAt[kTopRing];  // the longest match of the latest positions
  // Keys of price and distance: a price stays below 2^16, a distance fits 16 bits.
  uint32_t leastAt[kSweepTop + 1];
  uint32_t keyAt[kSweepTop + 1];
  std::fill(std::begin(leastAt), std::end(leastAt), ~0u);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t here = stepBits[r];
    const uint32_t literal = here + literalBits[bytes[start + r]];
    const uint32_t reached = stepBits[r + 1];
    const bool byLiteral = literal < reached;
    stepBits[r + 1] = byLiteral ? literal : reached;
    stepChoice[r + 1] = byLiteral ? 1 : stepChoice[r + 1];
    const OptimalSource* sources = found;
    uint32_t count;
    if (cached) {
      sources = store.sources.data() + firstSource[r];
      count = firstSource[r + 1] - firstSource[r];
      if (clip && n - r < kMaxMatch) {
        count = SourceFinder::ClipSources(sources, count, n - r, found);
        sources = found;
      }
    } else {
      count = pass.finder.SourcesAt(start + r, n - r, found);
    }
    if (count == 0) {
      topAt[r % kTopRing] = 0;
      continue;
    }
    const uint32_t top = sources[0].Length();
    // Deep in a run that longest matches cover, only the longest is tried:
    // the shorter ones lead to positions just as deep in the run.
    topAt[r % kTopRing] = static_cast<uint16_t>(top);
    const bool deep = top == kMaxMatch && r >= 2 * kMaxMatch && topAt[(r - 1) % kTopRing] == kMaxMatch &&
                      topAt[(r - kMaxMatch) % kTopRing] == kMaxMatch;
    uint32_t lowest = deep ? kMaxMatch : kMinMatch;
    // Each length from the cheapest of the sources at least that long, the
    // nearest among equals: the least key of price and distance.
    uint32_t* __restrict const bitsAt = stepBits + r;
    uint32_t* __restrict const choiceAt = stepChoice + r;
    const uint32_t* __restrict const priceOf = prices.length;
    if (kWidth != 0 && !deep && n - r >= kLaneTop) {
      if constexpr (kWidth != 0) LaneSteps<kWidth>(sources, count, distanceBits, here, priceOf, bitsAt, choiceAt);
      if (top <= kLaneTop) continue;
      // The longer lengths by groups, below.
      lowest = kLaneTop + 1;
    } else if (top <= kSweepTop && sources[count - 1].Length() != top) {
      SweepShortSources(sources, count, distanceBits, here, priceOf, bitsAt, choiceAt, leastAt, keyAt);
      continue;
    }
    GroupSteps<kWidth>(sources, count, lowest, distanceBits, here, priceOf, bitsAt, choiceAt);
  }
}

// Short sources of several lengths: the least key so far lands on each
// source's length (the last to land is the least of those at least that
// long; a store, so no chain runs through memory), one sweep down the
// lengths carries it to the lengths between, and the steps are taken in
// vectors. leastAt is all ones before and after.
void PassSteps::SweepShortSources(const OptimalSource* sources, uint32_t count, const uint32_t* distanceBits,
                                  uint32_t here, const uint32_t* __restrict priceOf, uint32_t* __restrict bitsAt,
                                  uint32_t* __restrict choiceAt, uint32_t* leastAt, uint32_t* keyAt) {
  const uint32_t top = sources[0].Length();
  uint32_t least = ~0u;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t key = distanceBits[sources[k].Code()] << 16 | sources[k].distance;
    least = key < least ? key : least;
    leastAt[sources[k].Length()] = least;
  }
  least = ~0u;
  for (uint32_t l = top; l >= kMinMatch; --l) {
    least = leastAt[l] < least ? leastAt[l] : least;
    leastAt[l] = ~0u;
    keyAt[l] = least;
  }
  const uint32_t* __restrict const keyOf = keyAt;
  for (uint32_t l = kMinMatch; l <= top; ++l) {
    const uint32_t total = here + (keyOf[l] >> 16) + priceOf[l];
    const uint32_t old = bitsAt[l];
    const bool better = total < old;
    bitsAt[l] = better ? total : old;
    choiceAt[l] = better ? ((keyOf[l] & 0xFFFF) << kLengthBits | l) : choiceAt[l];
  }
}

// A group of lengths for each source longer than the next, from the longest
// down to lowest, whose branches are few or foreseen.
template <uint32_t kWidth>
void PassSteps::GroupSteps(const OptimalSource* sources, uint32_t count, uint32_t lowest,
                           const uint32_t* distanceBits, uint32_t here, const uint32_t* __restrict priceOf,
                           uint32_t* __restrict bitsAt, uint32_t* __restrict choiceAt) {
  uint64_t bestKey = ~uint64_t{0};
  uint32_t length = sources[0].Length();
  for (uint32_t k = 0; k < count && length >= lowest; ++k) {
    const uint64_t key = uint64_t{distanceBits[sources[k].Code()]} << 16 | sources[k].distance;
    bestKey = key < bestKey ? key : bestKey;
    const uint32_t shorter = k + 1 < count ? sources[k + 1].Length() : kMinMatch - 1;
    const uint32_t floor = std::max(shorter + 1, lowest);
    if (length < floor) continue;
    const uint32_t base = here + static_cast<uint32_t>(bestKey >> 16);
    const uint32_t choice = static_cast<uint32_t>(bestKey & 0xFFFF) << kLengthBits;
    if constexpr (kWidth != 0) {
      LaneRange<kWidth>(base, choice, floor, length, priceOf, bitsAt, choiceAt);
    } else {
      // Without branches, so that the lengths go in vectors: each lands on a step of its own.
      for (uint32_t l = floor; l <= length; ++l) {
        const uint32_t total = base + priceOf[l];
        const uint32_t old = bitsAt[l];
        const bool better = total < old;
        bitsAt[l] = better ? total : old;
        choiceAt[l] = better ? (choice | l) : choiceAt[l];
      }
    }
    length = floor - 1;
  }
}

void TakeSteps(const StepPass& pass, bool vectors) {
#if VELMORZE_STEP_LANES
  static const StepLanes lanes = ProcessorLanes();
  if (vectors && lanes == StepLanes::kAvx512) return PassSteps::Avx512(pass);
  if (vectors && lanes == StepLanes::kAvx2) return PassSteps::Avx2(pass);
#else
  (void)vectors;  // builds without vector lanes always take the plain steps
#endif
  PassSteps::Plain(pass);
}
