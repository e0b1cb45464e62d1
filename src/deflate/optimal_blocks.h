// What the -o block search works on: the working parse of the file, and
// the blocks, cuts and trees of cuts it weighs.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/block_types.h"
#include "deflate/cost_model.h"
#include "matchfinder/file_info.h"

// The parse the search reads and rewrites: a length at each position
// (below kMinMatch a literal) and, at a match, its source.
struct WorkingParse {
  const uint8_t* bytes;
  uint16_t* lengths;
  FileInfoRecord* info;
  uint32_t size;
  // Where the stream's blocks begin: the bytes before are history that
  // matches may copy from.
  uint32_t start = 0;
};

// The symbols of the parse over [from, to); the walk lands on to.
void CountParse(const WorkingParse& parse, uint32_t from, uint32_t to, SymbolCounts& counts);
// A parse given as steps (as a parser gives them, indexed from start) into
// the working parse over [start, stop).
void WriteSteps(const WorkingParse& parse, uint32_t start, uint32_t stop, const uint32_t* steps);

// A block of the -o stream: its bytes, the least it costs and as which
// type, and the symbols of its parse (no end of block); model: the symbols
// its search starts from.
struct OptimalBlock {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t bits = 0;
  uint8_t type = kDynamicBlock;
  bool evaluated = false;   // bits are those of its own parse
  uint32_t parsedBits = 0;  // of that parse, written dynamic or fixed
  uint8_t parsedType = kDynamicBlock;
  SymbolCounts counts;
  SymbolCounts model;
};

struct OptimalCut {
  uint32_t position;
  uint32_t bits;
  uint32_t leftBits;
  uint32_t rightBits;
  uint8_t leftType;
  uint8_t rightType;
  SymbolCounts left;
};

// A node of the tree of cuts: split into left and right where it gains
// more than a threshold (kInfiniteBits where the block is too long).
struct SplitNode {
  OptimalBlock block;
  uint32_t gain = 0;
  uint32_t left = 0;  // 0 for a leaf: the root is no one's child
  uint32_t right = 0;
};
