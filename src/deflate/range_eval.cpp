// Range evaluation: the cheapest single block for a byte range.
//
// The three block types are tried in the order stored, fixed, dynamic, each
// with up to 64 cost passes; every pass thins the working parse, so a dynamic
// pass builds its code from the previous pass's thinner parse. The working
// lengths are managed so that every evaluation starts from a defined state:
// the part handed over from the previous range, then the analysis's lengths.

#include "deflate/range_eval.h"

#include <algorithm>

#include "matchfinder/deflate_tables.h"

namespace {
inline constexpr uint32_t kMaxPasses = 64;
inline constexpr uint32_t kStoredLimit = 65536;
// Every kCountSpacing matches of a block's list keep their counts so far.
inline constexpr size_t kCountSpacing = 64;
// An end past every match: the match counts whole.
inline constexpr uint32_t kWhole = 0xFFFFFFFFu;
}  // namespace

RangeEvaluator::RangeEvaluator(const FileView& analysed, WorkingLengths& working, BlockCost& costing)
    : file(analysed), lengths(working), cost(costing), listedCost(costing) {}

// Passes only ever drop matches, so where the parse starts as the
// analysis's beyond the handover (everywhere but in repeated merging
// sweeps), it differs from its start only where a drop was logged: the
// copies between the working lengths touch the logged positions, and the
// whole range once. Otherwise every copy is made in full, the same state.
template <typename Visit>
void RangeEvaluator::ForLogged(size_t firstDrop, size_t endDrop, uint32_t low, uint32_t high, Visit&& visit) const {
  for (size_t d = firstDrop; d < endDrop; ++d) {
    const uint32_t begin = drops[d].position > low ? drops[d].position : low;
    const uint32_t stop = drops[d].position + drops[d].length < high ? drops[d].position + drops[d].length : high;
    for (uint32_t q = begin; q < stop; ++q) visit(q);
  }
}

void RangeEvaluator::SetLogged(uint16_t* to, const uint16_t* from, size_t firstDrop, uint32_t low, uint32_t high) {
  ForLogged(firstDrop, drops.size(), low, high, [to, from](uint32_t q) { to[q] = from[q]; });
  if (!lengths.Tracking() || from == file.MatchLen) return;
  for (size_t d = firstDrop; d < drops.size(); ++d) {
    const uint32_t begin = drops[d].position > low ? drops[d].position : low;
    const uint32_t stop = drops[d].position + drops[d].length < high ? drops[d].position + drops[d].length : high;
    lengths.MarkChanged(to, begin, stop);
  }
}

// Sets to = from over [low, high) where the parse may differ from its start.
void RangeEvaluator::SetChanged(uint16_t* to, const uint16_t* from, uint32_t low, uint32_t high) {
  if (copyInFull) {
    lengths.CopyLengths(to, from, low, high);
  } else {
    SetLogged(to, from, 0, low, high);
  }
}

uint32_t RangeEvaluator::EvaluateRange(uint32_t start, uint32_t length, uint32_t handover, RangeEstimate& result) {
  uint16_t* const ParseLen = lengths.ParseLen;
  uint16_t* const SavedLen = lengths.SavedLen;
  uint16_t* const ScratchLen = lengths.ScratchLen;
  const uint16_t* const MatchLen = file.MatchLen;
  const uint32_t fileSize = file.fileSize;
  const uint32_t handedOverEnd = handover > start ? handover : start;
  const uint32_t walkEnd = fileSize - start > length + kMaxMatch - 1 ? start + length + kMaxMatch - 1 : fileSize;
  copyInFull = !restoresParse && handedOverEnd < walkEnd && lengths.ParseDiffers(handedOverEnd, walkEnd);
  if (handsOverTailOnly && !restoresParse && !copyInFull && cost.PricesFromList(start, start + length)) {
    return EvaluateListed(start, length, handedOverEnd, result);
  }
  lengths.CopyLengths(ParseLen, ScratchLen, start, handover);
  lengths.CopyLengths(SavedLen, ScratchLen, start, handover);

  uint32_t bestBits = 0xFFFFFFFFu;
  uint32_t bestConsumed = 0;
  uint32_t bestReach = 0;
  uint8_t bestPasses = 0;
  uint8_t bestType = 0;
  uint32_t maxConsumed = 0;

  drops.clear();
  cost.dropLog = &drops;
  // ScratchLen holds the best pass's parse over [start, start + scratchEnd):
  // all of it but the drops from scratchDrops on.
  uint32_t scratchEnd = 0;
  size_t scratchDrops = 0;
  size_t typeFirstDrop = 0;

  for (uint8_t type = kStoredBlock; type <= kDynamicBlock; ++type) {
    if (type == kDynamicBlock) {
      // Back to the parse the range started with.
      SetChanged(ParseLen, SavedLen, start, handedOverEnd);
      SetChanged(ParseLen, MatchLen, handedOverEnd, start + maxConsumed);
      scratchDrops = 0;
      typeFirstDrop = drops.size();
    }
    for (uint32_t pass = 1; pass <= kMaxPasses; ++pass) {
      cost.ParseChanged = false;
      if (type == kStoredBlock && length >= kStoredLimit) break;
      uint32_t bits;
      const uint32_t consumed = cost.CountBlockBits(start, length, 1, type, bits);
      if (consumed > maxConsumed) maxConsumed = consumed;
      if (bits < bestBits || (bits == bestBits && consumed > bestConsumed)) {
        bestBits = bits;
        bestConsumed = consumed;
        bestPasses = static_cast<uint8_t>(pass);
        bestType = type;
        bestReach = maxConsumed;
        bestDropsBegin = typeFirstDrop;
        bestDropsEnd = drops.size();
        if (!restoresParse) {
          if (copyInFull) scratchEnd = 0;
          SetLogged(ScratchLen, ParseLen, scratchDrops, start, start + scratchEnd);
          if (maxConsumed > scratchEnd) {
            lengths.CopyLengths(ScratchLen, ParseLen, start + scratchEnd, start + maxConsumed);
            scratchEnd = maxConsumed;
          }
          scratchDrops = drops.size();
        }
      }
      if (!cost.ParseChanged) break;
    }
  }
  cost.dropLog = nullptr;

  result = RangeEstimate{bestBits, bestConsumed, bestReach, bestPasses, bestType};
  if (restoresParse) {
    // Only drops ever changed the parse.
    SetLogged(ParseLen, MatchLen, 0, start, start + maxConsumed);
    return bestConsumed;
  }

  lengths.CopyLengths(ScratchLen, SavedLen, start, handover);
  lengths.CopyLengths(ParseLen, SavedLen, start, handover);
  // The best pass's parse from the handover on, the analysis's past its reach.
  SetChanged(ParseLen, ScratchLen, handedOverEnd, start + bestReach);
  const uint32_t bestEnd = start + bestReach > handedOverEnd ? start + bestReach : handedOverEnd;
  SetChanged(ParseLen, MatchLen, bestEnd, start + maxConsumed);
  return bestConsumed;
}

void RangeEvaluator::BestParse(uint16_t* out, uint32_t from, uint32_t to) const {
  for (uint32_t p = from; p < to; ++p) out[p - from] = file.MatchLen[p];
  ForLogged(bestDropsBegin, bestDropsEnd, from, to, [out, from](uint32_t q) { out[q - from] = 0; });
}

void RangeEvaluator::ListBlock(uint32_t from, uint32_t to) {
  blockMatches.clear();
  blockFrom = blockTo = 0;
  if (!cost.PricesFromList(from, to)) return;
  const uint16_t* const MatchLen = file.MatchLen;
  LiteralIndex::StartWalk walk(*file.literals, to);
  uint32_t p = from;
  while (p < to) {
    const LiteralIndex::MatchStart* const next = walk.Next(p, [=](uint32_t q) { __builtin_prefetch(MatchLen + q); });
    if (next == nullptr) break;
    p = next->position;
    const uint32_t length = MatchLen[p];
    if (length < kMinMatch) {
      ++p;
      continue;
    }
    blockMatches.push_back({*next, length});
    p += length;
  }
  blockFrom = from;
  blockTo = to;
  listedCost.SumFixedMatches(blockMatches, blockFixedSums, blockFixedDrops);
  blockCounts.resize(blockMatches.size() / kCountSpacing + 1);
  ListedCounts running{};
  for (size_t k = 0; k < blockMatches.size(); ++k) {
    if (k % kCountSpacing == 0) blockCounts[k / kCountSpacing] = running;
    running.Add(blockMatches[k], kWhole, file.FileBuffer);
  }
  if (blockMatches.size() % kCountSpacing == 0) blockCounts.back() = running;
}

void RangeEvaluator::CountBlockMatches(size_t first, size_t last) {
  const uint8_t* const bytes = file.FileBuffer;
  size_t k = first;
  if (last - first >= 2 * kCountSpacing) {
    const size_t from = (first + kCountSpacing - 1) / kCountSpacing;
    const size_t to = last / kCountSpacing;
    for (; k < from * kCountSpacing; ++k) listedCounts.Add(blockMatches[k], kWhole, bytes);
    listedCounts.AddDifference(blockCounts[to], blockCounts[from]);
    k = to * kCountSpacing;
  }
  for (; k < last; ++k) listedCounts.Add(blockMatches[k], kWhole, bytes);
}

// The walk from start over the parse as handed over; once it reaches a
// match of the block's own walk past the handover, the two walks go on the
// same, and the rest is the block's.
void RangeEvaluator::ListMatches(uint32_t start, uint32_t end, uint32_t handedOverEnd) {
  listed.clear();
  listedFromBlock = 0;
  blockFirst = 0;
  listedCounts.Begin(*file.literals, start, end);
  const uint16_t* const MatchLen = file.MatchLen;
  const uint16_t* const ScratchLen = lengths.ScratchLen;
  const bool inBlock = blockFrom <= start && end <= blockTo;
  LiteralIndex::StartWalk walk(*file.literals, end);
  uint32_t p = start;
  while (p < end) {
    const LiteralIndex::MatchStart* const next = walk.Next(p, [=](uint32_t q) {
      __builtin_prefetch(q < handedOverEnd ? ScratchLen + q : MatchLen + q);
    });
    if (next == nullptr) break;
    p = next->position;
    if (inBlock && p >= handedOverEnd) {
      const auto byPosition = [](const ListedMatch& m, uint32_t q) { return m.at.position < q; };
      const auto first = std::lower_bound(blockMatches.begin(), blockMatches.end(), p, byPosition);
      if (first != blockMatches.end() && first->at.position == p) {
        const auto last = std::lower_bound(first, blockMatches.end(), end, byPosition);
        listedFromBlock = listed.size();
        blockFirst = static_cast<size_t>(first - blockMatches.begin());
        listed.insert(listed.end(), first, last);
        // Each match inside the range counts whole; one over its end is clipped.
        size_t whole = static_cast<size_t>(last - blockMatches.begin());
        if (!listed.empty() && listed.size() > listedFromBlock &&
            listed.back().at.position + listed.back().length > end) {
          --whole;
          listedCounts.Add(listed.back(), end, file.FileBuffer);
        }
        CountBlockMatches(blockFirst, whole);
        return;
      }
    }
    const uint32_t length = p < handedOverEnd ? ScratchLen[p] : MatchLen[p];
    if (length < kMinMatch) {
      ++p;
      continue;
    }
    listed.push_back({*next, length});
    listedCounts.Add(listed.back(), end, file.FileBuffer);
    p += length;
  }
  listedFromBlock = listed.size();
}

// The fixed code's first pass: the matches from the block's list but one
// over the end come from its sums.
uint32_t RangeEvaluator::FixedFirstPass(uint32_t start, uint32_t length, bool crosses, uint32_t& bits) {
  size_t fromBlock = listed.size() - listedFromBlock;
  direct.assign(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(listedFromBlock));
  if (crosses && fromBlock != 0) {
    --fromBlock;
    direct.push_back(listed.back());
  }
  const size_t last = blockFirst + fromBlock;
  const uint32_t summed = fromBlock != 0 ? blockFixedSums[last] - blockFixedSums[blockFirst] : 0;
  const uint32_t summedDrops = fromBlock != 0 ? blockFixedDrops[last] - blockFixedDrops[blockFirst] : 0;
  return listedCost.CountFixedListed(start, length, direct, summed, summedDrops, bits);
}

// The passes of EvaluateRange over the list: a pass's drops only ever take
// matches out of the walk's own (a dropped match's span holds zeros, which
// the walk passes as literals up to where the next match started), so each
// type's passes work on what the previous pass kept. The working lengths
// stay as they are but for the best pass's parse past the range's end, the
// part of its reach that the next range may be handed.
uint32_t RangeEvaluator::EvaluateListed(uint32_t start, uint32_t length, uint32_t handedOverEnd,
                                        RangeEstimate& result) {
  const uint32_t end = start + length;
  // A handover that holds the analysis's lengths where the walk can reach
  // is no handover for the list: it may then come from the block's at once.
  const uint32_t walkEnd = file.fileSize - start > length + kMaxMatch - 1 ? end + kMaxMatch - 1 : file.fileSize;
  const uint32_t handedOverWalked = handedOverEnd < walkEnd ? handedOverEnd : walkEnd;
  const bool asAnalysed = start < handedOverWalked && !lengths.ScratchDiffers(start, handedOverWalked);
  ListMatches(start, end, asAnalysed ? start : handedOverEnd);
  const bool crosses = !listed.empty() && listed.back().at.position + listed.back().length > end;

  uint32_t bestBits = 0xFFFFFFFFu;
  uint32_t bestConsumed = 0;
  uint32_t bestReach = 0;
  uint8_t bestPasses = 0;
  uint8_t bestType = 0;
  uint32_t maxConsumed = 0;
  bool bestKeepsCrossing = false;  // the best pass's parse still holds the match over the end
  bool fixedKeepsCrossing = false;

  for (uint8_t type = kStoredBlock; type <= kDynamicBlock; ++type) {
    for (uint32_t pass = 1; pass <= kMaxPasses; ++pass) {
      cost.ParseChanged = false;
      if (type == kStoredBlock && length >= kStoredLimit) break;
      uint32_t bits;
      // A type's first pass reads the range's own list; the dynamic one
      // takes its counts, which need not be kept past it.
      uint32_t consumed;
      if (type == kFixedBlock) {
        consumed = pass == 1 ? FixedFirstPass(start, length, crosses, bits) : listedCost.RepeatFixedPass(start, length, bits);
        if (pass == 1) fixedKeepsCrossing = crosses && !listedCost.DroppedOverEnd();
      } else {
        consumed = listedCost.CountListedBits(start, length, type, pass == 1 ? listed : kept, kept, &listedCounts, bits);
      }
      if (consumed > maxConsumed) maxConsumed = consumed;
      if (bits < bestBits || (bits == bestBits && consumed > bestConsumed)) {
        bestBits = bits;
        bestConsumed = consumed;
        bestPasses = static_cast<uint8_t>(pass);
        bestType = type;
        bestReach = maxConsumed;
        bestKeepsCrossing = type == kStoredBlock   ? crosses
                            : type == kFixedBlock ? fixedKeepsCrossing
                                                  : crosses && !kept.empty() &&
                                                        kept.back().at.position == listed.back().at.position;
      }
      if (!cost.ParseChanged) break;
    }
  }

  result = RangeEstimate{bestBits, bestConsumed, bestReach, bestPasses, bestType};
  drops.clear();
  bestDropsBegin = bestDropsEnd = 0;

  // Past the end the best parse is the crossing match's span, as the range
  // started or dropped; before handedOverEnd it stays as handed over.
  const uint32_t tailFrom = end > handedOverEnd ? end : handedOverEnd;
  const uint32_t tailTo = start + bestReach;
  if (tailFrom < tailTo) {
    uint16_t* const ScratchLen = lengths.ScratchLen;
    for (uint32_t q = tailFrom; q < tailTo; ++q) ScratchLen[q] = bestKeepsCrossing ? file.MatchLen[q] : 0;
    lengths.MarkChanged(ScratchLen, tailFrom, tailTo);
  }
  return bestConsumed;
}
