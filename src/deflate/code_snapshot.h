// A saved copy of a block's complete current code, and what counted
// symbols cost under a code.
#pragma once

#include <cstdint>

#include "huffman/block_code.h"

struct CodeSnapshot {
  CodeEntry litLen[288];
  CodeEntry dist[32];
  CodeEntry codeLen[19];
  LenRun runs[kMaxLenRuns];
  uint32_t numLenRuns;
  uint32_t numLitLen;
  uint32_t numDist;
  uint32_t numCodeLen;

  void Save(const BlockCode& code);
  void Restore(BlockCode& code) const;
};

// The bits of a block's header under code: 3, and a dynamic code's tree description.
uint32_t HeaderBitsUnder(const BlockCode& code, uint8_t type);
