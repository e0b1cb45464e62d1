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
  const uint32_t encoded = size - file.encodedStart;

  uint32_t maxParts = 65536;
  while (maxParts > 1 && uint64_t{encoded} <= uint64_t{8} * maxParts) maxParts /= 2;

  PartCounts.clear();
  if (settings.noprepartition) {
    AppendPartCount(1, 0, 0, PartPhase::Doubling);
  } else {
    for (uint32_t p = 1; p <= maxParts; p *= 2) AppendPartCount(p, 0, 0, PartPhase::Doubling);
  }

  uint32_t bestTotal = 0xFFFFFFFFu;
  uint32_t best = kNone;
  uint32_t noGain = 0;
  PartPhase phase = PartPhase::Doubling;
  uint32_t done = 0;
  uint32_t phaseTotal = static_cast<uint32_t>(PartCounts.size());
  progress.ShowStage(0);

  for (uint32_t i = 0; i < PartCounts.size(); ++i) {
    const PartCount entry = PartCounts[i];
    const uint32_t parts = entry.parts;
    const uint32_t total = EvaluatePartition(parts, size);

    if (total < bestTotal) {
      bestTotal = total;
      best = parts;
      if (BlockList.size() < parts) BlockList.resize(parts);
      std::copy(NextBlockList.begin(), NextBlockList.begin() + parts, BlockList.begin());
      noGain = 0;
    } else if (total == bestTotal) {
      noGain = 0;
    } else {
      ++noGain;
    }
    if (phase == PartPhase::Doubling && noGain == 3) PartCounts.resize(i + 1);

    lengths.ResetWorkingLengths(0, size);
    ++done;
    progress.ShowStageFraction(done, phaseTotal);

    if (settings.noprepartition) break;

    bool generated = false;
    if (phase == PartPhase::Doubling && i + 1 == PartCounts.size()) {
      phase = PartPhase::Bisection;
      const uint32_t lo = best / 2;
      uint32_t hi = 2 * best < maxParts ? 2 * best : maxParts;
      if (hi == best) hi = kNone;
      progress.NextStage();
      done = 0;
      progress.ShowStage(0);
      phaseTotal = hi > lo + 1 ? hi - lo - 2 : 1;
      if (hi == kNone && best > lo) phaseTotal = best - lo - 1;
      GenerateAround(best, lo, hi);
      generated = true;
    } else if (entry.phase == PartPhase::Bisection) {
      uint32_t lo = entry.lo;
      uint32_t hi = entry.hi;
      if (total != bestTotal) {
        if (best > lo) {
          if (parts > lo) done += parts - lo - 1;
          lo = kNone;
        } else {
          if (hi > parts) done += hi - parts - 1;
          hi = kNone;
        }
      }
      GenerateAround(parts, lo, hi);
      generated = true;
    }

    if (generated && i + 1 == PartCounts.size()) {
      phase = PartPhase::Around;
      progress.NextStage();
      done = 0;
      progress.ShowStage(0);
      const uint32_t low = best < 3 ? 1 : best - 2;
      uint32_t high = best + 2;
      while (high >= low && uint64_t{4} * high >= encoded) --high;
      for (uint32_t count = low; count <= high; ++count) {
        if (!Listed(count)) AppendPartCount(count, 0, 0, PartPhase::Around);
      }
      phaseTotal = static_cast<uint32_t>(PartCounts.size()) - (i + 1);
      if (phaseTotal == 0) progress.ShowStage(100);
    }
  }

  progress.NextStage();
  uint32_t n = 0;
  for (uint32_t k = 0; k < best; ++k) {
    if (BlockList[k].start < BlockList[k].end) BlockList[n++] = BlockList[k];
  }
  for (uint32_t k = 0; k + 1 < n; ++k) BlockList[k].end = BlockList[k + 1].start;
  // The last part's parse covers the file to its end even when the parts
  // behind it were empty.
  if (n != 0) BlockList[n - 1].end = size;
  return n;
}
