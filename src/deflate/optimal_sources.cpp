#include "deflate/optimal_sources.h"

#include <algorithm>

#include "matchfinder/deflate_tables.h"

SourceFinder::SourceFinder() : visited(kVisitedRoom) {}

uint32_t SourceFinder::SourcesAt(uint32_t p, uint32_t room, OptimalSource* out) {
  uint32_t seen = 0;
  const TreeMatch longest = tree.Insert(p, visited.data(), &seen, kVisitedRoom);
  if (longest.length < kMinMatch) return 0;
  const uint32_t top = std::min(longest.length, room);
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
void SourceFinder::StartTree(const OptimalFile& file, uint32_t start) {
  const uint32_t first = start > file.window ? start - file.window : 0;
  uint32_t from = first;
  // An unset treeNext lies past every start.
  if (treeFile == file.number && treeNext >= first && treeNext <= start) {
    from = treeNext;
  } else {
    tree.Begin(file.bytes, file.info, file.size, file.window, first);
  }
  treeNext = kNoTreeNext;
  for (uint32_t p = from; p < start; ++p) tree.Insert(p);
}

void SourceFinder::Gather(const OptimalFile& file, SourceStore& store, uint32_t start, uint32_t stop,
                          uint32_t roomStop, SourceBudget* budget) {
  const uint32_t n = stop - start;
  store.start = start;
  store.stop = stop;
  store.roomStop = roomStop;
  store.cached = n <= kMaxCachedSpan;
  if (!store.cached) return;
  StartTree(file, start);
  store.firstSource.resize(size_t{n} + 1);
  store.sources.clear();
  OptimalSource found[30];
  uint32_t counted = 0;  // of the sources, those taken from the budget
  for (uint32_t r = 0; r < n; ++r) {
    store.firstSource[r] = static_cast<uint32_t>(store.sources.size());
    const uint32_t count = SourcesAt(start + r, roomStop - start - r, found);
    store.sources.insert(store.sources.end(), found, found + count);
    if (budget != nullptr && (r % kBudgetStride == 0 || r + 1 == n)) {
      const uint32_t held = static_cast<uint32_t>(store.sources.size());
      if (!budget->Take(held - counted)) {
        store = SourceStore{};
        // The tree holds the positions up to here only.
        treeFile = file.number;
        treeNext = start + r + 1;
        return;
      }
      counted = held;
    }
  }
  store.firstSource[n] = static_cast<uint32_t>(store.sources.size());
  treeFile = file.number;
  treeNext = stop;
}

uint32_t SourceFinder::ClipSources(const OptimalSource* sources, uint32_t count, uint32_t room,
                                   OptimalSource* out) {
  uint32_t k = 0;
  for (; k < count; ++k) {
    const uint32_t length = std::min(sources[k].Length(), room);
    if (length < kMinMatch) break;
    out[k] = {sources[k].distance, static_cast<uint16_t>(length | sources[k].Code() << kLengthBits)};
  }
  return k;
}
