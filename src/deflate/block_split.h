// The block list of the current file, refined by splitting and merging.
#pragma once

#include <cstdint>

struct BlockInfo {
  uint32_t start;
  uint32_t end;
  uint32_t bits;
  uint32_t consumed;
  uint32_t reach;
  uint8_t passes;
  uint8_t type;
};

inline constexpr uint32_t kMaxBlocks = 262144;

extern BlockInfo BlockList[kMaxBlocks];
extern BlockInfo NextBlockList[kMaxBlocks];  // the list being built during a sweep

uint32_t SplitBlocks(uint32_t n);

// The cut indexes [jLow, jHigh) that splitting tries for a block of `length`
// bytes: cuts that leave 8 bytes or fewer for the first part are skipped, and
// as many at the top.
void CutCandidates(uint32_t length, uint32_t numsplits, uint32_t& jLow, uint32_t& jHigh);
