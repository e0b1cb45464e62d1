// The encoder's -o: each dynamic block parsed again as it is written, and
// the second stream, sent where it is smaller than the default one.

#include <cstring>

#include "deflate/encoder.h"
#include "deflate/optimal_memory.h"

OptimalParsing& Encoder::Optimal() {
  if (!optimal) optimal = std::make_unique<OptimalParsing>(jobPool, progress);
  return *optimal;
}

uint64_t Encoder::OptimalPeakBytes(uint32_t size, uint32_t workers) { return ::OptimalPeakBytes(size, workers); }

void Encoder::ReparseOptimally(uint32_t start, uint32_t length) {
  if (length == 0) return;
  SymbolCounts counts;
  if (Optimal().ReparseBlock(Working(), start, length, code, lastRefinedBits, counts)) {
    std::memcpy(litCounts, counts.literals, sizeof litCounts);
    std::memcpy(distCounts, counts.distances, sizeof distCounts);
    lastRefinedBits = BuildCheapestCode(code, litCounts, distCounts);
  }
  optimal->KeepPreviousCode(code);
}

uint32_t Encoder::OptimalStream(std::vector<uint8_t>& stream, std::vector<BlockInfo>& written) {
  const std::vector<OptimalBlock> blocks = Optimal().ChooseBlocks(Working());
  written.clear();
  for (const OptimalBlock& block : blocks) {
    written.push_back({block.start, block.end, block.bits, block.end - block.start, block.end - block.start, 1,
                       block.type});
  }
  output.SetSink(&stream);
  const uint32_t bits = SendOptimalBlocks(blocks, written);
  output.FinishBits();
  output.SetSink(nullptr);
  return bits;
}

// Sends the blocks and gives each entry of written (one per block) the bits
// it took; returns the stream's bits. A stored piece was priced with the
// most alignment it can need; written, it takes what its place needs.
uint32_t Encoder::SendOptimalBlocks(const std::vector<OptimalBlock>& blocks, std::vector<BlockInfo>& written) {
  code.FinalWrite = true;
  output.ResetBits();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const OptimalBlock& block = blocks[i];
    if (block.type == kDynamicBlock) {
      std::memcpy(litCounts, block.counts.literals, sizeof litCounts);
      std::memcpy(distCounts, block.counts.distances, sizeof distCounts);
      ++litCounts[kEndOfBlock];
      BuildCheapestCode(code, litCounts, distCounts);
    } else if (block.type == kFixedBlock) {
      code.UseFixedCode();
    }
    const uint32_t before = output.BitCount;
    SendBlock(block.start, block.end - block.start, i + 1 == blocks.size() && !streamContinues ? 1 : 0, block.type);
    written[i].bits = output.BitCount - before;
  }
  return output.BitCount;
}
