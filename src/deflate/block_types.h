// The Deflate block types and the cost that no block reaches.
#pragma once

#include <cstdint>

inline constexpr uint8_t kStoredBlock = 0;
inline constexpr uint8_t kFixedBlock = 1;
inline constexpr uint8_t kDynamicBlock = 2;
inline constexpr uint32_t kInfiniteBits = 0xFFFFFFFFu;
