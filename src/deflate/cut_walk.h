// The cut candidates of a block and the serial walk over them, shared by the
// splitting on one thread and its replay over the workers' evaluations.
#pragma once

#include <cstdint>

#include "deflate/block_types.h"
#include "deflate/sweep_output.h"

// A cut of a block and the estimates of its two parts.
struct CutCandidate {
  RangeEstimate first;
  RangeEstimate second;
  uint32_t cut;
  bool valid;
};

// The cut candidates j in [jLow, jHigh) of a block of length bytes.
void CutCandidates(uint32_t length, uint32_t numsplits, uint32_t& jLow, uint32_t& jHigh);

// Appends the cheapest valid pair of parts to out when it costs fewer bits
// than the block, the first of equal ones, and returns true; else appends
// the block and hands over its reach. tries holds the block's candidates in
// their order.
bool AppendBestSplit(const BlockInfo& block, const CutCandidate* tries, uint32_t count, uint32_t& handover,
                     SweepOutput& out);

// The serial walk over a block's cut candidates tries[0, count): the
// handover from each to the next, the same-cut rule and which second parts
// are evaluated. first(k, c) gives candidate k its first part, under the
// handover before it; second(k, c, before) its second part, under the
// handover after the first (before: the one that came before the
// candidate); done(c) closes the candidate.
template <typename First, typename Second, typename Done>
void WalkCuts(const BlockInfo& block, CutCandidate* tries, uint32_t count, uint32_t& handover, First&& first,
              Second&& second, Done&& done) {
  bool havePrevious = false;
  uint32_t previousConsumed = 0;
  uint32_t previousK = 0;
  for (uint32_t k = 0; k < count; ++k) {
    CutCandidate& c = tries[k];
    first(k, c);
    const uint32_t before = handover;
    handover = block.start + c.first.reach;
    c.cut = block.start + c.first.consumed;
    c.valid = false;
    if (c.cut >= block.end) {
      havePrevious = true;
      previousConsumed = c.first.consumed;
      previousK = k;
    } else if (havePrevious && c.first.consumed == previousConsumed) {
      // The same cut as the previous candidate: its second part, dearer by 256
      // bits so that the earlier candidate keeps its place.
      c.second = tries[previousK].second;
      c.second.bits += 256;
      c.valid = true;
      previousK = k;
    } else {
      second(k, c, before);
      handover = c.cut + c.second.reach;
      havePrevious = true;
      previousConsumed = c.first.consumed;
      previousK = k;
      c.valid = true;
    }
    done(c);
  }
}
