// Costing one Deflate block.
//
// CountBlockBits prices a block under the code its own parse gives (or the
// fixed code) and, while it walks, turns every match that costs more than its
// literals into literals: range evaluation calls it pass after pass so that
// each pass's code is built from the previous pass's thinner parse.
// BlockWriter::SendBlock walks the same parse after the write-time
// refinement and sends it. Both count into BitCount, so a block's size is a
// difference of two BitCount values.

#include <cstring>

#include "deflate/block_cost.h"

#include "matchfinder/deflate_tables.h"

namespace {

inline constexpr uint32_t kMaxStoredLength = 65535;

inline uint32_t RunExtraBits(uint32_t symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

}  // namespace

// A symbol without a code is priced by its extra bits alone, as the code
// tables themselves would give.
void BlockCost::PriceCurrentCode() {
  for (uint32_t b = 0; b < 256; ++b) literalPrice[b] = static_cast<uint8_t>(code.LitLenTable[b].len);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l) {
    lengthPrice[l] = static_cast<uint16_t>(code.LitLenTable[257 + LenCode[l]].len + LengthExtraBits(l));
  }
  for (uint32_t k = 0; k < 30; ++k) {
    distancePrice[k] = static_cast<uint8_t>(code.DistTable[k].len + (k < 2 ? 0 : (k >> 1) - 1));
  }
}

void BlockCost::ChooseCode(uint32_t start, uint32_t length, uint8_t type) {
  if (type == kFixedBlock) {
    code.UseFixedCode();
  } else if (type == kDynamicBlock) {
    const LiteralIndex* const literals = file.literals;
    const bool sparse = literals != nullptr && literals->Sparse(start, start + length);
    code.BuildBlockCode(file.FileBuffer, file.FileInfo, lengths.ParseLen, start, length, sparse ? literals : nullptr);
  }
}

// The match at p, or its literals when they are cheaper; then the match is
// dropped from the parse (only its first position under -x1).
inline BlockCost::WalkStep BlockCost::PriceMatch(uint32_t p, uint32_t matchLength, bool dropFirstOnly) {
  const uint8_t* const bytes = file.FileBuffer;
  const uint32_t distance = p - file.FileInfo[p].source;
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

// The literal bits of a listed start's match, or kInfiniteBits once they
// reach matchCost or a byte has no code.
inline uint32_t BlockCost::ListedLiteralBits(const LiteralIndex::MatchStart& at, uint32_t matchLength,
                                             uint32_t matchCost) const {
  uint32_t literalCost = 0;
  for (uint32_t k = 0; k < matchLength; ++k) {
    const uint32_t literalBits = literalPrice[k < 3 ? at.head[k] : file.FileBuffer[at.position + k]];
    if (literalCost >= matchCost || literalBits == 0) return kInfiniteBits;
    literalCost += literalBits;
  }
  return literalCost;
}

// The match at a listed start or its literals, reading its record for the source and the first bytes.
inline BlockCost::WalkStep BlockCost::PriceListedMatch(const LiteralIndex::MatchStart& at, uint32_t matchLength,
                                                       bool dropFirstOnly) {
  const uint32_t matchCost = lengthPrice[matchLength] + distancePrice[at.distanceCode];
  const uint32_t literalCost = ListedLiteralBits(at, matchLength, matchCost);
  if (literalCost >= matchCost) return {matchLength, matchCost};
  return DropMatch(at.position, matchLength, literalCost, dropFirstOnly);
}

inline BlockCost::WalkStep BlockCost::DropMatch(uint32_t p, uint32_t matchLength, uint32_t literalCost,
                                                bool dropFirstOnly) {
  ParseChanged = true;
  if (dropFirstOnly) {
    lengths.ParseLen[p] = 0;
    if (dropLog != nullptr) dropLog->push_back({p, 1});
    lengths.MarkParse(p, p + 1);
    return {1, literalPrice[file.FileBuffer[p]]};
  }
  std::memset(lengths.ParseLen + p, 0, sizeof(uint16_t) * matchLength);
  if (dropLog != nullptr) dropLog->push_back({p, matchLength});
  lengths.MarkParse(p, p + matchLength);
  return {matchLength, literalCost};
}

// The literal prices of the first n bytes of a listed start.
inline uint32_t BlockCost::HeadPrice(const LiteralIndex::MatchStart& at, uint32_t n) const {
  uint32_t bits = 0;
  for (uint32_t k = 0; k < n; ++k) bits += literalPrice[k < 3 ? at.head[k] : file.FileBuffer[at.position + k]];
  return bits;
}

// Walks the parse over [start, end) and adds its bits to count; returns where
// the walk stopped (past end when a match runs over it).
uint32_t BlockCost::PriceEachPosition(uint32_t start, uint32_t end, uint32_t& count) {
  const uint8_t* const bytes = file.FileBuffer;
  const uint16_t* const ParseLen = lengths.ParseLen;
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
uint32_t BlockCost::PriceMatchStarts(uint32_t start, uint32_t end, uint32_t& count) {
  const bool dropFirstOnly = settings.DropsFirstPositionOnly();
  const LiteralIndex* const literals = file.literals;
  const uint16_t* const ParseLen = lengths.ParseLen;
  uint32_t sum = literals->PriceBytes(start, end, literalPrice);
  LiteralIndex::StartWalk walk(*literals, end);
  uint32_t p = start;
  while (p < end) {
    const LiteralIndex::MatchStart* const next =
        walk.Next(p, [ParseLen](uint32_t q) { __builtin_prefetch(ParseLen + q); });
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

uint32_t BlockCost::StoredBodyBits(uint32_t length) {
  if (length > kMaxStoredLength) throw "At least 65536 bytes in stored block";
  return 32 + 8 * length;
}

uint32_t BlockCost::HeaderBits(uint8_t type) const {
  uint32_t count = 3;
  if (type == kDynamicBlock) {
    count += 14 + 3 * code.NumCodeLen;
    for (uint32_t r = 0; r < code.NumLenRuns; ++r) {
      const uint32_t symbol = code.LenRuns[r].symbol;
      count += code.CodeLenTable[symbol].len + RunExtraBits(symbol);
    }
  }
  return count;
}

uint32_t BlockCost::CountBlockBits(uint32_t start, uint32_t length, uint32_t /*final*/, uint8_t type,
                                uint32_t& blockBits) {
  progress.CheckStop();
  if (start == file.encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  ChooseCode(start, length, type);

  uint32_t count = HeaderBits(type);
  uint32_t consumed;
  if (type == kStoredBlock) {
    count += StoredBodyBits(length);
    consumed = length;
  } else {
    PriceCurrentCode();
    const uint32_t end = start + length;
    const LiteralIndex* const literals = file.literals;
    const uint32_t stop = literals != nullptr && literals->Sparse(start, end) ? PriceMatchStarts(start, end, count)
                                                                              : PriceEachPosition(start, end, count);
    count += code.LitLenTable[kEndOfBlock].len;
    consumed = stop - start;
  }

  output.BitCount = startBits + count;
  blockBits = count;
  return consumed;
}

bool BlockCost::PricesFromList(uint32_t start, uint32_t end) const {
  return file.literals != nullptr && file.literals->Sparse(start, end) && !settings.DropsFirstPositionOnly();
}

BlockCost::BlockCost(const FileView& analysed, WorkingLengths& working, BlockCode& current, BitOutput& bits,
                     ProgressSink& sink, const Settings& options)
    : file(analysed), lengths(working), code(current), output(bits), progress(sink), settings(options) {}
