// The cuts of the -o block search: each block cut where a cut between
// symbols of the working parse pays, searched coarse to fine and priced on
// the symbols alone, as a tree of cuts with their gains; neighbours merged
// where one block costs no more.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "deflate/optimal_blocks.h"
#include "deflate/optimal_memory.h"
#include "deflate/parser_pool.h"

class CutSearch {
 public:
  CutSearch(ParserPool& parsers, const WorkingParse& working) : parserPool(parsers), parse(working) {}

  // The trees of the cuts that pay, each with its gain, from the roots (the
  // first nodes) down, a level at a time.
  void BuildSplitTrees(const std::vector<OptimalBlock>& roots, std::vector<SplitNode>& nodes);
  // The blocks of the trees where each cut gains more than threshold, in order.
  static void LeavesOf(const std::vector<SplitNode>& nodes, uint32_t roots, uint32_t threshold,
                       std::vector<OptimalBlock>& blocks);
  // Splits every block while a cut pays (or it is too long), in place.
  void SplitBlocks(std::vector<OptimalBlock>& blocks);
  // Merges neighbours where one block costs no more than the two and threshold.
  void MergeBlocks(std::vector<OptimalBlock>& blocks, uint32_t threshold);
  // For each boundary, the cheapest cut of its two blocks as two new blocks.
  void BoundaryProposals(const std::vector<OptimalBlock>& blocks, std::vector<OptimalBlock>& proposals);
  // The block's bits and type from its symbols, on the calling thread.
  void PriceBlock(OptimalBlock& block);

 private:
  struct CutPoint {
    uint32_t index;  // the cut lies after this many symbols of the block
    uint64_t estimate;  // of both sides, in 1/kEntropyScale bits
    OptimalCut cut;
  };
  // A cut search on parser; parallel: it may price its cuts on the pool.
  using CutJob = std::function<void(uint32_t index, OptimalParser& parser, bool parallel)>;

  void CutSearches(uint32_t count, const CutJob& job);
  bool PayingCut(OptimalParser& parser, bool parallel, const OptimalBlock& block, OptimalCut& cut);
  bool BestCut(OptimalParser& parser, bool parallel, const OptimalBlock& block, OptimalCut& cut, uint32_t low,
               uint32_t high);
  void PriceCuts(OptimalParser& parser, bool parallel, const OptimalBlock& block, std::vector<CutPoint>& points);

  ParserPool& parserPool;
  const WorkingParse& parse;
};
