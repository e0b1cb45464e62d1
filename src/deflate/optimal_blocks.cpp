// -o: a second stream whose blocks are chosen on the optimal parse's costs.
//
// Blocks chosen for the cut-back longest matches are the wrong blocks for a
// shortest-path parse, so once the default stream is written its parse (each
// dynamic block already parsed again as a shortest path) is the model for a
// block search of its own. A range costs the least of a dynamic code built
// from the model's symbols in it (header included), the fixed code and
// storing; cuts fall between symbols and are searched coarse to fine.
//
// The counts alone favour small blocks, which a parse of their own does not,
// so the search offers blockings rather than one: the tree of the cuts that
// pay, cut off where a cut gains less than each of a ladder of thresholds,
// with neighbours merged under the same threshold. Every block offered is
// parsed as a shortest path against prices from its symbols' shares (in
// fractions of bits, which settle elsewhere), the cheapest way through the
// offered blocks is taken, and the chosen blocks are parsed against codes
// of their own, the file's and the fixed code too. Its boundaries
// are then moved and its blocks split again on the new parse, the new
// blocks offered the same way, until the choice stays. A block's cost
// depends on its bytes alone, so blocks are parsed side by side on the team
// and the stream is the same for every thread count. The chosen blocks are
// parsed once more, also from shaken counts, and the stream is kept only
// where it is smaller than the default one: -o never makes a member larger.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "deflate/encoder.h"
#include "model/deflate_tables.h"

namespace {

// Cuts tried across a range at first; each finer look tries this many times
// as many around the best so far.
inline constexpr uint32_t kCoarseCuts = 128;
inline constexpr uint32_t kFinerCuts = 8;
// Longer blocks are cut even where one code would do: the search's memory
// grows with the block.
inline constexpr uint32_t kMaxOptimalBlock = uint32_t{1} << 20;
// A path's fractional prices stay below the unreached mark: at most 32 bits
// a byte.
static_assert(uint64_t{kMaxOptimalBlock} * 32 * kEntropyScale < 0xFFFFFFFFu);
inline constexpr uint32_t kMaxStoredLength = 65535;
inline constexpr uint32_t kMaxRounds = 2;
// Shaken starts per chosen block: as many as kShakeBytes of passes over the
// file allow, at most kMaxShakes.
inline constexpr uint32_t kMaxShakes = 8;
inline constexpr uint32_t kShakeBytes = uint32_t{8} << 20;
// Shaken starts tried side by side from the same best, at most.
inline constexpr uint32_t kShakeChains = 8;
// The chains of passes of a plain parse (from the block's code, the file's,
// the shares, the fixed code), and the one that screens pieces.
inline constexpr uint8_t kChainCount = 4;
inline constexpr uint8_t kScreenChain = 2;
// It runs at most this many passes of each kind (shares, then whole bits):
// it screens many pieces, and more gained little.
inline constexpr uint32_t kScreenPasses = 3;
inline constexpr uint8_t kFixedChain = 3;
// The gains a cut must beat for the blockings tried, the last cutting only
// blocks too long.
inline constexpr uint32_t kSplitThresholds[] = {0,    64,   128,  256,   512,   1024,
                                                 2048, 4096, 8192, 16384, 32768, kInfiniteBits - 1};

inline constexpr uint32_t kNoSeatLimit = 0xFFFFFFFFu;
// What the progress line says while -o's second stream is made.
constexpr char kChoosingNote[] = "-o: choosing blocks";
constexpr char kShakingNote[] = "-o: last passes";

inline uint64_t PieceKey(uint32_t start, uint32_t end) { return uint64_t{start} << 32 | end; }

// Replaces about a third of the counts by others, drawn from seed; returns
// the generator's state after it.
uint32_t ShakeCounts(uint32_t* literals, uint32_t* distances, uint32_t seed) {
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

// Fixed-code bits of counted symbols, block header included.
uint32_t FixedBits(const uint32_t* literals, const uint32_t* distances) {
  uint32_t total = 3 + 7;  // header and end of block
  for (uint32_t s = 0; s < 256; ++s) total += literals[s] * (s < 144 ? 8 : 9);
  for (uint32_t s = 257; s < 286; ++s) {
    const uint32_t extra = (s >= 261 && s <= 284) ? ((s - 257) >> 2) - 1 : 0;
    total += literals[s] * ((s < 280 ? 7 : 8) + extra);
  }
  for (uint32_t k = 0; k < 30; ++k) total += distances[k] * (5 + (k >= 2 ? (k >> 1) - 1 : 0));
  return total;
}

// A stored block's bits with its padding counted at its most: storing is
// chosen only where it surely pays.
inline uint32_t StoredBits(uint32_t length) { return 3 + 7 + 32 + 8 * length; }

inline void AddCounts(SymbolCounts& to, const SymbolCounts& from) {
  for (uint32_t s = 0; s < 288; ++s) to.literals[s] += from.literals[s];
  for (uint32_t k = 0; k < 32; ++k) to.distances[k] += from.distances[k];
}

inline void SubtractCounts(SymbolCounts& to, const SymbolCounts& whole,
                           const SymbolCounts& part) {
  for (uint32_t s = 0; s < 288; ++s) to.literals[s] = whole.literals[s] - part.literals[s];
  for (uint32_t k = 0; k < 32; ++k) to.distances[k] = whole.distances[k] - part.distances[k];
}

inline uint32_t SymbolTotal(const SymbolCounts& counts) {
  uint32_t total = 0;
  for (uint32_t s = 0; s < 288; ++s) total += counts.literals[s];
  return total;
}

}  // namespace

// The symbols of the working parse over [from, to); the walk lands on to.
void Encoder::CountParse(uint32_t from, uint32_t to, SymbolCounts& counts) const {
  std::memset(&counts, 0, sizeof counts);
  for (uint32_t p = from; p < to;) {
    const uint32_t length = ParseLen[p];
    if (length < kMinMatch) {
      ++counts.literals[FileBuffer[p]];
      ++p;
    } else {
      ++counts.literals[257 + LenCode[length]];
      ++counts.distances[DistCode[p - FileInfo[p].source]];
      p += length;
    }
  }
}

// The least a block of length bytes with these symbols costs, and as which type.
uint32_t Encoder::RangeBits(const SymbolCounts& counts, uint32_t length, uint8_t& type) {
  std::memcpy(litCounts, counts.literals, sizeof litCounts);
  std::memcpy(distCounts, counts.distances, sizeof distCounts);
  ++litCounts[kEndOfBlock];
  // The header a code from counts made alike saves opens cuts that pay.
  uint32_t best = CheapCodeBits();
  type = kDynamicBlock;
  const uint32_t fixed = FixedBits(counts.literals, counts.distances);
  if (fixed < best) {
    best = fixed;
    type = kFixedBlock;
  }
  if (length <= kMaxStoredLength && StoredBits(length) < best) {
    best = StoredBits(length);
    type = kStoredBlock;
  }
  return best;
}

// The cheapest cut of [block.start, block.end) into two, between symbols of
// the working parse, at low or later and at high or before; false when there
// is none. Each look prices its cuts at once (on the team where it is this
// encoder's to use), then takes the first of the cheapest, as one cut after
// another would.
bool Encoder::BestCut(const OptimalBlock& block, OptimalCut& cut, uint32_t low, uint32_t high) {
  const uint32_t symbols = SymbolTotal(block.counts);
  if (symbols < 2) return false;
  SymbolCounts& running = optimal->running;
  SymbolCounts& from = optimal->from;
  std::vector<CutPoint>& points = optimal->cutPoints;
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
      const uint32_t length = ParseLen[p];
      if (length < kMinMatch) {
        ++running.literals[FileBuffer[p]];
        ++p;
      } else {
        ++running.literals[257 + LenCode[length]];
        ++running.distances[DistCode[p - FileInfo[p].source]];
        p += length;
      }
      ++i;
      if ((i - fromIndex) % step != 0 || i >= symbols || p < low || p > high) continue;
      points.emplace_back();
      points.back().index = i;
      points.back().cut.position = p;
      points.back().cut.left = running;
    }
    PriceCuts(block, points);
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
void Encoder::PriceCuts(const OptimalBlock& block, std::vector<CutPoint>& points) {
  OnSeats(static_cast<uint32_t>(points.size()), kNoSeatLimit, [&](uint32_t k, Encoder& encoder) {
    OptimalCut& cut = points[k].cut;
    SymbolCounts& right = encoder.optimal->right;
    SubtractCounts(right, block.counts, cut.left);
    encoder.code.FinalWrite = false;
    cut.leftBits = encoder.RangeBits(cut.left, cut.position - block.start, cut.leftType);
    cut.rightBits = encoder.RangeBits(right, block.end - cut.position, cut.rightType);
    cut.bits = cut.leftBits + cut.rightBits;
  });
}

// Runs job(index, encoder) for every index in [0, count) on the team's
// seats where there is one, each encoder with the file and the working
// parse of this one; what a job finds depends on its index alone.
template <typename Job>
void Encoder::OnSeats(uint32_t count, uint32_t seatLimit, Job&& job) {
  const uint32_t seatCount = team != nullptr ? std::min({team->Size(), count, seatLimit}) : 1;
  if (seatCount <= 1) {
    MakeOptimalState();
    for (uint32_t index = 0; index < count; ++index) {
      progress.CheckStop();
      job(index, *this);
    }
    return;
  }
  if (seats.size() < seatCount) seats.resize(seatCount);
  auto onSeat = [&](uint32_t index, uint32_t seat) {
    Encoder& encoder = Seat(seat);
    encoder.TakeFile(*this);
    // Jobs of one batch never overlap where they write.
    encoder.ParseLen = ParseLen;
    encoder.MakeOptimalState();
    job(index, encoder);
  };
  team->Run(count, seatCount, onSeat, fileSize);
  progress.CheckStop();
}

void Encoder::RunOnSeats(uint32_t count, uint32_t seatLimit, const std::function<void(uint32_t, Encoder&)>& job) {
  OnSeats(count, seatLimit, job);
}

// Cut searches too few to fill the team run one after another on this
// encoder, each pricing its cuts on the team; more run side by side.
template <typename Job>
void Encoder::CutSearches(uint32_t count, Job&& job) {
  if (team == nullptr || count >= team->Size()) {
    OnSeats(count, kNoSeatLimit, job);
    return;
  }
  for (uint32_t index = 0; index < count; ++index) {
    progress.CheckStop();
    job(index, *this);
  }
}

// The cut of the block that pays most; a block too long is cut in its
// middle half where none pays. False for no cut.
bool Encoder::PayingCut(const OptimalBlock& block, OptimalCut& cut) {
  code.FinalWrite = false;
  const uint32_t length = block.end - block.start;
  if (BestCut(block, cut, block.start, block.end) && cut.bits < block.bits) return true;
  return length > kMaxOptimalBlock && BestCut(block, cut, block.start + length / 4, block.end - length / 4);
}

// The trees of the cuts that pay, each with its gain, from the roots (the
// first nodes) down, a level at a time.
void Encoder::BuildSplitTrees(const std::vector<OptimalBlock>& roots, std::vector<SplitNode>& nodes) {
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
    CutSearches(static_cast<uint32_t>(level.size()), [&](uint32_t k, Encoder& encoder) {
      pays[k] = encoder.PayingCut(nodes[level[k]].block, cuts[k]) ? 1 : 0;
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

// The blocks of the trees where each cut gains more than threshold, in order.
void Encoder::LeavesOf(const std::vector<SplitNode>& nodes, uint32_t roots, uint32_t threshold,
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

// Splits every block while a cut pays (or it is too long), in place.
void Encoder::SplitOptimalBlocks(std::vector<OptimalBlock>& blocks) {
  std::vector<SplitNode> nodes;
  BuildSplitTrees(blocks, nodes);
  const uint32_t roots = static_cast<uint32_t>(blocks.size());
  LeavesOf(nodes, roots, 0, blocks);
}

// Merges neighbours where one block costs no more than the two and threshold.
void Encoder::MergeOptimalBlocks(std::vector<OptimalBlock>& blocks, uint32_t threshold) {
  SymbolCounts& merged = optimal->running;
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
    const uint32_t bits = RangeBits(merged, b.end - a.start, type);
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

// For each boundary, the cheapest cut of its two blocks as two new blocks.
void Encoder::BoundaryProposals(const std::vector<OptimalBlock>& blocks, std::vector<OptimalBlock>& proposals) {
  const uint32_t pairs = blocks.size() > 1 ? static_cast<uint32_t>(blocks.size() - 1) : 0;
  proposals.assign(size_t{2} * pairs, OptimalBlock{});
  std::vector<uint8_t> moved(pairs, 0);
  CutSearches(pairs, [&](uint32_t i, Encoder& encoder) {
    const OptimalBlock& a = blocks[i];
    const OptimalBlock& b = blocks[i + 1];
    OptimalBlock& left = proposals[2 * i];
    OptimalBlock& right = proposals[2 * i + 1];
    left.start = a.start;
    left.end = b.end;
    left.counts = a.counts;
    AddCounts(left.counts, b.counts);
    OptimalCut cut;
    encoder.code.FinalWrite = false;
    if (!encoder.BestCut(left, cut, left.start, left.end) || cut.bits >= a.bits + b.bits) return;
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

// Parses the block again as a shortest path by the chain onlyChain (or
// every chain, kNoChain) or, with shakeSeed, from shaken counts; each pass
// prices the next with the code of its parse. The block's type, bits and
// symbols become the cheapest parse's, and with parseOut its steps are
// kept there. What it finds depends on the block alone, never on its
// neighbours, so that blocks can be compared and chosen in any order.
void Encoder::ReparseOptimalBlock(OptimalBlock& block, const SymbolCounts& wide, const uint32_t* shakeSeed,
                                  uint8_t onlyChain, std::vector<uint32_t>* parseOut) {
  MakeOptimalState();
  const uint32_t start = block.start;
  const uint32_t stop = block.end;
  code.FinalWrite = true;
  uint32_t bestBits = kInfiniteBits;
  uint8_t bestType = kDynamicBlock;
  auto keep = [&](uint32_t bits, uint8_t type) {
    if (bits < bestBits) {
      bestBits = bits;
      bestType = type;
      KeepBestPass(parseOut != nullptr);
    }
  };
  // Whether chain is to run.
  auto begin = [&](uint8_t which) { return onlyChain == kNoChain || which == onlyChain; };
  // Passes until one gains nothing, priced by the current code or, with
  // shares, by the latest counts' shares in fractions of bits.
  auto passes = [&](bool shares, uint32_t limit) {
    optimal->entropyPrices = shares;
    uint32_t previous = kInfiniteBits;
    PassInputs inputs;
    for (uint32_t k = 0; k < limit; ++k) {
      TakePassInputs(inputs);
      const uint32_t bits = OptimalPass(start, stop);
      keep(bits, kDynamicBlock);
      if (bits >= previous || SamePassInputs(inputs)) break;
      previous = bits;
    }
    optimal->entropyPrices = false;
  };
  if (shakeSeed == nullptr) {
    uint8_t which = 0;
    for (const SymbolCounts* counts : {static_cast<const SymbolCounts*>(&block.model), &wide}) {
      if (!begin(which++)) continue;
      std::memcpy(litCounts, counts->literals, sizeof litCounts);
      std::memcpy(distCounts, counts->distances, sizeof distCounts);
      ++litCounts[kEndOfBlock];
      code.BuildCodeFromCounts(litCounts, distCounts);
      passes(false, kMaxOptimalPasses);
    }
    // Fractional prices settle elsewhere than whole bits; whole bits then take it on.
    if (begin(kScreenChain)) {
      std::memcpy(litCounts, block.model.literals, sizeof litCounts);
      std::memcpy(distCounts, block.model.distances, sizeof distCounts);
      ++litCounts[kEndOfBlock];
      passes(true, kScreenPasses);
      passes(false, kScreenPasses);
    }
    if (begin(kFixedChain)) {
      code.UseFixedCode();
      keep(OptimalPass(start, stop, kFixedBlock), kFixedBlock);
      // The fixed code's prices know nothing of the block: they lead the passes elsewhere.
      passes(false, kMaxOptimalPasses);
    }
  } else {
    // Where the passes settled, counts shaken from the best parse's lead them on.
    bestBits = block.parsedBits;
    bestType = block.parsedType;
    std::memcpy(&optimal->bestCounts, &block.counts, sizeof block.counts);
    ++optimal->bestCounts.literals[kEndOfBlock];
    std::memcpy(litCounts, optimal->bestCounts.literals, sizeof litCounts);
    std::memcpy(distCounts, optimal->bestCounts.distances, sizeof distCounts);
    ShakeCounts(litCounts, distCounts, *shakeSeed);
    litCounts[kEndOfBlock] = 1;
    passes(true, kMaxOptimalPasses);
    passes(false, kMaxOptimalPasses);
    if (bestBits >= block.parsedBits) return;
  }

  if (parseOut != nullptr) parseOut->swap(optimal->bestChoice);
  std::memcpy(block.counts.literals, optimal->bestCounts.literals, sizeof litCounts);
  std::memcpy(block.counts.distances, optimal->bestCounts.distances, sizeof distCounts);
  --block.counts.literals[kEndOfBlock];
  block.parsedBits = block.bits = bestBits;
  block.parsedType = block.type = bestType;
  block.evaluated = true;
  const uint32_t length = stop - start;
  if (length <= kMaxStoredLength && StoredBits(length) < bestBits) {
    block.bits = StoredBits(length);
    block.type = kStoredBlock;
  }
}

// Parses the pieces pool[which] again, on the team's seats where there is
// one. A piece not parsed before runs the screening chain, and a piece to
// be written all four chains, side by side, the first of the cheapest
// taken, as one chain after another would. With shake, the pieces come
// written, and each then takes shaken starts one after another, each from
// the best so far; only a piece that one improves is written again. On a
// team, a few of them are tried side by side from the same best, and those
// after the first that gains are tried again from the new best: the result
// is that of one start after another, on any team.
void Encoder::ReparsePieces(std::vector<OptimalBlock>& pool, std::vector<uint32_t>& which, const SymbolCounts& wide,
                            bool write, bool shake) {
  // The longest first, so that the batch does not end on one long piece.
  std::stable_sort(which.begin(), which.end(), [&](uint32_t a, uint32_t b) {
    return pool[a].end - pool[a].start > pool[b].end - pool[b].start;
  });
  const uint32_t count = static_cast<uint32_t>(which.size());
  const uint32_t tries = shake ? std::min(kMaxShakes, kShakeBytes / fileSize) : 0;
  // A team shares each piece's sources: a seat holds its steps and best
  // parse for the longest piece, and the tree while it finds sources; the
  // seats take at most half the allowance, the sources the rest, and no
  // more than the seats would hold with sources of their own.
  const bool shared = team != nullptr && team->Size() > 1;
  const uint64_t longest = which.empty() ? 1 : pool[which[0]].end - pool[which[0]].start;
  const uint64_t perSeat = kStepBytesPerByte * longest + MatchTree::kBytes;
  const uint32_t seatLimit =
      shared ? static_cast<uint32_t>(std::clamp<uint64_t>(kOptimalSeatAllowance / 2 / perSeat, 1, team->Size())) : 1;
  const uint64_t storeAllowance =
      std::min(kOptimalSeatAllowance - seatLimit * perSeat, seatLimit * kSourceBytesPerByte * longest);

  // The pieces go in groups, each group's jobs done before the next, so
  // that their sources are found once: one encoder alone keeps one
  // piece's; a team finds each piece's once for all its seats, as many
  // pieces at a time as the sources' allowance holds (the seats' own
  // sources go back first).
  std::vector<SourceStore> stores;
  if (shared) {
    // Steps held for longer pieces, or by seats past the limit, go back too.
    for (uint32_t i = 0; i < seats.size(); ++i) {
      if (!seats[i] || !seats[i]->optimal) continue;
      OptimalState& state = *seats[i]->optimal;
      state.own = SourceStore{};
      if (i >= seatLimit || state.stepBits.size() > longest + 1 + kStepSlack) state.ReleaseSteps();
    }
    if (optimal) optimal->own = SourceStore{};
  }
  // While the stream is made, the owner shares the whole file's sources
  // where it has them (OptimalStream); those need no groups.
  const SourceStore* const fileSources = optimal ? optimal->shared : nullptr;
  uint32_t first = 0;
  auto inGroups = [&](const std::vector<uint32_t>& members, auto&& group) {
    for (uint32_t from = 0; from < members.size();) {
      uint32_t to = fileSources != nullptr ? static_cast<uint32_t>(members.size()) : from + 1;
      if (shared && fileSources == nullptr) {
        auto span = [&](uint32_t m) { return uint64_t{pool[which[members[m]]].end - pool[which[members[m]]].start}; };
        uint64_t held = kSourceBytesPerByte * span(from);
        for (; to < members.size(); ++to) {
          held += kSourceBytesPerByte * span(to);
          if (held > storeAllowance) break;
        }
        stores.assign(to - from, SourceStore{});
        OnSeats(to - from, seatLimit, [&](uint32_t index, Encoder& encoder) {
          const OptimalBlock& piece = pool[which[members[from + index]]];
          encoder.GatherInto(stores[index], piece.start, piece.end, piece.end);
        });
      }
      first = from;
      group(from, to);
      stores.clear();
      from = to;
    }
  };
  // Runs job on encoder with the sources of members[m], where they are shared.
  auto withSources = [&](uint32_t m, Encoder& encoder, auto&& job) {
    encoder.optimal->shared = stores.empty() ? fileSources : &stores[m - first];
    job();
    encoder.optimal->shared = &encoder == this ? fileSources : nullptr;
  };

  // The chains of the members side by side, the first of the cheapest
  // taken in the chains' order. With write, the chains of a group keep
  // their parses, and the cheapest is written at once.
  auto runChains = [&](const std::vector<uint32_t>& members, const std::vector<uint8_t>& list) {
    if (members.empty()) return;
    const size_t width = list.size();
    std::vector<OptimalBlock> chains(members.size() * width);
    std::vector<std::vector<uint32_t>> parses(write ? chains.size() : 0);
    inGroups(members, [&](uint32_t from, uint32_t to) {
      OnSeats(static_cast<uint32_t>((to - from) * width), seatLimit, [&](uint32_t index, Encoder& encoder) {
        const uint32_t m = from + static_cast<uint32_t>(index / width);
        const size_t slot = m * width + index % width;
        OptimalBlock& trial = chains[slot];
        trial = pool[which[members[m]]];
        withSources(m, encoder, [&] {
          encoder.ReparseOptimalBlock(trial, wide, nullptr, list[index % width], write ? &parses[slot] : nullptr);
        });
      });
      for (uint32_t m = from; m < to; ++m) {
        OptimalBlock& piece = pool[which[members[m]]];
        size_t best = m * width;
        for (size_t slot = best + 1; slot < (m + 1) * width; ++slot) {
          if (chains[slot].parsedBits < chains[best].parsedBits) best = slot;
        }
        piece = chains[best];
        if (!write) continue;
        WriteParse(piece.start, piece.end, parses[best].data());
        for (size_t i = 0; i < width; ++i) parses[m * width + i] = {};
      }
    });
  };
  // Pieces only compared, parsed for the first time, run the one chain that
  // is most often the cheapest; pieces to be written run all four, the
  // screening one again, so that whichever is the cheapest has its parse
  // at hand and every chain runs side by side. With shake, the pieces come
  // written.
  std::vector<uint32_t> members;
  for (uint32_t k = 0; k < count; ++k) {
    if (write ? !shake : !pool[which[k]].evaluated) members.push_back(k);
  }
  runChains(members, write ? std::vector<uint8_t>{0, 1, 2, 3} : std::vector<uint8_t>{kScreenChain});
  if (tries == 0) return;
  members.resize(count);
  for (uint32_t k = 0; k < count; ++k) members[k] = k;

  // Each try's seed, as one generator running through the tries gives it.
  std::vector<std::vector<uint32_t>> seeds(count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t seed = pool[which[k]].start * 2654435761u ^ pool[which[k]].end;
    uint32_t scratchLiterals[288] = {};
    uint32_t scratchDistances[32] = {};
    for (uint32_t t = 0; t < tries; ++t) {
      seeds[k].push_back(seed);
      seed = ShakeCounts(scratchLiterals, scratchDistances, seed);
    }
  }
  std::vector<uint32_t> next(count, 0);  // each piece's next try
  // The parse of each piece's latest gain, kept to be written: a try keeps
  // its parse only where it gains, and tries times the file's length is at
  // most kShakeBytes, so all that is kept stays below a few times that.
  std::vector<std::vector<uint32_t>> gainedParse(count);
  const uint32_t width = team != nullptr ? std::min(kShakeChains, team->Size()) : 1;
  std::vector<OptimalBlock> trials(size_t{count} * width);
  std::vector<std::vector<uint32_t>> trialParses(size_t{count} * width);
  std::vector<std::pair<uint32_t, uint32_t>> batch;  // (piece, try)
  // The earliest gaining try of each piece in the batch: later ones start
  // from a best that is no longer the best, so those not begun are let go.
  std::unique_ptr<std::atomic<uint32_t>[]> gainedAt(new std::atomic<uint32_t>[count]);
  inGroups(members, [&](uint32_t from, uint32_t to) {
    for (;;) {
      // Each piece's next try first, then the next ones, so that tries a
      // gain makes useless are the last to begin.
      batch.clear();
      for (uint32_t ahead = 0; ahead < width; ++ahead) {
        for (uint32_t k = from; k < to; ++k) {
          if (next[k] + ahead < tries) batch.emplace_back(k, next[k] + ahead);
        }
      }
      if (batch.empty()) break;
      for (uint32_t k = from; k < to; ++k) gainedAt[k].store(tries, std::memory_order_relaxed);
      OnSeats(static_cast<uint32_t>(batch.size()), seatLimit, [&](uint32_t index, Encoder& encoder) {
        // Named copies: clang before 16 cannot capture a structured binding.
        const uint32_t k = batch[index].first;
        const uint32_t t = batch[index].second;
        const size_t slot = size_t{k} * width + (t - next[k]);
        OptimalBlock& trial = trials[slot];
        trial = pool[which[k]];  // a try let go gains nothing
        if (t > gainedAt[k].load(std::memory_order_relaxed)) return;
        withSources(k, encoder, [&] {
          encoder.ReparseOptimalBlock(trial, wide, &seeds[k][t], kNoChain, &trialParses[slot]);
        });
        if (trial.parsedBits >= pool[which[k]].parsedBits) return;
        uint32_t earliest = gainedAt[k].load(std::memory_order_relaxed);
        while (t < earliest && !gainedAt[k].compare_exchange_weak(earliest, t, std::memory_order_relaxed)) {
        }
      });
      for (uint32_t k = from; k < to; ++k) {
        OptimalBlock& block = pool[which[k]];
        const uint32_t start = next[k];
        const uint32_t end = std::min(tries, start + width);
        next[k] = end;
        for (uint32_t t = start; t < end; ++t) {
          const size_t slot = size_t{k} * width + (t - start);
          if (trials[slot].parsedBits >= block.parsedBits) continue;
          block = trials[slot];
          gainedParse[k].swap(trialParses[slot]);
          next[k] = t + 1;
          break;
        }
        for (uint32_t t = start; t < end; ++t) trialParses[size_t{k} * width + (t - start)] = {};
      }
    }
    if (!write) return;
    for (uint32_t k = from; k < to; ++k) {
      if (!gainedParse[k].empty()) WriteParse(pool[which[k]].start, pool[which[k]].end, gainedParse[k].data());
      gainedParse[k] = {};
    }
  });
}

uint64_t Encoder::OptimalPeakBytes(uint32_t size, uint32_t seats) {
  // The owner's search over a written block (found again by every pass past
  // kMaxCachedSpan, holding steps and the best parse only) and the seats'.
  const uint64_t cached = std::min(size, kMaxCachedSpan);
  const uint64_t own = kOptimalBytesPerByte * cached + kStepBytesPerByte * uint64_t{size} + MatchTree::kBytes;
  const uint64_t piece = std::min(size, kMaxOptimalBlock);
  const uint64_t seat = kOptimalBytesPerByte * piece + MatchTree::kBytes;
  const uint64_t team = std::min(kOptimalSeatAllowance, uint64_t{seats} * seat);
  // The parses kept to be written: of the chains of the blocks whose
  // sources are held at once, or of the shaken starts that gain and of each
  // block's latest gain.
  const uint64_t chains = 4 * kChainCount * std::min<uint64_t>(size, kOptimalSeatAllowance / kSourceBytesPerByte);
  const uint64_t tries = size != 0 ? std::min(kMaxShakes, kShakeBytes / size) : 0;
  const uint64_t shaken = tries != 0 ? 4 * (tries + 1) * uint64_t{size} : 0;
  return own + std::max(team, seat) + std::max(chains, shaken);
}

// Sends the blocks and gives each entry of written (one per block) the bits
// it took; returns the stream's bits. A stored piece was priced with the
// most alignment it can need; written, it takes what its place needs.
uint32_t Encoder::SendOptimalBlocks(const std::vector<OptimalBlock>& blocks, std::vector<BlockInfo>& written) {
  code.FinalWrite = true;
  output.ResetBits();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const OptimalBlock& block = blocks[i];
    if (block.type == kDynamicBlock) {
      std::memcpy(litCounts, block.counts.literals, sizeof litCounts);
      std::memcpy(distCounts, block.counts.distances, sizeof distCounts);
      ++litCounts[kEndOfBlock];
      BuildCheapestCode();
    } else if (block.type == kFixedBlock) {
      code.UseFixedCode();
    }
    const uint32_t before = output.BitCount;
    SendBlock(block.start, block.end - block.start, i + 1 == blocks.size() && !streamContinues ? 1 : 0, block.type);
    written[i].bits = output.BitCount - before;
  }
  return output.BitCount;
}

// The cheapest way through the evaluated pieces from the file's start to its
// end: each piece's bits are its own, whatever comes before or after it.
std::vector<uint32_t> Encoder::CheapestPieces(const std::vector<OptimalBlock>& pool, uint32_t start, uint32_t end) {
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
  cost[at(start)] = 0;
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
  for (uint32_t position = end; position != start;) {
    const uint32_t i = via[at(position)];
    chosen.push_back(i);
    position = pool[i].start;
  }
  std::reverse(chosen.begin(), chosen.end());
  return chosen;
}

uint32_t Encoder::OptimalStream(std::vector<uint8_t>& stream, std::vector<BlockInfo>& written) {
  progress.ShowNote(kChoosingNote);
  progress.ShowStage(100);
  MakeOptimalState();
  // Every block of the stream takes its sources from the file's, found once
  // for both streams and shared since (ShareFileSources).
  optimal->own = SourceStore{};
  struct SharedFor {
    OptimalState& state;
    ~SharedFor() {
      state.shared = nullptr;
      state.fileSources = SourceStore{};
    }
  } sharedFor{*optimal};
  SymbolCounts wide;
  CountParse(encodedStart, fileSize, wide);

  std::vector<OptimalBlock> pool;
  std::set<uint64_t> keys;  // of the pool's pieces
  std::vector<uint32_t> fresh;
  auto add = [&](const OptimalBlock& block) {
    if (!keys.insert(PieceKey(block.start, block.end)).second) return;
    fresh.push_back(static_cast<uint32_t>(pool.size()));
    pool.push_back(block);
    pool.back().evaluated = false;
  };
  // Blockings from the tree of cuts over the working parse at every
  // threshold, merged at the same.
  auto offerBlockings = [&]() {
    OptimalBlock root;
    root.start = encodedStart;
    root.end = fileSize;
    CountParse(encodedStart, fileSize, root.counts);
    root.model = root.counts;
    code.FinalWrite = false;
    root.bits = RangeBits(root.counts, fileSize - encodedStart, root.type);
    std::vector<SplitNode> nodes;
    BuildSplitTrees({root}, nodes);
    for (const uint32_t threshold : kSplitThresholds) {
      std::vector<OptimalBlock> blocks;
      LeavesOf(nodes, 1, threshold, blocks);
      MergeOptimalBlocks(blocks, threshold);
      for (const OptimalBlock& block : blocks) add(block);
    }
  };
  offerBlockings();
  // A parse shaped by the default stream's blocks hides cuts that pay once
  // the parse follows them: the file parsed under the fixed code and under
  // its own code, neither knowing those blocks, offers blockings too.
  auto parseWhole = [&](Encoder& encoder, bool fixed, uint32_t from, uint32_t to) {
    if (fixed) {
      encoder.code.UseFixedCode();
    } else {
      std::memcpy(encoder.litCounts, wide.literals, sizeof litCounts);
      std::memcpy(encoder.distCounts, wide.distances, sizeof distCounts);
      ++encoder.litCounts[kEndOfBlock];
      encoder.code.BuildCodeFromCounts(encoder.litCounts, encoder.distCounts);
    }
    encoder.OptimalPass(from, to, fixed ? kFixedBlock : kDynamicBlock);
    encoder.KeepBestPass(true);
  };
  if (fileSize <= kMaxCachedSpan) {
    // Neither parse depends on the other: on a team they run side by side,
    // each kept to be written before its blockings are offered.
    std::vector<uint32_t> parses[2];
    const SourceStore* const fileStore = optimal->shared;
    OnSeats(2, 2, [&](uint32_t index, Encoder& encoder) {
      if (&encoder != this) encoder.optimal->shared = fileStore;
      parseWhole(encoder, index == 0, encodedStart, fileSize);
      parses[index].swap(encoder.optimal->bestChoice);
      if (&encoder != this) encoder.optimal->shared = nullptr;
    });
    for (const uint32_t index : {0u, 1u}) {
      WriteParse(encodedStart, fileSize, parses[index].data());
      parses[index] = {};
      offerBlockings();
    }
  } else {
    for (const bool fixed : {true, false}) {
      for (uint32_t from = encodedStart; from < fileSize; from += kMaxCachedSpan) {
        const uint32_t to = std::min(fileSize, from + kMaxCachedSpan);
        parseWhole(*this, fixed, from, to);
        WriteBestParse(from, to);
      }
      offerBlockings();
    }
  }
  ReparsePieces(pool, fresh, wide, false, false);
  fresh.clear();

  std::vector<uint32_t> chosen = CheapestPieces(pool, encodedStart, fileSize);
  std::vector<uint32_t> held;  // the pieces whose parse the working lengths hold
  for (uint32_t round = 0;; ++round) {
    std::vector<uint32_t> unwritten;
    for (const uint32_t i : chosen) {
      if (std::find(held.begin(), held.end(), i) == held.end()) unwritten.push_back(i);
    }
    ReparsePieces(pool, unwritten, wide, true, false);
    held = chosen;
    if (round + 1 == kMaxRounds) break;
    // The parse moved under the blocks: their boundaries again on its costs.
    std::vector<OptimalBlock> blocks;
    code.FinalWrite = false;
    for (const uint32_t i : chosen) {
      blocks.push_back(pool[i]);
      OptimalBlock& block = blocks.back();
      block.model = block.counts;
      block.bits = RangeBits(block.counts, block.end - block.start, block.type);
    }
    std::vector<OptimalBlock> proposals;
    BoundaryProposals(blocks, proposals);
    for (const OptimalBlock& block : proposals) add(block);
    SplitOptimalBlocks(blocks);
    MergeOptimalBlocks(blocks, 0);
    for (const OptimalBlock& block : blocks) add(block);
    if (fresh.empty()) break;
    ReparsePieces(pool, fresh, wide, false, false);
    fresh.clear();
    std::vector<uint32_t> next = CheapestPieces(pool, encodedStart, fileSize);
    if (next == chosen) break;
    chosen.swap(next);
  }

  // The chosen blocks once more, now also from shaken counts.
  std::vector<OptimalBlock> blocks;
  for (const uint32_t i : chosen) blocks.push_back(pool[i]);
  std::vector<uint32_t> all(blocks.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  progress.ShowNote(kShakingNote);
  progress.ShowStage(100);
  ReparsePieces(blocks, all, wide, true, true);
  written.clear();
  for (const OptimalBlock& block : blocks) {
    written.push_back({block.start, block.end, block.bits, block.end - block.start, block.end - block.start, 1,
                       block.type});
  }
  output.SetSink(&stream);
  const uint32_t bits = SendOptimalBlocks(blocks, written);
  output.FinishBits();
  output.SetSink(nullptr);
  return bits;
}
