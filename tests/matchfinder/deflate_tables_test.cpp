/*
 * Checks the lookup tables used for deflate coding: length and distance codes with their bases and
 * extra bits, 15-bit reversal, the CRC-32 table and the order of code-length codes. Hand-picked
 * entries pin exact values, and loops over whole ranges check that the tables agree with one
 * another and with their helper functions.
 */
#include "matchfinder/deflate_tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Entry {
  uint32_t index;
  uint32_t value;
};

TEST(DeflateTables, LengthAndDistanceCodesAtRangeEdges) {
  // The index is the match length itself and the value counts from symbol 257. Length 10 still has
  // code 7 to itself, while 11 and 12 share code 8.
  const Entry lengths[] = {{0, 0},    {3, 0},    {4, 1},    {10, 7},   {11, 8},  {12, 8},
                           {13, 9},   {18, 11},  {19, 12},  {226, 26}, {227, 27}, {257, 27},
                           {258, 28}};
  for (const Entry& e : lengths) EXPECT_EQ(LenCode[e.index], e.value) << "length " << e.index;

  const Entry distances[] = {{0, 0},      {1, 0},      {2, 1},      {3, 2},     {4, 3},
                             {5, 4},      {6, 4},      {7, 5},      {8, 5},     {9, 6},
                             {24576, 28}, {24577, 29}, {32768, 29}};
  for (const Entry& e : distances) EXPECT_EQ(DistCode[e.index], e.value) << "distance " << e.index;
}

// Every length and distance lands in the code whose base range holds it, and
// its extra bits can carry the offset from the base.
TEST(DeflateTables, EveryLengthAndDistanceFitsItsCode) {
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l) {
    const uint32_t s = LenCode[l];
    if (l == kMaxMatch) {
      EXPECT_EQ(s, 28u);
      // The extra-bit helpers take the length or distance itself, not its code.
      EXPECT_EQ(LengthExtraBits(l), 0u);
      continue;
    }
    ASSERT_LT(s, 28u);
    // Code 27 spans 227 to 257, which is 31 lengths; the one added below makes 32, or 1 << 5.
    const uint32_t top = s == 27 ? 258 : LenBase[s + 1];
    EXPECT_LE(LenBase[s], l) << l;
    EXPECT_LT(l, top) << l;
    // 284 gives up its last extra-bit value, 258, to a code of its own.
    EXPECT_EQ(top - LenBase[s] + (s == 27 ? 1u : 0u), 1u << LengthExtraBits(l)) << l;
  }
  for (uint32_t d = 1; d <= kMaxWindow; ++d) {
    const uint32_t k = DistCode[d];
    ASSERT_LT(k, 30u);
    // Code 29 is the last, so its end is given by hand: 24577 to 32768 is 8192 distances, or 1 <<
    // 13.
    const uint32_t top = k == 29 ? 32769 : DistBase[k + 1];
    EXPECT_LE(DistBase[k], d) << d;
    EXPECT_LT(d, top) << d;
    EXPECT_EQ(top - DistBase[k], 1u << DistanceExtraBits(d)) << d;
  }
}

TEST(DeflateTables, ExtraBitsOfTheLongestAndFarthestMatches) {
  EXPECT_EQ(257 + LenCode[258], 285u);
  EXPECT_EQ(LengthExtraBits(258), 0u);
  EXPECT_EQ(257 + LenCode[257], 284u);
  EXPECT_EQ(LengthExtraBits(257), 5u);
  EXPECT_EQ(257 - LenBase[LenCode[257]], 30u);

  EXPECT_EQ(DistCode[32768], 29u);
  EXPECT_EQ(DistanceExtraBits(32768), 13u);
  // The farthest distance sets all 13 extra bits: 32768 - 24577 = 8191.
  EXPECT_EQ(32768 - DistBase[DistCode[32768]], 8191u);
  EXPECT_EQ(DistCode[4], 3u);
  EXPECT_EQ(DistanceExtraBits(4), 0u);
}

TEST(DeflateTables, BitReversal) {
  // Bit 0 trades places with bit 14, so 1 becomes 16384, and 6, bits 1 and 2, becomes 8192 + 4096
  // = 12288.
  const Entry cases[] = {{0, 0}, {1, 16384}, {16384, 1}, {6, 12288}, {32767, 32767}, {0x5555, 0x5555}};
  for (const Entry& e : cases) EXPECT_EQ(BitReverse[e.index], e.value) << e.index;
  for (uint32_t i = 0; i < 32768; ++i) {
    ASSERT_EQ(BitReverse[BitReverse[i]], i);
    ASSERT_EQ(Reverse15(i), BitReverse[i]);
  }
  // Bits above the low 15 are ignored.
  EXPECT_EQ(Reverse15(0xFFFF8001u), 16384u);
}

TEST(DeflateTables, CrcTableGivesTheZipChecksum) {
  EXPECT_EQ(CrcTable[0], 0u);
  EXPECT_EQ(CrcTable[1], 0x77073096u);
  EXPECT_EQ(CrcTable[128], 0xEDB88320u);
  EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);

  const char* text = "123456789";
  // CRC-32 starts from all ones and is inverted at the end; without both steps the table would not
  // give the standard check value.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < std::strlen(text); ++i)
    crc = CrcTable[(crc ^ static_cast<uint8_t>(text[i])) & 0xFF] ^ (crc >> 8);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(DeflateTables, CodeLengthOrderIsAPermutation) {
  // Deflate sends code-length code lengths in this order, so zeros at its end can be left out; one
  // swapped entry would make block headers unreadable to other decoders.
  const uint32_t expected[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (uint32_t i = 0; i < 19; ++i) EXPECT_EQ(CodeLengthOrder[i], expected[i]);
}

}  // namespace
