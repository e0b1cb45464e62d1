// Block merging.
//
// Merging tries groups of 2, 3 and 4 neighbours, at every offset, as single
// blocks, and keeps a group merged where the one block costs fewer bits.
// The examined-range table keeps any group span from being evaluated twice
// within the stage.

#include "deflate/block_merge.h"

BlockMerger::BlockMerger(const FileView& analysed, WorkingLengths& working, RangeEvaluator& ranges,
                         std::vector<BlockInfo>& blockList, SweepOutput& sweep, ProgressSink& sink)
    : file(analysed), lengths(working), evaluator(ranges), BlockList(blockList), next(sweep), progress(sink) {}

// Each offset is swept into next and, after a merge, copied back and swept again over the shorter
// list, until a sweep merges nothing. With n 0 or 1 there is no group to try and the count comes
// back unchanged.
uint32_t BlockMerger::MergingStage(uint32_t n) {
  if (n >= 2) {
    examined.Empty();
    uint32_t done = 0;
    uint32_t total = 0;
    for (uint32_t g = 2; g <= 4 && g <= n; ++g) total += n / g * g + (n - 1) / (g - 1) - 1;

    for (uint32_t g = 2; g <= 4 && g <= n; ++g) {
      for (uint32_t o = 0; o < g; ++o) {
        while (n >= g + o) {
          next.Clear();
          for (uint32_t b = 0; b < o; ++b) next.Append(BlockList[b]);
          bool changed = false;
          uint32_t handover = o == 0 ? 0 : BlockList[o - 1].start + BlockList[o - 1].reach;
          uint32_t k = o;
          for (; k + g <= n; k += g) {
            const uint32_t groupStart = BlockList[k].start;
            const uint32_t groupEnd = BlockList[k + g - 1].end;
            if (examined.IsExamined(groupStart, groupEnd)) {
              for (uint32_t b = k; b < k + g; ++b) next.Append(BlockList[b]);
            } else {
              RangeEstimate merged;
              evaluator.EvaluateRange(groupStart, groupEnd - groupStart, handover, merged);
              uint64_t groupBits = 0;
              for (uint32_t b = k; b < k + g; ++b) groupBits += BlockList[b].bits;
              // The one block must end exactly at the group's end, because the following block
              // starts there. Equal cost keeps the group: against parts of 900 and 700 bits, 1600
              // is refused and 1599 accepted.
              if (merged.consumed == groupEnd - groupStart && merged.bits < groupBits) {
                next.Append(MakeBlock(groupStart, groupEnd, merged));
                handover = groupStart + merged.reach;
                changed = true;
              } else {
                examined.RecordExamined(groupStart, groupEnd);
                for (uint32_t b = k; b < k + g; ++b) next.Append(BlockList[b]);
                // The refused parse is reset over all it reached, so handover stays where the last
                // accepted merge, or the start of the sweep, put it.
                lengths.ResetWorkingLengths(groupStart, groupStart + merged.reach);
              }
            }
            ++done;
            progress.ShowStageFraction(done, total);
          }
          if (!changed) break;
          // k stands at the first block that no longer fits a whole group, block 6 for n 7, g 3
          // and offset 0. Without this copy the list would lose the end of the file.
          for (uint32_t b = k; b < n; ++b) next.Append(BlockList[b]);
          next.CopyTo(BlockList);
          n = next.Count();
        }
        lengths.ResetWorkingLengths(0, file.fileSize);
      }
    }
  }
  progress.ShowStage(100);
  progress.NextStage();
  return n;
}
