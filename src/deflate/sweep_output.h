// The block list a sweep of splitting or merging builds, block after block,
// in the block list's second array; pre-partitioning builds each partition
// there too.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/block_types.h"

class SweepOutput {
 public:
  void Clear() { outCount = 0; }
  // Appends a block; "Too many splits" past kMaxBlocks.
  void Append(const BlockInfo& block);
  uint32_t Count() const { return outCount; }
  // The blocks appended as the first records of list.
  void CopyTo(std::vector<BlockInfo>& list) const;
  // The second array itself.
  std::vector<BlockInfo>& Records() { return NextBlockList; }

 private:
  std::vector<BlockInfo> NextBlockList;
  uint32_t outCount = 0;
};
