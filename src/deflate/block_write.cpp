// Writing one Deflate block: its header, the tree description of a
// dynamic block, and the parse's symbols, the same walk as the costing's.

#include "deflate/block_write.h"

#include "matchfinder/deflate_tables.h"

namespace {

inline constexpr uint32_t kMaxStoredLength = 65535;

inline uint32_t RunExtraBits(uint32_t symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

}  // namespace

// Code must already be the one for this type, since it is read here and not chosen. The last match
// may run past the block's end and the result includes the excess: with length 100, a match of 10
// at offset 95 returns 105.
uint32_t BlockWriter::SendBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type) {
  output.WriteBits(1, final != 0 ? 1 : 0);
  output.WriteBits(2, type);

  if (type == kStoredBlock) {
    if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
    // Stored data starts on a byte boundary. At BitCount 43 the remainder is 3, so 5 zero bits
    // follow; at remainder 0 the test avoids a whole extra zero byte.
    if (output.BitCount % 8 != 0) output.WriteBits(8 - output.BitCount % 8, 0);
    output.WriteBits(16, length);
    output.WriteBits(16, length ^ 0xFFFF);
    for (uint32_t p = start; p < start + length; ++p) output.WriteBits(8, file.FileBuffer[p]);
    return length;
  }
  if (type == kDynamicBlock) {
    // The three counts are sent less their smallest values, so 286 literal and length codes go out
    // as 29.
    output.WriteBits(5, code.NumLitLen - 257);
    output.WriteBits(5, code.NumDist - 1);
    output.WriteBits(4, code.NumCodeLen - 4);
    for (uint32_t i = 0; i < code.NumCodeLen; ++i) output.WriteBits(3, code.CodeLenTable[CodeLengthOrder[i]].len);
    for (uint32_t r = 0; r < code.NumLenRuns; ++r) {
      const uint32_t symbol = code.LenRuns[r].symbol;
      output.WriteBits(code.CodeLenTable[symbol].len, code.CodeLenTable[symbol].code);
      output.WriteBits(RunExtraBits(symbol), code.LenRuns[r].extra);
    }
  }
  const uint8_t* const bytes = file.FileBuffer;
  const FileInfoRecord* const FileInfo = file.FileInfo;
  const uint16_t* const ParseLen = lengths.ParseLen;
  const uint32_t end = start + length;
  uint32_t p = start;
  while (p < end) {
    const uint32_t matchLength = ParseLen[p];
    if (matchLength < kMinMatch) {
      // WriteBits sends the lowest bit first, while Deflate packs a Huffman code from its highest
      // bit, so the table has to hold its codes bit-reversed.
      const CodeEntry& literal = code.LitLenTable[bytes[p]];
      output.WriteBits(literal.len, literal.code);
      ++p;
      continue;
    }
    const uint32_t distance = p - FileInfo[p].source;
    const uint32_t lengthCode = LenCode[matchLength];
    const CodeEntry& lengthSymbol = code.LitLenTable[257 + lengthCode];
    output.WriteBits(lengthSymbol.len, lengthSymbol.code);
    const uint32_t lengthExtra = LengthExtraBits(matchLength);
    // Length 12 shares a code with 11, the base, so its one extra bit is 1.
    if (lengthExtra != 0) output.WriteBits(lengthExtra, matchLength - LenBase[lengthCode]);
    const uint32_t distanceCode = DistCode[distance];
    output.WriteBits(code.DistTable[distanceCode].len, code.DistTable[distanceCode].code);
    const uint32_t distanceExtra = DistanceExtraBits(distance);
    if (distanceExtra != 0) output.WriteBits(distanceExtra, distance - DistBase[distanceCode]);
    p += matchLength;
  }
  output.WriteBits(code.LitLenTable[kEndOfBlock].len, code.LitLenTable[kEndOfBlock].code);
  return p - start;
}
