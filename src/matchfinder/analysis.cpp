// Match analysis of one input file.
//
// The whole file is read into memory and every byte position gets the longest
// earlier match (at most 258 bytes, within the window) and where it comes
// from, in four passes:
//   1. chains through all earlier occurrences of each three-byte string, found
//      exactly through a table keyed by the full 24-bit prefix (no hashing, so
//      a hit never needs verifying);
//   2. runs of equal bytes get their distance-1 matches without any search;
//   3. the longest match from the nearest source, as the chain walk with a
//      quick test at the offset where an improvement would have to differ and
//      two stop rules finds it; a tree of the window's positions gives it;
//   4. matches that run into a later match are cut back so that they end where
//      it begins, and look for a nearer source for the shorter length.
// Memory is the binding constraint: the file's analysis takes 11 bytes per
// byte and its literal index 0.38 (the encoder's working lengths 6 more), run counts 8 more in passes 3
// and 4 alone (pass 3's own start lengths 2 more where a run gave up its match), the prefix table pass 1 alone. That table is the full 64 MiB only
// for files above 4 MiB; a smaller file gets an
// open-addressed one sized to it, whose slots hold positions and are told apart
// by the file's own bytes, so it answers exactly as the full table would while
// costing a small file next to nothing.

#include "core/failure.h"
#include "matchfinder/analysis.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/copy_block.h"
#include "core/failure.h"
#include "core/file_entry.h"
#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "matchfinder/byte_compare.h"
#include "matchfinder/deflate_tables.h"
#include "platform/winapi.h"

// Slots of the prefix table for a file of size bytes: 2^24 for the full
// table, else a power of two of at least twice the file's positions, so that
// at most half of them are ever taken.
uint32_t PrefixTableSlots(uint32_t size) {
  if (size > kSizedPrefixTableLimit) return kPrevTableEntries;
  uint32_t slots = 16;
  while (slots < size_t{2} * size) slots <<= 1;
  return slots;
}

namespace {

// Pass 3 in parts: each at least this long, so that its window of lead-in
// is a small share; at most this many, each with a tree of its own.
constexpr uint32_t kMinTreePart = 1u << 19;
constexpr uint32_t kMaxTreeParts = 16;

uint32_t TreeParts(uint32_t size, const JobPool* jobPool) {
  if (jobPool == nullptr) return 1;
  uint32_t parts = size / kMinTreePart;
  if (parts > jobPool->Size()) parts = jobPool->Size();
  return parts > kMaxTreeParts ? kMaxTreeParts : parts;
}

}  // namespace

uint64_t AnalysisPeakBytes(uint32_t size) {
  const uint64_t chains = uint64_t{4} * PrefixTableSlots(size);  // pass 1
  // Passes 3 and 4, then the literal index, built while the run counts are
  // still held; pass 3 may keep the lengths it started from.
  const uint64_t runs = uint64_t{10} * size + 8 + LiteralIndex::BytesFor(size);
  const uint64_t trees = size >= 2 * kMinTreePart ? kMaxTreeParts * MatchTree::kBytes : MatchTree::kBytes;
  return uint64_t{11} * size + 1 + (chains > runs ? chains : runs) + sizeof(MatchAnalyser) + trees;
}

void FileAnalysis::Release() {
  literals.Release();
  std::free(FileBuffer);
  FileBuffer = nullptr;
  std::free(MatchLen);
  MatchLen = nullptr;
  std::free(FileInfo);
  FileInfo = nullptr;
  fileSize = 0;
  history = 0;
}

void FileAnalysis::Allocate(uint32_t size) {
  Release();
  FileInfo = static_cast<FileInfoRecord*>(std::malloc(size_t{8} * size));
  if (!FileInfo) throw MemoryShortage{"Could not allocate file info array"};
  MatchLen = static_cast<uint16_t*>(std::malloc(size_t{2} * size));
  if (!MatchLen) throw MemoryShortage{"Could not allocate BestMatchLen arrays"};
  FileBuffer = static_cast<uint8_t*>(std::malloc(size_t{size} + 1));
  if (!FileBuffer) throw MemoryShortage{"Could not allocate file buffer"};
  if (size != 0) {
    std::memset(FileInfo, 0xFF, size_t{8} * size);  // chain and source none
    std::memset(MatchLen, 0, size_t{2} * size);
  }
  fileSize = size;
}

namespace {

inline uint32_t Key3(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

// The latest position of the three bytes at key in the file-sized table:
// linear probing from a multiplicative hash, a slot's key read from the file.
struct SizedPrefixTable {
  uint32_t* slots;
  uint32_t mask;
  uint32_t shift;
  const uint8_t* bytes;

  uint32_t& Latest(uint32_t key) const {
    uint32_t slot = (key * 0x9E3779B1u) >> shift;
    for (;;) {
      uint32_t& entry = slots[slot];
      if (entry == kNoPosition || Key3(bytes + entry) == key) return entry;
      slot = (slot + 1) & mask;
    }
  }
};

struct FullPrefixTable {
  uint32_t* slots;

  uint32_t& Latest(uint32_t key) const { return slots[key]; }
};

}  // namespace

void MatchAnalyser::BeginStage(uint64_t total) {
  progress->StartMeter(total, &stagePercent, &stageText);
  progress->ShowStage(0);
}

void MatchAnalyser::EndStage() {
  progress->FinishMeter(&stagePercent, &stageText);
  progress->ShowStage(100);
  progress->NextStage();
}

inline void MatchAnalyser::AdvanceMeter() {
  if (progress->AdvanceMeter(~uint64_t{0}, &stagePercent, &stageText)) progress->ShowStage(stagePercent);
}

template <typename Table>
void MatchAnalyser::LinkChains(const Table& table, uint32_t size, uint32_t window) {
  for (uint32_t i = 0; i + 2 < size; ++i) {
    uint32_t& latest = table.Latest(Key3(FileBuffer + i));
    uint32_t j = latest;
    if (j != kNoPosition && i - j <= window) {
      FileInfo[i].chain = j;
      FileInfo[i].source = j;
      ParseLen[i] = 3;
    }
    latest = i;
    AdvanceMeter();
  }
}

// Pass 1: chains and the first three-byte matches.
void MatchAnalyser::ChainPass(uint32_t size, uint32_t window) {
  const uint32_t slots = PrefixTableSlots(size);
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[slots]);
  if (!table) throw MemoryShortage{"Could not allocate prev array"};
  uint32_t* const Prev = table.get();
  std::memset(Prev, 0xFF, sizeof(uint32_t) * slots);

  if (slots == kPrevTableEntries) {
    LinkChains(FullPrefixTable{Prev}, size, window);
  } else {
    const uint32_t shift = static_cast<uint32_t>(32 - __builtin_ctz(slots));
    LinkChains(SizedPrefixTable{Prev, slots - 1, shift, FileBuffer}, size, window);
  }
}

// Pass 2: runs of equal bytes; the second half of the first stage's meter.
void MatchAnalyser::RunPass(uint32_t size) {
  const uint32_t runThreshold = settings.runthreshold;
  uint32_t p = 0;
  while (p < size) {
    if (ParseLen[p] < 3) {
      ++p;
    } else {
      const uint8_t value = FileBuffer[p];
      uint32_t n = 1;
      while (p + n < size && FileBuffer[p + n] == value) ++n;
      if (n > 3) {
        for (uint32_t j = 1; j <= n - 3; ++j) {
          uint32_t length = n - j;
          ParseLen[p + j] = static_cast<uint16_t>(length < kMaxMatch ? length : kMaxMatch);
          FileInfo[p + j].source = p + j - 1;
        }
      }
      // A far match at the start of a long run costs more than it saves.
      if (n > runThreshold && p - FileInfo[p].source >= 65) ParseLen[p] = 0;
      p += n;
    }
    if (progress->AdvanceMeter(uint64_t{size} + p, &stagePercent, nullptr)) progress->ShowStage(stagePercent);
  }
}

// Runs of equal bytes, counted up to this; a run that long reaches past every window.
constexpr uint32_t kRunCountLimit = 65535;
static_assert(kRunCountLimit > kMaxWindow + kMaxMatch);

AnalysisRuns MatchAnalyser::CountRuns(uint32_t size) {
  AnalysisRuns runs;
  runs.counts.reset(new (std::nothrow) uint16_t[size_t{2} * size + 2]);
  runs.longer.reset(new (std::nothrow) uint32_t[size_t{size} + 1]);
  if (!runs.counts || !runs.longer) throw MemoryShortage{"Could not allocate run arrays"};
  const uint8_t* const bytes = FileBuffer;
  ahead = runs.counts.get();
  behind = ahead + size + 1;
  longerRun = runs.longer.get();
  for (uint32_t i = size; i-- > 0;) {
    const uint32_t n = i + 1 < size && bytes[i + 1] == bytes[i] ? ahead[i + 1] + 1u : 1u;
    ahead[i] = static_cast<uint16_t>(n < kRunCountLimit ? n : kRunCountLimit);
  }
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t n = i > 0 && bytes[i - 1] == bytes[i] ? behind[i - 1] + 1u : 1u;
    behind[i] = static_cast<uint16_t>(n < kRunCountLimit ? n : kRunCountLimit);
  }
  // Per byte value, the runs not yet outdone by a longer later one.
  std::vector<std::pair<uint32_t, uint32_t>> longer[256];  // length, end
  for (uint32_t start = 0; start < size;) {
    uint32_t end = start + 1;
    while (end < size && bytes[end] == bytes[start]) ++end;
    const uint32_t length = end - start;
    if (length >= 3) {
      std::vector<std::pair<uint32_t, uint32_t>>& open = longer[bytes[start]];
      while (!open.empty() && open.back().first <= length) open.pop_back();
      longerRun[end - 3] = open.empty() ? kNoPosition : open.back().second;
      open.emplace_back(length, end - 3);
    }
    start = end;
  }
  return runs;
}

uint32_t MatchAnalyser::NextRunCandidate(uint32_t x, uint32_t wanted, uint32_t lowest) const {
  const uint32_t there = ahead[x];
  if (there < wanted && behind[x] > wanted - there) return x - (wanted - there);
  // A run counted to the limit starts beyond every window.
  if (behind[x] >= kRunCountLimit) return kNoPosition;
  const uint32_t runStart = x + 1 - behind[x];
  if (runStart < lowest) return kNoPosition;
  const uint32_t end = RunReaching(FileInfo[runStart].chain, wanted);
  return end == kNoPosition ? kNoPosition : end + 3 - wanted;
}

uint32_t MatchAnalyser::RunReaching(uint32_t end, uint32_t wanted) const {
  // A run's length is what lies behind its end and two more; each step goes
  // to a longer run, passing over runs no longer than the one it leaves.
  while (end != kNoPosition && behind[end] + 2u < wanted) end = longerRun[end];
  return end;
}

// The chain walk for the longest match at i, from the lengths passes 1 and 2
// left there.
//
// In a run of v (the position's own run at least three long), every chain
// candidate with v at its start lies in a run of v too, and the chain steps
// down such a run one position at a time. Where the two runs differ in length
// the match is as long as the shorter one, so the candidates of a run that
// cannot make the match longer are passed over in one step: the walk comes to
// the same candidates that change anything, in the same order.
void MatchAnalyser::WalkLongestMatch(uint32_t i, uint32_t size, uint32_t window) {
  const uint8_t* const bytes = FileBuffer;
  uint32_t length = ParseLen[i];
  uint32_t x = FileInfo[i].source;
  if (length == kMaxMatch || x == kNoPosition) return;
  const uint32_t limit = (size - i < kMaxMatch) ? size - i : kMaxMatch;
  const uint32_t run = ahead[i];
  for (;;) {
    if (i - x > window) break;
    if (run >= 3 && bytes[x] == bytes[i] && ahead[x] != run) {
      const uint32_t there = ahead[x];
      uint32_t m = there < run ? there : run;
      if (m > limit) m = limit;
      if (m <= length) {
        // The first candidate below x in its run that could do better:
        // where the run left is as long as the position's own, or one
        // longer than the match so far.
        const uint32_t wanted = run <= length ? run : length + 1;
        x = NextRunCandidate(x, wanted, i > window ? i - window : 0);
        if (x == kNoPosition) break;
        continue;
      }
    }
    bool candidate = true;
    if (i + length < size) {
      // A candidate that starts too near the file's start cannot pass: the
      // four bytes it would be compared with lie partly before the file.
      if (x + length < 3) {
        candidate = false;
      } else {
        uint32_t here;
        uint32_t there;
        std::memcpy(&here, bytes + i + length - 3, 4);
        std::memcpy(&there, bytes + x + length - 3, 4);
        candidate = here == there;
      }
    }
    if (candidate) {
      uint32_t m = ExtendMatch(bytes + i, bytes + x, 3, limit);
      if (m > length) {
        FileInfo[i].source = x;
        ParseLen[i] = static_cast<uint16_t>(m);
        length = m;
        if (m == kMaxMatch || m > ParseLen[x]) break;
      }
    }
    x = FileInfo[x].chain;
    if (x == kNoPosition) break;
  }
}

inline void MatchAnalyser::TakeTreeMatch(uint32_t i, const TreeMatch& found) {
  // A distance-1 match of the full length needs no search.
  if (ParseLen[i] != kMaxMatch && found.length != 0) {
    ParseLen[i] = static_cast<uint16_t>(found.length);
    FileInfo[i].source = found.source;
  }
}

// Pass 3: the longest match at every position, as the chain walk finds it.
//
// The walk stops early at a candidate whose own longest match is shorter than
// what it agrees with: no earlier candidate can then agree further, as it
// would agree as far with the candidate. So wherever every candidate's length
// is its true longest match, the walk gives the true longest match from the
// nearest source, and the match tree gives that directly. The one start that
// differs is a run's first position that gave up its far match (length 0):
// its walk compares the bytes before it too and may find less, and so may a
// later walk that stops at it. Those walks are made as they stand: at every
// such position, and at every position within the window after one whose
// length came out other than the tree's.
void MatchAnalyser::LongestMatchPass(uint32_t size, uint32_t window) {
  bool anyGivenUp = false;
  for (uint32_t i = 0; i < size && !anyGivenUp; ++i)
    anyGivenUp = ParseLen[i] == 0 && FileInfo[i].source != kNoPosition;
  std::unique_ptr<uint16_t[]> startLengths;
  if (anyGivenUp) {
    startLengths.reset(new (std::nothrow) uint16_t[size]);
    if (!startLengths) throw MemoryShortage{"Could not allocate match lengths"};
    CopyBlock(startLengths.get(), ParseLen, sizeof(uint16_t) * size);
  }

  const uint32_t parts = TreeParts(size, jobPool);
  if (parts > 1) {
    TreeInParts(size, window, parts);
    if (progress->AdvanceMeter(size, &stagePercent, nullptr)) progress->ShowStage(stagePercent);
  } else {
    tree.Begin(FileBuffer, FileInfo, size, window, 0);
    for (uint32_t i = 0; i < size; ++i) {
      TakeTreeMatch(i, tree.Insert(i));
      AdvanceMeter();
    }
  }
  if (!anyGivenUp) return;

  uint32_t lastDiffering = kNoPosition;
  for (uint32_t i = 0; i < size; ++i) {
    const bool givenUp = startLengths[i] == 0 && FileInfo[i].chain != kNoPosition;
    if (!givenUp && (lastDiffering == kNoPosition || i - lastDiffering > window)) continue;
    const uint16_t treeLength = ParseLen[i];
    // Passes 1 and 2 leave every source at the chain's first candidate.
    ParseLen[i] = startLengths[i];
    FileInfo[i].source = FileInfo[i].chain;
    WalkLongestMatch(i, size, window);
    if (ParseLen[i] != treeLength) lastDiffering = i;
  }
}

// The tree's answer at a position depends on the bytes and the window alone,
// so a part of the file is searched by a tree of its own that begins a
// window before it: the positions there are inserted and their answers
// dropped. Each part is long enough that this costs little.
void MatchAnalyser::TreeInParts(uint32_t size, uint32_t window, uint32_t parts) {
  const uint32_t partLength = static_cast<uint32_t>((uint64_t{size} + parts - 1) / parts);
  std::vector<std::unique_ptr<MatchTree>> trees(parts);
  jobPool->Run(parts, parts, [&](uint32_t part, uint32_t worker) {
    std::unique_ptr<MatchTree>& own = trees[worker];
    if (!own) own = std::make_unique<MatchTree>();
    const uint32_t from = part * partLength;
    const uint32_t to = size - from < partLength ? size : from + partLength;
    const uint32_t first = from > window ? from - window : 0;
    own->Begin(FileBuffer, FileInfo, size, window, first);
    for (uint32_t i = first; i < from; ++i) own->Insert(i);
    for (uint32_t i = from; i < to; ++i) TakeTreeMatch(i, own->Insert(i));
  }, size);
}

// A cut match looks for a nearer source, and a match is usually cut again
// and again, shorter each time, as the positions it covers are taken from the
// last to the first. So the first walk down its chain notes how far each
// candidate agrees with the match (up to that first cut's length), keeping the
// candidates that agree further than every nearer one. A later cut looks for
// the first of those that agrees far enough and lies after the current source:
// the one a new walk would find, since the chain, the bytes and the walk's
// bound are all as they were. Cuts of a match happen while the position being
// cut at lies within 257 bytes of it, so 258 slots serve every match.
static_assert(kCutSlots == kMaxMatch);

// The nearer source for the match at q, now n bytes long.
void MatchAnalyser::FindNearerSource(uint32_t q, uint32_t n) {
  const uint8_t* const bytes = FileBuffer;
  CutSlot& slot = cutCandidates[q % kCutSlots];
  FileInfoRecord& record = FileInfo[q];
  if (slot.owner != q) {
    slot.owner = q;
    slot.count = 0;
    uint32_t best = 0;
    const uint32_t run = ahead[q];
    uint32_t x = record.chain;
    while (x != kNoPosition && x > record.source) {
      if (run >= 3 && bytes[x] == bytes[q] && ahead[x] != run) {
        // As in pass 3: the candidates of a run that agree no further than
        // the best so far change nothing and are passed over at once.
        const uint32_t there = ahead[x];
        uint32_t agreed = there < run ? there : run;
        if (agreed > n) agreed = n;
        if (agreed <= best) {
          const uint32_t wanted = run <= best ? run : best + 1;
          // The source lies within the window, the walk stays above it.
          x = NextRunCandidate(x, wanted, record.source + 1);
          if (x == kNoPosition) return;
          continue;
        }
      }
      // The first three bytes agree by construction of the chains.
      const uint32_t agreed = ExtendMatch(bytes + q, bytes + x, 3, n);
      if (agreed > best) {
        slot.position[slot.count] = x;
        slot.agreed[slot.count] = static_cast<uint16_t>(agreed);
        ++slot.count;
        best = agreed;
      }
      if (agreed >= n) {
        record.source = x;
        return;
      }
      x = FileInfo[x].chain;
    }
    return;
  }
  for (uint32_t k = 0; k < slot.count && slot.position[k] > record.source; ++k) {
    if (slot.agreed[k] >= n) {
      record.source = slot.position[k];
      return;
    }
  }
}

// Pass 4: cut earlier matches back to end where a later match begins.
//
// At each position the matches that run over it, among the 257 below it, are
// the ones that can be cut there. Rather than look at all 257 each time, the
// pass keeps those matches in a set: a match joins at its last position and
// stays while it runs over the position (a cut leaves it ending right there),
// until it is cut below three bytes or the walk reaches its start. Cuts at one
// position are independent of each other: a nearer source is looked up from
// the chains and the match's own slot alone.
void MatchAnalyser::CutBackPass(uint32_t size) {
  const bool strict = settings.CutsStrictlyShorter();
  for (CutSlot& slot : cutCandidates) slot.owner = kNoPosition;
  constexpr uint32_t kStep = 256;
  constexpr uint32_t kRing = 1024;  // past every position a block looks at
  bool inSet[kRing] = {};
  uint32_t covering[kMaxMatch];
  uint32_t coveringCount = 0;
  // Per block of kStep positions, the matches whose last position lies in it.
  uint32_t joinFirst[kStep];
  uint32_t joinNext[kStep + kMaxMatch];
  uint32_t joinAt[kStep + kMaxMatch];
  for (uint32_t top = size; top > 0;) {
    const uint32_t low = top > kStep ? top - kStep : 0;
    for (uint32_t& first : joinFirst) first = kNoPosition;
    uint32_t joins = 0;
    for (uint32_t q = low > 257 ? low - 257 : 0; q < top; ++q) {
      const uint32_t m = ParseLen[q];
      if (m < 3 || inSet[q % kRing]) continue;
      const uint32_t last = q + m - 1;
      if (last < low || last >= top) continue;
      joinAt[joins] = q;
      joinNext[joins] = joinFirst[last - low];
      joinFirst[last - low] = joins++;
    }
    for (uint32_t i = top; i-- > low;) {
      for (uint32_t k = 0; k < coveringCount; ++k) {
        if (covering[k] == i) {
          inSet[i % kRing] = false;
          covering[k] = covering[--coveringCount];
          break;
        }
      }
      for (uint32_t j = joinFirst[i - low]; j != kNoPosition; j = joinNext[j]) {
        covering[coveringCount++] = joinAt[j];
        inSet[joinAt[j] % kRing] = true;
      }
      const uint32_t length = ParseLen[i];
      if (length >= 3) {
        for (uint32_t k = 0; k < coveringCount;) {
          const uint32_t q = covering[k];
          const uint32_t m = ParseLen[q];
          if (strict ? !(m < length) : !(m <= length)) {
            ++k;
            continue;
          }
          const uint32_t n = i - q < 3 ? 0 : i - q;
          ParseLen[q] = static_cast<uint16_t>(n);
          if (n != 0) {
            FindNearerSource(q, n);
            ++k;
          } else {
            inSet[q % kRing] = false;
            covering[k] = covering[--coveringCount];
          }
        }
      }
      AdvanceMeter();
    }
    top = low;
  }
}

void MatchAnalyser::AnalyseBytes(FileAnalysis& file, ProgressSink& sink) {
  progress = &sink;
  const uint32_t size = file.fileSize;  // at most kMaxFileSize plus a history
  FileBuffer = file.FileBuffer;
  FileInfo = file.FileInfo;
  ParseLen = file.MatchLen;
  FileBuffer[size] = 0;  // never used; keeps the spare byte defined

  const uint32_t window = settings.window;

  BeginStage(uint64_t{2} * size);
  ChainPass(size, window);
  RunPass(size);
  EndStage();

  const AnalysisRuns runs = CountRuns(size);
  BeginStage(size);
  LongestMatchPass(size, window);
  EndStage();

  BeginStage(size);
  CutBackPass(size);
  EndStage();
  ahead = behind = nullptr;
  file.literals.Build(FileBuffer, file.MatchLen, FileInfo, size);
}
