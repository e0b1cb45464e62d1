// Length-limited Huffman code lengths and canonical, bit-reversed codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "huffman/code_entry.h"
#include "matchfinder/deflate_tables.h"

inline constexpr uint32_t kWorkEntries = 288;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

inline constexpr uint32_t kCodeLevels = 288;  // a tree over 288 leaves is at most 287 deep

// The working memory of code building, owned by one thread.
class CodeLengthBuilder {
 public:
  CodeLengthBuilder();
  // Code lengths of at most maxlen bits for n <= 288 frequencies.
  void BuildLengths(const uint32_t* freq, uint32_t n, uint8_t* lengths, uint32_t maxlen);
  // Canonical codes for n lengths into WorkEntries; count = 1 + last symbol with a length (1 if none).
  void AssignCodes(const uint8_t* lengths, uint32_t n, uint32_t& count);

  CodeEntry WorkEntries[kWorkEntries];

 private:
  uint32_t MergeNodes(uint32_t used);
  void LimitLengths(uint32_t used, uint32_t maxlen);

  uint32_t sortedOrder[kWorkEntries];
  uint32_t levelCount[kCodeLevels + 1];
  // The merge tree: node ids below kWorkEntries are leaves (symbols), merge t
  // makes node kWorkEntries + t out of two earlier nodes.
  uint32_t mergedFirst[kWorkEntries];
  uint32_t mergedSecond[kWorkEntries];
  uint32_t mergedWeight[kWorkEntries];
  uint32_t mergedHeadDepth[kWorkEntries];
  uint32_t waiting[kWorkEntries];  // merged nodes not yet merged again
  // The lightest of them by head depth: the latest of each depth, and for
  // each the one made before it of its depth; kNoEntry for none. Every stack
  // is empty again when a merge ends.
  uint32_t runTop[kWorkEntries];
  uint32_t runBelow[kWorkEntries];
  uint32_t runDepths[kWorkEntries];
  uint32_t nodeDepth[2 * kWorkEntries];
};

// The canonical code of the given lengths (at most kMaxCodeBits, not
// overfilling the code), its codes bit-reversed, as CodeLengthBuilder
// assigns them.
template <size_t n>
constexpr std::array<CodeEntry, n> CanonicalCode(const std::array<uint8_t, n>& lengths) {
  std::array<uint32_t, kMaxCodeBits + 1> perLength{};
  for (const uint8_t len : lengths)
    if (len != 0) ++perLength[len];
  std::array<uint32_t, kMaxCodeBits + 1> nextCode{};
  for (uint32_t len = 1; len <= kMaxCodeBits; ++len) nextCode[len] = (nextCode[len - 1] + perLength[len - 1]) << 1;
  std::array<CodeEntry, n> table{};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = lengths[i];
    table[i].symbol = i;
    table[i].len = len;
    if (len != 0) table[i].code = Reverse15(nextCode[len]++) >> (kMaxCodeBits - len);
  }
  return table;
}
