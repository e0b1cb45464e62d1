// The -o block search: once the default stream is written, a second
// stream's blocks chosen on the optimal parse's costs.
//
// Blocks chosen for the cut-back longest matches are the wrong blocks for a
// shortest-path parse, so the default stream's parse (each dynamic block
// already parsed again as a shortest path) is the model for a block search
// of its own. A range costs the least of a dynamic code built from the
// model's symbols in it (header included), the fixed code and storing; cuts
// fall between symbols and are searched coarse to fine.
//
// The counts alone favour small blocks, which a parse of their own does not,
// so the search offers blockings rather than one: the tree of the cuts that
// pay, cut off where a cut gains less than each of a ladder of thresholds,
// with neighbours merged under the same threshold. Every block offered is
// parsed as a shortest path against prices from its symbols' shares, the
// cheapest way through the offered blocks is taken, and the chosen blocks
// are parsed by every chain. Its boundaries are then moved and its blocks
// split again on the new parse, the new blocks offered the same way, until
// the choice stays. The chosen blocks are parsed once more, also from
// random restarts. A block's cost depends on its bytes alone, so blocks are
// parsed side by side on the pool and the stream is the same for every
// thread count.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/progress_sink.h"
#include "deflate/optimal_blocks.h"
#include "deflate/parser_pool.h"

class OptimalBlockSearch {
 public:
  // fileSources: the whole file's, where they were found.
  OptimalBlockSearch(ParserPool& parserPool, ProgressSink& progress, const WorkingParse& parse,
                     const SourceStore* fileSources);
  // The blocks of the stream, in order, their parses in the working parse.
  std::vector<OptimalBlock> ChooseBlocks();

 private:
  void Offer(const OptimalBlock& block);
  // Blockings from the tree of cuts over the working parse at every
  // threshold, merged at the same.
  void OfferBlockings();
  void OfferWholeFileParses();
  void ParseFresh();
  // One more round over the chosen pieces; false when the choice stays.
  bool MoveBoundaries(std::vector<uint32_t>& chosen);
  // The cheapest way through the evaluated pieces from the stream's start
  // to the file's end: each piece's bits are its own, whatever comes before
  // or after.
  std::vector<uint32_t> CheapestPieces() const;

  ParserPool& parserPool;
  ProgressSink& progress;
  const WorkingParse& parse;
  const SourceStore* const fileSources;
  SymbolCounts fileCounts;  // the file's symbols in the default stream's parse
  std::vector<OptimalBlock> pool;  // the pieces offered
  std::set<uint64_t> keys;  // of the pool's pieces
  std::vector<uint32_t> fresh;  // the pieces not parsed yet
};
