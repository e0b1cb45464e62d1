// The longest match of every position from the nearest source that has it,
// through one binary search tree per three-byte string: its positions ordered
// by the bytes that follow, the newest at the root. A new position goes in
// at the root and splits the tree along its search path, and that path passes
// through the newest position of every run of neighbours that shares a given
// prefix with it, so the path alone gives, for every length, the nearest
// source. A position that agrees with an older one over a whole match takes
// its place, as no later position could tell the two apart but by distance.
#pragma once

#include <cstdint>
#include <memory>

#include "matchfinder/deflate_tables.h"
#include "matchfinder/file_info.h"

struct TreeMatch {
  uint32_t length;  // 0 where the position has no three-byte match in the window
  uint32_t source;
};

// The tree's links over the window, reused from file to file by one thread.
class MatchTree {
 public:
  // A search over bytes[0, size) with the chains of the analysis; positions
  // from first on go into the trees, each once and in order.
  void Begin(const uint8_t* bytes, const FileInfoRecord* info, uint32_t size, uint32_t window, uint32_t first);
  // Inserts position i and gives its match: at most 258 bytes and no further
  // than the file's end, within the window, with ties to the nearest source.
  // With visited, every position on the search path goes there too, with how
  // far it agrees, up to room of them; count tells how many.
  TreeMatch Insert(uint32_t i, TreeMatch* visited = nullptr, uint32_t* count = nullptr, uint32_t room = 0);

  // One slot per position of the window and more, indexed by position.
  static constexpr uint32_t kSlots = 65536;
  static_assert(kSlots > kMaxWindow);
  static constexpr uint64_t kBytes = uint64_t{8} * kSlots;

 private:
  std::unique_ptr<uint32_t[]> links;  // smaller then larger child of each slot
  const uint8_t* bytes = nullptr;
  const FileInfoRecord* info = nullptr;
  uint32_t size = 0;
  uint32_t window = 0;
  uint32_t first = 0;
};
