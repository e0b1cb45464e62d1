// Each dynamic block of the default stream, once its parse is refined, is
// parsed again as a shortest path, from three starting codes: the refined
// parse's, the fixed code, whose prices know nothing of the block, and the
// code the file's previous dynamic block was written with; each leads the
// iterations elsewhere. The starts run side by side on the pool where the
// block's sources fit in one store, which the parsers share (the file's,
// where it has one); the first of the cheapest is taken, as one start
// after another would. The best parse is written when its block, header
// included, is smaller than the refined one; it covers the same bytes (up
// to where the refined parse ends), so every later block is written as it
// would have been, and the stream is never larger than without it.

#include "deflate/optimal_parsing.h"

#include <algorithm>

#include "deflate/optimal_block_search.h"
#include "deflate/optimal_memory.h"

namespace {

// The starts of a block's iterations, in their order.
inline constexpr uint32_t kRefinedStart = 0;
inline constexpr uint32_t kFixedStart = 1;
inline constexpr uint32_t kPreviousStart = 2;

}  // namespace

bool OptimalParsing::ChoosesBlocksAlone(uint32_t size) { return size >= kAloneFromBytes; }

void OptimalParsing::BeginFile(const OptimalFile& file, bool vectorSteps) {
  parsers.BeginFile(file, vectorSteps);
  fileSize = file.size;
  fileSources = SourceStore{};
  // The third start is the file's own previous block, never another file's.
  havePrevious = false;
}

void OptimalParsing::EndFile() {
  fileSources = SourceStore{};
  parsers.EndFile();
}

// The file's sources, found in parts side by side on the pool (a part's
// tree begun a window before it finds what one tree would) and joined,
// unless together they pass the budget: then every search finds its own.
void OptimalParsing::ShareFileSources() {
  fileSources = SourceStore{};
  const uint64_t positionBytes = 4 * (uint64_t{fileSize} + 1);
  if (fileSize == 0 || positionBytes >= kFileSourceBudget) return;
  SourceBudget budget{(kFileSourceBudget - positionBytes) / sizeof(OptimalSource)};
  const uint32_t partCount = std::max(std::clamp<uint32_t>(fileSize / kMinSourcePart, 1, parsers.Size()),
                                      (fileSize - 1) / kMaxCachedSpan + 1);
  const uint32_t partLength = (fileSize + partCount - 1) / partCount;
  std::vector<SourceStore> parts(partCount);
  parsers.Run(partCount, parsers.Size(), [&](uint32_t index, OptimalParser& parser) {
    const uint32_t from = index * partLength;
    if (from >= fileSize) return;
    parser.GatherSources(parts[index], from, std::min(fileSize, from + partLength), fileSize, &budget);
  });
  if (budget.Passed()) return;
  if (partCount == 1) {
    fileSources = std::move(parts[0]);
    return;
  }
  size_t total = 0;
  for (const SourceStore& part : parts) total += part.sources.size();
  SourceStore& store = fileSources;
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

bool OptimalParsing::ReparseBlock(const WorkingParse& parse, uint32_t start, uint32_t length, const BlockCode& refined,
                                  uint32_t bits, SymbolCounts& counts) {
  // Where the refined parse ends: the written block covers the same bytes either way.
  uint32_t stop = start;
  while (stop < start + length) stop += parse.lengths[stop] >= kMinMatch ? parse.lengths[stop] : 1;
  // Sources the file's store holds are cut to the block's end: the same
  // lengths and distance codes, so the same bits.
  const uint32_t starts = havePrevious ? kPreviousStart + 1 : kPreviousStart;
  const SourceStore* const fileStore = FileSources();
  const bool side = parsers.Size() > 1 && (fileStore != nullptr || stop - start <= kMaxCachedSpan);
  if (side && fileStore == nullptr) parsers.Own().GatherSources(blockSources, start, stop, stop);
  const SourceStore* const shared = !side ? fileStore : fileStore != nullptr ? fileStore : &blockSources;
  OptimalParse results[kPreviousStart + 1];
  parsers.Run(starts, side ? starts : 1, [&](uint32_t from, OptimalParser& parser) {
    const BlockCode* const first = from == kFixedStart ? nullptr : from == kRefinedStart ? &refined : &previousCode;
    results[from] = parser.ParseFromCode(first, refined.FinalWrite, {start, stop, shared}, bits);
  });
  blockSources = SourceStore{};
  uint32_t best = 0;
  for (uint32_t from = 1; from < starts; ++from) {
    if (results[from].bits < results[best].bits) best = from;
  }
  if (results[best].bits >= bits) return false;
  WriteSteps(parse, start, stop, results[best].steps.data());
  counts = results[best].counts;
  return true;
}

void OptimalParsing::KeepPreviousCode(const BlockCode& code) {
  previousCode = code;
  havePrevious = true;
}

std::vector<OptimalBlock> OptimalParsing::ChooseBlocks(const WorkingParse& parse) {
  // The file's sources go once the blocks are chosen, or the search failed.
  struct Release {
    SourceStore& store;
    ~Release() { store = SourceStore{}; }
  } release{fileSources};
  return OptimalBlockSearch(parsers, progress, parse, FileSources()).ChooseBlocks();
}
