#include "deflate/optimal_block_search.h"

#include <algorithm>

#include "deflate/optimal_cuts.h"
#include "deflate/optimal_memory.h"
#include "deflate/optimal_pieces.h"

namespace {

inline constexpr uint32_t kMaxRounds = 2;
// The gains a cut must beat for the blockings tried, the last cutting only
// blocks too long.
inline constexpr uint32_t kSplitThresholds[] = {0,    64,   128,  256,   512,   1024,
                                                 2048, 4096, 8192, 16384, 32768, kInfiniteBits - 1};
// What the progress line says while -o's second stream is made.
constexpr char kChoosingNote[] = "-o: choosing blocks";
constexpr char kRestartNote[] = "-o: last passes";

inline uint64_t PieceKey(uint32_t start, uint32_t end) { return uint64_t{start} << 32 | end; }

}  // namespace

OptimalBlockSearch::OptimalBlockSearch(ParserPool& parsers, ProgressSink& sink, const WorkingParse& working,
                                       const SourceStore* sources)
    : parserPool(parsers), progress(sink), parse(working), fileSources(sources) {}

void OptimalBlockSearch::Offer(const OptimalBlock& block) {
  if (!keys.insert(PieceKey(block.start, block.end)).second) return;
  fresh.push_back(static_cast<uint32_t>(pool.size()));
  pool.push_back(block);
  pool.back().evaluated = false;
}

void OptimalBlockSearch::OfferBlockings() {
  OptimalBlock root;
  root.start = parse.start;
  root.end = parse.size;
  CountParse(parse, parse.start, parse.size, root.counts);
  root.model = root.counts;
  CutSearch cuts(parserPool, parse);
  cuts.PriceBlock(root);
  std::vector<SplitNode> nodes;
  cuts.BuildSplitTrees({root}, nodes);
  for (const uint32_t threshold : kSplitThresholds) {
    std::vector<OptimalBlock> blocks;
    CutSearch::LeavesOf(nodes, 1, threshold, blocks);
    cuts.MergeBlocks(blocks, threshold);
    for (const OptimalBlock& block : blocks) Offer(block);
  }
}

// A parse shaped by the default stream's blocks hides cuts that pay once
// the parse follows them: the file parsed under the fixed code and under
// its own code, neither knowing those blocks, offers blockings too.
void OptimalBlockSearch::OfferWholeFileParses() {
  const uint32_t size = parse.size;
  if (size <= kMaxCachedSpan) {
    // Neither parse depends on the other: on a pool they run side by side,
    // each kept to be written before its blockings are offered.
    std::vector<uint32_t> parses[2];
    parserPool.Run(2, 2, [&](uint32_t index, OptimalParser& parser) {
      parses[index] = parser.SinglePass({parse.start, size, fileSources}, index == 0 ? nullptr : &fileCounts);
    });
    for (const uint32_t index : {0u, 1u}) {
      WriteSteps(parse, parse.start, size, parses[index].data());
      parses[index] = {};
      OfferBlockings();
    }
    return;
  }
  // A longer file goes in spans a pass may price. With the file's sources
  // on a pool, the spans of each parse run side by side, each kept to be
  // written; else one after another, each finding its own where none are
  // shared.
  const uint32_t spans = (size - parse.start - 1) / kMaxCachedSpan + 1;
  const bool together = fileSources != nullptr && parserPool.Size() > 1;
  std::vector<std::vector<uint32_t>> parses(together ? spans : 0);
  for (const bool fixed : {true, false}) {
    const SymbolCounts* const counts = fixed ? nullptr : &fileCounts;
    const auto span = [&](uint32_t k) {
      const uint32_t from = parse.start + k * kMaxCachedSpan;
      return ParseRange{from, std::min(size, from + kMaxCachedSpan), fileSources};
    };
    if (together) {
      parserPool.Run(spans, ParserPool::kNoLimit,
                     [&](uint32_t k, OptimalParser& parser) { parses[k] = parser.SinglePass(span(k), counts); });
    }
    for (uint32_t k = 0; k < spans; ++k) {
      const ParseRange range = span(k);
      if (together) {
        WriteSteps(parse, range.start, range.stop, parses[k].data());
        parses[k] = {};
      } else {
        const std::vector<uint32_t> steps = parserPool.Own().SinglePass(range, counts);
        WriteSteps(parse, range.start, range.stop, steps.data());
      }
    }
    OfferBlockings();
  }
}

void OptimalBlockSearch::ParseFresh() {
  PieceParsing(parserPool, parse, fileSources, fileCounts).Reparse(pool, fresh, false, false);
  fresh.clear();
}

std::vector<uint32_t> OptimalBlockSearch::CheapestPieces() const {
  std::vector<uint32_t> order(pool.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return pool[a].start != pool[b].start ? pool[a].start < pool[b].start : pool[a].end < pool[b].end;
  });
  std::vector<uint32_t> positions;
  for (const OptimalBlock& piece : pool) {
    positions.push_back(piece.start);
    positions.push_back(piece.end);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  auto at = [&](uint32_t position) {
    return static_cast<size_t>(std::lower_bound(positions.begin(), positions.end(), position) - positions.begin());
  };
  std::vector<uint64_t> cost(positions.size(), ~uint64_t{0});
  std::vector<uint32_t> via(positions.size(), 0);
  cost[at(parse.start)] = 0;
  for (const uint32_t i : order) {
    const uint64_t before = cost[at(pool[i].start)];
    if (before == ~uint64_t{0} || !pool[i].evaluated) continue;
    const size_t pieceEnd = at(pool[i].end);
    if (before + pool[i].bits < cost[pieceEnd]) {
      cost[pieceEnd] = before + pool[i].bits;
      via[pieceEnd] = i;
    }
  }
  std::vector<uint32_t> chosen;
  for (uint32_t position = parse.size; position != parse.start;) {
    const uint32_t i = via[at(position)];
    chosen.push_back(i);
    position = pool[i].start;
  }
  std::reverse(chosen.begin(), chosen.end());
  return chosen;
}

// The parse moved under the chosen blocks: their boundaries again on its
// costs, their blocks split and merged again, and the new pieces offered.
bool OptimalBlockSearch::MoveBoundaries(std::vector<uint32_t>& chosen) {
  std::vector<OptimalBlock> blocks;
  CutSearch cuts(parserPool, parse);
  for (const uint32_t i : chosen) {
    blocks.push_back(pool[i]);
    OptimalBlock& block = blocks.back();
    block.model = block.counts;
    cuts.PriceBlock(block);
  }
  std::vector<OptimalBlock> proposals;
  cuts.BoundaryProposals(blocks, proposals);
  for (const OptimalBlock& block : proposals) Offer(block);
  cuts.SplitBlocks(blocks);
  cuts.MergeBlocks(blocks, 0);
  for (const OptimalBlock& block : blocks) Offer(block);
  if (fresh.empty()) return false;
  ParseFresh();
  std::vector<uint32_t> next = CheapestPieces();
  if (next == chosen) return false;
  chosen.swap(next);
  return true;
}

std::vector<OptimalBlock> OptimalBlockSearch::ChooseBlocks() {
  progress.ShowNote(kChoosingNote);
  progress.ShowStage(100);
  // Every block takes its sources from the file's where they were found.
  parserPool.Own().ReleaseSources();
  CountParse(parse, parse.start, parse.size, fileCounts);
  OfferBlockings();
  OfferWholeFileParses();
  ParseFresh();

  std::vector<uint32_t> chosen = CheapestPieces();
  std::vector<uint32_t> held;  // the pieces whose parse the working parse holds
  for (uint32_t round = 0;; ++round) {
    std::vector<uint32_t> unwritten;
    for (const uint32_t i : chosen) {
      if (std::find(held.begin(), held.end(), i) == held.end()) unwritten.push_back(i);
    }
    PieceParsing(parserPool, parse, fileSources, fileCounts).Reparse(pool, unwritten, true, false);
    held = chosen;
    if (round + 1 == kMaxRounds || !MoveBoundaries(chosen)) break;
  }

  // The chosen blocks once more, now also from random restarts.
  std::vector<OptimalBlock> blocks;
  for (const uint32_t i : chosen) blocks.push_back(pool[i]);
  std::vector<uint32_t> all(blocks.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  progress.ShowNote(kRestartNote);
  progress.ShowStage(100);
  PieceParsing(parserPool, parse, fileSources, fileCounts).Reparse(blocks, all, true, true);
  return blocks;
}
