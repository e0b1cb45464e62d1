// Range evaluation: the cheapest single block for a byte range.
//
// The three block types are tried in the order stored, fixed, dynamic, each
// with up to 64 cost passes; every pass thins the working parse, so a dynamic
// pass builds its code from the previous pass's thinner parse. The working
// lengths are managed so that every evaluation starts from a defined state:
// the part handed over from the previous range, then the analysis's lengths.

#include "core/copy_block.h"
#include "deflate/encoder.h"

namespace {
inline constexpr uint32_t kMaxPasses = 64;
inline constexpr uint32_t kStoredLimit = 65536;
}  // namespace

void Encoder::ResetWorkingLengths(uint32_t from, uint32_t to) {
  CopyRange(ParseLen, MatchLen, from, to);
  CopyRange(ScratchLen, MatchLen, from, to);
}

uint32_t Encoder::EvaluateRange(uint32_t start, uint32_t length, uint32_t handover, RangeEstimate& result) {
  CopyRange(ParseLen, ScratchLen, start, handover);
  CopyRange(SavedLen, ScratchLen, start, handover);

  uint32_t bestBits = 0xFFFFFFFFu;
  uint32_t bestConsumed = 0;
  uint32_t bestReach = 0;
  uint8_t bestPasses = 0;
  uint8_t bestType = 0;
  uint32_t maxConsumed = 0;

  for (uint8_t type = kStoredBlock; type <= kDynamicBlock; ++type) {
    if (type == kDynamicBlock) {
      const uint32_t from = CopyRange(ParseLen, SavedLen, start, handover);
      CopyRange(ParseLen, MatchLen, from, start + maxConsumed);
    }
    for (uint32_t pass = 1; pass <= kMaxPasses; ++pass) {
      ParseChanged = false;
      if (type == kStoredBlock && length >= kStoredLimit) break;
      uint32_t bits;
      const uint32_t consumed = CountBlockBits(start, length, 1, type, bits);
      if (consumed > maxConsumed) maxConsumed = consumed;
      if (bits < bestBits || (bits == bestBits && consumed > bestConsumed)) {
        bestBits = bits;
        bestConsumed = consumed;
        bestPasses = static_cast<uint8_t>(pass);
        bestType = type;
        bestReach = maxConsumed;
        CopyRange(ScratchLen, ParseLen, start, start + maxConsumed);
      }
      if (!ParseChanged) break;
    }
  }

  CopyRange(ScratchLen, SavedLen, start, handover);
  const uint32_t handedOverEnd = CopyRange(ParseLen, SavedLen, start, handover);
  const uint32_t bestEnd = CopyRange(ParseLen, ScratchLen, handedOverEnd, start + bestReach);
  CopyRange(ParseLen, MatchLen, bestEnd, start + maxConsumed);

  result.bits = bestBits;
  result.consumed = bestConsumed;
  result.reach = bestReach;
  result.passes = bestPasses;
  result.type = bestType;
  return bestConsumed;
}
