// Costing and writing one Deflate block.
//
// CountBlockBits prices a block under the code its own parse gives (or the
// fixed code) and, while it walks, turns every match that costs more than its
// literals into literals: range evaluation calls it pass after pass so that
// each pass's code is built from the previous pass's thinner parse.
// WriteBlock walks the same parse after the write-time refinement and sends
// it. Both count into BitCount, so a block's size is a difference of two
// BitCount values.

#include <cassert>
#include <cstring>
#include <new>

#include "core/failure.h"
#include "deflate/encoder.h"
#include "model/deflate_tables.h"

namespace {

inline constexpr uint32_t kMaxStoredLength = 65535;

inline uint32_t RunExtraBits(uint32_t symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

}  // namespace

// A symbol without a code is priced by its extra bits alone, as the code
// tables themselves would give.
void Encoder::PriceCurrentCode() {
  for (uint32_t b = 0; b < 256; ++b) literalPrice[b] = static_cast<uint8_t>(code.LitLenTable[b].len);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l) {
    lengthPrice[l] = static_cast<uint16_t>(code.LitLenTable[257 + LenCode[l]].len + LengthExtraBits(l));
  }
  for (uint32_t k = 0; k < 30; ++k) {
    distancePrice[k] = static_cast<uint8_t>(code.DistTable[k].len + (k < 2 ? 0 : (k >> 1) - 1));
  }
}

void Encoder::ChooseCode(uint32_t start, uint32_t length, uint8_t type) {
  if (type == kFixedBlock) {
    code.UseFixedCode();
  } else if (type == kDynamicBlock) {
    const bool sparse = literals != nullptr && literals->Sparse(start, start + length);
    code.BuildBlockCode(FileBuffer, FileInfo, ParseLen, start, length, sparse ? literals : nullptr);
  }
}

// The match at p, or its literals when they are cheaper; then the match is
// dropped from the parse (only its first position under -x1).
inline Encoder::WalkStep Encoder::PriceMatch(uint32_t p, uint32_t matchLength, bool dropFirstOnly) {
  const uint8_t* const bytes = FileBuffer;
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
  if (literalCost >= matchCost) return {matchLength, matchCost};
  return DropMatch(p, matchLength, literalCost, dropFirstOnly);
}

// The same at a listed start, reading its record for the source and the first bytes.
inline Encoder::WalkStep Encoder::PriceListedMatch(const LiteralIndex::MatchStart& at, uint32_t matchLength,
                                                   bool dropFirstOnly) {
  const uint32_t p = at.position;
  const uint32_t matchCost = lengthPrice[matchLength] + distancePrice[at.distanceCode];
  uint32_t literalCost = 0;
  for (uint32_t k = 0; k < matchLength; ++k) {
    const uint32_t literalBits = literalPrice[k < 3 ? at.head[k] : FileBuffer[p + k]];
    if (literalCost >= matchCost || literalBits == 0) {
      literalCost = kInfiniteBits;
      break;
    }
    literalCost += literalBits;
  }
  if (literalCost >= matchCost) return {matchLength, matchCost};
  return DropMatch(p, matchLength, literalCost, dropFirstOnly);
}

inline Encoder::WalkStep Encoder::DropMatch(uint32_t p, uint32_t matchLength, uint32_t literalCost,
                                            bool dropFirstOnly) {
  ParseChanged = true;
  if (dropFirstOnly) {
    ParseLen[p] = 0;
    if (loggingDrops) drops.push_back({p, 1});
    if (trackChanges) parseChanges.Mark(p, p + 1);
    return {1, literalPrice[FileBuffer[p]]};
  }
  std::memset(ParseLen + p, 0, sizeof(uint16_t) * matchLength);
  if (loggingDrops) drops.push_back({p, matchLength});
  if (trackChanges) parseChanges.Mark(p, p + matchLength);
  return {matchLength, literalCost};
}

// The literal prices of the first n bytes of a listed start.
inline uint32_t Encoder::HeadPrice(const LiteralIndex::MatchStart& at, uint32_t n) const {
  uint32_t bits = 0;
  for (uint32_t k = 0; k < n; ++k) bits += literalPrice[k < 3 ? at.head[k] : FileBuffer[at.position + k]];
  return bits;
}

// Walks the parse over [start, end) and adds its bits to count; returns where
// the walk stopped (past end when a match runs over it).
uint32_t Encoder::PriceEachPosition(uint32_t start, uint32_t end, uint32_t& count) {
  const uint8_t* const bytes = FileBuffer;
  const bool dropFirstOnly = settings.DropsFirstPositionOnly();
  // Summed in a local: the parse's stores could otherwise alias it.
  uint32_t sum = 0;
  uint32_t p = start;
  while (p < end) {
    const uint32_t matchLength = ParseLen[p];
    if (matchLength < kMinMatch) {
      sum += literalPrice[bytes[p]];
      ++p;
      continue;
    }
    const WalkStep step = PriceMatch(p, matchLength, dropFirstOnly);
    sum += step.bits;
    p += step.advance;
  }
  count += sum;
  return p;
}

// The same walk and sum for a range with few matches: every position is
// first priced as a literal through the index; then only the positions that
// can start a match are visited, and each match replaces the literal prices
// of the positions it covers inside the range by its own. The index's
// records of the starts stand in for the sources and the first bytes.
uint32_t Encoder::PriceMatchStarts(uint32_t start, uint32_t end, uint32_t& count) {
  const bool dropFirstOnly = settings.DropsFirstPositionOnly();
  uint32_t sum = literals->PriceBytes(start, end, literalPrice);
  LiteralIndex::StartWalk walk(*literals, end);
  uint32_t p = start;
  while (p < end) {
    const LiteralIndex::MatchStart* const next = walk.Next(p, [this](uint32_t q) { __builtin_prefetch(ParseLen + q); });
    if (next == nullptr) {
      p = end;
      break;
    }
    p = next->position;
    const uint32_t matchLength = ParseLen[p];
    if (matchLength < kMinMatch) {
      ++p;
      continue;
    }
    const WalkStep step = PriceListedMatch(*next, matchLength, dropFirstOnly);
    const uint32_t inside = p + step.advance < end ? p + step.advance : end;
    sum += step.bits - HeadPrice(*next, inside - p);
    p += step.advance;
  }
  count += sum;
  return p;
}

uint32_t Encoder::CountBlockBits(uint32_t start, uint32_t length, uint32_t /*final*/, uint8_t type,
                                uint32_t& blockBits) {
  progress.CheckStop();
  if (start == encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  ChooseCode(start, length, type);

  uint32_t count = 3;
  if (type == kDynamicBlock) {
    count += 14 + 3 * code.NumCodeLen;
    for (uint32_t r = 0; r < code.NumLenRuns; ++r) {
      const uint32_t symbol = code.LenRuns[r].symbol;
      count += code.CodeLenTable[symbol].len + RunExtraBits(symbol);
    }
  }

  uint32_t consumed;
  if (type == kStoredBlock) {
    if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
    count += 32 + 8 * length;
    consumed = length;
  } else {
    PriceCurrentCode();
    const uint32_t end = start + length;
    const uint32_t stop = literals != nullptr && literals->Sparse(start, end) ? PriceMatchStarts(start, end, count)
                                                                              : PriceEachPosition(start, end, count);
    count += code.LitLenTable[kEndOfBlock].len;
    consumed = stop - start;
  }

  output.BitCount = startBits + count;
  blockBits = count;
  return consumed;
}

uint32_t Encoder::WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& blockBits) {
  progress.CheckStop();
  if (start == encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  ChooseCode(start, length, type);
  if (type != kStoredBlock) RefineParse(start, length, type);
  if (type == kDynamicBlock && settings.optimal) {
    try {
      ReparseOptimally(start, length);
    } catch (const std::bad_alloc&) {
      throw MemoryShortage{kOptimalMemoryText};
    }
  }
  const uint32_t consumed = SendBlock(start, length, final, type);
  blockBits = output.BitCount - startBits;
  // The refinement priced exactly what was written.
  assert(type == kStoredBlock || blockBits == lastRefinedBits);
  return consumed;
}

uint32_t Encoder::SendBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type) {
  output.WriteBits(1, final != 0 ? 1 : 0);
  output.WriteBits(2, type);

  if (type == kStoredBlock) {
    if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
    if (output.BitCount % 8 != 0) output.WriteBits(8 - output.BitCount % 8, 0);
    output.WriteBits(16, length);
    output.WriteBits(16, length ^ 0xFFFF);
    for (uint32_t p = start; p < start + length; ++p) output.WriteBits(8, FileBuffer[p]);
    return length;
  }
  if (type == kDynamicBlock) {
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
  const uint8_t* const bytes = FileBuffer;
  const uint32_t end = start + length;
  uint32_t p = start;
  while (p < end) {
    const uint32_t matchLength = ParseLen[p];
    if (matchLength < kMinMatch) {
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
