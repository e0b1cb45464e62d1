// Block merging: groups of 2, 3 and 4 neighbouring blocks, at every offset,
// tried as single blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/progress_sink.h"
#include "deflate/examined_ranges.h"
#include "deflate/file_view.h"
#include "deflate/range_eval.h"
#include "deflate/sweep_output.h"
#include "deflate/working_lengths.h"

class BlockMerger {
 public:
  BlockMerger(const FileView& file, WorkingLengths& lengths, RangeEvaluator& evaluator,
              std::vector<BlockInfo>& blockList, SweepOutput& next, ProgressSink& progress);

  // Merges the first n blocks of the list; returns the new count.
  uint32_t MergingStage(uint32_t n);

 private:
  const FileView& file;
  WorkingLengths& lengths;
  RangeEvaluator& evaluator;
  std::vector<BlockInfo>& BlockList;
  SweepOutput& next;
  ProgressSink& progress;
  ExaminedRanges examined;
};
