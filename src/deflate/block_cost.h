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
  // Makes the block's code current: the fixed one, or the one its parse gives.
  void ChooseCode(uint32_t start, uint32_t length, uint8_t type);

  // Set when a match is dropped; range evaluation clears it before every pass.
  bool ParseChanged = false;
  // Where the drops go while it is set, in order.
  std::vector<DroppedMatch>* dropLog = nullptr;

 private:
  friend class ListedCost;  // prices under this code and counts into the same output

  struct WalkStep {
    uint32_t advance;  // positions the step covers
    uint32_t bits;
  };
  void PriceCurrentCode();
  WalkStep PriceMatch(uint32_t p, uint32_t matchLength, bool dropFirstOnly);
  uint32_t HeaderBits(uint8_t type) const;
  // A stored block's bits past its header; refuses one too long to store.
  static uint32_t StoredBodyBits(uint32_t length);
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
};
