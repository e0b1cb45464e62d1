// Pricing a sparse range from the list of its parse's matches.
//
// The same sums as BlockCost's cost walk, but over the list instead of the
// working lengths: a pass keeps the matches that stay into a new list, and
// the fixed code's sums of a block's matches can stand in for pricing them
// one by one.

#include <cstring>

#include "deflate/listed_cost.h"

#include "matchfinder/deflate_tables.h"

namespace {
inline constexpr uint32_t kMaxStoredLength = 65535;
}  // namespace

ListedCost::ListedCost(BlockCost& costing)
    : cost(costing), file(costing.file), code(costing.code), output(costing.output), progress(costing.progress) {}

void ListedCounts::Begin(const LiteralIndex& index, uint32_t start, uint32_t end) {
  std::memset(literals, 0, sizeof(literals));
  std::memset(distances, 0, sizeof(distances));
  index.CountBytes(start, end, literals);
  ++literals[kEndOfBlock];
}

// The sum of PriceMatchStarts over the list. A dropped match leaves the
// list; its span would hold only zeros in the working lengths, which the
// walk passes as literals.
uint32_t ListedCost::PriceListed(uint32_t start, uint32_t end, const std::vector<ListedMatch>& matches,
                                std::vector<ListedMatch>& kept, ListedCounts* counts, uint32_t& count) {
  const uint8_t* const literalPrice = cost.literalPrice;
  const uint16_t* const lengthPrice = cost.lengthPrice;
  const uint8_t* const distancePrice = cost.distancePrice;
  uint32_t sum = file.literals->PriceBytes(start, end, literalPrice);
  uint32_t stop = end;
  droppedPastEnd = 0;
  const size_t n = matches.size();
  if (&kept != &matches) kept.resize(n);
  size_t keptCount = 0;
  const uint8_t* const bytes = file.FileBuffer;
  for (size_t i = 0; i < n; ++i) {
    const ListedMatch m = matches[i];
    const uint32_t p = m.at.position;
    const uint32_t matchCost = lengthPrice[m.length] + distancePrice[m.at.distanceCode];
    const uint32_t inside = p + m.length < end ? m.length : end - p;
    // One sweep for both sums; a byte without a code keeps the match, as
    // ListedLiteralBits would.
    uint32_t insideBits = 0;
    uint32_t allBits = 0;
    bool uncoded = false;
    if (inside == 3 && m.length == 3) {
      // The common case on data with few matches, from the record alone.
      const uint32_t a = literalPrice[m.at.head[0]];
      const uint32_t b = literalPrice[m.at.head[1]];
      const uint32_t c = literalPrice[m.at.head[2]];
      uncoded = a == 0 || b == 0 || c == 0;
      allBits = insideBits = a + b + c;
    } else {
      for (uint32_t k = 0; k < m.length; ++k) {
        const uint32_t literalBits = literalPrice[k < 3 ? m.at.head[k] : bytes[p + k]];
        uncoded |= literalBits == 0;
        allBits += literalBits;
        if (k < inside) insideBits += literalBits;
      }
    }
    if (uncoded || allBits >= matchCost) {
      kept[keptCount++] = m;
      sum += matchCost - insideBits;
    } else {
      cost.ParseChanged = true;
      sum += allBits - insideBits;
      if (p + m.length > end) droppedPastEnd = allBits - insideBits;
      if (counts != nullptr) counts->Remove(m, end, bytes);
    }
    if (p + m.length > stop) stop = p + m.length;
  }
  kept.resize(keptCount);
  count += sum;
  return stop;
}

uint32_t ListedCost::CountListedBits(uint32_t start, uint32_t length, uint8_t type,
                                    const std::vector<ListedMatch>& matches, std::vector<ListedMatch>& kept,
                                    ListedCounts* counts, uint32_t& blockBits) {
  progress.CheckStop();
  if (start == file.encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  const uint32_t end = start + length;
  if (type == kFixedBlock) {
    code.UseFixedCode();
  } else if (type == kDynamicBlock) {
    code.BuildCodeFromCounts(counts->literals, counts->distances);
  }

  uint32_t count = cost.HeaderBits(type);
  uint32_t consumed;
  if (type == kStoredBlock) {
    count += BlockCost::StoredBodyBits(length);
    consumed = length;
  } else {
    cost.PriceCurrentCode();
    listedStop = PriceListed(start, end, matches, kept, type == kDynamicBlock ? counts : nullptr, count);
    consumed = listedStop - start;
    count += code.LitLenTable[kEndOfBlock].len;
  }

  output.BitCount = startBits + count;
  blockBits = listedBits = count;
  return consumed;
}

void ListedCost::SumFixedMatches(const std::vector<ListedMatch>& list, std::vector<uint32_t>& sums,
                                std::vector<uint32_t>& drops) {
  code.UseFixedCode();
  cost.PriceCurrentCode();
  const uint8_t* const literalPrice = cost.literalPrice;
  const uint16_t* const lengthPrice = cost.lengthPrice;
  const uint8_t* const distancePrice = cost.distancePrice;
  sums.assign(list.size() + 1, 0);
  drops.assign(list.size() + 1, 0);
  for (size_t i = 0; i < list.size(); ++i) {
    const ListedMatch& m = list[i];
    const uint32_t matchCost = lengthPrice[m.length] + distancePrice[m.at.distanceCode];
    uint32_t literalCost = 0;
    bool uncoded = false;
    for (uint32_t k = 0; k < m.length; ++k) {
      const uint32_t literalBits = literalPrice[k < 3 ? m.at.head[k] : file.FileBuffer[m.at.position + k]];
      uncoded |= literalBits == 0;
      literalCost += literalBits;
    }
    // As in PriceListed with the whole match inside: a dropped match adds nothing.
    const bool keep = uncoded || literalCost >= matchCost;
    sums[i + 1] = sums[i] + (keep ? matchCost - literalCost : 0);
    drops[i + 1] = drops[i] + (keep ? 0 : 1);
  }
}

uint32_t ListedCost::CountFixedListed(uint32_t start, uint32_t length, const std::vector<ListedMatch>& direct,
                                     uint32_t summed, uint32_t summedDrops, uint32_t& blockBits) {
  progress.CheckStop();
  if (start == file.encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  code.UseFixedCode();
  uint32_t count = cost.HeaderBits(kFixedBlock);
  cost.PriceCurrentCode();
  listedStop = PriceListed(start, start + length, direct, directKept, nullptr, count);
  count += summed;
  if (summedDrops != 0) cost.ParseChanged = true;
  count += code.LitLenTable[kEndOfBlock].len;
  output.BitCount = startBits + count;
  blockBits = listedBits = count;
  return listedStop - start;
}

uint32_t ListedCost::RepeatFixedPass(uint32_t start, uint32_t length, uint32_t& blockBits) {
  progress.CheckStop();
  if (start == file.encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  cost.ParseChanged = false;
  if (droppedPastEnd != 0) {
    // The match over the end went: its bytes past the end are no longer
    // walked, and the walk stops at the end.
    listedBits -= droppedPastEnd;
    listedStop = start + length;
    droppedPastEnd = 0;
  }
  output.BitCount = startBits + listedBits;
  blockBits = listedBits;
  return listedStop - start;
}

