// The writing's -o: each dynamic block of the default stream parsed again
// as a shortest path once it is refined, and the second stream, its blocks
// chosen on that parse's costs. It reads the file through the view and
// writes through the code, the bit output and the block writer it is
// handed; the parsers and what it keeps of the file are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/block_types.h"
#include "deflate/block_write.h"
#include "deflate/file_view.h"
#include "deflate/optimal_parsing.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"

// What a run says when -o's searches find no memory.
inline constexpr char kOptimalMemoryText[] = "Could not allocate the arrays of the optimal parsing (-o)";

class OptimalStage {
 public:
  OptimalStage(const FileView& file, const WorkingLengths& lengths, BlockCode& code, BitOutput& output,
               BlockWriter& writer, JobPool* pool, ProgressSink& progress, const Settings& settings);

  // The file that the following calls work on, until EndFile: records are
  // its own, in which -o's parses move sources; its sources are found here.
  void BeginFile(FileInfoRecord* records);
  void EndFile();
  // The refined dynamic block at start, of bits under the current code,
  // parsed again; where that is smaller, the parse is the new one and the
  // code is rebuilt for it. Returns the block's bits under the code.
  uint32_t ReparseBlock(uint32_t start, uint32_t length, uint32_t bits);
  // Once the default stream is written from the working parse: writes the
  // second stream into stream (no final block with continues), its blocks
  // into written, and returns its bits.
  uint32_t WriteStream(std::vector<uint8_t>& stream, std::vector<BlockInfo>& written, bool continues);

  // For tests: off, -o's passes take their steps one length at a time (the
  // same parse) where the processor has vectors for them.
  bool vectorSteps = true;

 private:
  OptimalParsing& Parsing();
  WorkingParse Working() const;
  uint32_t SendBlocks(const std::vector<OptimalBlock>& blocks, std::vector<BlockInfo>& written, bool continues);

  const FileView& file;
  const WorkingLengths& lengths;
  BlockCode& code;
  BitOutput& output;
  BlockWriter& writer;
  JobPool* const jobPool;
  ProgressSink& progress;
  const Settings& settings;
  std::unique_ptr<OptimalParsing> parsing;  // made at the first use
  FileInfoRecord* records = nullptr;
  // Counts the files begun, so that a parser knows whether what it found is still this file's.
  uint32_t fileNumber = 0;
  uint32_t litCounts[288];
  uint32_t distCounts[32];
};
