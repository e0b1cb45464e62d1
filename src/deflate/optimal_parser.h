// The optimal parser: a range's parse as a shortest path, every position a
// literal or a match of any length from 3 to its longest, each length from
// the cheapest of its sources that are that long. A pass prices its steps
// by a cost model; the cheapest code for its parse, header included, prices
// the next, and the iterations of a chain run until one gains nothing,
// would only be repeated or their limit is reached. A parser owns its
// memory (sources, steps, the code it builds) and is used by one thread;
// what it finds depends on its input alone.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/block_types.h"
#include "deflate/cost_model.h"
#include "deflate/optimal_sources.h"
#include "huffman/block_code.h"

// The chains of iterations a block's parse runs, each from another cost model.
enum class ParseChain : uint8_t {
  kBlockCode,     // the code of the block's model symbols
  kFileCode,      // the code of the whole file's symbols
  kSymbolShares,  // the model's shares in fractions of bits, then whole bits
  kFixedCode,     // the fixed code, which knows nothing of the block
};
static_assert(static_cast<uint32_t>(ParseChain::kFixedCode) + 1 == kChainCount);

// A parse of a range and what it costs: its block's bits and type, its
// symbols (end of block included) and, where asked for, its last steps
// indexed from the range's start (a match's distance above kLengthBits).
struct OptimalParse {
  uint32_t bits = kInfiniteBits;
  uint8_t type = kDynamicBlock;
  SymbolCounts counts;
  std::vector<uint32_t> steps;
};

// A range of the file and the sources shared for it (nullptr where the
// parser finds its own).
struct ParseRange {
  uint32_t start;
  uint32_t stop;
  const SourceStore* shared = nullptr;
};

class OptimalParser {
 public:
  // Takes the file whose ranges it parses next.
  void Attach(const OptimalFile& file, bool vectorSteps);
  // Iterations from a code (nullptr: the fixed code), whose header is
  // priced as finalWrite says; the steps and counts only where bits are
  // below keepBelow.
  OptimalParse ParseFromCode(const BlockCode* first, bool finalWrite, const ParseRange& range, uint32_t keepBelow);
  // One chain over a block whose symbols were model and the file's fileCounts.
  OptimalParse ParseChainOf(ParseChain chain, const ParseRange& range, const SymbolCounts& model,
                            const SymbolCounts& fileCounts, bool withSteps);
  // A random restart: iterations from the counts of the best parse so far
  // (no end of block) perturbed by seed; a parse only where it beats bits.
  OptimalParse RandomRestart(const ParseRange& range, const SymbolCounts& best, uint32_t bits, uint8_t type,
                             uint32_t seed, bool withSteps);
  // Passes priced by the code a block of the counts (no end of block)
  // would be written with, each pass's own such code pricing the next,
  // while one gains; a parse only where it is written smaller.
  OptimalParse PolishWritten(const ParseRange& range, const SymbolCounts& counts);
  // The steps of one pass under the fixed code or the code of counts.
  std::vector<uint32_t> SinglePass(const ParseRange& range, const SymbolCounts* counts);
  // The least a block of these symbols costs, and as which type.
  uint32_t RangeBits(const SymbolCounts& counts, uint32_t length, uint8_t& type);

  // Memory: what the parser holds between ranges.
  void ReleaseSources() { own = SourceStore{}; }
  void ReleaseSteps();
  size_t StepEntries() const { return stepBits.size(); }
  // Finds the sources of [start, stop) for matches that end by roomStop,
  // into a store to be shared, within budget where given.
  void GatherSources(SourceStore& store, uint32_t start, uint32_t stop, uint32_t roomStop,
                     SourceBudget* budget = nullptr) {
    finder.Gather(file, store, start, stop, roomStop, budget);
  }

  static constexpr uint32_t kMaxIterations = 8;
  static constexpr uint32_t kPolishPasses = 4;

 private:
  struct Inputs {
    uint32_t values[286 + 30];
  };
  // The best of a call's passes, and below which its parse is kept.
  struct Best {
    OptimalParse parse;
    uint32_t keepBelow = kInfiniteBits;
    bool withSteps = false;
  };

  uint32_t Pass(const ParseRange& range, uint8_t type);
  void Iterate(const ParseRange& range, bool shares, uint32_t limit, Best& best);
  void Offer(uint32_t bits, uint8_t type, Best& best);
  void TakeInputs(Inputs& inputs) const;
  void CountsFrom(const SymbolCounts& from);

  OptimalFile file;
  bool vectorSteps = true;
  SourceFinder finder;
  SourceStore own;
  BlockCode code;         // prices the next pass, whole bits
  SymbolCounts counts;    // the latest pass's, end of block included
  bool shares = false;    // the passes priced by the counts' shares instead
  bool written = false;   // a pass's bits are those of its written code
  std::vector<uint32_t> stepBits;
  std::vector<uint32_t> stepChoice;
};

// Replaces about a third of the counts by others, drawn from seed; returns
// the generator's state after it.
uint32_t PerturbCounts(uint32_t* literals, uint32_t* distances, uint32_t seed);
