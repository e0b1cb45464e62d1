// Pre-partitioning: the first block list of a file.
//
// The file is cut into P equal parts for a short series of part counts and
// the partition whose parts cost the fewest bits wins. Three phases: doubling
// counts (stopping after three in a row that do not gain), bisection between
// the best count's neighbours keeping only the side toward the best, and the
// counts right around the best.

#include "deflate/prepartition.h"

#include <algorithm>

namespace {

inline constexpr uint32_t kMaxPartCounts = 65536;
inline constexpr uint32_t kNone = 0;

}  // namespace

PrePartitioner::PrePartitioner(const FileView& analysed, WorkingLengths& working, RangeEvaluator& ranges,
                               std::vector<BlockInfo>& blockList, SweepOutput& next, ProgressSink& sink,
                               const Settings& options)
    : file(analysed),
      lengths(working),
      evaluator(ranges),
      BlockList(blockList),
      NextBlockList(next.Records()),
      progress(sink),
      settings(options) {}

bool PrePartitioner::Listed(uint32_t parts) const {
  for (const PartCount& entry : PartCounts) {
    if (entry.parts == parts) return true;
  }
  return false;
}

void PrePartitioner::AppendPartCount(uint32_t parts, uint32_t lo, uint32_t hi, PartPhase phase) {
  if (PartCounts.size() >= kMaxPartCounts) throw "Too many splits";
  PartCounts.push_back(PartCount{parts, lo, hi, phase});
}

// Appends the midpoints between center and each remaining side (lo, then hi; 0 = dropped).
void PrePartitioner::GenerateAround(uint32_t center, uint32_t lo, uint32_t hi) {
  const uint32_t sides[2] = {lo, hi};
  for (uint32_t v : sides) {
    if (v == kNone) continue;
    const uint32_t m = static_cast<uint32_t>((uint64_t{v} + center) / 2);
    if (!Listed(m)) AppendPartCount(m, v < center ? v : center, v < center ? center : v, PartPhase::Bisection);
  }
}

// Evaluates the partition into `parts` equal parts into NextBlockList; returns its total bits.
uint32_t PrePartitioner::EvaluatePartition(uint32_t parts, uint32_t size) {
  if (NextBlockList.size() < parts) NextBlockList.resize(parts);
  const uint32_t encodedStart = file.encodedStart;
  uint32_t s = encodedStart;
  uint32_t handover = 0;
  uint32_t total = 0;
  for (uint32_t k = 1; k <= parts; ++k) {
    const uint32_t boundary = encodedStart + static_cast<uint32_t>(uint64_t{k} * (size - encodedStart) / parts);
    BlockInfo& record = NextBlockList[k - 1];
    record.start = s;
    record.end = boundary;
    if (boundary <= s) continue;  // the previous part's parse already ran past it
    RangeEstimate estimate;
    evaluator.EvaluateRange(s, boundary - s, handover, estimate);
    record.bits = estimate.bits;
    record.consumed = estimate.consumed;
    record.reach = estimate.reach;
    record.passes = estimate.passes;
    record.type = estimate.type;
    total += estimate.bits;
    handover = s + estimate.reach;
    s += estimate.consumed;
  }
  return total;
}

uint32_t PrePartitioner::PrePartition() {
  const uint32_t size = file.fileSize;
  search = Search{};
  search.encoded = size - file.encodedStart;
  search.maxParts = 65536;
  while (search.maxParts > 1 && uint64_t{search.encoded} <= uint64_t{8} * search.maxParts) search.maxParts /= 2;

  PartCounts.clear();
  if (settings.noprepartition) {
    AppendPartCount(1, 0, 0, PartPhase::Doubling);
  } else {
    for (uint32_t p = 1; p <= search.maxParts; p *= 2) AppendPartCount(p, 0, 0, PartPhase::Doubling);
  }
  search.phaseTotal = static_cast<uint32_t>(PartCounts.size());
  progress.ShowStage(0);

  for (uint32_t i = 0; i < PartCounts.size(); ++i) {
    const PartCount entry = PartCounts[i];
    const uint32_t total = TryPartCount(i, size);
    if (settings.noprepartition) break;
    if (ListNextCounts(i, entry, total) && i + 1 == PartCounts.size()) ListCountsAround(i);
  }

  progress.NextStage();
  return KeepBestPartition(size);
}

// Evaluates the i-th count, keeps its partition where it is the best yet,
// and ends the doubling after three in a row that do not gain; returns
// its total bits.
uint32_t PrePartitioner::TryPartCount(uint32_t i, uint32_t size) {
  const uint32_t parts = PartCounts[i].parts;
  const uint32_t total = EvaluatePartition(parts, size);
  if (total < search.bestTotal) {
    search.bestTotal = total;
    search.best = parts;
    if (BlockList.size() < parts) BlockList.resize(parts);
    std::copy(NextBlockList.begin(), NextBlockList.begin() + parts, BlockList.begin());
    search.noGain = 0;
  } else if (total == search.bestTotal) {
    search.noGain = 0;
  } else {
    ++search.noGain;
  }
  if (search.phase == PartPhase::Doubling && search.noGain == 3) PartCounts.resize(i + 1);

  lengths.ResetWorkingLengths(0, size);
  ++search.done;
  progress.ShowStageFraction(search.done, search.phaseTotal);
  return total;
}

// After the last doubling count, the bisection around the best; after a
// bisection count, the next midpoints on the side toward the best. Returns
// whether counts were listed.
bool PrePartitioner::ListNextCounts(uint32_t i, const PartCount& entry, uint32_t total) {
  const uint32_t best = search.best;
  if (search.phase == PartPhase::Doubling && i + 1 == PartCounts.size()) {
    search.phase = PartPhase::Bisection;
    const uint32_t lo = best / 2;
    uint32_t hi = 2 * best < search.maxParts ? 2 * best : search.maxParts;
    if (hi == best) hi = kNone;
    BeginPhase();
    search.phaseTotal = hi > lo + 1 ? hi - lo - 2 : 1;
    if (hi == kNone && best > lo) search.phaseTotal = best - lo - 1;
    GenerateAround(best, lo, hi);
    return true;
  }
  if (entry.phase != PartPhase::Bisection) return false;
  uint32_t lo = entry.lo;
  uint32_t hi = entry.hi;
  if (total != search.bestTotal) {
    if (best > lo) {
      if (entry.parts > lo) search.done += entry.parts - lo - 1;
      lo = kNone;
    } else {
      if (hi > entry.parts) search.done += hi - entry.parts - 1;
      hi = kNone;
    }
  }
  GenerateAround(entry.parts, lo, hi);
  return true;
}

// Once the bisection has listed its last count: the counts right around the best.
void PrePartitioner::ListCountsAround(uint32_t i) {
  search.phase = PartPhase::Around;
  BeginPhase();
  const uint32_t best = search.best;
  const uint32_t low = best < 3 ? 1 : best - 2;
  uint32_t high = best + 2;
  while (high >= low && uint64_t{4} * high >= search.encoded) --high;
  for (uint32_t count = low; count <= high; ++count) {
    if (!Listed(count)) AppendPartCount(count, 0, 0, PartPhase::Around);
  }
  search.phaseTotal = static_cast<uint32_t>(PartCounts.size()) - (i + 1);
  if (search.phaseTotal == 0) progress.ShowStage(100);
}

void PrePartitioner::BeginPhase() {
  progress.NextStage();
  search.done = 0;
  progress.ShowStage(0);
}

// The best partition's non-empty parts as the block list; returns their count.
uint32_t PrePartitioner::KeepBestPartition(uint32_t size) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < search.best; ++k) {
    if (BlockList[k].start < BlockList[k].end) BlockList[n++] = BlockList[k];
  }
  for (uint32_t k = 0; k + 1 < n; ++k) BlockList[k].end = BlockList[k + 1].start;
  // The last part's parse covers the file to its end even when the parts
  // behind it were empty.
  if (n != 0) BlockList[n - 1].end = size;
  return n;
}
