// Pre-partitioning: the first block list of a file, from the cheapest of a
// short series of partitions into equal parts.
#pragma once

#include <cstdint>
#include <vector>

#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/file_view.h"
#include "deflate/range_eval.h"
#include "deflate/sweep_output.h"
#include "deflate/working_lengths.h"

class PrePartitioner {
 public:
  PrePartitioner(const FileView& file, WorkingLengths& lengths, RangeEvaluator& evaluator,
                 std::vector<BlockInfo>& blockList, SweepOutput& next, ProgressSink& progress,
                 const Settings& settings);

  // The best partition into the block list; returns its count of non-empty blocks.
  uint32_t PrePartition();

 private:
  enum class PartPhase : uint8_t { Doubling, Bisection, Around };
  struct PartCount {
    uint32_t parts;
    uint32_t lo;  // bracket of a bisection entry
    uint32_t hi;
    PartPhase phase;
  };

  // Where the search over part counts is.
  struct Search {
    uint32_t encoded = 0;  // the bytes the blocks cover
    uint32_t maxParts = 0;
    uint32_t bestTotal = 0xFFFFFFFFu;
    uint32_t best = 0;    // the best count so far, 0 before the first
    uint32_t noGain = 0;  // counts in a row that did not gain
    PartPhase phase = PartPhase::Doubling;
    uint32_t done = 0;  // of the phase's meter
    uint32_t phaseTotal = 0;
  };

  uint32_t TryPartCount(uint32_t i, uint32_t size);
  bool ListNextCounts(uint32_t i, const PartCount& entry, uint32_t total);
  void ListCountsAround(uint32_t i);
  void BeginPhase();
  uint32_t KeepBestPartition(uint32_t size);
  bool Listed(uint32_t parts) const;
  void AppendPartCount(uint32_t parts, uint32_t lo, uint32_t hi, PartPhase phase);
  void GenerateAround(uint32_t center, uint32_t lo, uint32_t hi);
  uint32_t EvaluatePartition(uint32_t parts, uint32_t size);

  const FileView& file;
  WorkingLengths& lengths;
  RangeEvaluator& evaluator;
  std::vector<BlockInfo>& BlockList;
  std::vector<BlockInfo>& NextBlockList;  // the partition being evaluated
  ProgressSink& progress;
  const Settings& settings;
  std::vector<PartCount> PartCounts;
  Search search;
};
