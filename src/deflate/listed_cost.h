// Listed costing: a sparse range priced from the list of its parse's matches.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/block_cost.h"

// A match of a range's parse with what pricing reads at its start: a sparse
// range's parse given as the list of its matches instead of the working
// lengths.
struct ListedMatch {
  LiteralIndex::MatchStart at;
  uint32_t length;
};

// The symbol counts a listed parse gives a range's code, kept up to date as
// its matches are dropped: each match counts its length and distance codes
// and takes its bytes inside the range out of the literals.
struct ListedCounts {
  uint32_t literals[288];
  uint32_t distances[32];

  // The bytes of [start, end) as literals, and the end of the block.
  void Begin(const LiteralIndex& index, uint32_t start, uint32_t end);
  void Add(const ListedMatch& m, uint32_t end, const uint8_t* bytes) { Count(m, end, bytes, 1); }
  void Remove(const ListedMatch& m, uint32_t end, const uint8_t* bytes) { Count(m, end, bytes, ~uint32_t{0}); }
  // Adds high minus low, two counts of whole matches laid out as this one.
  void AddDifference(const ListedCounts& high, const ListedCounts& low) {
    for (uint32_t k = 0; k < 288; ++k) literals[k] += high.literals[k] - low.literals[k];
    for (uint32_t k = 0; k < 32; ++k) distances[k] += high.distances[k] - low.distances[k];
  }

 private:
  // step is 1 or minus 1 (as an unsigned number).
  void Count(const ListedMatch& m, uint32_t end, const uint8_t* bytes, uint32_t step) {
    const uint32_t p = m.at.position;
    literals[257 + LenCode[m.length]] += step;
    distances[m.at.distanceCode] += step;
    const uint32_t inside = p + m.length < end ? p + m.length : end;
    for (uint32_t k = p; k < inside; ++k) literals[k - p < 3 ? m.at.head[k - p] : bytes[k]] -= step;
  }
};

class ListedCost {
 public:
  // Prices under cost's code and counts into its output; drops set its ParseChanged.
  explicit ListedCost(BlockCost& cost);
  ListedCost(const ListedCost&) = delete;
  ListedCost& operator=(const ListedCost&) = delete;

  // The same bits and consumed length as BlockCost::CountBlockBits for the
  // parse whose matches, in order, are matches (the walk's: each one starts
  // at or past the end of the one before and before the range's end). The matches the
  // pass keeps go to kept (which may be matches itself) instead of dropping
  // into the working lengths. A dynamic pass builds its code from counts,
  // which must be those of matches, and leaves them those of kept.
  uint32_t CountListedBits(uint32_t start, uint32_t length, uint8_t type, const std::vector<ListedMatch>& matches,
                           std::vector<ListedMatch>& kept, ListedCounts* counts, uint32_t& bits);
  // The fixed pass after a fixed CountListedBits over the same range: the
  // same code keeps every match the pass before it kept, so only a dropped
  // match over the end leaves the sum.
  uint32_t RepeatFixedPass(uint32_t start, uint32_t length, uint32_t& bits);
  // Under the fixed code, sums[k]: what the first k matches of list add to
  // the bits of a range they lie inside, and drops[k]: how many of them the
  // code drops.
  void SumFixedMatches(const std::vector<ListedMatch>& list, std::vector<uint32_t>& sums,
                       std::vector<uint32_t>& drops);
  // The fixed pass of CountListedBits over matches of which direct are
  // priced one by one and the others, inside the range, add summed bits and
  // drop summedDrops of them.
  uint32_t CountFixedListed(uint32_t start, uint32_t length, const std::vector<ListedMatch>& direct, uint32_t summed,
                            uint32_t summedDrops, uint32_t& bits);
  // Whether the latest listed pass dropped a match over the range's end.
  bool DroppedOverEnd() const { return droppedPastEnd != 0; }

 private:
  uint32_t PriceListed(uint32_t start, uint32_t end, const std::vector<ListedMatch>& matches,
                       std::vector<ListedMatch>& kept, ListedCounts* counts, uint32_t& count);

  BlockCost& cost;
  const FileView& file;
  BlockCode& code;
  BitOutput& output;
  ProgressSink& progress;

  // The latest listed pass: its bits, where it stopped, and the bits past
  // the range's end of a match over it that the pass dropped (never 0 when
  // one was: a byte without a code keeps its match).
  uint32_t listedBits = 0;
  uint32_t listedStop = 0;
  uint32_t droppedPastEnd = 0;
  std::vector<ListedMatch> directKept;  // what CountFixedListed's direct matches keep
};
