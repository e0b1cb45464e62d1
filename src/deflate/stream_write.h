// The writing stage: the block list written into the member's stream, each
// block after replaying the estimate passes that preceded its chosen one
// (so that the matches those passes dropped are dropped again), its parse
// refined against its own code (the write-time refinement) and, under -o,
// parsed again as a shortest path; then under -o the second stream, kept
// where it is smaller.
#pragma once

#include <cstdint>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/block_cost.h"
#include "deflate/block_types.h"
#include "deflate/block_write.h"
#include "deflate/file_view.h"
#include "deflate/optimal_stage.h"
#include "deflate/refine_parse.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"

// The stream a file was written in: its bits, and the sum of its blocks' bits.
struct WrittenStream {
  uint32_t bits = 0;
  uint64_t blockBits = 0;
  uint32_t blocks = 0;  // in the block list
};

class StreamWriter {
 public:
  // The block list is the encoder's, rewritten with what each block covered.
  StreamWriter(const FileView& file, WorkingLengths& lengths, BlockCode& code, BitOutput& output, BlockCost& blockCost,
               std::vector<BlockInfo>& blockList, ProgressSink& progress, JobPool* pool, const Settings& settings);

  // The records of the file in work, whose sources the writing moves.
  void BeginFile(FileInfoRecord* records);
  // Lets go what the file's writing held.
  void EndFile();
  // Writes the first n blocks of the block list into member, with continues
  // no block final.
  WrittenStream WriteStream(uint32_t n, bool continues, std::vector<uint8_t>& member);
  // Writes the block; returns the bytes its symbols cover from start.
  uint32_t WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);

  OptimalStage& Optimal() { return optimal; }

 private:
  void PrepareLengths();
  void BeginMeter(uint32_t n);
  uint64_t WriteBlocks(uint32_t n, bool continues);
  void KeepSmallerOptimal(WrittenStream& stream, bool continues, std::vector<uint8_t>& member);

  const FileView& file;
  WorkingLengths& lengths;
  BlockCode& code;
  BitOutput& output;
  BlockCost& blockCost;
  std::vector<BlockInfo>& BlockList;
  ProgressSink& progress;
  const Settings& settings;
  BlockWriter writer;
  ParseRefiner refiner;
  OptimalStage optimal;
  FileInfoRecord* records = nullptr;
  uint32_t writePercent = 0;
  const char* writeText = nullptr;
};
