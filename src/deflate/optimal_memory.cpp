#include "deflate/optimal_memory.h"

#include <algorithm>

#include "matchfinder/match_tree.h"

uint32_t RestartCount(uint32_t fileSize) { return std::min(kMaxRestarts, kRestartBytes / fileSize); }

uint64_t OptimalPeakBytes(uint32_t size, uint32_t workers) {
  // The file's sources (or, past their budget, a block's), the owner's
  // search over a written block (holding steps and the best parse only
  // past kMaxCachedSpan) and the workers'.
  const uint64_t cached = std::min(size, kMaxCachedSpan);
  const uint64_t sources =
      std::max(std::min(kSourceBytesPerByte * size, kFileSourceBudget), kSourceBytesPerByte * cached);
  const uint64_t own = sources + kStepBytesPerByte * cached + kStepBytesPerByte * uint64_t{size} + MatchTree::kBytes;
  const uint64_t piece = std::min(size, kMaxOptimalBlock);
  const uint64_t worker = kOptimalBytesPerByte * piece + MatchTree::kBytes;
  const uint64_t together = std::min(kOptimalPoolAllowance, uint64_t{workers} * worker);
  // The parses kept to be written: of the chains of the blocks whose
  // sources are held at once, of the random restarts that gain and of each
  // block's latest gain, or of the file's two whole parses.
  const uint64_t chains = 4 * kChainCount * std::min<uint64_t>(size, kKeptParseSpan);
  const uint64_t tries = size != 0 ? RestartCount(size) : 0;
  const uint64_t restarts = tries != 0 ? 4 * (tries + 1) * uint64_t{size} : 0;
  return own + std::max(together, worker) + std::max({chains, restarts, uint64_t{8} * size});
}

// The parsers take at most half the allowance, the sources the rest, and no
// more than the parsers would hold with sources of their own.
PieceMemory PlanPieceMemory(uint64_t longest, uint32_t poolSize) {
  const uint64_t perParser = kStepBytesPerByte * longest + MatchTree::kBytes;
  const uint32_t parsers = static_cast<uint32_t>(std::clamp<uint64_t>(kOptimalPoolAllowance / 2 / perParser, 1, poolSize));
  const uint64_t stores = std::min(kOptimalPoolAllowance - parsers * perParser, parsers * kSourceBytesPerByte * longest);
  return {parsers, stores};
}
