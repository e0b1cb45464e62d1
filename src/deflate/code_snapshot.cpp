/*
 * Copies a block code's tables and counts out and back, so that the code can be rebuilt and the
 * earlier one put back; Restore needs a Save before it.
 */
#include "deflate/code_snapshot.h"

#include "core/copy_block.h"
#include "deflate/block_types.h"

void CodeSnapshot::Save(const BlockCode& code) {
  // Sizes come from the code's arrays, so the snapshot's must match them.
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

// TreeCost() is taken as the whole header, so no 3 is added.
uint32_t HeaderBitsUnder(const BlockCode& code, uint8_t type) { return type == kDynamicBlock ? code.TreeCost() : 3; }
