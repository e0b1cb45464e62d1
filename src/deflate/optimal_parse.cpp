// Optimal parsing (-o), at the writing of each dynamic block.
//
// Once the block's parse is refined, the block is parsed again as a
// shortest path: every position can be a literal or a match of any length
// from 3 to its longest, each length from the cheapest of the sources on the
// match tree's search path that are that long, priced in whole bits under
// the current code (a symbol without a code at 15 bits and its extra bits).
// The cheapest code for that parse, header included, prices the next pass,
// until a pass gains nothing, would only be repeated or eight have run; the
// passes run from three starting codes. The best parse is written when its
// block, header included, is smaller than the refined one; it covers the
// same bytes (up to where the refined parse ends), so every later block is
// written as it would have been, and a member under -o is never larger than
// without it.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "deflate/encoder.h"
#include "huffman/run_counts.h"
#include "model/deflate_tables.h"

namespace {

inline constexpr uint32_t kMissingCodeBits = 15;
inline constexpr uint32_t kUnreached = 0xFFFFFFFFu;
// How far counts may differ and still be made alike, tried in turn.
inline constexpr uint32_t kRunSteps[] = {1, 2, 3, 4, 6, 8, 12, 16, 32};
inline constexpr uint32_t kSearchRunSteps[] = {2, 8};

inline uint32_t CodeBits(const CodeEntry& entry) { return entry.len != 0 ? entry.len : kMissingCodeBits; }

// log2(x) in units of 1/kEntropyScale bits, rounded down, for x >= 1.
uint32_t ScaledLog2(uint64_t x) {
  const uint32_t whole = 63 - static_cast<uint32_t>(__builtin_clzll(x));
  // x / 2^whole in [1, 2), as y / 2^31.
  uint64_t y = whole >= 31 ? x >> (whole - 31) : x << (31 - whole);
  uint32_t result = whole * kEntropyScale;
  for (uint32_t bit = kEntropyScale >> 1; bit != 0; bit >>= 1) {
    y = (y * y) >> 31;
    if (y >= uint64_t{1} << 32) {
      y >>= 1;
      result += bit;
    }
  }
  return result;
}

// A symbol's price from its share of the counts (sumLog the log of their
// sum); an unused one priced as used once.
inline uint32_t SharePrice(uint32_t sumLog, uint32_t count) { return sumLog - ScaledLog2(count != 0 ? count : 1); }

}  // namespace

// Inserts p into the tree and gives its sources: of the search path's
// positions that agree at least three bytes (at most room), the longest of
// each distance code, the nearest among equals; returns how many.
uint32_t Encoder::SourcesAt(uint32_t p, uint32_t room, OptimalSource* out) {
  TreeMatch* const visited = optimal->visited.data();
  uint32_t seen = 0;
  const TreeMatch longest = optimal->tree.Insert(p, visited, &seen, kVisitedRoom);
  if (longest.length < kMinMatch) return 0;
  const uint32_t top = std::min(longest.length, room);
  OptimalSource* const perCode = optimal->perCode;
  for (uint32_t k = 0; k < seen; ++k) {
    const uint32_t length = std::min(visited[k].length, top);
    if (length < kMinMatch) continue;
    const uint32_t distance = p - visited[k].source;
    OptimalSource& entry = perCode[DistCode[distance]];
    if (length > entry.Length() || (length == entry.Length() && distance < entry.distance)) {
      entry = {static_cast<uint16_t>(distance), static_cast<uint16_t>(length)};
    }
  }
  // Longest first, nearer codes first among equals: a pass then takes the
  // lengths in falling order, each from the sources at least that long.
  uint32_t count = 0;
  for (uint32_t c = 0; c < 30; ++c) {
    const uint32_t length = perCode[c].Length();
    if (length == 0) continue;
    uint32_t k = count++;
    for (; k > 0 && out[k - 1].Length() < length; --k) out[k] = out[k - 1];
    out[k] = {perCode[c].distance, static_cast<uint16_t>(length | c << kLengthBits)};
    perCode[c].packed = 0;
  }
  return count;
}

// A tree that holds the file's positions up to at most a window before
// start goes on from there: every later position's search path is the same
// as in a tree begun a window before it, since the positions it meets there
// are those of the window, newest first, whatever came before them.
void Encoder::StartTree(uint32_t start) {
  MatchTree& tree = optimal->tree;
  const uint32_t first = start > settings.window ? start - settings.window : 0;
  uint32_t from = first;
  // An unset treeNext lies past every start.
  if (optimal->treeFile == fileNumber && optimal->treeNext >= first && optimal->treeNext <= start) {
    from = optimal->treeNext;
  } else {
    tree.Begin(FileBuffer, FileInfo, fileSize, settings.window, first);
  }
  optimal->treeNext = kNoTreeNext;
  for (uint32_t p = from; p < start; ++p) tree.Insert(p);
}

// The sources of every position of [start, stop), kept for every pass over
// a range up to kMaxCachedSpan bytes; over a longer one each pass finds them
// again. Sources the team shares for a range that holds this one are taken
// as they are.
void Encoder::GatherSources(uint32_t start, uint32_t stop) {
  const SourceStore* shared = optimal->shared;
  if (shared != nullptr && shared->cached && shared->start <= start && stop <= shared->stop) {
    optimal->active = shared;
    return;
  }
  optimal->active = &optimal->own;
  SourceStore& own = optimal->own;
  if (own.start != start || own.stop != stop || own.roomStop != stop) GatherInto(own, start, stop, stop);
}

// The sources of [start, stop) for matches that end by roomStop.
void Encoder::GatherInto(SourceStore& store, uint32_t start, uint32_t stop, uint32_t roomStop) {
  const uint32_t n = stop - start;
  store.start = start;
  store.stop = stop;
  store.roomStop = roomStop;
  store.cached = n <= kMaxCachedSpan;
  if (!store.cached) return;
  StartTree(start);
  store.firstSource.resize(size_t{n} + 1);
  store.sources.clear();
  OptimalSource found[30];
  for (uint32_t r = 0; r < n; ++r) {
    store.firstSource[r] = static_cast<uint32_t>(store.sources.size());
    const uint32_t count = SourcesAt(start + r, roomStop - start - r, found);
    store.sources.insert(store.sources.end(), found, found + count);
  }
  store.firstSource[n] = static_cast<uint32_t>(store.sources.size());
  optimal->treeFile = fileNumber;
  optimal->treeNext = stop;
}

// The sources of the whole file, found in parts side by side on the team
// (a part's tree begun a window before it finds what one tree would) and
// joined; none for a file longer than kMaxCachedSpan.
void Encoder::GatherFileSources(SourceStore& store) {
  store = SourceStore{};
  if (fileSize == 0 || fileSize > kMaxCachedSpan) return;
  const uint32_t seatCount = team != nullptr ? team->Size() : 1;
  const uint32_t partCount = std::clamp<uint32_t>(fileSize / kMinSourcePart, 1, seatCount);
  const uint32_t partLength = (fileSize + partCount - 1) / partCount;
  std::vector<SourceStore> parts(partCount);
  RunOnSeats(partCount, partCount, [&](uint32_t index, Encoder& encoder) {
    const uint32_t from = index * partLength;
    encoder.GatherInto(parts[index], from, std::min(fileSize, from + partLength), fileSize);
  });
  if (partCount == 1) {
    store = std::move(parts[0]);
    return;
  }
  size_t total = 0;
  for (const SourceStore& part : parts) total += part.sources.size();
  store.start = 0;
  store.stop = store.roomStop = fileSize;
  store.cached = true;
  store.firstSource.resize(size_t{fileSize} + 1);
  store.sources.reserve(total);
  for (SourceStore& part : parts) {
    const uint32_t base = static_cast<uint32_t>(store.sources.size());
    for (uint32_t r = 0; r < part.stop - part.start; ++r) store.firstSource[part.start + r] = base + part.firstSource[r];
    store.sources.insert(store.sources.end(), part.sources.begin(), part.sources.end());
    part = SourceStore{};
  }
  store.firstSource[fileSize] = static_cast<uint32_t>(store.sources.size());
}

void Encoder::MakeOptimalState() {
  if (optimal) return;
  optimal = std::make_unique<OptimalState>();
  optimal->visited.resize(kVisitedRoom);
}

void Encoder::ShareFileSources() {
  MakeOptimalState();
  GatherFileSources(optimal->fileSources);
  optimal->shared = optimal->fileSources.cached ? &optimal->fileSources : nullptr;
}

// A tail position's sources cut to the room left: the same lengths, and
// distances of the same codes, as sources found for the shorter room give.
uint32_t Encoder::ClipSources(const OptimalSource* sources, uint32_t count, uint32_t room, OptimalSource* out) {
  uint32_t k = 0;
  for (; k < count; ++k) {
    const uint32_t length = std::min(sources[k].Length(), room);
    if (length < kMinMatch) break;
    out[k] = {sources[k].distance, static_cast<uint16_t>(length | sources[k].Code() << kLengthBits)};
  }
  return k;
}

// One shortest-path pass over [start, stop) under the current code; leaves
// the parse's counts in litCounts and distCounts and returns the block's
// bits under the code built from them (for a fixed block, under the current
// code).
uint32_t Encoder::OptimalPass(uint32_t start, uint32_t stop, uint8_t type) {
  const uint8_t* const bytes = FileBuffer;
  PassPrices prices;
  if (optimal->entropyPrices) {
    EntropyPrices(prices.literal, prices.length, prices.distance);
  } else {
    for (uint32_t b = 0; b < 256; ++b) prices.literal[b] = CodeBits(code.LitLenTable[b]);
    for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l)
      prices.length[l] = CodeBits(code.LitLenTable[257 + LenCode[l]]) + LengthExtraBits(l);
    for (uint32_t k = 0; k < 30; ++k) prices.distance[k] = CodeBits(code.DistTable[k]) + (k < 2 ? 0 : (k >> 1) - 1);
  }
  std::fill(std::begin(prices.length) + kMaxMatch + 1, std::end(prices.length), 0);
  GatherSources(start, stop);
  if (!optimal->active->cached) StartTree(start);
  const uint32_t n = stop - start;
  TakePassSteps(start, stop, prices);
  const uint32_t* const stepChoice = optimal->stepChoice.data();

  std::memset(litCounts, 0, sizeof litCounts);
  std::memset(distCounts, 0, sizeof distCounts);
  for (uint32_t r = n; r > 0;) {
    const uint32_t length = stepChoice[r] & kLengthMask;
    const uint32_t distance = stepChoice[r] >> kLengthBits;
    r -= length;
    if (length == 1) {
      ++litCounts[bytes[start + r]];
    } else {
      ++litCounts[257 + LenCode[length]];
      ++distCounts[DistCode[distance]];
    }
  }
  ++litCounts[kEndOfBlock];
  if (type == kDynamicBlock) return BuildCheapestCode();
  return CountedTotal(type);
}

// What a pass is priced by: the code's lengths, or the counts whose shares
// price it. A pass that leaves them as it found them would be run again
// alike, to the same bits, which gain nothing.
void Encoder::TakePassInputs(PassInputs& inputs) const {
  if (optimal->entropyPrices) {
    std::memcpy(inputs.values, litCounts, 286 * sizeof(uint32_t));
    std::memcpy(inputs.values + 286, distCounts, 30 * sizeof(uint32_t));
  } else {
    for (uint32_t s = 0; s < 286; ++s) inputs.values[s] = code.LitLenTable[s].len;
    for (uint32_t k = 0; k < 30; ++k) inputs.values[286 + k] = code.DistTable[k].len;
  }
}

bool Encoder::SamePassInputs(const PassInputs& inputs) const {
  PassInputs now;
  TakePassInputs(now);
  return std::memcmp(now.values, inputs.values, sizeof now.values) == 0;
}

// A code from the counts is the shortest for the symbols, but its lengths
// may cost more to describe than they save: codes from counts made alike in
// runs are tried too, each priced on the true counts, header included.
uint32_t Encoder::BuildCheapestCode() { return BuildCheapestCodeOver(kRunSteps, std::size(kRunSteps), true); }

// The bits alone over fewer steps, for the block search's many ranges.
uint32_t Encoder::CheapCodeBits() { return BuildCheapestCodeOver(kSearchRunSteps, std::size(kSearchRunSteps), false); }

uint32_t Encoder::BuildCheapestCodeOver(const uint32_t* steps, size_t count, bool keepBest) {
  // Codes go only to the one kept: the others are priced by their lengths.
  code.BuildCodeFromCounts(litCounts, distCounts, false);
  uint32_t bestBits = CountedTotal(kDynamicBlock);
  uint32_t bestStep = 0;
  uint32_t builtStep = 0;
  uint32_t alikeLiterals[288];
  uint32_t alikeDistances[32] = {};
  // The counts the current lengths come from: a step whose counts made alike
  // are the same for an alphabet keeps its lengths, and one the same for
  // both is the same code, which cannot be cheaper.
  uint32_t builtLiterals[286];
  uint32_t builtDistances[30];
  std::memcpy(builtLiterals, litCounts, sizeof builtLiterals);
  std::memcpy(builtDistances, distCounts, sizeof builtDistances);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t step = steps[i];
    CountsAlikeInRuns(litCounts, 286, step, alikeLiterals);
    CountsAlikeInRuns(distCounts, 30, step, alikeDistances);
    const bool literalsChanged = std::memcmp(alikeLiterals, builtLiterals, sizeof builtLiterals) != 0;
    const bool distancesChanged = std::memcmp(alikeDistances, builtDistances, sizeof builtDistances) != 0;
    if (!literalsChanged && !distancesChanged) continue;
    code.RebuildLengths(alikeLiterals, alikeDistances, literalsChanged, distancesChanged);
    if (literalsChanged) std::memcpy(builtLiterals, alikeLiterals, sizeof builtLiterals);
    if (distancesChanged) std::memcpy(builtDistances, alikeDistances, sizeof builtDistances);
    builtStep = step;
    const uint32_t bits = CountedTotal(kDynamicBlock);
    if (bits < bestBits) {
      bestBits = bits;
      bestStep = step;
    }
  }
  if (!keepBest) return bestBits;
  if (builtStep != bestStep) {
    CountsAlikeInRuns(litCounts, 286, bestStep, alikeLiterals);
    CountsAlikeInRuns(distCounts, 30, bestStep, alikeDistances);
    code.BuildCodeFromCounts(alikeLiterals, alikeDistances);
  } else {
    code.AssignCodes();
  }
  return bestBits;
}

// Prices from the counts' shares, in fractions of bits: the passes of a
// start then settle elsewhere than under whole-bit code lengths.
void Encoder::EntropyPrices(uint32_t* literalBits, uint32_t* lengthBits, uint32_t* distanceBits) const {
  uint64_t literalSum = 0;
  uint64_t distanceSum = 0;
  for (uint32_t s = 0; s < 286; ++s) literalSum += litCounts[s];
  for (uint32_t k = 0; k < 30; ++k) distanceSum += distCounts[k];
  // With no counts at all, every symbol as one of its alphabet alike.
  const uint32_t literalLog = ScaledLog2(literalSum != 0 ? literalSum : 286);
  const uint32_t distanceLog = ScaledLog2(distanceSum != 0 ? distanceSum : 30);
  for (uint32_t b = 0; b < 256; ++b) literalBits[b] = SharePrice(literalLog, litCounts[b]);
  for (uint32_t l = kMinMatch; l <= kMaxMatch; ++l)
    lengthBits[l] = SharePrice(literalLog, litCounts[257 + LenCode[l]]) + kEntropyScale * LengthExtraBits(l);
  for (uint32_t k = 0; k < 30; ++k)
    distanceBits[k] = SharePrice(distanceLog, distCounts[k]) + kEntropyScale * (k < 2 ? 0 : (k >> 1) - 1);
}

void Encoder::KeepBestPass(bool withParse) {
  std::memcpy(optimal->bestCounts.literals, litCounts, sizeof litCounts);
  std::memcpy(optimal->bestCounts.distances, distCounts, sizeof distCounts);
  if (!withParse) return;
  optimal->bestChoice = optimal->stepChoice;
}

void Encoder::WriteBestParse(uint32_t start, uint32_t stop) { WriteParse(start, stop, optimal->bestChoice.data()); }

// A parse as the steps' choices, indexed from start.
void Encoder::WriteParse(uint32_t start, uint32_t stop, const uint32_t* steps) {
  std::memset(ParseLen + start, 0, sizeof(uint16_t) * (stop - start));
  for (uint32_t r = stop - start; r > 0;) {
    const uint32_t choice = steps[r];
    const uint32_t stepLength = choice & kLengthMask;
    r -= stepLength;
    if (stepLength == 1) continue;
    ParseLen[start + r] = static_cast<uint16_t>(stepLength);
    FileInfo[start + r].source = start + r - (choice >> kLengthBits);
  }
}

// The passes of one start over [start, stop): the lowest bits, and below
// threshold the parse and counts that first gave them.
void Encoder::OptimalStart(uint32_t from, uint32_t start, uint32_t stop, const OptimalState& owner,
                           uint32_t threshold, StartResult& result) {
  if (from == kFixedStart) {
    code.UseFixedCode();
  } else {
    RestoreCode(from == kRefinedStart ? owner.refinedCode : owner.previousCode);
  }
  result.bits = kUnreached;
  uint32_t previous = kUnreached;
  PassInputs inputs;
  for (uint32_t pass = 0; pass < kMaxOptimalPasses; ++pass) {
    TakePassInputs(inputs);
    const uint32_t bits = OptimalPass(start, stop);
    if (bits < result.bits) {
      result.bits = bits;
      if (bits < threshold) KeepBestPass(true);
    }
    if (bits >= previous || SamePassInputs(inputs)) break;
    previous = bits;
  }
  if (result.bits >= threshold) return;
  result.counts = optimal->bestCounts;
  result.choice = optimal->bestChoice;
}

void Encoder::ReparseOptimally(uint32_t start, uint32_t length) {
  if (length == 0) return;
  // Where the refined parse ends: the written block covers the same bytes either way.
  uint32_t stop = start;
  while (stop < start + length) stop += ParseLen[stop] >= kMinMatch ? ParseLen[stop] : 1;
  MakeOptimalState();
  SaveCode(optimal->refinedCode);

  // The passes start from the refined parse's code, then from the fixed code,
  // whose prices know nothing of the block, then from the code the file's
  // previous dynamic block was written with: each leads them elsewhere. The
  // starts run side by side on the team where the block's sources fit in
  // one store, which the seats share (the file's, where it has one); the
  // first of the cheapest is taken, as one start after another would.
  // Sources the file's store holds are cut to the block's end: the same
  // lengths and distance codes, so the same bits.
  const uint32_t starts = optimal->havePrevious ? kPreviousStart + 1 : kPreviousStart;
  const SourceStore* const fileStore = optimal->fileSources.cached ? &optimal->fileSources : nullptr;
  const bool side = team != nullptr && team->Size() > 1 && (fileStore != nullptr || stop - start <= kMaxCachedSpan);
  if (side && fileStore == nullptr) GatherInto(optimal->own, start, stop, stop);
  StartResult results[kPreviousStart + 1];
  const uint32_t threshold = lastRefinedBits;
  const bool finalWrite = code.FinalWrite;
  const SourceStore* const store = !side ? nullptr : fileStore != nullptr ? fileStore : &optimal->own;
  OptimalState& owner = *optimal;
  RunOnSeats(starts, side ? starts : 1, [&](uint32_t from, Encoder& encoder) {
    encoder.code.FinalWrite = finalWrite;
    if (&encoder != this) encoder.optimal->shared = store;
    encoder.OptimalStart(from, start, stop, owner, threshold, results[from]);
    if (&encoder != this) encoder.optimal->shared = nullptr;
  });
  code.FinalWrite = finalWrite;
  uint32_t best = 0;
  for (uint32_t from = 1; from < starts; ++from) {
    if (results[from].bits < results[best].bits) best = from;
  }
  if (results[best].bits < threshold) {
    // The best parse into the working lengths and the sources, with its code.
    optimal->bestChoice.swap(results[best].choice);
    WriteBestParse(start, stop);
    std::memcpy(litCounts, results[best].counts.literals, sizeof litCounts);
    std::memcpy(distCounts, results[best].counts.distances, sizeof distCounts);
    lastRefinedBits = BuildCheapestCode();
  } else {
    RestoreCode(optimal->refinedCode);
  }
  SaveCode(optimal->previousCode);
  optimal->havePrevious = true;
}
