#include "deflate/code_snapshot.h"

#include <array>

#include "core/copy_block.h"
#include "deflate/block_types.h"

void CodeSnapshot::Save(const BlockCode& code) {
  CopyBlock(litLen, code.LitLenTable, sizeof code.LitLenTable);
  CopyBlock(dist, code.DistTable, sizeof code.DistTable);
  CopyBlock(codeLen, code.CodeLenTable, sizeof code.CodeLenTable);
  CopyBlock(runs, code.LenRuns, sizeof code.LenRuns);
  numLenRuns = code.NumLenRuns;
  numLitLen = code.NumLitLen;
  numDist = code.NumDist;
  numCodeLen = code.NumCodeLen;
}

void CodeSnapshot::Restore(BlockCode& code) const {
  CopyBlock(code.LitLenTable, litLen, sizeof code.LitLenTable);
  CopyBlock(code.DistTable, dist, sizeof code.DistTable);
  CopyBlock(code.CodeLenTable, codeLen, sizeof code.CodeLenTable);
  CopyBlock(code.LenRuns, runs, sizeof code.LenRuns);
  code.NumLenRuns = numLenRuns;
  code.NumLitLen = numLitLen;
  code.NumDist = numDist;
  code.NumCodeLen = numCodeLen;
}

uint32_t HeaderBitsUnder(const BlockCode& code, uint8_t type) { return type == kDynamicBlock ? code.TreeCost() : 3; }

namespace {

// The extra bits of each literal/length and distance symbol, looked up: the
// block search prices a code this way for every range it tries.
// Sized for the fixed code's 288 and 32 symbols.
constexpr std::array<uint8_t, 288> kLitLenExtraBits = [] {
  std::array<uint8_t, 288> extra{};
  for (uint32_t s = 261; s <= 284; ++s) extra[s] = static_cast<uint8_t>(((s - 257) >> 2) - 1);
  return extra;
}();
constexpr std::array<uint8_t, 32> kDistExtraBits = [] {
  std::array<uint8_t, 32> extra{};
  for (uint32_t k = 2; k < 32; ++k) extra[k] = static_cast<uint8_t>((k >> 1) - 1);
  return extra;
}();

}  // namespace

uint32_t CountedBitsUnder(const BlockCode& code, const uint32_t* litCounts, const uint32_t* distCounts,
                          uint8_t type) {
  uint32_t total = HeaderBitsUnder(code, type);
  for (uint32_t s = 0; s < code.NumLitLen; ++s) total += litCounts[s] * (code.LitLenTable[s].len + kLitLenExtraBits[s]);
  for (uint32_t k = 0; k < code.NumDist; ++k) total += distCounts[k] * (code.DistTable[k].len + kDistExtraBits[k]);
  return total;
}
