// Length-limited Huffman code lengths and canonical, bit-reversed codes.
#pragma once

#include <cstdint>

#include "huffman/code_entry.h"

inline constexpr uint32_t kWorkEntries = 288;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

extern CodeEntry WorkEntries[kWorkEntries];

// Code lengths of at most maxlen bits for n <= 288 frequencies.
void BuildLengths(const uint32_t* freq, uint32_t n, uint8_t* lengths, uint32_t maxlen);
// Canonical codes for n lengths into WorkEntries; count = 1 + last symbol with a length (1 if none).
void AssignCodes(const uint8_t* lengths, uint32_t n, uint32_t& count);
