// The ranges a stage of the block search has evaluated already, so that it
// evaluates none twice: a set of (start, end) pairs by open addressing, with
// a stage stamp so that emptying it is O(1), grown as ranges come.
#pragma once

#include <cstdint>
#include <vector>

class ExaminedRanges {
 public:
  void Empty();
  bool IsExamined(uint32_t start, uint32_t end) const;
  // Records the range; "Too many splits" once the set holds its most.
  void RecordExamined(uint32_t start, uint32_t end);

 private:
  void Insert(uint64_t key);

  std::vector<uint64_t> examinedKeys;
  std::vector<uint32_t> examinedStamps;
  uint32_t examinedStamp = 0;
  uint32_t examinedCount = 0;
};
