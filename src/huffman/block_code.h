// The codes a Deflate block is coded with, and the run-length description of
// a dynamic block's code lengths.
#pragma once

#include <array>
#include <cstdint>

#include "huffman/code_lengths.h"
#include "matchfinder/analysis.h"

struct LenRun {
  uint8_t symbol;  // 0..15 a literal length; 16, 17, 18 a run
  uint8_t extra;   // run count minus 3 (16, 17) or minus 11 (18)
};

inline constexpr uint32_t kMaxLenRuns = 320;
inline constexpr uint32_t kLengthsSize = 320;

// The fixed code, constant data the compiler computes in block_code.cpp.
extern const std::array<CodeEntry, 288> FixedLitLenTable;
extern const std::array<CodeEntry, 32> FixedDistTable;
inline constexpr uint32_t FixedLitLenCount = 288;
inline constexpr uint32_t FixedDistCount = 32;

// The current code of one encoder: the tables its blocks are priced and
// written with and the description a dynamic block's header carries. One
// thread owns it.
class BlockCode {
 public:
  // Makes the fixed code current.
  void UseFixedCode();
  // Makes the dynamic code for the given counts (at least 286 and 30) current;
  // without codes only its lengths and header are, for pricing, until
  // AssignCodes.
  void BuildCodeFromCounts(const uint32_t* litCounts, const uint32_t* distCounts, bool withCodes = true);
  // The same without codes, where the alphabets not changed since the latest
  // build keep their lengths: only the changed ones are built again.
  void RebuildLengths(const uint32_t* litCounts, const uint32_t* distCounts, bool literalsChanged,
                      bool distancesChanged);
  // The codes of the current dynamic lengths.
  void AssignCodes();
  // Counts the symbols of parse over [start, start + length) (literals from
  // bytes, match sources from info) and builds their code. With literals (the
  // index of bytes), every match of parse must start where the index has one;
  // the literals are then counted through it.
  void BuildBlockCode(const uint8_t* bytes, const FileInfoRecord* info, const uint16_t* parse, uint32_t start,
                      uint32_t length, const LiteralIndex* literals = nullptr);
  void DescribeTrees(uint32_t n);
  void RefineLenRuns();
  uint32_t TreeCost() const;

  CodeEntry LitLenTable[288];
  CodeEntry DistTable[32];
  CodeEntry CodeLenTable[19];
  uint32_t NumLitLen = 0;   // HLIT + 257; 288 while the fixed code is current
  uint32_t NumDist = 0;     // HDIST + 1; 32 while the fixed code is current
  uint32_t NumCodeLen = 0;  // HCLEN + 4
  uint8_t Lengths[kLengthsSize];
  LenRun LenRuns[kMaxLenRuns];
  uint32_t NumLenRuns = 0;
  // Set only while a block is really written; the description is then refined.
  bool FinalWrite = false;
  // With FinalWrite, the description is also planned as the cheapest
  // runs under code-length codes of its own runs, and the cheaper kept.
  bool PlanRuns = false;
  // The longest literal/length and distance codes a build may give.
  uint32_t MaxLiteralBits = kMaxCodeBits;
  uint32_t MaxDistanceBits = kMaxCodeBits;

  CodeLengthBuilder builder;

 private:
  void BuildAlphabetLengths(const uint32_t* litCounts, const uint32_t* distCounts, bool literals, bool distances);
  // The header of the current lengths.
  void DescribeCurrentTrees();
  void CodeRun(uint32_t v, uint32_t r);
  void PlanCheapestRuns(const uint8_t* sequence, uint32_t n);
  uint32_t CheapestRuns(const uint8_t* sequence, uint32_t n, const uint32_t* price, LenRun* runs);
  void BuildCodeLengthCode();
  void CountEachPosition(const uint8_t* bytes, const FileInfoRecord* info, const uint16_t* parse, uint32_t start,
                         uint32_t end);
  void CountMatchStarts(const uint8_t* bytes, const uint16_t* parse, uint32_t start, uint32_t end,
                        const LiteralIndex& literals);

  uint32_t litCounts[288];
  uint32_t distCounts[32];
  uint32_t codeLenCounts[19];
  LenRun nextRuns[kMaxLenRuns];
  LenRun bestRuns[kMaxLenRuns];
};
