// Where a working-length array may differ from the analysis's lengths, in
// chunks of 16 positions: a clear chunk holds exactly the analysis's. The
// block search keeps one map per array, so that its copies and comparisons
// cost what the evaluations changed, not the length of the ranges. Changes
// lie far apart on data with few matches, and a copy then touches a cache
// line or two per change: the smaller the chunk, the fewer.
#pragma once

#include <cstdint>
#include <vector>

class ChangeMap {
 public:
  static constexpr uint32_t kChunkShift = 4;

  // Over size positions, every chunk marked or every chunk clear.
  void Reset(uint32_t size, bool marked);
  void Release();
  // Marks every chunk that [from, to) touches.
  void Mark(uint32_t from, uint32_t to);
  bool Marked(uint32_t q) const { return (words[q >> (kChunkShift + 6)] >> (q >> kChunkShift & 63) & 1) != 0; }

  // to = from over [low, high), copying only the chunks marked in either
  // map; a null map stands for the analysis's lengths themselves.
  static void Copy(uint16_t* to, ChangeMap* toMap, const uint16_t* from, const ChangeMap* fromMap, uint32_t low,
                   uint32_t high);
  // True when lengths differ from analysed over [low, high); looks at the marked chunks only.
  bool Differs(const uint16_t* lengths, const uint16_t* analysed, uint32_t low, uint32_t high) const;

 private:
  // Calls visit(begin, end) for each run of chunks marked in this map or in
  // other, clipped to [low, high).
  template <typename Visit>
  void ForMarkedRuns(const ChangeMap* other, uint32_t low, uint32_t high, Visit&& visit) const;

  // Clips the words [from, to) to those this map or other may have marked.
  void ClipToMarked(const ChangeMap* other, uint32_t& from, uint32_t& to) const;

  std::vector<uint64_t> words;
  uint32_t size = 0;
  // Every word outside [markedFrom, markedTo) is clear, so that copies and
  // comparisons over long ranges with few changes skip the clear words.
  uint32_t markedFrom = 0;
  uint32_t markedTo = 0;
};
