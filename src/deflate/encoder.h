// The encoder of one worker: it compresses one analysed file at a time by
// running the stages of the default pipeline, each a unit of its own that
// reads the file through one view of the analysis (pre-partitioning,
// splitting, merging, range evaluation and block costing on the working
// lengths; then the write-time refinement and the writing of each block),
// and, under -o, the shortest-path parse. The current code, the bit output
// and the block list are the encoder's, handed to the stages that use them.
// One thread uses an encoder; encoders never share anything but the
// constant tables and the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/block_cost.h"
#include "deflate/block_merge.h"
#include "deflate/block_split.h"
#include "deflate/block_types.h"
#include "deflate/block_write.h"
#include "deflate/cost_model.h"
#include "deflate/file_view.h"
#include "deflate/optimal_blocks.h"
#include "deflate/optimal_parsing.h"
#include "deflate/prepartition.h"
#include "deflate/range_eval.h"
#include "deflate/refine_parse.h"
#include "deflate/sweep_output.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"
#include "matchfinder/analysis.h"

struct FileEntry;

// What a run says when -o's searches find no memory.
inline constexpr char kOptimalMemoryText[] = "Could not allocate the arrays of the optimal parsing (-o)";

class Encoder {
 public:
  // With a pool, the block search and the refinement spread their work over
  // its workers; the result is the one the encoder gives alone. settings
  // must outlive the encoder.
  Encoder(const Settings& settings, ProgressSink& sink, JobPool* pool = nullptr);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses the analysed file into member: a Deflate stream, or the file's
  // own bytes when that is not smaller. Sets the entry's method, flags and
  // compressed size; returns the number of blocks, 0 when stored. The block
  // list stays in BlockList.
  uint32_t DeflateFile(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member);
  // The same for a part of a larger file's stream: the blocks cover the
  // positions after the file's history; with continues, no block is final.
  // The stream is kept even when not smaller; StreamBits tells its length.
  uint32_t DeflatePart(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member, bool continues);

  // The steps of DeflateFile, for those who look inside.
  // Takes the file for the following steps; the working lengths start as the
  // analysis left them.
  void BeginFile(FileAnalysis& analysis);
  // The first block list (pre-partitioning), split and merged; returns its length.
  uint32_t PrePartition();
  uint32_t SplitBlocks(uint32_t n);
  uint32_t CompressFile(FileEntry& entry, uint32_t n, std::vector<uint8_t>& member);
  // Bits of the block (without writing); drops matches dearer than their literals.
  uint32_t CountBlockBits(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits) {
    return blockCost.CountBlockBits(start, length, final, type, bits);
  }
  // Writes the block; returns the bytes its symbols cover from start.
  uint32_t WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
  // Sends the block's header and parse under the current code; returns the bytes it covers.
  uint32_t SendBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type) {
    return writer.SendBlock(start, length, final, type);
  }
  // Under -o, after the refinement: parses the dynamic block again by a
  // shortest-path search and keeps that parse where it is smaller.
  void ReparseOptimally(uint32_t start, uint32_t length);
  // Under -o, once the default stream is written from the working parse:
  // writes the stream of blocks chosen on that parse's costs into stream,
  // its blocks into written, and returns its bits.
  uint32_t OptimalStream(std::vector<uint8_t>& stream, std::vector<BlockInfo>& written);
  // The most -o holds for a file of size bytes while it is written, with a
  // pool of workers threads.
  static uint64_t OptimalPeakBytes(uint32_t size, uint32_t workers);

  // The file in work: its analysis as every stage reads it, and its
  // working lengths.
  const FileView& View() const { return file; }
  WorkingLengths& Lengths() { return lengths; }
  const WorkingLengths& Lengths() const { return lengths; }
  BlockCost& Cost() { return blockCost; }
  BlockSplitter& Splitter() { return splitter; }
  // For tests: the literal index the block search prices through, or none.
  void UseLiterals(const LiteralIndex* index) { file.literals = index; }

  // The file in work as -o reads it: the same as the view, the records the
  // writing of blocks moves sources in, and the working parse.
  uint8_t* FileBuffer = nullptr;
  FileInfoRecord* FileInfo = nullptr;
  uint32_t fileSize = 0;
  // The first position the blocks cover: the file's history ends there.
  uint32_t encodedStart = 0;
  uint16_t* ParseLen = nullptr;
  // A part's stream goes on after its blocks (no final block, never stored instead).
  bool streamContinues = false;
  bool inPart = false;
  // Bits of the stream the last file was written in (not stored).
  uint32_t StreamBits = 0;

  BlockCode code;
  BitOutput output;
  std::vector<BlockInfo> BlockList;
  // Bits of the last refined block under its final code, header included.
  uint32_t lastRefinedBits = 0;
  // -o's passes take their steps in vectors where the processor has them;
  // for tests, off takes them one length at a time (the same parse).
  bool vectorSteps = true;

 private:

  // Counts the files begun, so that -o knows whether what it found is still this file's.
  uint32_t fileNumber = 0;
  const Settings& settings;
  ProgressSink& progress;
  JobPool* const jobPool;
  FileView file;
  WorkingLengths lengths;
  BlockCost blockCost;
  RangeEvaluator evaluator;
  BlockWriter writer;
  SweepOutput sweep;
  PrePartitioner prepartitioner;
  BlockSplitter splitter;
  BlockMerger merger;
  ParseRefiner refiner;

  // -o: its parsers and what it keeps of the file, made at the first use.
  std::unique_ptr<OptimalParsing> optimal;
  OptimalParsing& Optimal();
  WorkingParse Working() const { return {FileBuffer, ParseLen, FileInfo, fileSize, encodedStart}; }
  uint32_t SendOptimalBlocks(const std::vector<OptimalBlock>& blocks, std::vector<BlockInfo>& written);
  uint32_t litCounts[288];
  uint32_t distCounts[32];
  uint32_t writePercent = 0;
  const char* writeText = nullptr;
};
