// How few bits one block covering a byte range would cost.
#pragma once

#include <cstdint>

struct RangeEstimate {
  uint32_t bits;
  uint32_t consumed;
  uint32_t reach;
  uint8_t passes;
  uint8_t type;
};

uint32_t EvaluateRange(uint32_t start, uint32_t length, uint32_t handover, RangeEstimate& result);

// Copies MatchLen over [from, to) into ParseLen and ScratchLen.
void ResetWorkingLengths(uint32_t from, uint32_t to);
