// The parses of the pieces the -o block search offers: each piece parsed by
// chains of iterations, side by side on the pool, and the pieces chosen to
// be written also from random restarts. A piece's parse depends on its
// bytes alone, never on its neighbours, so pieces can be compared and
// chosen in any order, on any pool.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/optimal_blocks.h"
#include "deflate/optimal_memory.h"
#include "deflate/parser_pool.h"

class PieceParsing {
 public:
  // fileSources: the whole file's, where they were found (then the pieces
  // need no sources of their own); fileCounts: the file's symbols.
  PieceParsing(ParserPool& parsers, const WorkingParse& working, const SourceStore* sources,
               const SymbolCounts& fileSymbols)
      : parserPool(parsers), parse(working), fileSources(sources), fileCounts(fileSymbols) {}

  // Parses the pieces pool[which] again, the longest first. A piece not
  // parsed before runs the screening chain (write false); pieces to be
  // written (write) all four chains, the cheapest written into the working
  // parse. With restarts, the pieces come written, and each takes random
  // restarts, each from the best so far; only a piece that one improves is
  // written again.
  void Reparse(std::vector<OptimalBlock>& pool, std::vector<uint32_t>& which, bool write, bool restarts);

 private:
  struct Restarts;

  void PlanMemory();
  // Runs group(from, to) over members in groups whose sources are held at once.
  template <typename Group>
  void InGroups(const std::vector<uint32_t>& members, Group&& group);
  const SourceStore* SourcesOf(uint32_t member) const;
  OptimalBlock& Piece(uint32_t member) const { return (*pool)[(*which)[member]]; }
  void RunChains(const std::vector<uint32_t>& members, const std::vector<ParseChain>& chains);
  void KeepCheapestChains(const std::vector<uint32_t>& members, uint32_t from, uint32_t to,
                          std::vector<OptimalBlock>& trials, std::vector<std::vector<uint32_t>>& parses,
                          size_t width);
  void RandomRestarts(uint32_t tries);
  void PolishWritten();
  bool NextRestartBatch(Restarts& restarts, uint32_t from, uint32_t to);
  void RunRestartBatch(Restarts& restarts);
  void KeepRestartGains(Restarts& restarts, uint32_t from, uint32_t to);

  ParserPool& parserPool;
  const WorkingParse& parse;
  const SourceStore* const fileSources;
  const SymbolCounts& fileCounts;
  // The call's pieces and plan.
  std::vector<OptimalBlock>* pool = nullptr;
  std::vector<uint32_t>* which = nullptr;
  bool write = false;
  bool parallel = false;
  PieceMemory memory{1, 0};
  // The sources of the group in work, from its first member on.
  std::vector<SourceStore> stores;
  uint32_t groupFirst = 0;
};

// Sets the block's bits, type and symbols to those of its own parse.
void TakeParse(OptimalBlock& block, const OptimalParse& parse);
