// Block splitting and merging.
//
// Splitting tries every block at up to numsplits - 1 equally spaced cuts and
// replaces it by the cheapest pair of parts when that costs fewer bits; sweeps
// repeat until one splits nothing. Merging then tries groups of 2, 3 and 4
// neighbours, at every offset, as single blocks. Every cost is one range
// evaluation, so the examined-range table keeps any range from being
// evaluated twice within a stage.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "deflate/cut_walk.h"
#include "deflate/encoder.h"

namespace {

inline constexpr uint32_t kMaxExaminedRanges = 262144;

inline constexpr uint32_t kFirstExaminedSlots = 1024;

inline uint32_t ExaminedSlot(uint64_t key, size_t slots) {
  const uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 40) & static_cast<uint32_t>(slots - 1);
}

inline void CopyBlocks(std::vector<BlockInfo>& to, const std::vector<BlockInfo>& from, uint32_t n) {
  if (to.size() < n) to.resize(n);
  std::copy(from.begin(), from.begin() + n, to.begin());
}

BlockInfo MakeBlock(uint32_t start, uint32_t end, const RangeEstimate& estimate) {
  return BlockInfo{start, end, estimate.bits, estimate.consumed, estimate.reach, estimate.passes,
                   estimate.type};
}

}  // namespace

void Encoder::EmptyExaminedRanges() {
  if (examinedStamps.empty()) {
    examinedKeys.assign(kFirstExaminedSlots, 0);
    examinedStamps.assign(kFirstExaminedSlots, 0);
  }
  ++examinedStamp;
  if (examinedStamp == 0) {
    std::fill(examinedStamps.begin(), examinedStamps.end(), 0);
    examinedStamp = 1;
  }
  examinedCount = 0;
}

bool Encoder::IsExamined(uint32_t start, uint32_t end) const {
  const uint64_t key = uint64_t{start} << 32 | end;
  const uint32_t mask = static_cast<uint32_t>(examinedStamps.size() - 1);
  for (uint32_t slot = ExaminedSlot(key, examinedStamps.size());; slot = (slot + 1) & mask) {
    if (examinedStamps[slot] != examinedStamp) return false;
    if (examinedKeys[slot] == key) return true;
  }
}

void Encoder::RecordExamined(uint32_t start, uint32_t end) {
  if (examinedCount >= kMaxExaminedRanges) throw "Too many splits";
  if (IsExamined(start, end)) return;
  if (2 * (size_t{examinedCount} + 1) > examinedStamps.size()) {
    // At most half the slots are taken; the set, not its layout, is what counts.
    std::vector<uint64_t> keys;
    keys.reserve(examinedCount);
    for (size_t i = 0; i < examinedStamps.size(); ++i) {
      if (examinedStamps[i] == examinedStamp) keys.push_back(examinedKeys[i]);
    }
    const size_t slots = 2 * examinedStamps.size();
    examinedKeys.assign(slots, 0);
    examinedStamps.assign(slots, 0);
    examinedStamp = 1;
    examinedCount = 0;
    for (const uint64_t key : keys) Insert(key);
  }
  Insert(uint64_t{start} << 32 | end);
}

void Encoder::Insert(uint64_t key) {
  const uint32_t mask = static_cast<uint32_t>(examinedStamps.size() - 1);
  uint32_t slot = ExaminedSlot(key, examinedStamps.size());
  while (examinedStamps[slot] == examinedStamp) slot = (slot + 1) & mask;
  examinedStamps[slot] = examinedStamp;
  examinedKeys[slot] = key;
  ++examinedCount;
}

void Encoder::Append(const BlockInfo& block) {
  if (outCount >= kMaxBlocks) throw "Too many splits";
  if (outCount >= NextBlockList.size()) NextBlockList.resize(size_t{outCount} * 2 + 64);
  NextBlockList[outCount++] = block;
}

void CutCandidates(uint32_t length, uint32_t numsplits, uint32_t& jLow, uint32_t& jHigh) {
  jLow = 1;
  jHigh = numsplits;
  for (uint32_t k = 1;; ++k) {
    const uint64_t q = uint64_t{k} * length / numsplits;
    if (q > 8) break;
    jLow = k + 1;
    jHigh = numsplits - k;
    if (jLow >= jHigh) break;
  }
}

// Evaluates the cut candidates of one block; appends the block or its two
// parts and returns true when it was split.
bool Encoder::SplitOne(const BlockInfo& block, uint32_t& handover) {
  const uint32_t numsplits = static_cast<uint32_t>(settings.numsplits);
  const uint32_t length = block.end - block.start;
  uint32_t jLow;
  uint32_t jHigh;
  CutCandidates(length, numsplits, jLow, jHigh);
  if (candidates.size() < jHigh) candidates.resize(jHigh);

  Candidate* const tries = jLow < jHigh ? candidates.data() + jLow : nullptr;
  const uint32_t count = jLow < jHigh ? jHigh - jLow : 0;
  uint32_t maxReach = 0;
  WalkCuts(
      block, tries, count, handover,
      [&](uint32_t k, Candidate& c) {
        const uint32_t q = static_cast<uint32_t>(uint64_t{jLow + k} * length / numsplits);
        evaluator.EvaluateRange(block.start, q, handover, c.first);
      },
      [&](uint32_t, Candidate& c, uint32_t) {
        evaluator.EvaluateRange(c.cut, block.end - c.cut, handover, c.second);
        if (c.first.consumed + c.second.reach > maxReach) maxReach = c.first.consumed + c.second.reach;
      },
      [&](const Candidate& c) {
        if (c.first.reach > maxReach) maxReach = c.first.reach;
        lengths.ResetWorkingLengths(block.start, block.start + maxReach);
      });

  return AppendBestSplit(block, tries, count, handover);
}

// Appends the cheapest valid pair of parts when it costs fewer bits than the
// block, the first of equal ones; else the block. tries holds the block's
// candidates in their order.
bool Encoder::AppendBestSplit(const BlockInfo& block, const Candidate* tries, uint32_t count, uint32_t& handover) {
  const Candidate* best = nullptr;
  uint64_t bestSum = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const Candidate& c = tries[k];
    if (!c.valid || c.first.consumed + c.second.consumed != block.consumed) continue;
    const uint64_t sum = uint64_t{c.first.bits} + c.second.bits;
    if (best == nullptr || sum < bestSum) {
      best = &c;
      bestSum = sum;
    }
  }
  if (best != nullptr && bestSum < block.bits) {
    Append(MakeBlock(block.start, best->cut, best->first));
    Append(MakeBlock(best->cut, block.end, best->second));
    return true;
  }
  Append(block);
  handover = block.start + block.reach;
  return false;
}

uint32_t Encoder::SplittingStage(uint32_t n) {
  progress.ShowStage(0);
  const uint32_t total = settings.noprepartition ? static_cast<uint32_t>(settings.numsplits) : 8 * n;
  uint32_t done = 0;
  EmptyExaminedRanges();
  for (;;) {
    uint32_t handover = 0;
    bool changed = false;
    outCount = 0;
    const bool together = team != nullptr && team->Size() > 1 && SweepWithSeats(n, done, total, changed);
    for (uint32_t b = 0; b < n && !together; ++b) {
      const BlockInfo block = BlockList[b];
      if (IsExamined(block.start, block.end)) {
        Append(block);
      } else {
        if (SplitOne(block, handover)) changed = true;
        RecordExamined(block.start, block.end);
      }
      ++done;
      progress.ShowStageFraction(done, total);
    }
    lengths.ResetWorkingLengths(0, fileSize);
    if (!changed) break;
    CopyBlocks(BlockList, NextBlockList, outCount);
    n = outCount;
  }
  progress.ShowStage(100);
  progress.NextStage();
  progress.ShowStage(0);
  return n;
}

uint32_t Encoder::MergingStage(uint32_t n) {
  if (n >= 2) {
    EmptyExaminedRanges();
    uint32_t done = 0;
    uint32_t total = 0;
    for (uint32_t g = 2; g <= 4 && g <= n; ++g) total += n / g * g + (n - 1) / (g - 1) - 1;

    for (uint32_t g = 2; g <= 4 && g <= n; ++g) {
      for (uint32_t o = 0; o < g; ++o) {
        while (n >= g + o) {
          outCount = 0;
          for (uint32_t b = 0; b < o; ++b) Append(BlockList[b]);
          bool changed = false;
          uint32_t handover = o == 0 ? 0 : BlockList[o - 1].start + BlockList[o - 1].reach;
          uint32_t k = o;
          for (; k + g <= n; k += g) {
            const uint32_t groupStart = BlockList[k].start;
            const uint32_t groupEnd = BlockList[k + g - 1].end;
            if (IsExamined(groupStart, groupEnd)) {
              for (uint32_t b = k; b < k + g; ++b) Append(BlockList[b]);
            } else {
              RangeEstimate merged;
              evaluator.EvaluateRange(groupStart, groupEnd - groupStart, handover, merged);
              uint64_t groupBits = 0;
              for (uint32_t b = k; b < k + g; ++b) groupBits += BlockList[b].bits;
              if (merged.consumed == groupEnd - groupStart && merged.bits < groupBits) {
                Append(MakeBlock(groupStart, groupEnd, merged));
                handover = groupStart + merged.reach;
                changed = true;
              } else {
                RecordExamined(groupStart, groupEnd);
                for (uint32_t b = k; b < k + g; ++b) Append(BlockList[b]);
                lengths.ResetWorkingLengths(groupStart, groupStart + merged.reach);
              }
            }
            ++done;
            progress.ShowStageFraction(done, total);
          }
          if (!changed) break;
          for (uint32_t b = k; b < n; ++b) Append(BlockList[b]);
          CopyBlocks(BlockList, NextBlockList, outCount);
          n = outCount;
        }
        lengths.ResetWorkingLengths(0, fileSize);
      }
    }
  }
  progress.ShowStage(100);
  progress.NextStage();
  return n;
}

uint32_t Encoder::SplitBlocks(uint32_t n) {
  n = SplittingStage(n);
  n = MergingStage(n);
  // Writing starts from the analysis's lengths everywhere.
  assert(fileSize == 0 || (std::memcmp(lengths.ParseLen, file.MatchLen, size_t{2} * fileSize) == 0 &&
                           std::memcmp(lengths.ScratchLen, file.MatchLen, size_t{2} * fileSize) == 0));
  return n;
}
