// Costing and writing one Deflate block.
//
// CountBlockBits prices a block under the code its own parse gives (or the
// fixed code) and, while it walks, turns every match that costs more than its
// literals into literals: range evaluation calls it pass after pass so that
// each pass's code is built from the previous pass's thinner parse.
// WriteBlock walks the same parse after the write-time refinement and sends
// it. Both count into BitCount, so a block's size is a difference of two
// BitCount values.

#include "deflate/block_cost.h"

#include <cassert>
#include <cstring>

#include "core/break_check.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/refine_parse.h"
#include "huffman/block_code.h"
#include "model/analysis.h"
#include "model/deflate_tables.h"

bool ParseChanged = false;

namespace {

inline constexpr uint32_t kMaxStoredLength = 65535;

inline uint32_t RunExtraBits(uint32_t symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

// The current code's prices, laid out for the cost walk: bits per literal, per
// match length (code and extra bits) and per distance code (code and extra
// bits). A symbol without a code is priced by its extra bits alone, as the
// code tables themselves would give.
uint8_t literalPrice[256];
uint16_t lengthPrice[kMaxMatch + 1];
uint8_t distancePrice[30];

void PriceCurrentCode() {
  for (uint32_t b = 0; b < 256; ++b) literalPrice[b] = static_cast<uint8_t>(LitLenTable[b].len);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l) {
    lengthPrice[l] = static_cast<uint16_t>(LitLenTable[257 + LenCode[l]].len + LengthExtraBits(l));
  }
  for (uint32_t k = 0; k < 30; ++k) {
    distancePrice[k] = static_cast<uint8_t>(DistTable[k].len + (k < 2 ? 0 : (k >> 1) - 1));
  }
}

void ChooseCode(uint32_t start, uint32_t length, uint8_t type) {
  if (type == kFixedBlock) {
    UseFixedCode();
  } else if (type == kDynamicBlock) {
    BuildBlockCode(start, length);
  }
}

}  // namespace

uint32_t CountBlockBits(uint32_t start, uint32_t length, uint32_t /*final*/, uint8_t type,
                        uint32_t& bits) {
  CheckBreak();
  if (start == 0) ResetBits();
  const uint32_t startBits = BitCount;
  ChooseCode(start, length, type);

  uint32_t count = 3;
  if (type == kDynamicBlock) {
    count += 14 + 3 * NumCodeLen;
    for (uint32_t r = 0; r < NumLenRuns; ++r) {
      const uint32_t symbol = LenRuns[r].symbol;
      count += CodeLenTable[symbol].len + RunExtraBits(symbol);
    }
  }

  uint32_t consumed;
  if (type == kStoredBlock) {
    if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
    count += 32 + 8 * length;
    consumed = length;
  } else {
    PriceCurrentCode();
    const uint8_t* const bytes = FileBuffer;
    const bool dropFirstOnly = (settings.xvalue & 1) != 0;
    const uint32_t end = start + length;
    uint32_t p = start;
    while (p < end) {
      const uint32_t matchLength = ParseLen[p];
      if (matchLength < kMinMatch) {
        count += literalPrice[bytes[p]];
        ++p;
        continue;
      }
      const uint32_t distance = p - FileInfo[p].source;
      const uint32_t matchCost = lengthPrice[matchLength] + distancePrice[DistCode[distance]];
      uint32_t literalCost = 0;
      for (uint32_t k = 0; k < matchLength; ++k) {
        const uint32_t literalBits = literalPrice[bytes[p + k]];
        if (literalCost >= matchCost || literalBits == 0) {
          literalCost = kInfiniteBits;
          break;
        }
        literalCost += literalBits;
      }
      if (literalCost < matchCost) {
        ParseChanged = true;
        if (dropFirstOnly) {
          ParseLen[p] = 0;
          count += literalPrice[bytes[p]];
          ++p;
        } else {
          std::memset(ParseLen + p, 0, sizeof(uint16_t) * matchLength);
          count += literalCost;
          p += matchLength;
        }
      } else {
        count += matchCost;
        p += matchLength;
      }
    }
    count += LitLenTable[kEndOfBlock].len;
    consumed = p - start;
  }

  BitCount = startBits + count;
  bits = count;
  return consumed;
}

uint32_t WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits) {
  CheckBreak();
  if (start == 0) ResetBits();
  const uint32_t startBits = BitCount;
  ChooseCode(start, length, type);
  if (type != kStoredBlock) RefineParse(start, length, type);

  WriteBits(1, final != 0 ? 1 : 0);
  WriteBits(2, type);

  uint32_t consumed;
  if (type == kStoredBlock) {
    if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
    if (BitCount % 8 != 0) WriteBits(8 - BitCount % 8, 0);
    WriteBits(16, length);
    WriteBits(16, length ^ 0xFFFF);
    for (uint32_t p = start; p < start + length; ++p) WriteBits(8, FileBuffer[p]);
    consumed = length;
  } else {
    if (type == kDynamicBlock) {
      WriteBits(5, NumLitLen - 257);
      WriteBits(5, NumDist - 1);
      WriteBits(4, NumCodeLen - 4);
      for (uint32_t i = 0; i < NumCodeLen; ++i) WriteBits(3, CodeLenTable[CodeLengthOrder[i]].len);
      for (uint32_t r = 0; r < NumLenRuns; ++r) {
        const uint32_t symbol = LenRuns[r].symbol;
        WriteBits(CodeLenTable[symbol].len, CodeLenTable[symbol].code);
        WriteBits(RunExtraBits(symbol), LenRuns[r].extra);
      }
    }
    const uint8_t* const bytes = FileBuffer;
    const uint32_t end = start + length;
    uint32_t p = start;
    while (p < end) {
      const uint32_t matchLength = ParseLen[p];
      if (matchLength < kMinMatch) {
        const CodeEntry& literal = LitLenTable[bytes[p]];
        WriteBits(literal.len, literal.code);
        ++p;
        continue;
      }
      const uint32_t distance = p - FileInfo[p].source;
      const uint32_t lengthCode = LenCode[matchLength];
      const CodeEntry& lengthSymbol = LitLenTable[257 + lengthCode];
      WriteBits(lengthSymbol.len, lengthSymbol.code);
      const uint32_t lengthExtra = LengthExtraBits(matchLength);
      if (lengthExtra != 0) WriteBits(lengthExtra, matchLength - LenBase[lengthCode]);
      const uint32_t distanceCode = DistCode[distance];
      WriteBits(DistTable[distanceCode].len, DistTable[distanceCode].code);
      const uint32_t distanceExtra = DistanceExtraBits(distance);
      if (distanceExtra != 0) WriteBits(distanceExtra, distance - DistBase[distanceCode]);
      p += matchLength;
    }
    WriteBits(LitLenTable[kEndOfBlock].len, LitLenTable[kEndOfBlock].code);
    consumed = p - start;
  }

  bits = BitCount - startBits;
  // The refinement priced exactly what was written.
  assert(type == kStoredBlock || bits == lastRefinedBits);
  return consumed;
}
