#include "deflate/optimal_cuts.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "matchfinder/deflate_tables.h"

namespace {

// Cuts tried across a range at first; each finer look tries this many times
// as many around the best so far.
inline constexpr uint32_t kCoarseCuts = 128;
inline constexpr uint32_t kFinerCuts = 8;
// The cuts of a look priced in full: those of the lowest estimates, at least
// kFinalists and one for every kBytesPerFinalist bytes of the block, so that
// a short block's search costs a short block's work.
inline constexpr uint32_t kFinalists = 32;
inline constexpr uint32_t kBytesPerFinalist = 256;
// The estimate of a dynamic header: a base and a price for each symbol given
// a length and for each run of symbols given none.
inline constexpr uint32_t kHeaderBaseBits = 60;
inline constexpr uint32_t kHeaderSymbolBits = 3;
inline constexpr uint32_t kHeaderGapBits = 3;
// Blocks at least this long price their finalists on the pool; a shorter
// one's cost less than handing them over.
inline constexpr uint32_t kPooledCutBytes = uint32_t{16} << 10;
// Counts below this find their log in a table.
inline constexpr uint32_t kLoggedCounts = 4096;

struct SymbolBits {
  uint8_t fixed;  // its code's length in the fixed code
  uint8_t extra;
};

constexpr std::array<SymbolBits, 288> kLiteralBits = [] {
  std::array<SymbolBits, 288> bits{};
  for (uint32_t s = 0; s < 288; ++s) {
    bits[s].fixed = static_cast<uint8_t>(s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8);
    bits[s].extra = static_cast<uint8_t>(s >= 261 && s <= 284 ? ((s - 257) >> 2) - 1 : 0);
  }
  return bits;
}();
constexpr std::array<SymbolBits, 32> kDistanceBits = [] {
  std::array<SymbolBits, 32> bits{};
  for (uint32_t k = 0; k < 32; ++k) bits[k] = {5, static_cast<uint8_t>(k < 2 ? 0 : (k >> 1) - 1)};
  return bits;
}();

const std::array<uint16_t, kLoggedCounts>& CountLogs() {
  static const std::array<uint16_t, kLoggedCounts> logs = [] {
    std::array<uint16_t, kLoggedCounts> table{};
    for (uint32_t c = 1; c < kLoggedCounts; ++c) table[c] = static_cast<uint16_t>(ScaledLog2(c));
    return table;
  }();
  return logs;
}

// One side of a cut, priced by an estimate that follows the symbols across
// the cut at a constant cost each: a dynamic code at each symbol's share of
// its alphabet with a header by the symbols it gives lengths, or the fixed
// code or storing exactly; in 1/kEntropyScale bits.
class SideEstimate {
 public:
  explicit SideEstimate(const std::array<uint16_t, kLoggedCounts>& table) : logs(table) {}

  void Start(const SymbolCounts& counts) {
    sumLogs[0] = sumLogs[1] = 0;
    totals[0] = totals[1] = 0;
    plainBits = fixedBits = used = 0;
    gaps = 0;
    for (uint32_t s = 0; s < 286; ++s) {
      Change(0, kLiteralBits[s], 0, counts.literals[s], 0);
      const bool zero = s != kEndOfBlock && counts.literals[s] == 0;
      if (zero && (s == 0 || s - 1 == kEndOfBlock || counts.literals[s - 1] != 0)) ++gaps;
    }
    for (uint32_t k = 0; k < 30; ++k) {
      Change(1, kDistanceBits[k], 0, counts.distances[k], 0);
      if (counts.distances[k] == 0 && (k == 0 || counts.distances[k - 1] != 0)) ++gaps;
    }
  }
  // A symbol of the alphabet (0 literal/length, 1 distance) counted before
  // times now counted after times.
  void Change(uint32_t alphabet, SymbolBits bits, uint32_t before, uint32_t after, int32_t gapChange) {
    gaps += gapChange;
    sumLogs[alphabet] += CountLog(after);
    sumLogs[alphabet] -= CountLog(before);
    totals[alphabet] += after;
    totals[alphabet] -= before;
    plainBits += after * bits.extra;
    plainBits -= before * bits.extra;
    fixedBits += after * (bits.fixed + bits.extra);
    fixedBits -= before * (bits.fixed + bits.extra);
    used += (after != 0 ? 1u : 0u);
    used -= (before != 0 ? 1u : 0u);
  }
  // The side's estimate as a block of length bytes.
  uint64_t Bits(uint32_t length) const {
    const uint32_t withEnd = totals[0] + 1;
    uint64_t dynamic = uint64_t{withEnd} * Log(withEnd) - sumLogs[0];
    if (totals[1] != 0) dynamic += uint64_t{totals[1]} * Log(totals[1]) - sumLogs[1];
    dynamic += kEntropyScale * (uint64_t{plainBits} + kHeaderBaseBits + uint64_t{kHeaderSymbolBits} * (used + 1) +
                                  uint64_t{kHeaderGapBits} * static_cast<uint32_t>(gaps));
    uint64_t best = std::min<uint64_t>(dynamic, kEntropyScale * (uint64_t{fixedBits} + 3 + 7));
    if (length <= kMaxStoredBytes) best = std::min<uint64_t>(best, uint64_t{kEntropyScale} * StoredBits(length));
    return best;
  }

 private:
  uint32_t Log(uint32_t c) const { return c < kLoggedCounts ? logs[c] : ScaledLog2(c); }
  uint64_t CountLog(uint32_t c) const { return uint64_t{c} * Log(c); }

  const std::array<uint16_t, kLoggedCounts>& logs;
  uint64_t sumLogs[2] = {};  // of each alphabet: the sum of c log2 c over its counts
  uint32_t totals[2] = {};
  uint32_t plainBits = 0;  // the extra bits
  uint32_t fixedBits = 0;  // under the fixed code, extra bits included
  uint32_t used = 0;
  int32_t gaps = 0;  // runs of unused symbols
};

// How the runs of unused symbols change where one becomes used between
// neighbours used or not.
inline int32_t GapChange(bool lowUsed, bool highUsed) { return lowUsed && highUsed ? -1 : !lowUsed && !highUsed ? 1 : 0; }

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
// is none. Each look estimates its cuts as the walk passes them, prices the
// few cheapest in full, then takes the first of the cheapest, as one cut
// after another would.
bool CutSearch::BestCut(OptimalParser& parser, bool parallel, const OptimalBlock& block, OptimalCut& cut,
                        uint32_t low, uint32_t high) {
  const uint32_t symbols = SymbolTotal(block.counts);
  if (symbols < 2) return false;
  const std::array<uint16_t, kLoggedCounts>& logs = CountLogs();
  SideEstimate leftEstimate(logs);
  SideEstimate rightEstimate(logs);
  SymbolCounts running;
  SymbolCounts from;
  SymbolCounts rest;
  std::vector<CutPoint> points;
  std::memset(&from, 0, sizeof from);
  uint32_t fromPosition = block.start;
  uint32_t fromIndex = 0;
  uint32_t toIndex = symbols;
  uint32_t bestIndex = 0;
  uint32_t step = std::max<uint32_t>(1, symbols / kCoarseCuts);
  cut.bits = kInfiniteBits;
  // One more of the symbol on the left, one fewer on the right.
  const auto move = [&](uint32_t alphabet, uint32_t s) {
    uint32_t* const counts = alphabet == 0 ? running.literals : running.distances;
    const uint32_t* const whole = alphabet == 0 ? block.counts.literals : block.counts.distances;
    const uint32_t n = alphabet == 0 ? 286 : 30;
    const SymbolBits bits = alphabet == 0 ? kLiteralBits[s] : kDistanceBits[s];
    const uint32_t had = counts[s]++;
    const uint32_t left = whole[s] - had;
    int32_t leftGaps = 0;
    int32_t rightGaps = 0;
    const auto used = [&](uint32_t t, bool right) {
      return t >= n || (alphabet == 0 && t == kEndOfBlock) || (right ? whole[t] - counts[t] : counts[t]) != 0;
    };
    if (had == 0) leftGaps = GapChange(s == 0 || used(s - 1, false), used(s + 1, false));
    if (left == 1) rightGaps = -GapChange(s == 0 || used(s - 1, true), used(s + 1, true));
    leftEstimate.Change(alphabet, bits, had, had + 1, leftGaps);
    rightEstimate.Change(alphabet, bits, left, left - 1, rightGaps);
  };
  for (;;) {
    points.clear();
    running = from;
    leftEstimate.Start(from);
    SubtractCounts(rest, block.counts, from);
    rightEstimate.Start(rest);
    uint32_t p = fromPosition;
    for (uint32_t i = fromIndex; i < toIndex && p < block.end;) {
      const uint32_t length = parse.lengths[p];
      if (length < kMinMatch) {
        move(0, parse.bytes[p]);
        ++p;
      } else {
        move(0, 257 + LenCode[length]);
        move(1, DistCode[p - parse.info[p].source]);
        p += length;
      }
      ++i;
      if ((i - fromIndex) % step != 0 || i >= symbols || p < low || p > high) continue;
      points.emplace_back();
      points.back().index = i;
      points.back().estimate = leftEstimate.Bits(p - block.start) + rightEstimate.Bits(block.end - p);
      points.back().cut.position = p;
      points.back().cut.bits = kInfiniteBits;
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

// Both sides' bits of the look's finalists, the cuts of the lowest
// estimates (the first of equal ones); a cut's price depends on its symbols
// alone.
void CutSearch::PriceCuts(OptimalParser& parser, bool parallel, const OptimalBlock& block,
                          std::vector<CutPoint>& points) {
  std::vector<uint32_t> finalists(points.size());
  for (uint32_t k = 0; k < finalists.size(); ++k) finalists[k] = k;
  const uint32_t count = std::min<uint32_t>(std::max(kFinalists, (block.end - block.start) / kBytesPerFinalist),
                                             static_cast<uint32_t>(finalists.size()));
  std::partial_sort(finalists.begin(), finalists.begin() + count, finalists.end(), [&](uint32_t a, uint32_t b) {
    return points[a].estimate != points[b].estimate ? points[a].estimate < points[b].estimate : a < b;
  });
  const auto price = [&](uint32_t k, OptimalParser& pricer) {
    OptimalCut& cut = points[finalists[k]].cut;
    SymbolCounts right;
    SubtractCounts(right, block.counts, cut.left);
    cut.leftBits = pricer.RangeBits(cut.left, cut.position - block.start, cut.leftType);
    cut.rightBits = pricer.RangeBits(right, block.end - cut.position, cut.rightType);
    cut.bits = cut.leftBits + cut.rightBits;
  };
  if (parallel && block.end - block.start >= kPooledCutBytes) {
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
