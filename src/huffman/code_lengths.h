// Length-limited Huffman code lengths and canonical, bit-reversed codes.
#pragma once

#include <cstdint>

struct CodeEntry {
  uint32_t weight;  // frequency; while building, the total weight of a subtree's head
  uint32_t next;    // while building: next leaf of the same subtree, or kNoEntry
  uint32_t code;    // the code of len bits, bit-reversed (most significant bit in bit 0)
  uint32_t len;     // 0: no code
  uint32_t symbol;
};

inline constexpr uint32_t kWorkEntries = 288;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

extern CodeEntry WorkEntries[kWorkEntries];

// Code lengths of at most maxlen bits for n <= 288 frequencies.
void BuildLengths(const uint32_t* freq, uint32_t n, uint8_t* lengths, uint32_t maxlen);
// Canonical codes for n lengths into WorkEntries; count = 1 + last symbol with a length (1 if none).
void AssignCodes(const uint8_t* lengths, uint32_t n, uint32_t& count);
