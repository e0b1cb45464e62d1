// Block splitting.
//
// Splitting tries every block at up to numsplits - 1 equally spaced cuts and
// replaces it by the cheapest pair of parts when that costs fewer bits;
// sweeps repeat until one splits nothing. Every cost is one range
// evaluation, so the examined-range table keeps any range from being
// evaluated twice within the stage.

#include "deflate/block_split.h"

BlockSplitter::BlockSplitter(const FileView& analysed, WorkingLengths& working, RangeEvaluator& ranges,
                             std::vector<BlockInfo>& blockList, SweepOutput& sweep, ProgressSink& sink,
                             JobPool* jobPool, const Settings& options)
    : file(analysed),
      lengths(working),
      evaluator(ranges),
      BlockList(blockList),
      next(sweep),
      progress(sink),
      pool(jobPool),
      settings(options),
      workers(analysed, blockList, sweep, sink, options) {}

// Evaluates the cut candidates of one block; appends the block or its two
// parts and returns true when it was split.
bool BlockSplitter::SplitOne(const BlockInfo& block, uint32_t& handover) {
  const uint32_t numsplits = static_cast<uint32_t>(settings.numsplits);
  const uint32_t length = block.end - block.start;
  uint32_t jLow;
  uint32_t jHigh;
  CutCandidates(length, numsplits, jLow, jHigh);
  if (candidates.size() < jHigh) candidates.resize(jHigh);

  CutCandidate* const tries = jLow < jHigh ? candidates.data() + jLow : nullptr;
  const uint32_t count = jLow < jHigh ? jHigh - jLow : 0;
  uint32_t maxReach = 0;
  // Each candidate's ranges are reset once it is done, and the second part
  // reads only the first part's parse past the cut.
  struct TailOnly {
    RangeEvaluator& ranges;
    TailOnly(RangeEvaluator& r, const BlockInfo& b, bool any) : ranges(r) {
      ranges.handsOverTailOnly = true;
      if (any) ranges.ListBlock(b.start, b.end);
    }
    ~TailOnly() {
      ranges.handsOverTailOnly = false;
      ranges.ListBlock(0, 0);
    }
    TailOnly(const TailOnly&) = delete;
    TailOnly& operator=(const TailOnly&) = delete;
  } tailOnly(evaluator, block, count != 0);
  WalkCuts(
      block, tries, count, handover,
      [&](uint32_t k, CutCandidate& c) {
        const uint32_t q = static_cast<uint32_t>(uint64_t{jLow + k} * length / numsplits);
        evaluator.EvaluateRange(block.start, q, handover, c.first);
      },
      [&](uint32_t, CutCandidate& c, uint32_t) {
        evaluator.EvaluateRange(c.cut, block.end - c.cut, handover, c.second);
        if (c.first.consumed + c.second.reach > maxReach) maxReach = c.first.consumed + c.second.reach;
      },
      [&](const CutCandidate& c) {
        if (c.first.reach > maxReach) maxReach = c.first.reach;
        lengths.ResetWorkingLengths(block.start, block.start + maxReach);
      });

  return AppendBestSplit(block, tries, count, handover, next);
}

uint32_t BlockSplitter::SplittingStage(uint32_t n) {
  progress.ShowStage(0);
  const uint32_t total = settings.noprepartition ? static_cast<uint32_t>(settings.numsplits) : 8 * n;
  uint32_t done = 0;
  examined.Empty();
  for (;;) {
    uint32_t handover = 0;
    bool changed = false;
    next.Clear();
    const bool together = pool != nullptr && pool->Size() > 1 &&
                          workers.SweepWithWorkers(*pool, examined, n, done, total, replaySecondParts, changed);
    for (uint32_t b = 0; b < n && !together; ++b) {
      const BlockInfo block = BlockList[b];
      if (examined.IsExamined(block.start, block.end)) {
        next.Append(block);
      } else {
        if (SplitOne(block, handover)) changed = true;
        examined.RecordExamined(block.start, block.end);
      }
      ++done;
      progress.ShowStageFraction(done, total);
    }
    lengths.ResetWorkingLengths(0, file.fileSize);
    if (!changed) break;
    next.CopyTo(BlockList);
    n = next.Count();
  }
  // The workers' spans are not needed again for the file.
  workers.Release();
  progress.ShowStage(100);
  progress.NextStage();
  progress.ShowStage(0);
  return n;
}
