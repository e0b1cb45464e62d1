// The writing stage of one file.

#include "deflate/stream_write.h"

#include <cassert>

#include "core/copy_block.h"

StreamWriter::StreamWriter(const FileView& analysed, WorkingLengths& working, BlockCode& current, BitOutput& bits,
                           BlockCost& costing, std::vector<BlockInfo>& blockList, ProgressSink& sink, JobPool* pool,
                           const Settings& options)
    : file(analysed),
      lengths(working),
      code(current),
      output(bits),
      blockCost(costing),
      BlockList(blockList),
      progress(sink),
      settings(options),
      writer(file, lengths, code, output),
      refiner(file, lengths, code, progress, pool, settings),
      optimal(file, lengths, code, output, writer, pool, progress, settings) {}

// Must come before WriteStream: under -o, BeginMeter hands the kept pointer on to the optimal
// stage, which would otherwise get null.
void StreamWriter::BeginFile(FileInfoRecord* fileRecords) {
  records = fileRecords;
  refiner.BeginFile(records);
}

void StreamWriter::EndFile() {
  records = nullptr;
  refiner.Release();
  optimal.EndFile();
}

// The first stream goes into member through the output's sink while WriteBlocks rewrites the block
// list; under -o a second stream may then replace both. The sink is dropped at the end because
// member belongs to the caller.
WrittenStream StreamWriter::WriteStream(uint32_t n, bool continues, std::vector<uint8_t>& member) {
  PrepareLengths();
  member.clear();
  output.SetSink(&member);
  BeginMeter(n);
  WrittenStream stream;
  stream.blockBits = WriteBlocks(n, continues);
  stream.blocks = n;
  progress.FinishMeter(&writePercent, &writeText);
  progress.ShowStage(100);
  stream.bits = output.BitCount;
  if (file.fileSize != 0) {
    output.FinishBits();
    if (settings.optimal) KeepSmallerOptimal(stream, continues, member);
  }
  progress.ShowNote(nullptr);
  progress.NextStage();
  output.SetSink(nullptr);
  return stream;
}

// The writing moves matches: the working parse is saved as the block search
// left it, and ScratchLen holds each position's distance.
void StreamWriter::PrepareLengths() {
  lengths.StopTrackingChanges();
  CopyRange(lengths.SavedLen, lengths.ParseLen, 0, file.fileSize);
  // A match at position 100 with source 60 leaves 40 here; a position without a source leaves 0,
  // which no real match can have as its distance.
  for (uint32_t i = 0; i < file.fileSize; ++i) {
    const uint32_t source = file.FileInfo[i].source;
    lengths.ScratchLen[i] = static_cast<uint16_t>(source != kNoPosition ? i - source : 0);
  }
}

void StreamWriter::BeginMeter(uint32_t n) {
  progress.StartMeter(uint64_t{3} * n, &writePercent, &writeText);
  if (settings.optimal) {
    progress.ShowNote("-o: each block also as a shortest path");
    optimal.BeginFile(records);
  }
  progress.ShowStage(0);
}

// Returns the sum of the blocks' bits.
uint64_t StreamWriter::WriteBlocks(uint32_t n, bool continues) {
  uint64_t total = 0;
  uint32_t saved = 0;
  uint32_t pos = file.encodedStart;
  for (uint32_t i = 0; i < n; ++i) {
    BlockInfo& block = BlockList[i];
    // Only the last of the n blocks can be final, and with continues not even that one, so that
    // another part can follow.
    const uint32_t last = i + 1 == n && !continues ? 1 : 0;
    // A block that the previous one's written parse ran past is written empty.
    const uint32_t length = block.end > pos ? block.end - pos : 0;
    code.FinalWrite = false;
    // A block with passes 3 is counted twice here before it is written; one with passes 1 is
    // written at once. FinalWrite stays off meanwhile, which spares these passes the extra header
    // refinement that BlockCode does for a written block.
    for (uint32_t pass = 1; pass < block.passes; ++pass) {
      uint32_t ignored;
      blockCost.CountBlockBits(pos, length, last, block.type, ignored);
      // Undoes what the count did to BitCount: WriteBlock measures a block from there, so the
      // estimates must leave no trace. saved is the count after the previous block, 0 before the
      // first.
      output.BitCount = saved;
    }
    code.FinalWrite = true;
    uint32_t blockBits;
    const uint32_t consumed = WriteBlock(pos, length, last, block.type, blockBits);
    // The list now records what was written, not what was planned. If a block planned to end at
    // 1000 has a last match reaching 1003, it is recorded as ending at 1003, and the next block
    // starts there and is shorter by three.
    block.start = pos;
    block.end = pos + consumed;
    block.bits = blockBits;
    block.consumed = consumed;
    total += blockBits;
    pos += consumed;
    saved = output.BitCount;
  }
  return total;
}

// The block's code, the refinement of its parse against it (and under -o
// the shortest-path parse), then its bits.
uint32_t StreamWriter::WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& blockBits) {
  progress.CheckStop();
  // The reset has to precede the reading of startBits, or the opening block would be measured from
  // the count a previous stream left behind.
  if (start == file.encodedStart) output.ResetBits();
  const uint32_t startBits = output.BitCount;
  blockCost.ChooseCode(start, length, type);
  uint32_t refinedBits = 0;
  if (type != kStoredBlock) {
    refiner.RefineParse(start, length, type);
    refinedBits = refiner.lastRefinedBits;
  }
  // Only a dynamic block is parsed again. Its new bit count replaces the refined one, so that the
  // assertion below checks the parse that is really sent.
  if (type == kDynamicBlock && settings.optimal) refinedBits = optimal.ReparseBlock(start, length, refinedBits);
  const uint32_t consumed = writer.SendBlock(start, length, final, type);
  blockBits = output.BitCount - startBits;
  // The refinement priced exactly what was written.
  assert(type == kStoredBlock || blockBits == refinedBits);
  return consumed;
}

// Takes the second stream only when it is strictly smaller, so a tie keeps the first. The bytes,
// both bit counts and the block list change together, since the list must describe exactly the
// stream in member.
void StreamWriter::KeepSmallerOptimal(WrittenStream& stream, bool continues, std::vector<uint8_t>& member) {
  std::vector<uint8_t> other;
  std::vector<BlockInfo> written;
  const uint32_t bits = optimal.WriteStream(other, written, continues);
  if (bits >= stream.blockBits) return;
  member.swap(other);
  stream.blockBits = bits;
  stream.bits = bits;
  stream.blocks = static_cast<uint32_t>(written.size());
  BlockList.swap(written);
}
