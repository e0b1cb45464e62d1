// Match candidates for a shortest-path parse: at every position, the
// longest of the match tree's search path's sources of each distance code,
// since one code's distances all cost the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "matchfinder/file_info.h"
#include "deflate/optimal_memory.h"
#include "matchfinder/match_tree.h"

// The file a parse reads: its bytes and the analysis's chains, the window,
// and a number that tells one file from the next.
struct OptimalFile {
  const uint8_t* bytes = nullptr;
  const FileInfoRecord* info = nullptr;
  uint32_t size = 0;
  uint32_t window = 0;
  uint32_t number = 0;
};

// A match length fits in kLengthBits; a source and a step keep more above it.
inline constexpr uint32_t kLengthBits = 9;
inline constexpr uint32_t kLengthMask = (1u << kLengthBits) - 1;

struct OptimalSource {
  uint16_t distance;
  uint16_t packed;  // the length, and the distance code above it
  uint32_t Length() const { return packed & kLengthMask; }
  uint32_t Code() const { return packed >> kLengthBits; }
};

// The sources of every position of [start, stop), found once for all
// passes where cached; an empty range holds none.
struct SourceStore {
  std::vector<uint32_t> firstSource;
  std::vector<OptimalSource> sources;
  uint32_t start = 0;
  uint32_t stop = 0;
  uint32_t roomStop = 0;  // where the matches found end at the latest
  bool cached = false;
  void Forget() { start = stop = 0; }
  // Whether the store holds every source of [from, to).
  bool Holds(uint32_t from, uint32_t to) const { return cached && start <= from && to <= stop; }
};

// The sources the parts of one store may hold together, counted as they
// are found; once passed, every part gives up.
struct SourceBudget {
  explicit SourceBudget(uint64_t sources) : left(static_cast<int64_t>(sources)) {}
  // Takes count sources; false once the budget is passed.
  bool Take(uint32_t count) { return left.fetch_sub(count, std::memory_order_relaxed) - int64_t{count} >= 0; }
  bool Passed() const { return left.load(std::memory_order_relaxed) < 0; }
  std::atomic<int64_t> left;
};

// Finds sources on a match tree of its own, kept from range to range.
class SourceFinder {
 public:
  SourceFinder();
  // Inserts p into the tree and gives its sources: of the search path's
  // positions that agree at least three bytes (at most room), the longest of
  // each distance code, the nearest among equals; returns how many.
  uint32_t SourcesAt(uint32_t p, uint32_t room, OptimalSource* out);
  // Makes the tree hold the file's positions before start, as a tree begun
  // a window before it would.
  void StartTree(const OptimalFile& file, uint32_t start);
  // The sources of [start, stop) for matches that end by roomStop. With
  // a budget, the store is let go (not cached) as soon as the budget's
  // count, shared with the other parts of one store, is passed.
  void Gather(const OptimalFile& file, SourceStore& store, uint32_t start, uint32_t stop, uint32_t roomStop,
              SourceBudget* budget = nullptr);
  // A tail position's sources cut to the room left: the same lengths, and
  // distances of the same codes, as sources found for the shorter room give.
  static uint32_t ClipSources(const OptimalSource* sources, uint32_t count, uint32_t room, OptimalSource* out);

 private:
  static constexpr uint32_t kNoTreeNext = 0xFFFFFFFFu;
  // The search path's positions looked at per position; a longer path, only
  // in degenerate trees, loses its farthest sources.
  static constexpr uint32_t kVisitedRoom = 4096;
  // How many positions a part finds between its looks at the budget.
  static constexpr uint32_t kBudgetStride = 4096;

  MatchTree tree;
  // The tree holds the positions of file treeFile before treeNext, when set.
  uint32_t treeFile = 0;
  uint32_t treeNext = kNoTreeNext;
  std::vector<TreeMatch> visited;  // the search path of one position
  OptimalSource perCode[30] = {};
};
