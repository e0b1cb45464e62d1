// The encoder of one worker: it compresses one analysed file at a time by
// running the stages of the default pipeline, each a unit of its own that
// reads the file through one view of the analysis (pre-partitioning,
// splitting, merging, range evaluation and block costing on the working
// lengths; then the writing stage: the write-time refinement, -o and the
// writing of each block). The current code, the bit output and the block
// list are the encoder's, handed to the stages that use them. One thread
// uses an encoder; encoders never share anything but the constant tables
// and the settings.
#pragma once

#include <cstdint>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/bit_output.h"
#include "deflate/block_cost.h"
#include "deflate/block_merge.h"
#include "deflate/block_split.h"
#include "deflate/block_types.h"
#include "deflate/file_view.h"
#include "deflate/prepartition.h"
#include "deflate/range_eval.h"
#include "deflate/stream_write.h"
#include "deflate/sweep_output.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"
#include "matchfinder/analysis.h"

struct FileEntry;

class Encoder {
 public:
  // With a pool, the stages spread their work over its workers; the result
  // is the one the encoder gives alone. settings must outlive the encoder.
  Encoder(const Settings& settings, ProgressSink& sink, JobPool* pool = nullptr);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses the analysed file into member: a Deflate stream, or the
  // file's own bytes when that is not smaller. Sets the entry's method,
  // flags and compressed size; returns the number of blocks in BlockList,
  // 0 when stored.
  uint32_t DeflateFile(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member);
  // The same for a part of a larger file's stream: the blocks cover the
  // positions after the file's history; with continues, no block is final.
  // The stream is kept even when not smaller; StreamBits tells its length.
  uint32_t DeflatePart(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member, bool continues);

  std::vector<BlockInfo> BlockList;
  uint32_t StreamBits = 0;  // of the stream the last file was written in (not stored)

  // The steps of DeflateFile, for those who look inside: the file, the
  // block search (returns the block count), the writing.
  void BeginFile(FileAnalysis& analysis);
  uint32_t PrePartition();
  uint32_t SplitBlocks(uint32_t n);
  uint32_t CompressFile(FileEntry& entry, uint32_t n, std::vector<uint8_t>& member);
  uint32_t CountBlockBits(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
  uint32_t WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
  // What the tests look into.
  const FileView& View() const { return file; }
  WorkingLengths& Lengths() { return lengths; }
  BitOutput& Output() { return output; }
  BlockCost& Cost() { return blockCost; }
  BlockSplitter& Splitter() { return splitter; }
  OptimalStage& Optimal() { return writing.Optimal(); }
  // The literal index the block search prices through, or none.
  void UseLiterals(const LiteralIndex* index) { file.literals = index; }

 private:
  FileView file;
  WorkingLengths lengths;
  BlockCode code;
  BitOutput output;
  BlockCost blockCost;
  RangeEvaluator evaluator;
  SweepOutput sweep;
  PrePartitioner prepartitioner;
  BlockSplitter splitter;
  BlockMerger merger;
  StreamWriter writing;
  // Whether -o may search a longer file's blocks from the pre-partition.
  const bool optimalFromPrePartition;
  // A part's stream goes on after its blocks (no final block, never stored instead).
  bool inPart = false;
  bool streamContinues = false;
};
