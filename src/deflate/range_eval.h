// Range evaluation: the cheapest single block for a byte range, and the
// working parse it leaves for the next range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate/block_cost.h"
#include "deflate/listed_cost.h"
#include "deflate/block_types.h"
#include "deflate/file_view.h"
#include "deflate/working_lengths.h"

class RangeEvaluator {
 public:
  RangeEvaluator(const FileView& file, WorkingLengths& lengths, BlockCost& cost);
  RangeEvaluator(const RangeEvaluator&) = delete;
  RangeEvaluator& operator=(const RangeEvaluator&) = delete;

  uint32_t EvaluateRange(uint32_t start, uint32_t length, uint32_t handover, RangeEstimate& result);
  // The best pass's parse of the latest evaluation over [from, to), where
  // the evaluator restores the parse.
  void BestParse(uint16_t* out, uint32_t from, uint32_t to) const;

  // A worker's evaluator whose parse is the analysis's before and after
  // every evaluation: it keeps no scratch, undoes its drops at the end, and
  // gives the best pass's parse from the log.
  bool restoresParse = false;
  // A caller that reads back only the best pass's parse past the range's
  // end (as the next range's handover) and resets the working lengths over
  // the range itself: a sparse range whose parse starts as the analysis's
  // beyond the handover is then priced from the list of its matches, with
  // nothing written but that tail.
  bool handsOverTailOnly = false;
  // While handsOverTailOnly holds: the walk over the analysis's parse of a
  // block [from, to) whose ranges are evaluated next, shared by their lists.
  void ListBlock(uint32_t from, uint32_t to);

 private:
  // Visits every q in [low, high) that a drop of [firstDrop, endDrop) covers.
  template <typename Visit>
  void ForLogged(size_t firstDrop, size_t endDrop, uint32_t low, uint32_t high, Visit&& visit) const;
  // Sets to[q] = from[q] for every q in [low, high) that a drop from firstDrop on covers.
  void SetLogged(uint16_t* to, const uint16_t* from, size_t firstDrop, uint32_t low, uint32_t high);
  void SetChanged(uint16_t* to, const uint16_t* from, uint32_t low, uint32_t high);

  uint32_t EvaluateListed(uint32_t start, uint32_t length, uint32_t handedOverEnd, RangeEstimate& result);
  // The matches of the walk over [start, end) from the parse the range starts with.
  void ListMatches(uint32_t start, uint32_t end, uint32_t handedOverEnd);
  // Adds the counts of blockMatches[first, last), each whole, to listedCounts.
  void CountBlockMatches(size_t first, size_t last);
  uint32_t FixedFirstPass(uint32_t start, uint32_t length, bool crosses, uint32_t& bits);

  const FileView& file;
  WorkingLengths& lengths;
  BlockCost& cost;
  ListedCost listedCost;  // the pricing of a range from its list of matches
  std::vector<DroppedMatch> drops;  // the matches an evaluation dropped, in order
  bool copyInFull = false;          // the evaluation's parse did not start as the analysis's
  size_t bestDropsBegin = 0;        // the drops the best pass's parse holds
  size_t bestDropsEnd = 0;
  std::vector<ListedMatch> listed;   // the range's matches as it starts
  std::vector<ListedMatch> kept;     // those a type's passes have kept so far
  ListedCounts listedCounts;         // the counts of listed, then of kept
  std::vector<ListedMatch> blockMatches;  // of ListBlock, over [blockFrom, blockTo)
  // Over blockMatches: the fixed code's sums and drops (ListedCost::SumFixedMatches), and the
  // counts of the first 64 k matches for each k.
  std::vector<uint32_t> blockFixedSums;
  std::vector<uint32_t> blockFixedDrops;
  std::vector<ListedCounts> blockCounts;
  // Of the latest list: where its part from blockMatches begins, in it and in blockMatches.
  size_t listedFromBlock = 0;
  size_t blockFirst = 0;
  std::vector<ListedMatch> direct;  // the matches a fixed pass prices one by one
  uint32_t blockFrom = 0;
  uint32_t blockTo = 0;
};
