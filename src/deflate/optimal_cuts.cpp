#include "deflate/optimal_cuts.h"

#include <algorithm>
#include <cstring>

#include "matchfinder/deflate_tables.h"

namespace {

// Cuts tried across a range at first; each finer look tries this many times
// as many around the best so far.
inline constexpr uint32_t kCoarseCuts = 128;
inline constexpr uint32_t kFinerCuts = 8;

}  // namespace

// Cut searches too few to fill the pool run one after another on this
// thread, each pricing its cuts on the pool; more run side by side.
void CutSearch::CutSearches(uint32_t count, const CutJob& job) {
  if (parserPool.Size() <= 1 || count >= parserPool.Size()) {
    parserPool.Run(count, ParserPool::kNoLimit, [&](uint32_t index, OptimalParser& parser) { job(index, parser, false); });
    return;
  }
  parserPool.RunOn(parserPool.Own(), count, [&](uint32_t index, OptimalParser& parser) { job(index, parser, true); });
}

// The cheapest cut of [block.start, block.end) into two, between symbols of
// the working parse, at low or later and at high or before; false when there
// is none. Each look prices its cuts at once, then takes the first of the
// cheapest, as one cut after another would.
bool CutSearch::BestCut(OptimalParser& parser, bool parallel, const OptimalBlock& block, OptimalCut& cut,
                        uint32_t low, uint32_t high) {
  const uint32_t symbols = SymbolTotal(block.counts);
  if (symbols < 2) return false;
  SymbolCounts running;
  SymbolCounts from;
  std::vector<CutPoint> points;
  std::memset(&from, 0, sizeof from);
  uint32_t fromPosition = block.start;
  uint32_t fromIndex = 0;
  uint32_t toIndex = symbols;
  uint32_t bestIndex = 0;
  uint32_t step = std::max<uint32_t>(1, symbols / kCoarseCuts);
  cut.bits = kInfiniteBits;
  for (;;) {
    points.clear();
    running = from;
    uint32_t p = fromPosition;
    for (uint32_t i = fromIndex; i < toIndex && p < block.end;) {
      const uint32_t length = parse.lengths[p];
      if (length < kMinMatch) {
        ++running.literals[parse.bytes[p]];
        ++p;
      } else {
        ++running.literals[257 + LenCode[length]];
        ++running.distances[DistCode[p - parse.info[p].source]];
        p += length;
      }
      ++i;
      if ((i - fromIndex) % step != 0 || i >= symbols || p < low || p > high) continue;
      points.emplace_back();
      points.back().index = i;
      points.back().cut.position = p;
      points.back().cut.left = running;
    }
    PriceCuts(parser, parallel, block, points);
    // The next look runs from the point before the best to the one after
    // (from where this one ran, where the best is its first point).
    const CutPoint* before = nullptr;
    const CutPoint* nextFrom = nullptr;
    for (const CutPoint& point : points) {
      if (point.cut.bits < cut.bits) {
        cut = point.cut;
        bestIndex = point.index;
        nextFrom = before;
      }
      before = &point;
    }
    if (step == 1) break;
    if (nextFrom != nullptr) {
      from = nextFrom->cut.left;
      fromPosition = nextFrom->cut.position;
      fromIndex = nextFrom->index;
    }
    toIndex = std::min(symbols, bestIndex + step);
    step = std::max<uint32_t>(1, step / kFinerCuts);
  }
  return cut.bits != kInfiniteBits;
}

// Both sides' bits of every cut; a cut's price depends on its symbols alone.
void CutSearch::PriceCuts(OptimalParser& parser, bool parallel, const OptimalBlock& block,
                          std::vector<CutPoint>& points) {
  const auto price = [&](uint32_t k, OptimalParser& pricer) {
    OptimalCut& cut = points[k].cut;
    SymbolCounts right;
    SubtractCounts(right, block.counts, cut.left);
    cut.leftBits = pricer.RangeBits(cut.left, cut.position - block.start, cut.leftType);
    cut.rightBits = pricer.RangeBits(right, block.end - cut.position, cut.rightType);
    cut.bits = cut.leftBits + cut.rightBits;
  };
  const uint32_t count = static_cast<uint32_t>(points.size());
  if (parallel) {
    parserPool.Run(count, ParserPool::kNoLimit, price);
  } else {
    parserPool.RunOn(parser, count, price);
  }
}

// The cut of the block that pays most; a block too long is cut in its
// middle half where none pays. False for no cut.
bool CutSearch::PayingCut(OptimalParser& parser, bool parallel, const OptimalBlock& block, OptimalCut& cut) {
  const uint32_t length = block.end - block.start;
  if (BestCut(parser, parallel, block, cut, block.start, block.end) && cut.bits < block.bits) return true;
  return length > kMaxOptimalBlock &&
         BestCut(parser, parallel, block, cut, block.start + length / 4, block.end - length / 4);
}

void CutSearch::BuildSplitTrees(const std::vector<OptimalBlock>& roots, std::vector<SplitNode>& nodes) {
  nodes.assign(roots.size(), SplitNode{});
  std::vector<uint32_t> level;
  for (uint32_t i = 0; i < roots.size(); ++i) {
    nodes[i].block = roots[i];
    level.push_back(i);
  }
  std::vector<OptimalCut> cuts;
  std::vector<uint8_t> pays;
  while (!level.empty()) {
    cuts.resize(level.size());
    pays.assign(level.size(), 0);
    CutSearches(static_cast<uint32_t>(level.size()), [&](uint32_t k, OptimalParser& parser, bool parallel) {
      pays[k] = PayingCut(parser, parallel, nodes[level[k]].block, cuts[k]) ? 1 : 0;
    });
    std::vector<uint32_t> next;
    for (size_t k = 0; k < level.size(); ++k) {
      if (!pays[k]) continue;
      const OptimalCut& cut = cuts[k];
      const OptimalBlock block = nodes[level[k]].block;
      SplitNode left;
      left.block = block;
      left.block.end = cut.position;
      left.block.bits = cut.leftBits;
      left.block.type = cut.leftType;
      left.block.counts = left.block.model = cut.left;
      SplitNode right;
      right.block = block;
      right.block.start = cut.position;
      right.block.bits = cut.rightBits;
      right.block.type = cut.rightType;
      SubtractCounts(right.block.counts, block.counts, cut.left);
      right.block.model = right.block.counts;
      SplitNode& node = nodes[level[k]];
      node.gain = cut.bits >= block.bits ? kInfiniteBits : block.bits - cut.bits;
      node.left = static_cast<uint32_t>(nodes.size());
      node.right = node.left + 1;
      next.push_back(node.left);
      next.push_back(node.right);
      nodes.push_back(left);
      nodes.push_back(right);
    }
    level.swap(next);
  }
}

void CutSearch::LeavesOf(const std::vector<SplitNode>& nodes, uint32_t roots, uint32_t threshold,
                         std::vector<OptimalBlock>& blocks) {
  blocks.clear();
  std::vector<uint32_t> walk;
  for (uint32_t root = 0; root < roots; ++root) {
    walk.push_back(root);
    while (!walk.empty()) {
      const SplitNode& node = nodes[walk.back()];
      walk.pop_back();
      if (node.left != 0 && node.gain > threshold) {
        walk.push_back(node.right);
        walk.push_back(node.left);
      } else {
        blocks.push_back(node.block);
      }
    }
  }
}

void CutSearch::SplitBlocks(std::vector<OptimalBlock>& blocks) {
  std::vector<SplitNode> nodes;
  BuildSplitTrees(blocks, nodes);
  const uint32_t roots = static_cast<uint32_t>(blocks.size());
  LeavesOf(nodes, roots, 0, blocks);
}

void CutSearch::MergeBlocks(std::vector<OptimalBlock>& blocks, uint32_t threshold) {
  SymbolCounts merged;
  for (size_t i = 0; i + 1 < blocks.size();) {
    OptimalBlock& a = blocks[i];
    const OptimalBlock& b = blocks[i + 1];
    if (b.end - a.start > kMaxOptimalBlock) {
      ++i;
      continue;
    }
    merged = a.counts;
    AddCounts(merged, b.counts);
    uint8_t type;
    const uint32_t bits = parserPool.Own().RangeBits(merged, b.end - a.start, type);
    if (uint64_t{bits} > uint64_t{a.bits} + b.bits + threshold) {
      ++i;
      continue;
    }
    a.end = b.end;
    a.bits = bits;
    a.type = type;
    a.counts = a.model = merged;
    a.evaluated = false;
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    if (i != 0) --i;
  }
}

void CutSearch::BoundaryProposals(const std::vector<OptimalBlock>& blocks, std::vector<OptimalBlock>& proposals) {
  const uint32_t pairs = blocks.size() > 1 ? static_cast<uint32_t>(blocks.size() - 1) : 0;
  proposals.assign(size_t{2} * pairs, OptimalBlock{});
  std::vector<uint8_t> moved(pairs, 0);
  CutSearches(pairs, [&](uint32_t i, OptimalParser& parser, bool parallel) {
    const OptimalBlock& a = blocks[i];
    const OptimalBlock& b = blocks[i + 1];
    OptimalBlock& left = proposals[2 * i];
    OptimalBlock& right = proposals[2 * i + 1];
    left.start = a.start;
    left.end = b.end;
    left.counts = a.counts;
    AddCounts(left.counts, b.counts);
    OptimalCut cut;
    if (!BestCut(parser, parallel, left, cut, left.start, left.end) || cut.bits >= a.bits + b.bits) return;
    if (cut.position - a.start > kMaxOptimalBlock || b.end - cut.position > kMaxOptimalBlock) return;
    right = left;
    left.end = right.start = cut.position;
    left.bits = cut.leftBits;
    left.type = cut.leftType;
    right.bits = cut.rightBits;
    right.type = cut.rightType;
    SubtractCounts(right.counts, left.counts, cut.left);
    left.counts = left.model = cut.left;
    right.model = right.counts;
    moved[i] = 1;
  });
  size_t kept = 0;
  for (uint32_t i = 0; i < pairs; ++i) {
    if (!moved[i]) continue;
    proposals[kept++] = proposals[2 * i];
    proposals[kept++] = proposals[2 * i + 1];
  }
  proposals.resize(kept);
}

void CutSearch::PriceBlock(OptimalBlock& block) {
  block.bits = parserPool.Own().RangeBits(block.counts, block.end - block.start, block.type);
}
