// The writing's -o. A search that finds no memory fails the file with
// kOptimalMemoryText.

#include "deflate/optimal_stage.h"

#include <cstring>
#include <new>

#include "core/failure.h"

namespace {

// Gives back whatever work returns, nothing for BeginFile and a bit count for ReparseBlock and
// WriteStream. Exceptions other than bad_alloc pass through unchanged.
template <typename Work>
auto InOptimalMemory(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    throw MemoryShortage{kOptimalMemoryText};
  }
}

}  // namespace

OptimalStage::OptimalStage(const FileView& analysed, const WorkingLengths& working, BlockCode& current, BitOutput& bits,
                           BlockWriter& blocks, JobPool* pool, ProgressSink& sink, const Settings& options)
    : file(analysed),
      lengths(working),
      code(current),
      output(bits),
      writer(blocks),
      jobPool(pool),
      progress(sink),
      settings(options) {}

// Built at first use and then kept from file to file; later steps of the same call can use parsing
// directly.
OptimalParsing& OptimalStage::Parsing() {
  if (!parsing) parsing = std::make_unique<OptimalParsing>(jobPool, progress);
  return *parsing;
}

WorkingParse OptimalStage::Working() const {
  return {file.FileBuffer, lengths.ParseLen, records, file.fileSize, file.encodedStart};
}

void OptimalStage::BeginFile(FileInfoRecord* fileRecords) {
  records = fileRecords;
  // SourceFinder goes on with its tree where the number matches, so a repeated number could offer
  // one file's positions as sources in another.
  ++fileNumber;
  InOptimalMemory([&] {
    Parsing().BeginFile({file.FileBuffer, file.FileInfo, file.fileSize, settings.window, fileNumber}, vectorSteps);
    parsing->ShareFileSources();
  });
}

void OptimalStage::EndFile() {
  if (parsing) parsing->EndFile();
  records = nullptr;
}

uint32_t OptimalStage::ReparseBlock(uint32_t start, uint32_t length, uint32_t bits) {
  // Returning here also leaves the previous block's code in place as the next block's third start.
  if (length == 0) return bits;
  return InOptimalMemory([&] {
    SymbolCounts counts;
    if (Parsing().ReparseBlock(Working(), start, length, code, bits, counts)) {
      std::memcpy(litCounts, counts.literals, sizeof litCounts);
      std::memcpy(distCounts, counts.distances, sizeof distCounts);
      // The code is the caller's own object, so it changes together with the bits returned;
      // without a gain both stay as they came.
      bits = BuildCheapestCode(code, litCounts, distCounts);
    }
    // Kept after any rebuild, gain or not, so that the next block starts from the code this one
    // ends up with.
    parsing->KeepPreviousCode(code);
    return bits;
  });
}

uint32_t OptimalStage::WriteStream(std::vector<uint8_t>& stream, std::vector<BlockInfo>& written, bool continues) {
  return InOptimalMemory([&] {
    const std::vector<OptimalBlock> blocks = Parsing().ChooseBlocks(Working());
    written.clear();
    for (const OptimalBlock& block : blocks) {
      written.push_back(
          {block.start, block.end, block.bits, block.end - block.start, block.end - block.start, 1, block.type});
    }
    output.SetSink(&stream);
    // Counted before FinishBits, so what that call adds is not in the result.
    const uint32_t bits = SendBlocks(blocks, written, continues);
    output.FinishBits();
    output.SetSink(nullptr);
    return bits;
  });
}

// Sends the blocks and gives each entry of written (one per block) the bits
// it took; returns the stream's bits. A stored piece was priced with the
// most alignment it can need; written, it takes what its place needs.
uint32_t OptimalStage::SendBlocks(const std::vector<OptimalBlock>& blocks, std::vector<BlockInfo>& written,
                                  bool continues) {
  code.FinalWrite = true;
  code.PlanRuns = true;
  output.ResetBits();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const OptimalBlock& block = blocks[i];
    if (block.type == kDynamicBlock) {
      std::memcpy(litCounts, block.counts.literals, sizeof litCounts);
      std::memcpy(distCounts, block.counts.distances, sizeof distCounts);
      // TakeParse took one end-of-block symbol out of the counts: a parse's 1 is held as 0 and
      // becomes 1 again here, so that the symbol gets a code.
      ++litCounts[kEndOfBlock];
      BuildWrittenCode(code, litCounts, distCounts);
    } else if (block.type == kFixedBlock) {
      code.UseFixedCode();
    }
    const uint32_t before = output.BitCount;
    // With two blocks the flags are 0, 1, or 0, 0 when the stream continues.
    writer.SendBlock(block.start, block.end - block.start, i + 1 == blocks.size() && !continues ? 1 : 0, block.type);
    // Replaces the estimate: a stored block's three header bits begun at bit 13 need no padding,
    // begun at bit 14 they need seven.
    written[i].bits = output.BitCount - before;
  }
  code.PlanRuns = false;
  return output.BitCount;
}
