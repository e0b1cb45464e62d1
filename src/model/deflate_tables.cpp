// The tables every part of the compressor translates through: CRC-32,
// 15-bit reversal, and the length and distance codes indexed directly by the
// length and the distance, so that the inner loops never search.

#include "model/deflate_tables.h"

uint32_t CrcTable[256];
uint32_t BitReverse[32768];
uint32_t DistCode[32769];
uint32_t LenCode[259];

const uint32_t DistBase[30] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
    33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};

const uint32_t LenBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                              15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                              67, 83, 99, 115, 131, 163, 195, 227};

const uint32_t CodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t Reverse15(uint32_t x) {
  uint32_t result = 0;
  for (uint32_t i = 0; i < 15; ++i) {
    result = (result << 1) | (x & 1);
    x >>= 1;
  }
  return result;
}

void BuildDeflateTables() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (uint32_t k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    CrcTable[n] = r;
  }

  for (uint32_t i = 0; i < 32768; ++i) BitReverse[i] = Reverse15(i);

  // Codes 0 and 1 cover one distance each; from code 2 on every pair of codes
  // doubles the run length.
  DistCode[0] = 0;
  DistCode[1] = 0;
  DistCode[2] = 1;
  uint32_t position = 3;
  uint32_t code = 2;
  for (uint32_t run = 1; run <= 8192; run <<= 1) {
    for (uint32_t half = 0; half < 2; ++half, ++code)
      for (uint32_t i = 0; i < run; ++i) DistCode[position++] = code;
  }

  // Lengths 3..6 have a code each; then four codes per run length, and 258
  // gets a code of its own.
  LenCode[0] = LenCode[1] = LenCode[2] = LenCode[3] = 0;
  LenCode[4] = 1;
  LenCode[5] = 2;
  LenCode[6] = 3;
  position = 7;
  code = 4;
  for (uint32_t run = 1; run <= 32; run <<= 1) {
    for (uint32_t quarter = 0; quarter < 4; ++quarter, ++code)
      for (uint32_t i = 0; i < run; ++i) LenCode[position++] = code;
  }
  LenCode[258] = 28;
}
