// Lookup tables shared by the whole compressor, indexed directly by the
// quantity they translate.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 258;
inline constexpr uint32_t kMaxWindow = 32768;
inline constexpr uint32_t kMaxCodeBits = 15;       // longest literal/length or distance code
inline constexpr uint32_t kMaxCodeLenBits = 7;     // longest code-length code
inline constexpr uint32_t kNumLitLenSymbols = 288; // 0..255 literals, 256 end of block, 257..287 lengths
inline constexpr uint32_t kNumDistSymbols = 32;
inline constexpr uint32_t kNumCodeLenSymbols = 19;
inline constexpr uint32_t kEndOfBlock = 256;

extern uint32_t CrcTable[256];
extern uint32_t BitReverse[32768];
extern uint32_t DistCode[32769];  // distance 1..32768 -> code 0..29
extern uint32_t LenCode[259];     // length 3..258 -> length code - 257, 0..28
extern const uint32_t DistBase[30];
extern const uint32_t LenBase[28];
extern const uint32_t CodeLengthOrder[19];

void BuildDeflateTables();
uint32_t Reverse15(uint32_t x);

// Extra bits of a match length (3..258) and of a distance (1..32768).
inline uint32_t LengthExtraBits(uint32_t length) {
  uint32_t s = LenCode[length];
  return (s < 4 || length == kMaxMatch) ? 0 : (s >> 2) - 1;
}
inline uint32_t DistanceExtraBits(uint32_t distance) {
  uint32_t k = DistCode[distance];
  return k < 2 ? 0 : (k >> 1) - 1;
}
