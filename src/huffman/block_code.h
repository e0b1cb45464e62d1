// The codes a Deflate block is coded with, and the run-length description of
// a dynamic block's code lengths.
#pragma once

#include <cstdint>

#include "huffman/code_lengths.h"

struct LenRun {
  uint8_t symbol;  // 0..15 a literal length; 16, 17, 18 a run
  uint8_t extra;   // run count minus 3 (16, 17) or minus 11 (18)
};

inline constexpr uint32_t kMaxLenRuns = 320;
inline constexpr uint32_t kLengthsSize = 320;

extern CodeEntry LitLenTable[288];
extern CodeEntry DistTable[32];
extern CodeEntry CodeLenTable[19];
extern CodeEntry FixedLitLenTable[288];
extern CodeEntry FixedDistTable[32];
extern uint32_t NumLitLen;   // HLIT + 257; 288 while the fixed code is current
extern uint32_t NumDist;     // HDIST + 1; 32 while the fixed code is current
extern uint32_t NumCodeLen;  // HCLEN + 4
extern uint32_t FixedLitLenCount;
extern uint32_t FixedDistCount;
extern uint8_t Lengths[kLengthsSize];
extern LenRun LenRuns[kMaxLenRuns];
extern uint32_t NumLenRuns;

// Set only while a block is really written; the description is then refined.
extern bool FinalWrite;

void BuildFixedTables();
// Makes the dynamic code for the given counts (at least 286 and 30) current.
void BuildCodeFromCounts(const uint32_t* litCounts, const uint32_t* distCounts);
// Counts the symbols of the current parse over [start, start + length) and builds their code.
void BuildBlockCode(uint32_t start, uint32_t length);
void DescribeTrees(uint32_t n);
void RefineLenRuns();
// Bits of a dynamic block's header and code description for the current code.
uint32_t TreeCost();
// Makes the fixed code current.
void UseFixedCode();
