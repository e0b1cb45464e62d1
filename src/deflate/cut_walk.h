// The serial walk over a block's cut candidates, shared by the splitting on
// one thread and its replay over the seats' evaluations.
#pragma once

#include "deflate/encoder.h"

template <typename First, typename Second, typename Done>
void Encoder::WalkCuts(const BlockInfo& block, Candidate* tries, uint32_t count, uint32_t& handover, First&& first,
                       Second&& second, Done&& done) {
  bool havePrevious = false;
  uint32_t previousConsumed = 0;
  uint32_t previousK = 0;
  for (uint32_t k = 0; k < count; ++k) {
    Candidate& c = tries[k];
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
