#include "deflate/optimal_parser.h"

#include <cstring>

#include "deflate/optimal_steps.h"
#include "matchfinder/deflate_tables.h"

namespace {

// The symbol-shares chain screens many pieces: at most this many iterations
// of each kind (shares, then whole bits), as more gained little.
inline constexpr uint32_t kScreenIterations = 3;

}  // namespace

uint32_t PerturbCounts(uint32_t* literals, uint32_t* distances, uint32_t seed) {
  for (uint32_t* counts : {literals, distances}) {
    const uint32_t n = counts == literals ? 286 : 30;
    for (uint32_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 != 0) continue;
      seed = seed * 1103515245u + 12345u;
      counts[i] = counts[(seed >> 16) % n];
    }
  }
  return seed;
}

void OptimalParser::Attach(const OptimalFile& next, bool vectors) {
  // Sources found for a range of another file would pass for this one's.
  if (next.number != file.number) own.Forget();
  file = next;
  vectorSteps = vectors;
}

void OptimalParser::ReleaseSteps() {
  std::vector<uint32_t>().swap(stepBits);
  std::vector<uint32_t>().swap(stepChoice);
}

void OptimalParser::CountsFrom(const SymbolCounts& from) {
  counts = from;
  ++counts.literals[kEndOfBlock];
}

// One pass over the range under the cost model of the current code or the
// counts' shares; leaves the parse's counts and returns the block's bits
// under the code built from them (for a fixed block, under the current code).
uint32_t OptimalParser::Pass(const ParseRange& range, uint8_t type) {
  const uint32_t start = range.start;
  const uint32_t stop = range.stop;
  const CostModel costs = shares ? ShareCosts(counts.literals, counts.distances) : CodeCosts(code);
  // Sources shared for a range that holds this one are taken as they are;
  // the parser's own are kept for every pass over the same range.
  const SourceStore* store = &own;
  if (range.shared != nullptr && range.shared->Holds(start, stop)) {
    store = range.shared;
  } else if (own.start != start || own.stop != stop || own.roomStop != stop) {
    finder.Gather(file, own, start, stop, stop);
  }
  if (!store->cached) finder.StartTree(file, start);
  TakeSteps({file.bytes, start, stop, costs, *store, finder, stepBits, stepChoice}, vectorSteps);

  std::memset(&counts, 0, sizeof counts);
  for (uint32_t r = stop - start; r > 0;) {
    const uint32_t length = stepChoice[r] & kLengthMask;
    const uint32_t distance = stepChoice[r] >> kLengthBits;
    r -= length;
    if (length == 1) {
      ++counts.literals[file.bytes[start + r]];
    } else {
      ++counts.literals[257 + LenCode[length]];
      ++counts.distances[DistCode[distance]];
    }
  }
  ++counts.literals[kEndOfBlock];
  if (type == kDynamicBlock) {
    return written ? BuildWrittenCode(code, counts.literals, counts.distances)
                   : BuildCheapestCode(code, counts.literals, counts.distances);
  }
  return CountedBits(code, counts.literals, counts.distances, type);
}

// What a pass is priced by: the code's lengths, or the counts whose shares
// price it. A pass that leaves them as it found them would be run again
// alike, to the same bits, which gain nothing.
void OptimalParser::TakeInputs(Inputs& inputs) const {
  if (shares) {
    std::memcpy(inputs.values, counts.literals, 286 * sizeof(uint32_t));
    std::memcpy(inputs.values + 286, counts.distances, 30 * sizeof(uint32_t));
  } else {
    for (uint32_t s = 0; s < 286; ++s) inputs.values[s] = code.LitLenTable[s].len;
    for (uint32_t k = 0; k < 30; ++k) inputs.values[286 + k] = code.DistTable[k].len;
  }
}

void OptimalParser::Offer(uint32_t bits, uint8_t type, Best& best) {
  if (bits >= best.parse.bits) return;
  best.parse.bits = bits;
  best.parse.type = type;
  if (bits >= best.keepBelow) return;
  best.parse.counts = counts;
  if (best.withSteps) best.parse.steps = stepChoice;
}

// Iterations until one gains nothing, priced by the current code or, with
// withShares, by the latest counts' shares.
void OptimalParser::Iterate(const ParseRange& range, bool withShares, uint32_t limit, Best& best) {
  shares = withShares;
  uint32_t previous = kInfiniteBits;
  Inputs before;
  Inputs after;
  for (uint32_t k = 0; k < limit; ++k) {
    TakeInputs(before);
    const uint32_t bits = Pass(range, kDynamicBlock);
    Offer(bits, kDynamicBlock, best);
    TakeInputs(after);
    if (bits >= previous || std::memcmp(before.values, after.values, sizeof before.values) == 0) break;
    previous = bits;
  }
  shares = false;
}

OptimalParse OptimalParser::ParseFromCode(const BlockCode* first, bool finalWrite, const ParseRange& range,
                                          uint32_t keepBelow) {
  if (first != nullptr) {
    code = *first;
  } else {
    code.UseFixedCode();
  }
  code.FinalWrite = finalWrite;
  code.PlanRuns = false;  // the default stream's blocks describe their codes as the default mode does
  Best best{{}, keepBelow, true};
  Iterate(range, false, kMaxIterations, best);
  return std::move(best.parse);
}

OptimalParse OptimalParser::ParseChainOf(ParseChain chain, const ParseRange& range, const SymbolCounts& model,
                                         const SymbolCounts& fileCounts, bool withSteps) {
  code.FinalWrite = true;
  code.PlanRuns = true;
  Best best{{}, kInfiniteBits, withSteps};
  switch (chain) {
    case ParseChain::kBlockCode:
    case ParseChain::kFileCode:
      CountsFrom(chain == ParseChain::kBlockCode ? model : fileCounts);
      code.BuildCodeFromCounts(counts.literals, counts.distances);
      Iterate(range, false, kMaxIterations, best);
      break;
    case ParseChain::kSymbolShares:
      // Fractional prices settle elsewhere than whole bits; whole bits then take it on.
      CountsFrom(model);
      Iterate(range, true, kScreenIterations, best);
      Iterate(range, false, kScreenIterations, best);
      break;
    case ParseChain::kFixedCode:
      code.UseFixedCode();
      Offer(Pass(range, kFixedBlock), kFixedBlock, best);
      // The fixed code's prices know nothing of the block: they lead the passes elsewhere.
      Iterate(range, false, kMaxIterations, best);
      break;
  }
  return std::move(best.parse);
}

// Where the passes settled, counts perturbed from the best parse's lead them on.
OptimalParse OptimalParser::RandomRestart(const ParseRange& range, const SymbolCounts& bestCounts, uint32_t bits,
                                          uint8_t type, uint32_t seed, bool withSteps) {
  code.FinalWrite = true;
  code.PlanRuns = true;
  Best best{{}, kInfiniteBits, withSteps};
  best.parse.bits = bits;
  best.parse.type = type;
  CountsFrom(bestCounts);
  best.parse.counts = counts;
  PerturbCounts(counts.literals, counts.distances, seed);
  counts.literals[kEndOfBlock] = 1;
  Iterate(range, true, kMaxIterations, best);
  Iterate(range, false, kMaxIterations, best);
  return std::move(best.parse);
}

// The written code searches further than the passes' own: a pass under it
// is never dearer under it than the parse it came from, and may lead on.
OptimalParse OptimalParser::PolishWritten(const ParseRange& range, const SymbolCounts& from) {
  code.FinalWrite = true;
  code.PlanRuns = true;
  written = true;
  CountsFrom(from);
  Best best{{}, kInfiniteBits, true};
  best.parse.bits = BuildWrittenCode(code, counts.literals, counts.distances);
  const uint32_t start = best.parse.bits;
  for (uint32_t k = 0; k < kPolishPasses; ++k) {
    const uint32_t bits = Pass(range, kDynamicBlock);
    if (bits >= best.parse.bits) break;
    Offer(bits, kDynamicBlock, best);
  }
  written = false;
  code.PlanRuns = false;
  if (best.parse.bits == start) best.parse = OptimalParse{};
  return std::move(best.parse);
}

std::vector<uint32_t> OptimalParser::SinglePass(const ParseRange& range, const SymbolCounts* from) {
  code.FinalWrite = false;
  if (from == nullptr) {
    code.UseFixedCode();
  } else {
    CountsFrom(*from);
    code.BuildCodeFromCounts(counts.literals, counts.distances);
  }
  Pass(range, from == nullptr ? kFixedBlock : kDynamicBlock);
  return stepChoice;
}

uint32_t OptimalParser::RangeBits(const SymbolCounts& symbols, uint32_t length, uint8_t& type) {
  code.FinalWrite = false;
  return ::RangeBits(code, symbols, length, type);
}

// A path's fractional prices stay below the unreached mark: at most 32 bits
// a byte over the longest block a parser is given.
static_assert(uint64_t{kMaxOptimalBlock} * 32 * kEntropyScale < kInfiniteBits);
