// Compression of one file into the staging file.
//
// The block list is chosen first; then each block is written after replaying
// the estimate passes that preceded its chosen one, so that the thinning the
// block was costed with is there again when it is refined and written. When
// the stream is not smaller than the file, the file's own bytes (as read for
// the analysis) replace it.

#include "deflate/compress_file.h"

#include "core/copy_block.h"
#include "core/failure.h"
#include "core/file_entry.h"
#include "core/progress_sink.h"
#include "deflate/bit_output.h"
#include "deflate/block_cost.h"
#include "deflate/block_split.h"
#include "deflate/prepartition.h"
#include "huffman/block_code.h"
#include "io/big_file.h"
#include "model/analysis.h"

namespace {

uint32_t writePercent;
const char* writeText;

void PrepareRefinementArrays(uint32_t size) {
  CopyRange(SavedLen, ParseLen, 0, size);
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t source = FileInfo[i].source;
    ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
  }
}

void CloseStream(BigFile*& stream) {
  stream->fclose();
  delete stream;
  stream = nullptr;
}

}  // namespace

uint32_t CompressFile(FileEntry& entry, uint32_t n, const char* stagingPath) {
  const uint32_t size = fileSize;
  PrepareRefinementArrays(size);
  entry.flags = 2;
  entry.method = 8;

  currentStream = QuickOpen(stagingPath, "ab", true, false);

  Progress().StartMeter(uint64_t{3} * n, &writePercent, &writeText);
  Progress().ShowStage(0);

  uint64_t total = 0;
  uint32_t saved = 0;
  uint32_t pos = 0;
  for (uint32_t i = 0; i < n; ++i) {
    BlockInfo& block = BlockList[i];
    const uint32_t last = i + 1 == n ? 1 : 0;
    // A block that the previous one's written parse ran past is written empty.
    const uint32_t length = block.end > pos ? block.end - pos : 0;
    FinalWrite = false;
    for (uint32_t pass = 1; pass < block.passes; ++pass) {
      uint32_t ignored;
      CountBlockBits(pos, length, last, block.type, ignored);
      BitCount = saved;
    }
    FinalWrite = true;
    uint32_t bits;
    const uint32_t consumed = WriteBlock(pos, length, last, block.type, bits);
    block.start = pos;
    block.end = pos + consumed;
    block.bits = bits;
    block.consumed = consumed;
    total += bits;
    pos += consumed;
    saved = BitCount;
  }

  Progress().FinishMeter(&writePercent, &writeText);
  Progress().ShowStage(100);
  Progress().NextStage();

  uint32_t result = n;
  bool stored = true;
  if (size != 0) {
    entry.compressedSize = static_cast<uint32_t>((uint64_t{BitCount} + 7) / 8);
    FinishBits();
    stored = total >= uint64_t{8} * size;
  }
  if (stored) {
    currentStream->fseek(-static_cast<int64_t>(entry.compressedSize), 1);
    entry.method = 0;
    entry.flags = 0;
    entry.compressedSize = size;
    // The bytes the CRC was taken from: the file may have changed on disk since.
    currentStream->fwrite(FileBuffer, 1, size);
    if (!SetEndOfFile(currentStream->GetHandle())) {
      throw PathFailure("SetEndOfFile() failed", stagingPath, LastErrorText());
    }
    result = 0;
  }
  CloseStream(currentStream);
  return result;
}

uint32_t DeflateFile(FileEntry& entry, const char* stagingPath) {
  return CompressFile(entry, PrePartition(), stagingPath);
}
