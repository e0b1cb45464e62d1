// Compression of one file into its member data: the block list is chosen
// first, then written (see StreamWriter). When the stream is not smaller
// than the file, the file's own bytes (as read for the analysis) replace it.

#include "deflate/encoder.h"

#include <cassert>
#include <cstring>

#include "core/file_entry.h"

Encoder::Encoder(const Settings& settings, ProgressSink& progress, JobPool* pool)
    : blockCost(file, lengths, code, output, progress, settings),
      evaluator(file, lengths, blockCost),
      prepartitioner(file, lengths, evaluator, BlockList, sweep, progress, settings),
      splitter(file, lengths, evaluator, BlockList, sweep, progress, pool, settings),
      merger(file, lengths, evaluator, BlockList, sweep, progress),
      writing(file, lengths, code, output, blockCost, BlockList, progress, pool, settings),
      optimalFromPrePartition(settings.optimal && !settings.noprepartition) {}

void Encoder::BeginFile(FileAnalysis& analysis) {
  file = FileView{analysis.FileBuffer, analysis.FileInfo, analysis.MatchLen, &analysis.literals, analysis.fileSize,
                  analysis.history};
  lengths.Begin(file);
  writing.BeginFile(analysis.FileInfo);
}

// The first block list (pre-partitioning), split and merged; returns its length.
uint32_t Encoder::PrePartition() {
  code.FinalWrite = false;
  const uint32_t n = prepartitioner.PrePartition();
  // Under -o a longer file's blocks are the second stream's search: the
  // default stream is its start, and the pre-partition does for that.
  const bool alone = optimalFromPrePartition && OptimalParsing::ChoosesBlocksAlone(file.fileSize);
  return alone ? n : SplitBlocks(n);
}

uint32_t Encoder::SplitBlocks(uint32_t n) {
  n = splitter.SplittingStage(n);
  n = merger.MergingStage(n);
  // Writing starts from the analysis's lengths everywhere.
  assert(file.fileSize == 0 || (std::memcmp(lengths.ParseLen, file.MatchLen, size_t{2} * file.fileSize) == 0 &&
                                std::memcmp(lengths.ScratchLen, file.MatchLen, size_t{2} * file.fileSize) == 0));
  return n;
}

uint32_t Encoder::CountBlockBits(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits) {
  return blockCost.CountBlockBits(start, length, final, type, bits);
}

uint32_t Encoder::WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits) {
  return writing.WriteBlock(start, length, final, type, bits);
}

uint32_t Encoder::CompressFile(FileEntry& entry, uint32_t n, std::vector<uint8_t>& member) {
  const uint32_t size = file.fileSize;
  // The writing moves matches, which the literal index does not follow.
  file.literals = nullptr;
  entry.flags = 2;
  entry.method = 8;
  const WrittenStream stream = writing.WriteStream(n, streamContinues, member);
  StreamBits = stream.bits;
  if (size != 0 && (inPart || stream.blockBits < uint64_t{8} * size)) {
    entry.compressedSize = (uint64_t{stream.bits} + 7) / 8;
    return stream.blocks;
  }
  entry.method = 0;
  entry.flags = 0;
  entry.compressedSize = size;
  // The bytes the CRC was taken from: the file may have changed on disk since.
  member.assign(file.FileBuffer, file.FileBuffer + size);
  return 0;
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

uint32_t Encoder::DeflateFile(FileAnalysis& analysis, FileEntry& entry, std::vector<uint8_t>& member) {
  BeginFile(analysis);
  const uint32_t n = CompressFile(entry, PrePartition(), member);
  // A worker holds only what its next file needs.
  lengths.Release();
  writing.EndFile();
  return n;
}
