// Compression of one file into its member data.
//
// The block list is chosen first; then each block is written after replaying
// the estimate passes that preceded its chosen one, so that the matches those
// passes dropped are dropped again when the block is refined and written. When
// the stream is not smaller than the file, the file's own bytes (as read for
// the analysis) replace it.

#include "core/failure.h"
#include "deflate/encoder.h"

#include <cassert>
#include <cstring>
#include <new>

#include "core/copy_block.h"
#include "core/file_entry.h"

Encoder::Encoder(const Settings& runSettings, ProgressSink& sink, JobPool* pool)
    : settings(runSettings),
      progress(sink),
      jobPool(pool),
      blockCost(file, lengths, code, output, progress, settings),
      evaluator(file, lengths, blockCost),
      writer(file, lengths, code, output),
      prepartitioner(file, lengths, evaluator, BlockList, sweep, progress, settings),
      splitter(file, lengths, evaluator, BlockList, sweep, progress, jobPool, settings),
      merger(file, lengths, evaluator, BlockList, sweep, progress),
      refiner(file, lengths, code, progress, jobPool, settings) {}

void Encoder::BeginFile(FileAnalysis& analysis) {
  const uint32_t size = analysis.fileSize;
  file = FileView{analysis.FileBuffer, analysis.FileInfo, analysis.MatchLen, &analysis.literals, size,
                  analysis.history};
  FileBuffer = analysis.FileBuffer;
  FileInfo = analysis.FileInfo;
  fileSize = size;
  encodedStart = analysis.history;
  ++fileNumber;
  lengths.Begin(file);
  refiner.BeginFile(analysis.FileInfo);
  ParseLen = lengths.ParseLen;
}

uint32_t Encoder::PrePartition() {
  code.FinalWrite = false;
  return SplitBlocks(prepartitioner.PrePartition());
}

uint32_t Encoder::SplitBlocks(uint32_t n) {
  n = splitter.SplittingStage(n);
  n = merger.MergingStage(n);
  // Writing starts from the analysis's lengths everywhere.
  assert(fileSize == 0 || (std::memcmp(lengths.ParseLen, file.MatchLen, size_t{2} * fileSize) == 0 &&
                           std::memcmp(lengths.ScratchLen, file.MatchLen, size_t{2} * fileSize) == 0));
  return n;
}

uint32_t Encoder::CompressFile(FileEntry& entry, uint32_t n, std::vector<uint8_t>& member) {
  const uint32_t size = fileSize;
  file.literals = nullptr;
  lengths.StopTrackingChanges();
  CopyRange(lengths.SavedLen, lengths.ParseLen, 0, size);
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t source = FileInfo[i].source;
    lengths.ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
  }
  entry.flags = 2;
  entry.method = 8;
  member.clear();
  output.SetSink(&member);

  progress.StartMeter(uint64_t{3} * n, &writePercent, &writeText);
  if (settings.optimal) {
    progress.ShowNote("-o: each block also as a shortest path");
    try {
      Optimal().BeginFile({FileBuffer, FileInfo, fileSize, settings.window, fileNumber}, vectorSteps);
      optimal->ShareFileSources();
    } catch (const std::bad_alloc&) {
      throw MemoryShortage{kOptimalMemoryText};
    }
  }
  progress.ShowStage(0);

  uint64_t total = 0;
  uint32_t saved = 0;
  uint32_t pos = encodedStart;
  for (uint32_t i = 0; i < n; ++i) {
    BlockInfo& block = BlockList[i];
    const uint32_t last = i + 1 == n && !streamContinues ? 1 : 0;
    // A block that the previous one's written parse ran past is written empty.
    const uint32_t length = block.end > pos ? block.end - pos : 0;
    code.FinalWrite = false;
    for (uint32_t pass = 1; pass < block.passes; ++pass) {
      uint32_t ignored;
      CountBlockBits(pos, length, last, block.type, ignored);
      output.BitCount = saved;
    }
    code.FinalWrite = true;
    uint32_t blockBits;
    const uint32_t consumed = WriteBlock(pos, length, last, block.type, blockBits);
    block.start = pos;
    block.end = pos + consumed;
    block.bits = blockBits;
    block.consumed = consumed;
    total += blockBits;
    pos += consumed;
    saved = output.BitCount;
  }

  progress.FinishMeter(&writePercent, &writeText);
  progress.ShowStage(100);

  uint32_t result = n;
  bool stored = true;
  StreamBits = output.BitCount;
  if (size != 0) {
    entry.compressedSize = (uint64_t{output.BitCount} + 7) / 8;
    output.FinishBits();
    if (settings.optimal) {
      std::vector<uint8_t> other;
      std::vector<BlockInfo> written;
      uint32_t bits;
      try {
        bits = OptimalStream(other, written);
      } catch (const std::bad_alloc&) {
        throw MemoryShortage{kOptimalMemoryText};
      }
      if (bits < total) {
        member.swap(other);
        total = bits;
        entry.compressedSize = (uint64_t{bits} + 7) / 8;
        StreamBits = bits;
        result = static_cast<uint32_t>(written.size());
        BlockList.swap(written);
      }
    }
    stored = !inPart && total >= uint64_t{8} * size;
  }
  progress.ShowNote(nullptr);
  progress.NextStage();
  if (stored) {
    entry.method = 0;
    entry.flags = 0;
    entry.compressedSize = size;
    // The bytes the CRC was taken from: the file may have changed on disk since.
    member.assign(FileBuffer, FileBuffer + size);
    result = 0;
  }
  output.SetSink(nullptr);
  return result;
}

uint32_t Encoder::DeflatePart(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member,
                              bool continues) {
  struct PartFlags {
    Encoder& encoder;
    ~PartFlags() { encoder.inPart = encoder.streamContinues = false; }
  } reset{*this};
  inPart = true;
  streamContinues = continues;
  return DeflateFile(analysis, entry, member);
}

// The writing of one block: its code, the refinement of its parse against
// it (and under -o the shortest-path parse), then its bits.
uint32_t Encoder::WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& blockBits) {
  progress.CheckStop();
  if (start == encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  blockCost.ChooseCode(start, length, type);
  if (type != kStoredBlock) {
    refiner.RefineParse(start, length, type);
    lastRefinedBits = refiner.lastRefinedBits;
  }
  if (type == kDynamicBlock && settings.optimal) {
    try {
      ReparseOptimally(start, length);
    } catch (const std::bad_alloc&) {
      throw MemoryShortage{kOptimalMemoryText};
    }
  }
  const uint32_t consumed = SendBlock(start, length, final, type);
  blockBits = output.BitCount - startBits;
  // The refinement priced exactly what was written.
  assert(type == kStoredBlock || blockBits == lastRefinedBits);
  return consumed;
}


uint32_t Encoder::DeflateFile(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member) {
  BeginFile(analysis);
  const uint32_t n = CompressFile(entry, PrePartition(), member);
  // A worker holds only what its next file needs.
  lengths.Release();
  refiner.Release();
  if (optimal) optimal->EndFile();
  ParseLen = nullptr;
  return n;
}
