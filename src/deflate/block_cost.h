// Block costing: what one block would cost, without writing it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/block_types.h"
#include "deflate/file_view.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"
#include "matchfinder/deflate_tables.h"

// A match the cost walk turned into literals: [position, position + length).
struct DroppedMatch {
  uint32_t position;
  uint32_t length;
};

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

class BlockCost {
 public:
  // Prices the parse in lengths under code, counting into output's BitCount.
  BlockCost(const FileView& file, WorkingLengths& lengths, BlockCode& code, BitOutput& output,
            ProgressSink& progress, const Settings& settings);
  BlockCost(const BlockCost&) = delete;
  BlockCost& operator=(const BlockCost&) = delete;

  // Bits of the block (without writing); drops matches dearer than their literals.
  uint32_t CountBlockBits(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
  // True when the block search may price [start, end) from the list of its
  // parse's matches: the range is sparse and a drop removes a whole match.
  bool PricesFromList(uint32_t start, uint32_t end) const;
  // The same bits and consumed length as CountBlockBits for the parse whose
  // matches, in order, are matches (the walk's: each one starts at or past
  // the end of the one before and before the range's end). The matches the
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
  // Makes the block's code current: the fixed one, or the one its parse gives.
  void ChooseCode(uint32_t start, uint32_t length, uint8_t type);

  // Set when a match is dropped; range evaluation clears it before every pass.
  bool ParseChanged = false;
  // Where the drops go while it is set, in order.
  std::vector<DroppedMatch>* dropLog = nullptr;

 private:
  struct WalkStep {
    uint32_t advance;  // positions the step covers
    uint32_t bits;
  };
  void PriceCurrentCode();
  WalkStep PriceMatch(uint32_t p, uint32_t matchLength, bool dropFirstOnly);
  uint32_t HeaderBits(uint8_t type) const;
  uint32_t PriceListed(uint32_t start, uint32_t end, const std::vector<ListedMatch>& matches,
                       std::vector<ListedMatch>& kept, ListedCounts* counts, uint32_t& count);
  // The literal bits of a listed match when they are fewer than matchCost, else kInfiniteBits.
  uint32_t ListedLiteralBits(const LiteralIndex::MatchStart& at, uint32_t matchLength, uint32_t matchCost) const;
  WalkStep PriceListedMatch(const LiteralIndex::MatchStart& at, uint32_t matchLength, bool dropFirstOnly);
  WalkStep DropMatch(uint32_t p, uint32_t matchLength, uint32_t literalCost, bool dropFirstOnly);
  uint32_t HeadPrice(const LiteralIndex::MatchStart& at, uint32_t n) const;
  uint32_t PriceEachPosition(uint32_t start, uint32_t end, uint32_t& count);
  uint32_t PriceMatchStarts(uint32_t start, uint32_t end, uint32_t& count);

  const FileView& file;
  WorkingLengths& lengths;
  BlockCode& code;
  BitOutput& output;
  ProgressSink& progress;
  const Settings& settings;
  // The current code's prices, laid out for the cost walk: bits per literal,
  // per match length (code and extra bits) and per distance code (code and
  // extra bits).
  uint8_t literalPrice[256];
  uint16_t lengthPrice[259];
  uint8_t distancePrice[30];
  // The latest listed pass: its bits, where it stopped, and the bits past
  // the range's end of a match over it that the pass dropped (never 0 when
  // one was: a byte without a code keeps its match).
  uint32_t listedBits = 0;
  uint32_t listedStop = 0;
  uint32_t droppedPastEnd = 0;
  std::vector<ListedMatch> directKept;  // what CountFixedListed's direct matches keep
};
