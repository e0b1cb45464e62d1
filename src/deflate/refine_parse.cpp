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

#include <algorithm>
#include <array>
#include <cstring>

#include "core/copy_block.h"
#include "deflate/encoder.h"
#include "model/deflate_tables.h"

namespace {

// Blocks at least this long refine phases 0 and 1 side by side on a team, up
// to kMinPartedRefine bytes: the seat copies the block's records.
inline constexpr uint32_t kMinSideRefine = uint32_t{16} << 10;
// A pass over a block this long runs in parts on a team, each part at least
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

void Encoder::SaveCode(CodeSnapshot& to) const {
  CopyBlock(to.litLen, code.LitLenTable, sizeof code.LitLenTable);
  CopyBlock(to.dist, code.DistTable, sizeof code.DistTable);
  CopyBlock(to.codeLen, code.CodeLenTable, sizeof code.CodeLenTable);
  CopyBlock(to.runs, code.LenRuns, sizeof code.LenRuns);
  to.numLenRuns = code.NumLenRuns;
  to.numLitLen = code.NumLitLen;
  to.numDist = code.NumDist;
  to.numCodeLen = code.NumCodeLen;
}

void Encoder::RestoreCode(const CodeSnapshot& from) {
  CopyBlock(code.LitLenTable, from.litLen, sizeof code.LitLenTable);
  CopyBlock(code.DistTable, from.dist, sizeof code.DistTable);
  CopyBlock(code.CodeLenTable, from.codeLen, sizeof code.CodeLenTable);
  CopyBlock(code.LenRuns, from.runs, sizeof code.LenRuns);
  code.NumLenRuns = from.numLenRuns;
  code.NumLitLen = from.numLitLen;
  code.NumDist = from.numDist;
  code.NumCodeLen = from.numCodeLen;
}

inline uint32_t Encoder::DistanceCost(uint32_t distance) const {
  return code.DistTable[DistCode[distance]].len + DistanceExtraBits(distance);
}

inline uint32_t Encoder::LengthCost(uint32_t length) const {
  return code.LitLenTable[257 + LenCode[length]].len + LengthExtraBits(length);
}

inline bool Encoder::HasDistanceCode(uint32_t distance) const { return code.DistTable[DistCode[distance]].len != 0; }

inline void Encoder::CountMatch(uint32_t length, uint32_t distance) {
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
uint32_t Encoder::NearerDistance(uint32_t q, uint32_t length, uint32_t distance) const {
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

// Phases 0 and 1 at a match of `length` at p: keeps it, shortens it by its
// first or last byte, or turns it into literals, whichever costs least under
// the current code. Counts what it chose; returns its bits.
uint32_t Encoder::ShortenMatch(uint32_t p, uint32_t length, bool& changed) {
  const uint8_t* const bytes = FileBuffer;
  uint32_t bits = 0;
  const uint32_t distance = p - FileInfo[p].source;
  const uint32_t matchCost = LengthCost(length) + DistanceCost(distance);

  uint32_t literalSum = 0;
  for (uint32_t k = 0; k < length; ++k) {
    const uint32_t literalBits = code.LitLenTable[bytes[p + k]].len;
    if (literalBits == 0 || literalSum >= matchCost) {
      literalSum = kInfiniteBits;
      break;
    }
    literalSum += literalBits;
  }

  uint32_t matchFirstCost = kInfiniteBits;
  uint32_t literalFirstCost = kInfiniteBits;
  uint32_t matchFirstDistance = distance;
  uint32_t literalFirstDistance = distance;
  const uint32_t shorter = length - 1;
  if (length >= 4 && code.LitLenTable[257 + LenCode[shorter]].len != 0) {
    const uint32_t lastLiteral = code.LitLenTable[bytes[p + length - 1]].len;
    if (lastLiteral != 0) {
      matchFirstDistance = NearerDistance(p, shorter, distance);
      matchFirstCost = lastLiteral + LengthCost(shorter) + DistanceCost(matchFirstDistance);
    }
    const uint32_t firstLiteral = code.LitLenTable[bytes[p]].len;
    if (firstLiteral != 0) {
      literalFirstDistance = NearerDistance(p + 1, shorter, distance);
      literalFirstCost = firstLiteral + LengthCost(shorter) + DistanceCost(literalFirstDistance);
    }
  }

  enum class Choice { Keep, MatchFirst, LiteralFirst, Literals };
  Choice choice = Choice::Keep;
  uint32_t chosenCost = matchCost;
  if (matchFirstCost < matchCost) {
    if (matchFirstCost < literalFirstCost) {
      choice = Choice::MatchFirst;
      chosenCost = matchFirstCost;
    } else {
      choice = Choice::LiteralFirst;
      chosenCost = literalFirstCost;
    }
  } else if (literalFirstCost < matchCost) {
    choice = Choice::LiteralFirst;
    chosenCost = literalFirstCost;
  }
  if (literalSum < chosenCost) choice = Choice::Literals;

  switch (choice) {
    case Choice::Keep:
      CountMatch(length, distance);
      bits += matchCost;
      break;
    case Choice::Literals:
      for (uint32_t k = 0; k < length; ++k) {
        ++litCounts[bytes[p + k]];
        bits += code.LitLenTable[bytes[p + k]].len;
        lengths.ParseLen[p + k] = 0;
      }
      changed = true;
      break;
    case Choice::MatchFirst: {
      const uint8_t literal = bytes[p + length - 1];
      ++litCounts[literal];
      bits += code.LitLenTable[literal].len;
      lengths.ParseLen[p] = static_cast<uint16_t>(shorter);
      lengths.ParseLen[p + length - 1] = 0;
      FileInfo[p].source = p - matchFirstDistance;
      for (uint32_t i = 1; i + 1 < length; ++i) {
        if (lengths.ParseLen[p + i] > length - i) lengths.ParseLen[p + i] = static_cast<uint16_t>(length - i);
      }
      changed = true;
      CountMatch(shorter, matchFirstDistance);
      bits += LengthCost(shorter) + DistanceCost(matchFirstDistance);
      break;
    }
    case Choice::LiteralFirst: {
      const uint8_t literal = bytes[p];
      ++litCounts[literal];
      bits += code.LitLenTable[literal].len;
      lengths.ParseLen[p] = 0;
      lengths.ParseLen[p + 1] = static_cast<uint16_t>(shorter);
      FileInfo[p + 1].source = p + 1 - literalFirstDistance;
      for (uint32_t i = 2; i < length; ++i) {
        if (lengths.ParseLen[p + i] > length - i) lengths.ParseLen[p + i] = static_cast<uint16_t>(length - i);
      }
      changed = true;
      CountMatch(shorter, literalFirstDistance);
      bits += LengthCost(shorter) + DistanceCost(literalFirstDistance);
      break;
    }
  }
  return bits;
}

// Phase 2 at a match of `length` at p: the first strictly cheaper distance on
// its chain. Counts the match; returns its bits.
uint32_t Encoder::CheaperDistance(uint32_t p, uint32_t length, bool& changed) {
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
void Encoder::PriceFartherDistances() {
  uint32_t floor = kInfiniteBits;
  for (uint32_t k = 30; k-- > 0;) {
    if (code.DistTable[k].len != 0) {
      const uint32_t cost = code.DistTable[k].len + (k < 2 ? 0 : (k >> 1) - 1);
      if (cost < floor) floor = cost;
    }
    fartherFloor[k] = floor;
  }
}

// One pass over [start, end): phases 0 and 1 shorten matches, phase 2 looks
// for cheaper distances. Returns its bits and whether it changed the parse.
Encoder::PassResult Encoder::RefinePass(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits,
                                        uint32_t& consumed) {
  const uint8_t* const bytes = FileBuffer;
  PriceFartherDistances();
  uint32_t bits = headerBits;
  bool changed = false;
  uint32_t p = start;
  while (p < end) {
    const uint32_t length = lengths.ParseLen[p];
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

// A pass steps from match to match whatever it changes (every change keeps
// the bytes the match covers), so where each part of its walk begins is
// known before it starts. The parts run side by side, each on a seat with
// the block's code, writing only inside its own matches; their bits and
// counts add up to those of the pass.
Encoder::PassResult Encoder::RefinePassInParts(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits,
                                               uint32_t& consumed) {
  const uint32_t parts = std::min(team->Size(), (end - start) / kMinRefinePart);
  std::vector<uint32_t> bounds{start};
  const uint32_t step = (end - start) / parts;
  for (uint32_t p = start; p < end;) {
    if (p >= bounds.back() + step && bounds.size() < parts) bounds.push_back(p);
    p += lengths.ParseLen[p] >= kMinMatch ? lengths.ParseLen[p] : 1;
  }
  bounds.push_back(end);
  const uint32_t count = static_cast<uint32_t>(bounds.size() - 1);
  struct PartResult {
    PassResult pass;
    uint32_t consumed;
    SymbolCounts counts;
  };
  std::vector<PartResult> results(count);
  SaveCode(lastPassCode);
  if (seats.size() < count) seats.resize(count);
  team->Run(
      count, count,
      [&](uint32_t index, uint32_t seat) {
        Encoder& encoder = Seat(seat);
        encoder.TakeFile(*this);
        encoder.lengths.ParseLen = lengths.ParseLen;
        encoder.RestoreCode(lastPassCode);
        std::memset(encoder.litCounts, 0, sizeof litCounts);
        std::memset(encoder.distCounts, 0, sizeof distCounts);
        PartResult& result = results[index];
        result.pass = encoder.RefinePass(phase, bounds[index], bounds[index + 1], 0, result.consumed);
        std::memcpy(result.counts.literals, encoder.litCounts, sizeof litCounts);
        std::memcpy(result.counts.distances, encoder.distCounts, sizeof distCounts);
      },
      fileSize);
  PassResult pass{headerBits, false};
  for (const PartResult& result : results) {
    pass.bits += result.pass.bits;
    pass.changed = pass.changed || result.pass.changed;
    for (uint32_t s = 0; s < 288; ++s) litCounts[s] += result.counts.literals[s];
    for (uint32_t k = 0; k < 32; ++k) distCounts[k] += result.counts.distances[k];
  }
  consumed = bounds[count - 1] + results[count - 1].consumed - start;
  return pass;
}

uint32_t Encoder::HeaderBits(uint8_t type) const { return type == kDynamicBlock ? code.TreeCost() : 3; }

// Bits of the counted symbols under the current code, with its header.
namespace {

// The extra bits of each literal/length and distance symbol, looked up: the
// block search prices a code this way for every range it tries.
// Sized for the fixed code's 288 and 32 symbols.
constexpr std::array<uint8_t, 288> kLitLenExtraBits = [] {
  std::array<uint8_t, 288> extra{};
  for (uint32_t s = 261; s <= 284; ++s) extra[s] = static_cast<uint8_t>(((s - 257) >> 2) - 1);
  return extra;
}();
constexpr std::array<uint8_t, 32> kDistExtraBits = [] {
  std::array<uint8_t, 32> extra{};
  for (uint32_t k = 2; k < 32; ++k) extra[k] = static_cast<uint8_t>((k >> 1) - 1);
  return extra;
}();

}  // namespace

uint32_t Encoder::CountedTotal(uint8_t type) const {
  uint32_t total = HeaderBits(type);
  for (uint32_t s = 0; s < code.NumLitLen; ++s) total += litCounts[s] * (code.LitLenTable[s].len + kLitLenExtraBits[s]);
  for (uint32_t k = 0; k < code.NumDist; ++k) total += distCounts[k] * (code.DistTable[k].len + kDistExtraBits[k]);
  return total;
}

// Runs the passes of one phase until they stop paying; returns the last pass's bits.
uint32_t Encoder::RunPhase(uint32_t phase, uint32_t start, uint32_t end, uint8_t type, uint32_t& maxConsumed,
                           bool inParts) {
  const bool parted = inParts && team != nullptr && team->Size() > 1 && end - start >= kMinPartedRefine;
  for (;;) {
    std::memset(litCounts, 0, sizeof litCounts);
    std::memset(distCounts, 0, sizeof distCounts);
    uint32_t consumed;
    const uint32_t headerBits = HeaderBits(type);
    PassResult pass = parted ? RefinePassInParts(phase, start, end, headerBits, consumed)
                             : RefinePass(phase, start, end, headerBits, consumed);
    ++litCounts[kEndOfBlock];
    pass.bits += code.LitLenTable[kEndOfBlock].len;
    if (consumed > maxConsumed) maxConsumed = consumed;

    SaveCode(lastPassCode);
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
      RestoreCode(lastPassCode);
      return pass.bits;
    }
  }
}

// Sets each source in [from, to) from the distance that ScratchLen holds.
void Encoder::SourcesFromScratch(uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    FileInfo[i].source = lengths.ScratchLen[i] != 0 ? i - lengths.ScratchLen[i] : kNoPosition;
  }
}

void Encoder::AdvanceWriteProgress() {
  if (progress.AdvanceMeter(~uint64_t{0}, &refreshPercent, &refreshText)) progress.ShowStage(refreshPercent);
}

// Phase 1 starts from the analysis's parse, not from phase 0's, so on a team
// it runs on a seat beside phase 0, over copies of the block's lengths and
// records (the chains a window before it included), and the state is then
// as one phase after the other leaves it.
void Encoder::RefineFirstPhasesSideBySide(uint32_t start, uint32_t length, uint8_t type, uint32_t& phaseZeroBits,
                                          uint32_t& phaseOneBits, uint32_t& maxConsumed) {
  const uint32_t end = start + length;
  const uint32_t from = start > settings.window ? start - settings.window : 0;
  const uint32_t to = std::min(fileSize, end + kMaxMatch);
  if (seats.empty()) seats.resize(1);
  Encoder& side = Seat(0);
  side.TakeFile(*this);
  side.code.FinalWrite = code.FinalWrite;
  side.infoSpan.assign(FileInfo + from, FileInfo + to);
  side.FileInfo = side.infoSpan.data() - from;
  side.lengths.AttachParse(start, to);
  CopyRange(side.lengths.ParseLen, file.MatchLen, start, end);
  for (uint32_t i = start; i < end; ++i) side.FileInfo[i].source = lengths.ScratchLen[i] != 0 ? i - lengths.ScratchLen[i] : kNoPosition;
  if (type == kDynamicBlock) {
    side.code.BuildBlockCode(FileBuffer, side.FileInfo, side.lengths.ParseLen, start, length);
  } else {
    side.code.UseFixedCode();
  }
  uint32_t consumed[2] = {0, 0};
  team->Run(
      2, 2,
      [&](uint32_t index, uint32_t) {
        if (index == 0) {
          phaseZeroBits = RunPhase(0, start, end, type, consumed[0], false);
        } else {
          phaseOneBits = side.RunPhase(1, start, end, type, consumed[1], false);
        }
      },
      fileSize);
  maxConsumed = std::max(consumed[0], consumed[1]);
  SaveCode(phaseZeroCode);
  CopyRange(lengths.SavedLen, lengths.ParseLen, start, end);
  CopyRange(lengths.ParseLen, side.lengths.ParseLen, start, end);
  for (uint32_t i = start; i < end; ++i) {
    const uint32_t source = FileInfo[i].source;
    lengths.ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
    FileInfo[i].source = side.FileInfo[i].source;
  }
  RestoreCode(side.lastPassCode);
  AdvanceWriteProgress();
}

void Encoder::RefineParse(uint32_t start, uint32_t length, uint8_t type) {
  const uint32_t end = start + length;
  uint32_t maxConsumed = 0;
  uint32_t phaseZeroBits;
  uint32_t phaseOneBits;
  if (team != nullptr && team->Size() > 1 && length >= kMinSideRefine && length < kMinPartedRefine) {
    RefineFirstPhasesSideBySide(start, length, type, phaseZeroBits, phaseOneBits, maxConsumed);
  } else {
    phaseZeroBits = RunPhase(0, start, end, type, maxConsumed, true);
    SaveCode(phaseZeroCode);
    CopyRange(lengths.SavedLen, lengths.ParseLen, start, end);
    CopyRange(lengths.ParseLen, file.MatchLen, start, end);
    for (uint32_t i = start; i < end; ++i) {
      const uint32_t source = FileInfo[i].source;
      FileInfo[i].source = lengths.ScratchLen[i] != 0 ? i - lengths.ScratchLen[i] : kNoPosition;
      lengths.ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
    }
    if (type == kDynamicBlock) code.BuildBlockCode(FileBuffer, FileInfo, lengths.ParseLen, start, length);
    AdvanceWriteProgress();
    phaseOneBits = RunPhase(1, start, end, type, maxConsumed, true);
  }
  if (phaseOneBits > phaseZeroBits) {
    RestoreCode(phaseZeroCode);
    CopyRange(lengths.ParseLen, lengths.SavedLen, start, end);
    SourcesFromScratch(start, end);
  }
  CopyRange(lengths.ParseLen, lengths.SavedLen, end, start + maxConsumed);
  SourcesFromScratch(end, start + maxConsumed);
  AdvanceWriteProgress();

  lastRefinedBits = RunPhase(2, start, end, type, maxConsumed, true);
  AdvanceWriteProgress();
}
