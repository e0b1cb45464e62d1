// Block splitting: each block of the list at up to numsplits - 1 equally
// spaced cuts, sweep after sweep, until a sweep splits nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/cut_walk.h"
#include "deflate/examined_ranges.h"
#include "deflate/file_view.h"
#include "deflate/range_eval.h"
#include "deflate/split_workers.h"
#include "deflate/sweep_output.h"
#include "deflate/working_lengths.h"

class BlockSplitter {
 public:
  // With a pool, each sweep's range evaluations run on its workers.
  BlockSplitter(const FileView& file, WorkingLengths& lengths, RangeEvaluator& evaluator,
                std::vector<BlockInfo>& blockList, SweepOutput& next, ProgressSink& progress, JobPool* pool,
                const Settings& settings);

  // Splits the first n blocks of the list; returns the new count.
  uint32_t SplittingStage(uint32_t n);

  // For tests: splitting on a pool evaluates every second part again from
  // what the serial search hands over, not only those it must.
  bool replaySecondParts = false;

 private:
  bool SplitOne(const BlockInfo& block, uint32_t& handover);

  const FileView& file;
  WorkingLengths& lengths;
  RangeEvaluator& evaluator;
  std::vector<BlockInfo>& BlockList;
  SweepOutput& next;
  ProgressSink& progress;
  JobPool* const pool;
  const Settings& settings;
  ExaminedRanges examined;
  std::vector<CutCandidate> candidates;
  SplitWorkers workers;
};
