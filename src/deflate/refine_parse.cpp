// The write-time refinement of one block's parse against its own code.
//
// Just before a fixed or dynamic block is written its parse is improved
// against the code it will be written with, one match at a time: a match may
// become its literals, or give up its last or its first byte to a literal,
// possibly with a nearer or equally cheap distance for the shorter match.
// Between passes a dynamic code is rebuilt from the symbols the pass produced.
// Phase 0 refines the parse the replayed estimate passes left, phase 1 the
// analysis's longest-match parse; the cheaper wins, and phase 2 then looks for
// strictly cheaper distances for the matches that remain. Every change lowers
// the pass's bits under the code it was made with, so the passes end.

#include "deflate/refine_parse.h"

#include <algorithm>
#include <cstring>

#include "core/copy_block.h"
#include "deflate/block_types.h"
#include "matchfinder/deflate_tables.h"

namespace {

// Blocks at least this long refine phases 0 and 1 side by side on a pool, up
// to kMinPartedRefine bytes: the worker copies the block's records.
inline constexpr uint32_t kMinSideRefine = uint32_t{16} << 10;
// A pass over a block this long runs in parts on a pool, each part at least
// kMinRefinePart bytes; such a block's phases 0 and 1 run one after the other.
inline constexpr uint32_t kMinPartedRefine = uint32_t{64} << 10;
inline constexpr uint32_t kMinRefinePart = uint32_t{16} << 10;

// True when bytes 3 .. last of a and b are equal, byte `last` tested first.
inline bool MatchHolds(const uint8_t* a, const uint8_t* b, uint32_t last) {
  if (a[last] != b[last]) return false;
  uint32_t m = 3;
  while (m + 8 <= last) {
    uint64_t va;
    uint64_t vb;
    std::memcpy(&va, a + m, 8);
    std::memcpy(&vb, b + m, 8);
    if (va != vb) return false;
    m += 8;
  }
  for (; m < last; ++m) {
    if (a[m] != b[m]) return false;
  }
  return true;
}

}  // namespace

uint64_t SideRefineBytes(uint32_t size) {
  if (size < kMinSideRefine) return 0;
  const uint64_t block = std::min(size, kMinPartedRefine - 1);
  return (block + kMaxWindow + kMaxMatch) * sizeof(FileInfoRecord) + (block + kMaxMatch) * sizeof(uint16_t);
}

inline uint32_t RefinePasses::DistanceCost(uint32_t distance) const {
  return code.DistTable[DistCode[distance]].len + DistanceExtraBits(distance);
}

inline uint32_t RefinePasses::LengthCost(uint32_t length) const {
  return code.LitLenTable[257 + LenCode[length]].len + LengthExtraBits(length);
}

inline bool RefinePasses::HasDistanceCode(uint32_t distance) const { return code.DistTable[DistCode[distance]].len != 0; }

inline void RefinePasses::CountMatch(uint32_t length, uint32_t distance) {
  ++litCounts[257 + LenCode[length]];
  ++distCounts[DistCode[distance]];
}

// The distance for a match of `length` at q, starting from `distance`: the
// first nearer candidate on q's chain whose match holds and whose distance
// costs no more.
//
// Where q starts a run of three or more equal bytes, every candidate starts
// one too, and inside a run the chain steps down one position at a time,
// each agreeing one byte further with the run. The match holds only at a
// candidate whose run is as long as q's (or reaches the whole match), so the
// candidates of a run short of that, or longer, are passed over at once.
// Passing over them never passes a stop: the cost floor only grows with the
// distance, and a skipped candidate never returns.
uint32_t RefinePasses::NearerDistance(uint32_t q, uint32_t length, uint32_t distance) const {
  const uint8_t* const bytes = FileBuffer;
  const uint32_t source = q - distance;
  const uint32_t limitCost = DistanceCost(distance);
  const uint8_t v = bytes[q];
  uint32_t run = 1;  // q's run, counted up to the match's length
  while (run < length && bytes[q + run] == v) ++run;
  // A candidate's run must be this long exactly, or reach the length.
  const uint32_t wanted = run;
  const uint32_t countTo = run < length ? run + 1 : length;
  uint32_t cand = FileInfo[q].chain;
  while (cand != kNoPosition && cand > source) {
    if (fartherFloor[DistCode[q - cand]] > limitCost) break;
    if (run >= 3) {
      uint32_t there = 3;  // the chain's three bytes
      while (there < countTo && bytes[cand + there] == v) ++there;
      if (there != wanted) {
        // Down the run, up to where it would be long enough or where it starts.
        const uint32_t steps = there < wanted ? wanted - there : kNoPosition;
        uint32_t k = 1;
        while (k <= steps && cand - k > source && bytes[cand - k] == v) ++k;
        if (k > steps) {
          cand -= steps;
        } else if (cand - k <= source) {
          break;
        } else {
          cand = FileInfo[cand - k + 1].chain;
        }
        continue;
      }
    }
    if (MatchHolds(bytes + q, bytes + cand, length - 1)) {
      const uint32_t nearer = q - cand;
      if (HasDistanceCode(nearer) && DistanceCost(nearer) <= limitCost) return nearer;
    }
    cand = FileInfo[cand].chain;
  }
  return distance;
}

// The literals of [p, p + length) in bits; kInfiniteBits where a byte has
// no code or they reach limit.
inline uint32_t RefinePasses::LiteralsCost(uint32_t p, uint32_t length, uint32_t limit) const {
  uint32_t literalSum = 0;
  for (uint32_t k = 0; k < length; ++k) {
    const uint32_t literalBits = code.LitLenTable[FileBuffer[p + k]].len;
    if (literalBits == 0 || literalSum >= limit) return kInfiniteBits;
    literalSum += literalBits;
  }
  return literalSum;
}

// The match shortened to shorter bytes at `at`, the byte at literalAt a
// literal: its bits from the nearest distance that costs no more.
inline RefinePasses::Shortening RefinePasses::PriceShortened(uint32_t at, uint32_t literalAt, uint32_t shorter,
                                                             uint32_t distance) const {
  const uint32_t literalBits = code.LitLenTable[FileBuffer[literalAt]].len;
  if (literalBits == 0) return {kInfiniteBits, distance};
  const uint32_t nearer = NearerDistance(at, shorter, distance);
  return {literalBits + LengthCost(shorter) + DistanceCost(nearer), nearer};
}

// Writes the match at p as literals; returns their bits.
inline uint32_t RefinePasses::TurnIntoLiterals(uint32_t p, uint32_t length) {
  uint32_t bits = 0;
  for (uint32_t k = 0; k < length; ++k) {
    ++litCounts[FileBuffer[p + k]];
    bits += code.LitLenTable[FileBuffer[p + k]].len;
    ParseLen[p + k] = 0;
  }
  return bits;
}

// Writes the match of length at p as the literal at literalAt and the
// match one shorter at `at` (p or p + 1) from distance; the lengths inside
// are cut to end where the match of length ended. Returns their bits.
inline uint32_t RefinePasses::KeepShortened(uint32_t p, uint32_t length, uint32_t at, uint32_t literalAt,
                                            uint32_t distance) {
  const uint32_t shorter = length - 1;
  const uint8_t literal = FileBuffer[literalAt];
  ++litCounts[literal];
  ParseLen[literalAt] = 0;
  ParseLen[at] = static_cast<uint16_t>(shorter);
  FileInfo[at].source = at - distance;
  for (uint32_t q = at + 1; q < at + shorter; ++q) {
    if (ParseLen[q] > p + length - q) ParseLen[q] = static_cast<uint16_t>(p + length - q);
  }
  CountMatch(shorter, distance);
  return code.LitLenTable[literal].len + LengthCost(shorter) + DistanceCost(distance);
}

// Phases 0 and 1 at a match of `length` at p: keeps it, shortens it by its
// first or last byte, or turns it into literals, whichever costs least under
// the current code. Counts what it chose; returns its bits.
uint32_t RefinePasses::ShortenMatch(uint32_t p, uint32_t length, bool& changed) {
  const uint32_t distance = p - FileInfo[p].source;
  const uint32_t matchCost = LengthCost(length) + DistanceCost(distance);
  const uint32_t literalSum = LiteralsCost(p, length, matchCost);

  Shortening matchFirst{kInfiniteBits, distance};
  Shortening literalFirst{kInfiniteBits, distance};
  const uint32_t shorter = length - 1;
  if (length >= 4 && code.LitLenTable[257 + LenCode[shorter]].len != 0) {
    matchFirst = PriceShortened(p, p + length - 1, shorter, distance);
    literalFirst = PriceShortened(p + 1, p, shorter, distance);
  }

  enum class Choice { Keep, MatchFirst, LiteralFirst, Literals };
  Choice choice = Choice::Keep;
  uint32_t chosenCost = matchCost;
  if (matchFirst.bits < matchCost) {
    if (matchFirst.bits < literalFirst.bits) {
      choice = Choice::MatchFirst;
      chosenCost = matchFirst.bits;
    } else {
      choice = Choice::LiteralFirst;
      chosenCost = literalFirst.bits;
    }
  } else if (literalFirst.bits < matchCost) {
    choice = Choice::LiteralFirst;
    chosenCost = literalFirst.bits;
  }
  if (literalSum < chosenCost) choice = Choice::Literals;

  if (choice == Choice::Keep) {
    CountMatch(length, distance);
    return matchCost;
  }
  changed = true;
  if (choice == Choice::Literals) return TurnIntoLiterals(p, length);
  if (choice == Choice::MatchFirst) return KeepShortened(p, length, p, p + length - 1, matchFirst.distance);
  return KeepShortened(p, length, p + 1, p, literalFirst.distance);
}

// Phase 2 at a match of `length` at p: the first strictly cheaper distance on
// its chain. Counts the match; returns its bits.
uint32_t RefinePasses::CheaperDistance(uint32_t p, uint32_t length, bool& changed) {
  const uint8_t* const bytes = FileBuffer;
  const uint32_t window = settings.window;
  uint32_t distance = p - FileInfo[p].source;
  const uint32_t currentCost = DistanceCost(distance);
  for (uint32_t cand = FileInfo[p].chain; cand != kNoPosition; cand = FileInfo[cand].chain) {
    if (p - cand > window) break;
    if (fartherFloor[DistCode[p - cand]] >= currentCost) break;
    if (!MatchHolds(bytes + p, bytes + cand, length - 1)) continue;
    const uint32_t candidate = p - cand;
    if (HasDistanceCode(candidate) && DistanceCost(candidate) < currentCost) {
      FileInfo[p].source = cand;
      distance = candidate;
      changed = true;
      break;
    }
  }
  CountMatch(length, distance);
  return LengthCost(length) + DistanceCost(distance);
}

// Chains run from near to far, so a walk for a cheaper distance can stop
// where no code from there on is cheap enough; codes without a code are
// never taken.
void RefinePasses::PriceFartherDistances() {
  uint32_t floor = kInfiniteBits;
  for (uint32_t k = 30; k-- > 0;) {
    if (code.DistTable[k].len != 0) {
      const uint32_t cost = code.DistTable[k].len + (k < 2 ? 0 : (k >> 1) - 1);
      if (cost < floor) floor = cost;
    }
    fartherFloor[k] = floor;
  }
}

RefinePasses::PassResult RefinePasses::RefinePass(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits,
                                                  uint32_t& consumed) {
  const uint8_t* const bytes = FileBuffer;
  PriceFartherDistances();
  uint32_t bits = headerBits;
  bool changed = false;
  uint32_t p = start;
  while (p < end) {
    const uint32_t length = ParseLen[p];
    if (length < kMinMatch) {
      ++litCounts[bytes[p]];
      bits += code.LitLenTable[bytes[p]].len;
      ++p;
      continue;
    }
    bits += phase < 2 ? ShortenMatch(p, length, changed) : CheaperDistance(p, length, changed);
    p += length;
  }
  consumed = p - start;
  return {bits, changed};
}

uint32_t RefinePasses::RunPhase(uint32_t phase, uint32_t start, uint32_t end, uint8_t type, uint32_t& maxConsumed,
                                const PartedPass& parted) {
  for (;;) {
    std::memset(litCounts, 0, sizeof litCounts);
    std::memset(distCounts, 0, sizeof distCounts);
    uint32_t consumed;
    const uint32_t headerBits = HeaderBits(type);
    PassResult pass = parted ? parted(phase, start, end, headerBits, consumed)
                             : RefinePass(phase, start, end, headerBits, consumed);
    ++litCounts[kEndOfBlock];
    pass.bits += code.LitLenTable[kEndOfBlock].len;
    if (consumed > maxConsumed) maxConsumed = consumed;

    lastPassCode.Save(code);
    if (type == kDynamicBlock) code.BuildCodeFromCounts(litCounts, distCounts);
    const uint32_t newTotal = CountedTotal(type);

    bool again;
    if (type == kFixedBlock && phase == 2) {
      again = false;
    } else if (pass.bits > newTotal) {
      again = true;
    } else {
      again = pass.bits == newTotal && phase < 2 && pass.changed;
    }
    if (!again) {
      lastPassCode.Restore(code);
      return pass.bits;
    }
  }
}

// A worker of the pool refining beside the owner: its passes under a code
// of its own, and, beside a whole block, that block's lengths and records.
struct ParseRefiner::Worker {
  Worker(const Settings& options) : passes(code, options) {}
  BlockCode code;
  RefinePasses passes;
  SpanLengths parse;
  std::vector<FileInfoRecord> infoSpan;
};

ParseRefiner::ParseRefiner(const FileView& analysed, WorkingLengths& working, BlockCode& current,
                           ProgressSink& sink, JobPool* jobPool, const Settings& options)
    : file(analysed),
      lengths(working),
      code(current),
      progress(sink),
      pool(jobPool),
      settings(options),
      passes(current, options) {}

ParseRefiner::~ParseRefiner() = default;

void ParseRefiner::Release() { workers.clear(); }

ParseRefiner::Worker& ParseRefiner::Slot(uint32_t slot) {
  if (workers.size() <= slot) workers.resize(slot + 1);
  std::unique_ptr<Worker>& worker = workers[slot];
  if (!worker) worker = std::make_unique<Worker>(settings);
  return *worker;
}

uint32_t ParseRefiner::RunPhase(uint32_t phase, uint32_t start, uint32_t end, uint8_t type, uint32_t& maxConsumed,
                                bool inParts) {
  passes.Refine(file.FileBuffer, lengths.ParseLen, FileInfo);
  const bool parted = inParts && pool != nullptr && pool->Size() > 1 && end - start >= kMinPartedRefine;
  if (!parted) return passes.RunPhase(phase, start, end, type, maxConsumed);
  return passes.RunPhase(phase, start, end, type, maxConsumed,
                         [this](uint32_t partPhase, uint32_t from, uint32_t to, uint32_t headerBits,
                                uint32_t& consumed) {
                           return RefinePassInParts(partPhase, from, to, headerBits, consumed);
                         });
}

// A pass steps from match to match whatever it changes (every change keeps
// the bytes the match covers), so where each part of its walk begins is
// known before it starts. The parts run side by side, each on a worker with
// the block's code, writing only inside its own matches; their bits and
// counts add up to those of the pass.
RefinePasses::PassResult ParseRefiner::RefinePassInParts(uint32_t phase, uint32_t start, uint32_t end,
                                                         uint32_t headerBits, uint32_t& consumed) {
  const uint16_t* const ParseLen = lengths.ParseLen;
  const uint32_t parts = std::min(pool->Size(), (end - start) / kMinRefinePart);
  std::vector<uint32_t> bounds{start};
  const uint32_t step = (end - start) / parts;
  for (uint32_t p = start; p < end;) {
    if (p >= bounds.back() + step && bounds.size() < parts) bounds.push_back(p);
    p += ParseLen[p] >= kMinMatch ? ParseLen[p] : 1;
  }
  bounds.push_back(end);
  const uint32_t count = static_cast<uint32_t>(bounds.size() - 1);
  struct PartResult {
    RefinePasses::PassResult pass;
    uint32_t consumed;
    uint32_t literals[288];
    uint32_t distances[32];
  };
  std::vector<PartResult> results(count);
  passes.lastPassCode.Save(code);
  for (uint32_t slot = 0; slot < count; ++slot) Slot(slot);
  pool->Run(
      count, count,
      [&](uint32_t index, uint32_t slot) {
        RefinePasses& part = workers[slot]->passes;
        part.Refine(file.FileBuffer, lengths.ParseLen, FileInfo);
        passes.lastPassCode.Restore(workers[slot]->code);
        std::memset(part.litCounts, 0, sizeof part.litCounts);
        std::memset(part.distCounts, 0, sizeof part.distCounts);
        PartResult& result = results[index];
        result.pass = part.RefinePass(phase, bounds[index], bounds[index + 1], 0, result.consumed);
        std::memcpy(result.literals, part.litCounts, sizeof part.litCounts);
        std::memcpy(result.distances, part.distCounts, sizeof part.distCounts);
      },
      file.fileSize);
  RefinePasses::PassResult pass{headerBits, false};
  for (const PartResult& result : results) {
    pass.bits += result.pass.bits;
    pass.changed = pass.changed || result.pass.changed;
    for (uint32_t s = 0; s < 288; ++s) passes.litCounts[s] += result.literals[s];
    for (uint32_t k = 0; k < 32; ++k) passes.distCounts[k] += result.distances[k];
  }
  consumed = bounds[count - 1] + results[count - 1].consumed - start;
  return pass;
}

// Sets each source in [from, to) from the distance that ScratchLen holds.
void ParseRefiner::SourcesFromScratch(uint32_t from, uint32_t to) {
  const uint16_t* const ScratchLen = lengths.ScratchLen;
  for (uint32_t i = from; i < to; ++i) {
    FileInfo[i].source = ScratchLen[i] != 0 ? i - ScratchLen[i] : kNoPosition;
  }
}

void ParseRefiner::AdvanceWriteProgress() {
  if (progress.AdvanceMeter(~uint64_t{0}, &refreshPercent, &refreshText)) progress.ShowStage(refreshPercent);
}

// Phase 1 starts from the analysis's parse, not from phase 0's, so on a pool
// it runs on a worker beside phase 0, over copies of the block's lengths and
// records (the chains a window before it included), and the state is then
// as one phase after the other leaves it.
void ParseRefiner::RefineFirstPhasesSideBySide(uint32_t start, uint32_t length, uint8_t type,
                                               uint32_t& phaseZeroBits, uint32_t& phaseOneBits,
                                               uint32_t& maxConsumed) {
  uint16_t* const ParseLen = lengths.ParseLen;
  uint16_t* const SavedLen = lengths.SavedLen;
  uint16_t* const ScratchLen = lengths.ScratchLen;
  const uint32_t end = start + length;
  const uint32_t from = start > settings.window ? start - settings.window : 0;
  const uint32_t to = std::min(file.fileSize, end + kMaxMatch);
  Worker& side = Slot(0);
  side.code.FinalWrite = code.FinalWrite;
  side.infoSpan.assign(FileInfo + from, FileInfo + to);
  FileInfoRecord* const sideInfo = side.infoSpan.data() - from;
  uint16_t* const sideParse = side.parse.Reserve(to - start) - start;
  CopyRange(sideParse, file.MatchLen, start, end);
  for (uint32_t i = start; i < end; ++i) sideInfo[i].source = ScratchLen[i] != 0 ? i - ScratchLen[i] : kNoPosition;
  if (type == kDynamicBlock) {
    side.code.BuildBlockCode(file.FileBuffer, sideInfo, sideParse, start, length);
  } else {
    side.code.UseFixedCode();
  }
  side.passes.Refine(file.FileBuffer, sideParse, sideInfo);
  uint32_t consumed[2] = {0, 0};
  pool->Run(
      2, 2,
      [&](uint32_t index, uint32_t) {
        if (index == 0) {
          phaseZeroBits = RunPhase(0, start, end, type, consumed[0], false);
        } else {
          phaseOneBits = side.passes.RunPhase(1, start, end, type, consumed[1]);
        }
      },
      file.fileSize);
  maxConsumed = std::max(consumed[0], consumed[1]);
  phaseZeroCode.Save(code);
  CopyRange(SavedLen, ParseLen, start, end);
  CopyRange(ParseLen, sideParse, start, end);
  for (uint32_t i = start; i < end; ++i) {
    const uint32_t source = FileInfo[i].source;
    ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
    FileInfo[i].source = sideInfo[i].source;
  }
  side.passes.lastPassCode.Restore(code);
  AdvanceWriteProgress();
}

void ParseRefiner::RefineParse(uint32_t start, uint32_t length, uint8_t type) {
  uint16_t* const ParseLen = lengths.ParseLen;
  uint16_t* const SavedLen = lengths.SavedLen;
  uint16_t* const ScratchLen = lengths.ScratchLen;
  const uint32_t end = start + length;
  uint32_t maxConsumed = 0;
  uint32_t phaseZeroBits;
  uint32_t phaseOneBits;
  if (pool != nullptr && pool->Size() > 1 && length >= kMinSideRefine && length < kMinPartedRefine) {
    RefineFirstPhasesSideBySide(start, length, type, phaseZeroBits, phaseOneBits, maxConsumed);
  } else {
    phaseZeroBits = RunPhase(0, start, end, type, maxConsumed, true);
    phaseZeroCode.Save(code);
    CopyRange(SavedLen, ParseLen, start, end);
    CopyRange(ParseLen, file.MatchLen, start, end);
    for (uint32_t i = start; i < end; ++i) {
      const uint32_t source = FileInfo[i].source;
      FileInfo[i].source = ScratchLen[i] != 0 ? i - ScratchLen[i] : kNoPosition;
      ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
    }
    if (type == kDynamicBlock) code.BuildBlockCode(file.FileBuffer, FileInfo, ParseLen, start, length);
    AdvanceWriteProgress();
    phaseOneBits = RunPhase(1, start, end, type, maxConsumed, true);
  }
  if (phaseOneBits > phaseZeroBits) {
    phaseZeroCode.Restore(code);
    CopyRange(ParseLen, SavedLen, start, end);
    SourcesFromScratch(start, end);
  }
  CopyRange(ParseLen, SavedLen, end, start + maxConsumed);
  SourcesFromScratch(end, start + maxConsumed);
  AdvanceWriteProgress();

  lastRefinedBits = RunPhase(2, start, end, type, maxConsumed, true);
  AdvanceWriteProgress();
}
