// Lookup tables shared by the whole compressor, indexed directly by the
// quantity they translate. All are constant data the compiler computes, so
// none can be read before it is filled and every thread may read them.
#pragma once

#include <array>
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

// The first distance (1..32768) of each distance code 0..29.
inline constexpr uint32_t DistBase[30] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
    33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};

// The first length (3..258) of each length code 257..284; 285 is 258 alone.
inline constexpr uint32_t LenBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                         15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                         67, 83, 99, 115, 131, 163, 195, 227};

// The order in which a dynamic block's header sends the code-length code's lengths.
inline constexpr uint32_t CodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// The low 15 bits of x in reverse order.
constexpr uint32_t Reverse15(uint32_t x) {
  uint32_t result = 0;
  for (uint32_t i = 0; i < 15; ++i) {
    result = (result << 1) | (x & 1);
    x >>= 1;
  }
  return result;
}

// Computed by the compiler in deflate_tables.cpp, once for the program.

// CRC-32 of ZIP, one byte at a time.
extern const std::array<uint32_t, 256> CrcTable;
// Reverse15 of every 15-bit value.
extern const std::array<uint32_t, 32768> BitReverse;
// Distance 1..32768 -> code 0..29.
extern const std::array<uint32_t, 32769> DistCode;
// Length 3..258 -> length code - 257, 0..28.
extern const std::array<uint32_t, 259> LenCode;

// Extra bits of a match length (3..258) and of a distance (1..32768).
inline uint32_t LengthExtraBits(uint32_t length) {
  uint32_t s = LenCode[length];
  return (s < 4 || length == kMaxMatch) ? 0 : (s >> 2) - 1;
}
inline uint32_t DistanceExtraBits(uint32_t distance) {
  uint32_t k = DistCode[distance];
  return k < 2 ? 0 : (k >> 1) - 1;
}
