#include "deflate/cost_model.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "deflate/block_types.h"
#include "huffman/run_counts.h"

namespace {

inline constexpr uint32_t kMissingCodeBits = 15;
// How far counts may differ and still be made alike, tried in turn.
inline constexpr uint32_t kRunSteps[] = {1, 2, 3, 4, 6, 8, 12, 16, 32};
inline constexpr uint32_t kSearchRunSteps[] = {2, 8};
// The shortest longest code tried for a written block's code, and the
// most sweeps of its search.
inline constexpr uint32_t kLeastCodeLimit = 9;
inline constexpr uint32_t kWrittenCodeSweeps = 3;

// The extra bits of each literal/length and distance symbol, looked up: a
// code is priced this way for every range the block search tries. Sized
// for the fixed code's 288 and 32 symbols.
constexpr std::array<uint8_t, 288> kLitLenExtraBits = [] {
  std::array<uint8_t, 288> extra{};
  for (uint32_t s = 261; s <= 284; ++s) extra[s] = static_cast<uint8_t>(((s - 257) >> 2) - 1);
  return extra;
}();
constexpr std::array<uint8_t, 32> kDistExtraBits = [] {
  std::array<uint8_t, 32> extra{};
  for (uint32_t k = 2; k < 32; ++k) extra[k] = static_cast<uint8_t>((k >> 1) - 1);
  return extra;
}();

inline uint32_t CodeBits(const CodeEntry& entry) { return entry.len != 0 ? entry.len : kMissingCodeBits; }

inline uint32_t DistanceExtra(uint32_t code) { return code < 2 ? 0 : (code >> 1) - 1; }

}  // namespace

uint32_t ScaledLog2(uint64_t x) {
  const uint32_t whole = 63 - static_cast<uint32_t>(__builtin_clzll(x));
  // x / 2^whole in [1, 2), as y / 2^31.
  uint64_t y = whole >= 31 ? x >> (whole - 31) : x << (31 - whole);
  uint32_t result = whole * kEntropyScale;
  for (uint32_t bit = kEntropyScale >> 1; bit != 0; bit >>= 1) {
    y = (y * y) >> 31;
    if (y >= uint64_t{1} << 32) {
      y >>= 1;
      result += bit;
    }
  }
  return result;
}

namespace {

// A symbol's price from its share of the counts (sumLog the log of their sum).
inline uint32_t SharePrice(uint32_t sumLog, uint32_t count) { return sumLog - ScaledLog2(count != 0 ? count : 1); }

// Symbols counted alike may swap their lengths at no cost to the symbols:
// each takes, of the lengths of its count, its left neighbour's where one
// is left, else its own where left, so equal lengths gather in runs the
// header describes cheaply. Kept where that costs less; returns the bits.
uint32_t ArrangeTies(BlockCode& code, const uint32_t* literals, const uint32_t* distances, uint32_t bits) {
  const uint32_t numLitLen = code.NumLitLen;
  const uint32_t numDist = code.NumDist;
  uint8_t arranged[286 + 30];
  bool moved = false;
  for (const bool isLiteral : {true, false}) {
    const uint32_t* const counts = isLiteral ? literals : distances;
    const CodeEntry* const table = isLiteral ? code.LitLenTable : code.DistTable;
    const uint32_t n = isLiteral ? numLitLen : numDist;
    uint8_t* const out = arranged + (isLiteral ? 0 : numLitLen);
    // The lengths of each count not yet given out, by length.
    std::vector<std::pair<uint32_t, std::array<uint16_t, kMaxCodeBits + 1>>> left;
    const auto pool = [&](uint32_t count) -> std::array<uint16_t, kMaxCodeBits + 1>& {
      for (auto& entry : left) {
        if (entry.first == count) return entry.second;
      }
      left.push_back({count, {}});
      return left.back().second;
    };
    for (uint32_t s = 0; s < n; ++s) {
      if (counts[s] != 0) ++pool(counts[s])[table[s].len];
    }
    for (uint32_t s = 0; s < n; ++s) {
      out[s] = static_cast<uint8_t>(table[s].len);
      if (counts[s] == 0) continue;
      std::array<uint16_t, kMaxCodeBits + 1>& lengths = pool(counts[s]);
      const uint32_t previous = s > 0 ? out[s - 1] : kMaxCodeBits + 1;
      const uint32_t taken = previous <= kMaxCodeBits && lengths[previous] != 0 ? previous
                             : lengths[table[s].len] != 0                       ? table[s].len
                                                                                : 0;
      uint32_t length = taken;
      while (lengths[length] == 0) ++length;
      --lengths[length];
      moved = moved || length != table[s].len;
      out[s] = static_cast<uint8_t>(length);
    }
  }
  if (!moved) return bits;
  BlockCode tried = code;
  for (uint32_t s = 0; s < numLitLen; ++s) tried.LitLenTable[s].len = arranged[s];
  for (uint32_t k = 0; k < numDist; ++k) tried.DistTable[k].len = arranged[numLitLen + k];
  std::memcpy(tried.Lengths, arranged, numLitLen + numDist);
  tried.DescribeTrees(numLitLen + numDist);
  const uint32_t triedBits = CountedBits(tried, literals, distances, kDynamicBlock);
  if (triedBits >= bits) return bits;
  tried.AssignCodes();
  code = tried;
  return triedBits;
}

// A written block's code, searched one choice at a time: each alphabet's
// counts as they are or made alike at each step, and its longest code at
// each length down to kLeastCodeLimit; every choice is tried with the
// others as they stand, and the sweeps go on while one gains. Fewer long
// codes or longer runs may save more in the header than they cost the
// symbols. Leaves the cheapest built; returns its bits.
uint32_t SearchWrittenCode(BlockCode& code, const uint32_t* literals, const uint32_t* distances, uint32_t step,
                           uint32_t bits) {
  constexpr size_t kChoices = std::size(kRunSteps) + 1;
  uint32_t alikeLiterals[kChoices][288];
  uint32_t alikeDistances[kChoices][32] = {};
  uint32_t choice[4] = {0, 0, kMaxCodeBits, kMaxCodeBits};  // literal and distance steps, then limits
  for (size_t i = 0; i < kChoices; ++i) {
    const uint32_t s = i == 0 ? 0 : kRunSteps[i - 1];
    CountsAlikeInRuns(literals, 286, s, alikeLiterals[i]);
    CountsAlikeInRuns(distances, 30, s, alikeDistances[i]);
    if (s == step) choice[0] = choice[1] = static_cast<uint32_t>(i);
  }
  const auto build = [&](const uint32_t* tried, bool withCodes) {
    code.MaxLiteralBits = tried[2];
    code.MaxDistanceBits = tried[3];
    if (withCodes) {
      code.BuildCodeFromCounts(alikeLiterals[tried[0]], alikeDistances[tried[1]]);
    } else {
      code.RebuildLengths(alikeLiterals[tried[0]], alikeDistances[tried[1]], true, true);
    }
    code.MaxLiteralBits = code.MaxDistanceBits = kMaxCodeBits;
    return ArrangeTies(code, literals, distances, CountedBits(code, literals, distances, kDynamicBlock));
  };
  bits = std::min(bits, build(choice, false));
  for (uint32_t sweep = 0; sweep < kWrittenCodeSweeps; ++sweep) {
    bool gained = false;
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t first = c < 2 ? 0 : kLeastCodeLimit;
      const uint32_t last = c < 2 ? static_cast<uint32_t>(kChoices) - 1 : kMaxCodeBits;
      for (uint32_t value = first; value <= last; ++value) {
        if (value == choice[c]) continue;
        uint32_t tried[4] = {choice[0], choice[1], choice[2], choice[3]};
        tried[c] = value;
        const uint32_t triedBits = build(tried, false);
        if (triedBits < bits) {
          bits = triedBits;
          choice[c] = value;
          gained = true;
        }
      }
    }
    if (!gained) break;
  }
  build(choice, true);
  return bits;
}

// A code from the counts is the shortest for the symbols, but its lengths
// may cost more to describe than they save: codes from counts made alike in
// runs are tried too, each priced on the true counts. Codes go only to the
// one kept: the others are priced by their lengths.
uint32_t CheapestOver(BlockCode& code, const uint32_t* literals, const uint32_t* distances, const uint32_t* steps,
                      size_t count, bool keepBest, bool limits = false) {
  code.BuildCodeFromCounts(literals, distances, false);
  uint32_t bestBits = CountedBits(code, literals, distances, kDynamicBlock);
  uint32_t bestStep = 0;
  uint32_t builtStep = 0;
  uint32_t alikeLiterals[288];
  uint32_t alikeDistances[32] = {};
  // The counts the current lengths come from: a step whose counts made alike
  // are the same for an alphabet keeps its lengths, and one the same for
  // both is the same code, which cannot be cheaper.
  uint32_t builtLiterals[286];
  uint32_t builtDistances[30];
  std::memcpy(builtLiterals, literals, sizeof builtLiterals);
  std::memcpy(builtDistances, distances, sizeof builtDistances);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t step = steps[i];
    CountsAlikeInRuns(literals, 286, step, alikeLiterals);
    CountsAlikeInRuns(distances, 30, step, alikeDistances);
    const bool literalsChanged = std::memcmp(alikeLiterals, builtLiterals, sizeof builtLiterals) != 0;
    const bool distancesChanged = std::memcmp(alikeDistances, builtDistances, sizeof builtDistances) != 0;
    if (!literalsChanged && !distancesChanged) continue;
    code.RebuildLengths(alikeLiterals, alikeDistances, literalsChanged, distancesChanged);
    if (literalsChanged) std::memcpy(builtLiterals, alikeLiterals, sizeof builtLiterals);
    if (distancesChanged) std::memcpy(builtDistances, alikeDistances, sizeof builtDistances);
    builtStep = step;
    const uint32_t bits = CountedBits(code, literals, distances, kDynamicBlock);
    if (bits < bestBits) {
      bestBits = bits;
      bestStep = step;
    }
  }
  if (!keepBest) return bestBits;
  if (limits) return SearchWrittenCode(code, literals, distances, bestStep, bestBits);
  if (builtStep != bestStep) {
    CountsAlikeInRuns(literals, 286, bestStep, alikeLiterals);
    CountsAlikeInRuns(distances, 30, bestStep, alikeDistances);
    code.BuildCodeFromCounts(alikeLiterals, alikeDistances);
  } else {
    code.AssignCodes();
  }
  return bestBits;
}

}  // namespace

CostModel CodeCosts(const BlockCode& code) {
  CostModel costs;
  for (uint32_t b = 0; b < 256; ++b) costs.literal[b] = CodeBits(code.LitLenTable[b]);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l)
    costs.length[l] = CodeBits(code.LitLenTable[257 + LenCode[l]]) + LengthExtraBits(l);
  for (uint32_t k = 0; k < 30; ++k) costs.distance[k] = CodeBits(code.DistTable[k]) + DistanceExtra(k);
  std::fill(std::begin(costs.length) + kMaxMatch + 1, std::end(costs.length), 0);
  return costs;
}

// Fractional prices settle elsewhere than whole-bit code lengths.
CostModel ShareCosts(const uint32_t* literals, const uint32_t* distances) {
  CostModel costs;
  uint64_t literalSum = 0;
  uint64_t distanceSum = 0;
  for (uint32_t s = 0; s < 286; ++s) literalSum += literals[s];
  for (uint32_t k = 0; k < 30; ++k) distanceSum += distances[k];
  // With no counts at all, every symbol as one of its alphabet alike.
  const uint32_t literalLog = ScaledLog2(literalSum != 0 ? literalSum : 286);
  const uint32_t distanceLog = ScaledLog2(distanceSum != 0 ? distanceSum : 30);
  for (uint32_t b = 0; b < 256; ++b) costs.literal[b] = SharePrice(literalLog, literals[b]);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l)
    costs.length[l] = SharePrice(literalLog, literals[257 + LenCode[l]]) + kEntropyScale * LengthExtraBits(l);
  for (uint32_t k = 0; k < 30; ++k)
    costs.distance[k] = SharePrice(distanceLog, distances[k]) + kEntropyScale * DistanceExtra(k);
  std::fill(std::begin(costs.length) + kMaxMatch + 1, std::end(costs.length), 0);
  return costs;
}

uint32_t CountedBits(const BlockCode& code, const uint32_t* literals, const uint32_t* distances, uint8_t type) {
  uint32_t total = type == kDynamicBlock ? code.TreeCost() : 3;
  for (uint32_t s = 0; s < code.NumLitLen; ++s) total += literals[s] * (code.LitLenTable[s].len + kLitLenExtraBits[s]);
  for (uint32_t k = 0; k < code.NumDist; ++k) total += distances[k] * (code.DistTable[k].len + kDistExtraBits[k]);
  return total;
}

uint32_t BuildCheapestCode(BlockCode& code, const uint32_t* literals, const uint32_t* distances) {
  return CheapestOver(code, literals, distances, kRunSteps, std::size(kRunSteps), true);
}

uint32_t BuildWrittenCode(BlockCode& code, const uint32_t* literals, const uint32_t* distances) {
  return CheapestOver(code, literals, distances, kRunSteps, std::size(kRunSteps), true, true);
}

uint32_t CheapCodeBits(BlockCode& code, const uint32_t* literals, const uint32_t* distances) {
  return CheapestOver(code, literals, distances, kSearchRunSteps, std::size(kSearchRunSteps), false);
}

uint32_t FixedBits(const uint32_t* literals, const uint32_t* distances) {
  uint32_t total = 3 + 7;  // header and end of block
  for (uint32_t s = 0; s < 256; ++s) total += literals[s] * (s < 144 ? 8 : 9);
  for (uint32_t s = 257; s < 286; ++s) {
    const uint32_t extra = (s >= 261 && s <= 284) ? ((s - 257) >> 2) - 1 : 0;
    total += literals[s] * ((s < 280 ? 7 : 8) + extra);
  }
  for (uint32_t k = 0; k < 30; ++k) total += distances[k] * (5 + DistanceExtra(k));
  return total;
}

uint32_t RangeBits(BlockCode& code, const SymbolCounts& counts, uint32_t length, uint8_t& type) {
  SymbolCounts withEnd = counts;
  ++withEnd.literals[kEndOfBlock];
  // The header a code from counts made alike saves opens cuts that pay.
  uint32_t best = CheapCodeBits(code, withEnd.literals, withEnd.distances);
  type = kDynamicBlock;
  const uint32_t fixed = FixedBits(counts.literals, counts.distances);
  if (fixed < best) {
    best = fixed;
    type = kFixedBlock;
  }
  if (length <= kMaxStoredBytes && StoredBits(length) < best) {
    best = StoredBits(length);
    type = kStoredBlock;
  }
  return best;
}
