// What -o adds to the encoding of one file: the pool's optimal parsers, the
// file's sources found once for every search of the file, each dynamic
// block of the default stream parsed again as a shortest path as it is
// written, and the block search of the second stream.
#pragma once

#include <cstdint>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "deflate/optimal_blocks.h"
#include "deflate/parser_pool.h"
#include "huffman/block_code.h"

class OptimalParsing {
 public:
  OptimalParsing(JobPool* jobPool, ProgressSink& sink) : parsers(jobPool, sink), progress(sink) {}

  // Whether the default stream of a file of this size is written over the
  // pre-partition alone, the second stream's block search being one of its
  // own: from kAloneFromBytes on, where the default one's exhaustive search
  // costs about as much as the second stream and gains it nothing. A
  // member is then no longer bound to be at most the default one.
  static constexpr uint32_t kAloneFromBytes = uint32_t{64} << 10;
  static bool ChoosesBlocksAlone(uint32_t fileSize);
  // The file that the following calls work on, until EndFile.
  void BeginFile(const OptimalFile& file, bool vectorSteps);
  void EndFile();
  // Finds the file's sources on the pool (none where they would pass
  // kFileSourceBudget) and shares them with every later search of the file.
  void ShareFileSources();
  // The refined block of the working parse at start, under its code
  // refined, parsed again from three starting codes: refined, the fixed
  // code, and the code the file's previous dynamic block was written with.
  // Where the cheapest is below bits, writes it into the parse over the
  // bytes the refined parse covers and gives its counts; returns whether.
  bool ReparseBlock(const WorkingParse& parse, uint32_t start, uint32_t length, const BlockCode& refined,
                    uint32_t bits, SymbolCounts& counts);
  // The code the block was written with, the next block's third start.
  void KeepPreviousCode(const BlockCode& code);
  // The blocks of the second stream, their parses in the working parse; the
  // file's sources go once they are chosen.
  std::vector<OptimalBlock> ChooseBlocks(const WorkingParse& parse);

 private:
  const SourceStore* FileSources() const { return fileSources.cached ? &fileSources : nullptr; }

  ParserPool parsers;
  ProgressSink& progress;
  uint32_t fileSize = 0;
  SourceStore fileSources;
  SourceStore blockSources;  // a block's, shared by its starts
  BlockCode previousCode;
  bool havePrevious = false;
};
