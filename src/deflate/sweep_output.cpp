/*
 * Collects blocks in an array whose first outCount records are the live ones, so its storage
 * serves sweep after sweep.
 */
#include "deflate/sweep_output.h"

#include <algorithm>

void SweepOutput::Append(const BlockInfo& block) {
  if (outCount >= kMaxBlocks) throw "Too many splits";
  // A full array of 64 records grows to 192.
  if (outCount >= NextBlockList.size()) NextBlockList.resize(size_t{outCount} * 2 + 64);
  NextBlockList[outCount++] = block;
}

void SweepOutput::CopyTo(std::vector<BlockInfo>& list) const {
  if (list.size() < outCount) list.resize(outCount);
  std::copy(NextBlockList.begin(), NextBlockList.begin() + outCount, list.begin());
}
