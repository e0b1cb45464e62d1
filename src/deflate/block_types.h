// The Deflate block types, the cost that no block reaches, and what the
// block search knows of a block and of a range.
#pragma once

#include <cstdint>

inline constexpr uint8_t kStoredBlock = 0;
inline constexpr uint8_t kFixedBlock = 1;
inline constexpr uint8_t kDynamicBlock = 2;
inline constexpr uint32_t kInfiniteBits = 0xFFFFFFFFu;

struct BlockInfo {
  uint32_t start;
  uint32_t end;
  uint32_t bits;
  uint32_t consumed;
  uint32_t reach;
  uint8_t passes;
  uint8_t type;
};

// How few bits one block covering a byte range would cost.
struct RangeEstimate {
  uint32_t bits;
  uint32_t consumed;
  uint32_t reach;
  uint8_t passes;
  uint8_t type;
};

// The block [start, end) as the estimate found it.
inline BlockInfo MakeBlock(uint32_t start, uint32_t end, const RangeEstimate& estimate) {
  return BlockInfo{start, end, estimate.bits, estimate.consumed, estimate.reach, estimate.passes, estimate.type};
}

inline constexpr uint32_t kMaxBlocks = 262144;
