// Range evaluation: the cheapest single block for a byte range, and the
// working parse it leaves for the next range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate/block_cost.h"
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

  const FileView& file;
  WorkingLengths& lengths;
  BlockCost& cost;
  std::vector<DroppedMatch> drops;  // the matches an evaluation dropped, in order
  bool copyInFull = false;          // the evaluation's parse did not start as the analysis's
  size_t bestDropsBegin = 0;        // the drops the best pass's parse holds
  size_t bestDropsEnd = 0;
  std::vector<ListedMatch> listed;   // the range's matches as it starts
  std::vector<ListedMatch> kept;     // those a type's passes have kept so far
};
