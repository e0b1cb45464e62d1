// One symbol of a code while its lengths are built and once it is assigned.
#pragma once

#include <cstdint>

struct CodeEntry {
  uint32_t weight;  // frequency; while building, the total weight of a subtree's head
  uint32_t next;    // while building: next leaf of the same subtree, or kNoEntry
  uint32_t code;    // the code of len bits, bit-reversed (most significant bit in bit 0)
  uint32_t len;     // 0: no code
  uint32_t symbol;
};
