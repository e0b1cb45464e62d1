// The write-time refinement of one block's parse against its own code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/code_snapshot.h"
#include "deflate/cost_model.h"
#include "deflate/file_view.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"

// What the worker that refines a block beside its owner holds at most, for
// a file of size bytes.
uint64_t SideRefineBytes(uint32_t size);

// The passes of the refinement over a block against one code: the parse
// they change, the records whose sources they move, and what each pass
// counted.
class RefinePasses {
 public:
  struct PassResult {
    uint32_t bits;
    bool changed;
  };
  // A pass over [start, end) run in parts: what RefinePass gives for the whole.
  using PartedPass = std::function<PassResult(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits,
                                              uint32_t& consumed)>;

  RefinePasses(BlockCode& current, const Settings& options) : code(current), settings(options) {}

  // The bytes, the parse and the records of the passes that follow.
  void Refine(const uint8_t* bytes, uint16_t* parse, FileInfoRecord* records) {
    FileBuffer = bytes;
    ParseLen = parse;
    FileInfo = records;
  }
  // One pass over [start, end): phases 0 and 1 shorten matches, phase 2
  // looks for cheaper distances. Returns its bits and whether it changed the parse.
  PassResult RefinePass(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits, uint32_t& consumed);
  // Runs the passes of one phase until they stop paying, each in parts where
  // parted is given; returns the last pass's bits.
  uint32_t RunPhase(uint32_t phase, uint32_t start, uint32_t end, uint8_t type, uint32_t& maxConsumed,
                    const PartedPass& parted = {});

  uint32_t litCounts[288];  // the latest pass's symbols
  uint32_t distCounts[32];
  CodeSnapshot lastPassCode;  // A: the code the latest pass used

 private:
  uint32_t DistanceCost(uint32_t distance) const;
  uint32_t LengthCost(uint32_t length) const;
  bool HasDistanceCode(uint32_t distance) const;
  void CountMatch(uint32_t length, uint32_t distance);
  uint32_t NearerDistance(uint32_t q, uint32_t length, uint32_t distance) const;
  // A match one byte shorter, and a literal: its bits and distance.
  struct Shortening {
    uint32_t bits;
    uint32_t distance;
  };
  uint32_t LiteralsCost(uint32_t p, uint32_t length, uint32_t limit) const;
  Shortening PriceShortened(uint32_t at, uint32_t literalAt, uint32_t shorter, uint32_t distance) const;
  uint32_t TurnIntoLiterals(uint32_t p, uint32_t length);
  uint32_t KeepShortened(uint32_t p, uint32_t length, uint32_t at, uint32_t literalAt, uint32_t distance);
  uint32_t ShortenMatch(uint32_t p, uint32_t length, bool& changed);
  uint32_t CheaperDistance(uint32_t p, uint32_t length, bool& changed);
  void PriceFartherDistances();
  uint32_t HeaderBits(uint8_t type) const { return HeaderBitsUnder(code, type); }
  uint32_t CountedTotal(uint8_t type) const { return CountedBits(code, litCounts, distCounts, type); }

  BlockCode& code;
  const Settings& settings;
  const uint8_t* FileBuffer = nullptr;
  uint16_t* ParseLen = nullptr;
  FileInfoRecord* FileInfo = nullptr;
  uint32_t fartherFloor[30];  // the cheapest distance of any code from each one on
};

class ParseRefiner {
 public:
  // With a pool, long blocks are refined in parts or two phases side by side.
  ParseRefiner(const FileView& file, WorkingLengths& lengths, BlockCode& code, ProgressSink& progress,
               JobPool* pool, const Settings& settings);
  ~ParseRefiner();
  ParseRefiner(const ParseRefiner&) = delete;
  ParseRefiner& operator=(const ParseRefiner&) = delete;

  // The records of the file in work, whose sources the refinement moves.
  void BeginFile(FileInfoRecord* records) { FileInfo = records; }
  // Leaves in ParseLen and the records over the block the parse to write,
  // and as current the code to write it with.
  void RefineParse(uint32_t start, uint32_t length, uint8_t type);
  // Lets the workers go with what they hold.
  void Release();

  // Bits of the last refined block under its final code, header included.
  uint32_t lastRefinedBits = 0;

 private:
  struct Worker;
  Worker& Slot(uint32_t slot);
  // With inParts, a pass over a long block runs in parts on the pool.
  uint32_t RunPhase(uint32_t phase, uint32_t start, uint32_t end, uint8_t type, uint32_t& maxConsumed,
                    bool inParts);
  RefinePasses::PassResult RefinePassInParts(uint32_t phase, uint32_t start, uint32_t end, uint32_t headerBits,
                                             uint32_t& consumed);
  void SourcesFromScratch(uint32_t from, uint32_t to);
  void RefineFirstPhasesSideBySide(uint32_t start, uint32_t length, uint8_t type, uint32_t& phaseZeroBits,
                                   uint32_t& phaseOneBits, uint32_t& maxConsumed);
  void AdvanceWriteProgress();

  const FileView& file;
  WorkingLengths& lengths;
  BlockCode& code;
  ProgressSink& progress;
  JobPool* const pool;
  const Settings& settings;
  FileInfoRecord* FileInfo = nullptr;
  RefinePasses passes;
  CodeSnapshot phaseZeroCode;  // B: phase 0's result
  uint32_t refreshPercent = 0;
  const char* refreshText = nullptr;
  std::vector<std::unique_ptr<Worker>> workers;  // by slot
};
