// Block splitting on a pool: the sweep's range evaluations side by side,
// its decisions in the serial order.
//
// Alone, the splitting walks each block's cut candidates in order and resets
// the working lengths after each, so every first part starts from the
// analysis's lengths and can be evaluated anywhere. A second part starts
// from them too, except over [cut, start + first.reach), where it is handed
// the first part's parse beyond the handover that came before the candidate.
// The workers evaluate every first part, then every second part from the
// analysis's lengths; the serial walk then replays the decisions and
// evaluates again, with what the serial search would have handed over, the
// rare second part whose handed-over parse differs from the analysis's.
// The file's own working lengths stay the analysis's throughout.

#include "deflate/split_workers.h"

#include <algorithm>
#include <memory>

#include "deflate/bit_output.h"
#include "deflate/block_cost.h"
#include "deflate/range_eval.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"
#include "matchfinder/deflate_tables.h"

namespace {

// Positions past a range that its evaluation may read: its last match.
inline constexpr uint32_t kSpanOverrun = kMaxMatch;
inline constexpr uint32_t kTailSize = kMaxMatch;
// Working lengths per position of the span of a worker that restores the
// parse: the parse alone.
inline constexpr uint64_t kSpanBytesPerByte = sizeof(uint16_t);
// Candidates per batch for every thread of the pool, so that the last jobs
// of a batch keep few threads waiting and the progress line moves.
inline constexpr uint32_t kCandidatesPerThread = 4;

// The working lengths a worker needs for a block of at most longest bytes.
uint64_t SpanEntries(uint32_t longest) { return uint64_t{longest} + kSpanOverrun; }

}  // namespace

uint64_t SplitWorkersAllowance(uint32_t size) {
  // Two workers on the whole file and more on smaller blocks; no more than
  // 64 workers ever hold a span of the file, so a small file asks for little.
  const uint64_t cap = sizeof(void*) < 8 ? uint64_t{64} << 20 : uint64_t{512} << 20;
  const uint64_t wanted = 8 * uint64_t{size} + (uint64_t{64} << 20);
  const uint64_t used = 64 * kSpanBytesPerByte * (uint64_t{size} + kSpanOverrun);
  return std::min({wanted, used, cap});
}

// A worker's range evaluation over a span of the file, in working lengths
// of its own.
struct SplitWorkers::Worker {
  Worker(const FileView& analysed, ProgressSink& sink, const Settings& options)
      : cost(analysed, lengths, code, output, sink, options), evaluator(analysed, lengths, cost) {}
  // The three arrays over [from, to).
  void AttachSpan(const FileView& analysed, uint32_t from, uint32_t to) {
    evaluator.restoresParse = false;
    spanFrom = spanTo = 0;
    lengths.AttachSpan(analysed, from, to);
  }
  // The parse alone over [from, to), kept the analysis's.
  void AttachParseSpan(const FileView& analysed, uint32_t from, uint32_t to) {
    evaluator.restoresParse = true;
    spanFrom = from;
    spanTo = to;
    lengths.AttachParseSpan(analysed, from, to);
  }
  void ReleaseSpan() {
    lengths.ReleaseSpan();
    spanFrom = spanTo = 0;
  }

  WorkingLengths lengths;
  BlockCode code;
  BitOutput output;
  BlockCost cost;
  RangeEvaluator evaluator;
  // The span a worker that restores the parse holds, empty for none.
  uint32_t spanFrom = 0;
  uint32_t spanTo = 0;
};

SplitWorkers::SplitWorkers(const FileView& analysed, const std::vector<BlockInfo>& blockList, SweepOutput& sweep,
                           ProgressSink& sink, const Settings& options)
    : file(analysed), BlockList(blockList), next(sweep), progress(sink), settings(options), workerSink(sink) {}

SplitWorkers::~SplitWorkers() = default;

void SplitWorkers::Release() { workers.clear(); }

SplitWorkers::Worker& SplitWorkers::Slot(uint32_t slot) {
  std::unique_ptr<Worker>& worker = workers[slot];
  if (!worker) worker = std::make_unique<Worker>(file, workerSink, settings);
  return *worker;
}

// Workers for blocks of at most longest bytes: as many as the pool has and
// the allowance pays for, with one span's worth kept for the replay, whose
// worker holds a scratch and saved lengths as well.
uint32_t SplitWorkers::WorkersFor(JobPool& pool, uint32_t longest) const {
  const uint64_t span = kSpanBytesPerByte * SpanEntries(longest);
  const uint64_t affordable = SplitWorkersAllowance(file.fileSize) / span;
  const uint32_t size = pool.Size();
  if (affordable < 3) return 0;
  return affordable - 1 < size ? static_cast<uint32_t>(affordable - 1) : size;
}

// The workers count against the allowance with what they hold, so a worker
// that held more for an earlier sweep's longer blocks lets it go, as does a
// worker beyond this sweep's count; slot 0 may hold the replay's longer
// lengths.
void SplitWorkers::TrimWorkers(uint32_t workerCount, uint32_t longest) {
  const uint64_t entries = SpanEntries(longest);
  for (size_t s = 0; s < workers.size(); ++s) {
    if (!workers[s]) continue;
    const uint64_t allowed = s >= workerCount ? 0 : s == 0 ? 2 * entries + kMaxMatch : entries;
    if (workers[s]->lengths.SpanCapacity() > allowed) workers[s]->ReleaseSpan();
  }
}

void SplitWorkers::RunJobs(JobPool& pool, std::vector<Job>& batch, uint32_t workerCount, bool firsts) {
  // Block by block, so that a worker copies few blocks; within one the
  // longest first, so that the batch does not end on one long job.
  std::stable_sort(batch.begin(), batch.end(), [](const Job& a, const Job& b) {
    return a.blockStart != b.blockStart ? a.blockStart < b.blockStart : a.length > b.length;
  });
  if (workers.size() < workerCount) workers.resize(workerCount);
  pool.Run(static_cast<uint32_t>(batch.size()), workerCount, [&](uint32_t index, uint32_t slot) {
    const Job& job = batch[index];
    CutCandidate& candidate = candidates[job.candidate];
    Worker& worker = Slot(slot);
    // A worker copies a block's span once; every evaluation leaves it as it found it.
    const uint32_t spanEnd = std::min(file.fileSize, job.blockEnd + kSpanOverrun);
    if (!worker.evaluator.restoresParse || worker.spanFrom != job.blockStart || worker.spanTo != spanEnd) {
      worker.AttachParseSpan(file, job.blockStart, spanEnd);
    }
    if (!firsts) {
      worker.evaluator.EvaluateRange(job.start, job.length, job.start, candidate.second);
      return;
    }
    RangeEstimate& first = candidate.first;
    worker.evaluator.EvaluateRange(job.start, job.length, job.start, first);
    const uint32_t cut = job.start + first.consumed;
    const uint32_t reachEnd = job.start + first.reach;
    if (cut < reachEnd) worker.evaluator.BestParse(tails.data() + size_t{job.candidate} * kTailSize, cut, reachEnd);
  }, file.fileSize);
}

// The serial splitting of one block over the workers' evaluations.
bool SplitWorkers::SplitFromWorkers(const BlockInfo& block, const BatchBlock& entry, bool replayAll,
                                    uint32_t& handover) {
  const uint32_t count = entry.jHigh > entry.jLow ? entry.jHigh - entry.jLow : 0;
  CutCandidate* const tries = count != 0 ? candidates.data() + entry.firstCandidate : nullptr;
  WalkCuts(
      block, tries, count, handover, [](uint32_t, CutCandidate&) {},
      [&](uint32_t k, CutCandidate& c, uint32_t before) {
        const uint16_t* const tail = tails.data() + size_t{entry.firstCandidate + k} * kTailSize;
        bool handedOverDiffers = replayAll;
        for (uint32_t p = std::max(c.cut, before); p < handover && !handedOverDiffers; ++p) {
          handedOverDiffers = tail[p - c.cut] != file.MatchLen[p];
        }
        if (!handedOverDiffers) return;
        Worker& worker = Slot(0);
        worker.AttachSpan(file, c.cut, std::min(file.fileSize, block.end + kSpanOverrun));
        for (uint32_t p = c.cut; p < handover; ++p) {
          worker.lengths.ScratchLen[p] = p >= before ? tail[p - c.cut] : file.MatchLen[p];
        }
        worker.evaluator.EvaluateRange(c.cut, block.end - c.cut, handover, c.second);
      },
      [](const CutCandidate&) {});
  return AppendBestSplit(block, tries, count, handover, next);
}

bool SplitWorkers::SweepWithWorkers(JobPool& pool, ExaminedRanges& examined, uint32_t n, uint32_t& done,
                                    uint32_t total, bool replayAll, bool& changed) {
  uint32_t longest = 0;
  for (uint32_t b = 0; b < n; ++b) longest = std::max(longest, BlockList[b].end - BlockList[b].start);
  const uint32_t workerCount = WorkersFor(pool, longest);
  if (workerCount < 2) return false;
  TrimWorkers(workerCount, longest);

  const uint32_t numsplits = static_cast<uint32_t>(settings.numsplits);
  const uint32_t batchCandidates = kCandidatesPerThread * workerCount;
  uint32_t handover = 0;
  uint32_t b = 0;
  while (b < n) {
    batchBlocks.clear();
    candidates.clear();
    jobs.clear();
    uint32_t end = b;
    for (; end < n && candidates.size() < batchCandidates; ++end) {
      const BlockInfo& block = BlockList[end];
      if (examined.IsExamined(block.start, block.end)) continue;
      BatchBlock entry{end, 0, 0, static_cast<uint32_t>(candidates.size())};
      CutCandidates(block.end - block.start, numsplits, entry.jLow, entry.jHigh);
      for (uint32_t j = entry.jLow; j < entry.jHigh; ++j) {
        const uint32_t q = static_cast<uint32_t>(uint64_t{j} * (block.end - block.start) / numsplits);
        jobs.push_back({static_cast<uint32_t>(candidates.size()), block.start, q, block.start, block.end});
        candidates.push_back({});
      }
      batchBlocks.push_back(entry);
    }
    if (tails.size() < candidates.size() * kTailSize) tails.resize(candidates.size() * kTailSize);
    RunJobs(pool, jobs, workerCount, true);

    // Which second parts the serial search evaluates depends on the first parts alone.
    jobs.clear();
    for (const BatchBlock& entry : batchBlocks) {
      const BlockInfo& block = BlockList[entry.index];
      const uint32_t count = entry.jHigh > entry.jLow ? entry.jHigh - entry.jLow : 0;
      uint32_t ignored = 0;
      WalkCuts(
          block, count != 0 ? candidates.data() + entry.firstCandidate : nullptr, count, ignored,
          [](uint32_t, CutCandidate&) {},
          [&](uint32_t k, CutCandidate& c, uint32_t) {
            jobs.push_back({entry.firstCandidate + k, c.cut, block.end - c.cut, block.start, block.end});
          },
          [](const CutCandidate&) {});
    }
    RunJobs(pool, jobs, workerCount, false);

    uint32_t batchIndex = 0;
    for (; b < end; ++b) {
      const BlockInfo block = BlockList[b];
      if (batchIndex < batchBlocks.size() && batchBlocks[batchIndex].index == b) {
        if (SplitFromWorkers(block, batchBlocks[batchIndex], replayAll, handover)) changed = true;
        examined.RecordExamined(block.start, block.end);
        ++batchIndex;
      } else {
        next.Append(block);
      }
      ++done;
      progress.ShowStageFraction(done, total);
    }
  }
  return true;
}
