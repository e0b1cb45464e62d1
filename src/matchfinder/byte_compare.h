// Word-wise comparison of two byte strings, shared by the match searches.
#pragma once

#include <cstdint>
#include <cstring>

// Number of equal bytes of a and b from offset `from` while below `limit`.
inline uint32_t ExtendMatch(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit) {
  uint32_t m = from;
  while (m + 8 <= limit) {
    uint64_t va;
    uint64_t vb;
    std::memcpy(&va, a + m, 8);
    std::memcpy(&vb, b + m, 8);
    const uint64_t diff = va ^ vb;
    if (diff != 0) return m + static_cast<uint32_t>(__builtin_ctzll(diff) >> 3);
    m += 8;
  }
  while (m < limit && a[m] == b[m]) ++m;
  return m;
}
