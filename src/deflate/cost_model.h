// What a shortest-path parse is priced by: the symbols counted, the prices
// of a pass taken from a code or from the counts' shares, and the bits of a
// range under the cheapest code for its symbols.
#pragma once

#include <cstdint>

#include "huffman/block_code.h"
#include "matchfinder/deflate_tables.h"

// The symbols of a parse over a range: literal/length and distance codes.
struct SymbolCounts {
  uint32_t literals[288];
  uint32_t distances[32];
};

inline void AddCounts(SymbolCounts& to, const SymbolCounts& from) {
  for (uint32_t s = 0; s < 288; ++s) to.literals[s] += from.literals[s];
  for (uint32_t k = 0; k < 32; ++k) to.distances[k] += from.distances[k];
}

// to = whole - part.
inline void SubtractCounts(SymbolCounts& to, const SymbolCounts& whole, const SymbolCounts& part) {
  for (uint32_t s = 0; s < 288; ++s) to.literals[s] = whole.literals[s] - part.literals[s];
  for (uint32_t k = 0; k < 32; ++k) to.distances[k] = whole.distances[k] - part.distances[k];
}

inline uint32_t SymbolTotal(const SymbolCounts& counts) {
  uint32_t total = 0;
  for (uint32_t s = 0; s < 288; ++s) total += counts.literals[s];
  return total;
}

// Prices from counts' shares are in 1/kEntropyScale bits (a power of two).
inline constexpr uint32_t kEntropyScale = 64;
// log2(x) in units of 1/kEntropyScale bits, rounded down, for x >= 1.
uint32_t ScaledLog2(uint64_t x);
// Steps past a range's end that a pass in vectors may rewrite as they were.
inline constexpr uint32_t kStepSlack = 16;

// The prices of one pass: in whole bits from a code, or in fractions from
// counts' shares; lengths past kMaxMatch are read by vectors and go unused.
struct CostModel {
  uint32_t literal[256];
  uint32_t length[kMaxMatch + 1 + kStepSlack];
  uint32_t distance[30];
};

// The code's lengths as prices, a symbol without a code at 15 bits.
CostModel CodeCosts(const BlockCode& code);
// Each symbol's share of the counts (at least 286 and 30), an unused one as used once.
CostModel ShareCosts(const uint32_t* literals, const uint32_t* distances);

// Bits of the counted symbols under code, with its header.
uint32_t CountedBits(const BlockCode& code, const uint32_t* literals, const uint32_t* distances, uint8_t type);
// Makes code the cheapest dynamic code for the counts (end of block
// included), header included, of the counts' own and those from counts
// made alike in runs at each of a ladder of steps; returns its bits.
uint32_t BuildCheapestCode(BlockCode& code, const uint32_t* literals, const uint32_t* distances);
// The same for a block about to be written, where more codes are worth
// their time: each alphabet's counts made alike and its longest code
// searched on their own, and tied lengths gathered into runs.
uint32_t BuildWrittenCode(BlockCode& code, const uint32_t* literals, const uint32_t* distances);
// The same bits over fewer steps, for the block search's many ranges; the
// code is left as the last step tried built it.
uint32_t CheapCodeBits(BlockCode& code, const uint32_t* literals, const uint32_t* distances);

// Fixed-code bits of counted symbols (no end of block), block header included.
uint32_t FixedBits(const uint32_t* literals, const uint32_t* distances);
// A stored block's bits with its padding counted at its most: storing is
// chosen only where it surely pays.
inline uint32_t StoredBits(uint32_t length) { return 3 + 7 + 32 + 8 * length; }
inline constexpr uint32_t kMaxStoredBytes = 65535;
// The least a block of length bytes with these symbols (no end of block)
// costs, and as which type; code is the scratch of the dynamic one.
uint32_t RangeBits(BlockCode& code, const SymbolCounts& counts, uint32_t length, uint8_t& type);
