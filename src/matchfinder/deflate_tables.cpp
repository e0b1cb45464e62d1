// The tables every part of the compressor translates through: CRC-32,
// 15-bit reversal, and the length and distance codes indexed directly by the
// length and the distance, so that the inner loops never search. They are
// defined here, not in the header, so that the compiler computes them once
// rather than in every file that reads them.

#include "matchfinder/deflate_tables.h"

// The reflected polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> CrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (uint32_t k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[n] = r;
  }
  return table;
}();

// Each entry comes from the one of half its value, which keeps the
// compiler's work to a step per entry.
constexpr std::array<uint32_t, 32768> BitReverse = [] {
  std::array<uint32_t, 32768> table{};
  for (uint32_t i = 1; i < 32768; ++i) table[i] = (table[i >> 1] >> 1) | ((i & 1) << 14);
  return table;
}();

// Entry 0 is unused and 0.
constexpr std::array<uint32_t, 32769> DistCode = [] {
  std::array<uint32_t, 32769> table{};
  for (uint32_t code = 0; code < 30; ++code) {
    const uint32_t end = code + 1 < 30 ? DistBase[code + 1] : kMaxWindow + 1;
    for (uint32_t distance = DistBase[code]; distance < end; ++distance) table[distance] = code;
  }
  return table;
}();

// Entries 0..2 are unused and 0; 258 has a code of its own.
constexpr std::array<uint32_t, 259> LenCode = [] {
  std::array<uint32_t, 259> table{};
  for (uint32_t code = 0; code < 28; ++code) {
    const uint32_t end = code + 1 < 28 ? LenBase[code + 1] : kMaxMatch;
    for (uint32_t length = LenBase[code]; length < end; ++length) table[length] = code;
  }
  table[kMaxMatch] = 28;
  return table;
}();

static_assert(DistCode[1] == 0 && DistCode[4] == 3 && DistCode[kMaxWindow] == 29);
static_assert(LenCode[kMinMatch] == 0 && LenCode[10] == 7 && LenCode[257] == 27 && LenCode[kMaxMatch] == 28);
static_assert(BitReverse[1] == 1u << 14 && BitReverse[6] == Reverse15(6) && BitReverse[32767] == 32767);
static_assert(CrcTable[1] == 0x77073096u && CrcTable[255] == 0x2D02EF8Du);
