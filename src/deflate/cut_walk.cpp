/*
 * Narrows a block's cuts to those away from its ends, then puts the cheapest pair in its place if
 * that saves bits.
 */
#include "deflate/cut_walk.h"

void CutCandidates(uint32_t length, uint32_t numsplits, uint32_t& jLow, uint32_t& jHigh) {
  jLow = 1;
  jHigh = numsplits;
  for (uint32_t k = 1;; ++k) {
    // For 100 bytes and 20 splits, k = 1 gives 5 and k = 2 gives 10, which stops: j runs from 2 to
    // 18.
    const uint64_t q = uint64_t{k} * length / numsplits;
    if (q > 8) break;
    jLow = k + 1;
    jHigh = numsplits - k;
    if (jLow >= jHigh) break;
  }
}

bool AppendBestSplit(const BlockInfo& block, const CutCandidate* tries, uint32_t count, uint32_t& handover,
                     SweepOutput& out) {
  const CutCandidate* best = nullptr;
  uint64_t bestSum = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const CutCandidate& c = tries[k];
    // Parts that together end elsewhere than the block cover other bytes, so their bits don't
    // compare.
    if (!c.valid || c.first.consumed + c.second.consumed != block.consumed) continue;
    const uint64_t sum = uint64_t{c.first.bits} + c.second.bits;
    if (best == nullptr || sum < bestSum) {
      best = &c;
      bestSum = sum;
    }
  }
  if (best != nullptr && bestSum < block.bits) {
    out.Append(MakeBlock(block.start, best->cut, best->first));
    out.Append(MakeBlock(best->cut, block.end, best->second));
    return true;
  }
  // Only an uncut block sets handover here; a split leaves it untouched.
  out.Append(block);
  handover = block.start + block.reach;
  return false;
}
