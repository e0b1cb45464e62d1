// Block splitting on a pool: a sweep's range evaluations side by side on
// the pool's workers, its decisions in the serial order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/cut_walk.h"
#include "deflate/examined_ranges.h"
#include "deflate/file_view.h"
#include "deflate/sweep_output.h"

// The most bytes the working lengths of the workers hold together while
// they help with one file of size bytes.
uint64_t SplitWorkersAllowance(uint32_t size);

class SplitWorkers {
 public:
  SplitWorkers(const FileView& file, const std::vector<BlockInfo>& blockList, SweepOutput& next,
               ProgressSink& progress, const Settings& settings);
  ~SplitWorkers();
  SplitWorkers(const SplitWorkers&) = delete;
  SplitWorkers& operator=(const SplitWorkers&) = delete;

  // One sweep of the splitting over the first n blocks, in batches of
  // neighbouring blocks; false, before anything is done, when the allowance
  // does not pay for two workers and the replay's. With replayAll, every
  // second part is evaluated again as the serial search would hand it over.
  bool SweepWithWorkers(JobPool& pool, ExaminedRanges& examined, uint32_t n, uint32_t& done, uint32_t total,
                        bool replayAll, bool& changed);
  // Lets every worker go with what it holds.
  void Release();

 private:
  struct Worker;
  struct BatchBlock {
    uint32_t index;  // into the block list
    uint32_t jLow;
    uint32_t jHigh;
    uint32_t firstCandidate;  // into candidates
  };
  struct Job {
    uint32_t candidate;
    uint32_t start;
    uint32_t length;
    uint32_t blockStart;  // the block the job's range lies in
    uint32_t blockEnd;
  };

  uint32_t WorkersFor(JobPool& pool, uint32_t longest) const;
  void TrimWorkers(uint32_t workerCount, uint32_t longest);
  Worker& Slot(uint32_t slot);
  void RunJobs(JobPool& pool, std::vector<Job>& batch, uint32_t workerCount, bool firsts);
  bool SplitFromWorkers(const BlockInfo& block, const BatchBlock& entry, bool replayAll, uint32_t& handover);

  const FileView& file;
  const std::vector<BlockInfo>& BlockList;
  SweepOutput& next;
  ProgressSink& progress;
  const Settings& settings;
  StopForwardingProgress workerSink;
  std::vector<std::unique_ptr<Worker>> workers;  // by slot
  std::vector<BatchBlock> batchBlocks;
  // The candidates of a batch; each has kMaxMatch entries of tails for the
  // first part's parse over [cut, start + first.reach), which the serial
  // search would hand over to the second part.
  std::vector<CutCandidate> candidates;
  std::vector<uint16_t> tails;
  std::vector<Job> jobs;
};
