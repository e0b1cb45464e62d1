// Loading and analysing one input file: the per-position arrays that the
// whole encoder reads.
#pragma once

#include <cstdint>

struct FileEntry;

inline constexpr uint32_t kMaxFileSize = 67108864;
inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;  // "none" in chain and source
inline constexpr uint32_t kPrevTableEntries = 1u << 24;
// Largest file whose prefix table is sized to it; its slots stay below the
// full table's, so no file's first pass needs more memory than the full table.
inline constexpr uint32_t kSizedPrefixTableLimit = 1u << 22;
static_assert(2 * kSizedPrefixTableLimit < kPrevTableEntries);

struct FileInfoRecord {
  uint32_t chain;   // nearest earlier position with the same three bytes, within the window
  uint32_t source;  // where the recorded match at this position begins
};

extern uint8_t* FileBuffer;       // size + 1 bytes
extern FileInfoRecord* FileInfo;  // size records
extern uint16_t* BestMatchLen;    // one block of 4 x size entries
extern uint16_t* MatchLen;        // the analysed lengths, kept unchanged by the encoder
extern uint16_t* ParseLen;        // the working parse
extern uint16_t* SavedLen;
extern uint16_t* ScratchLen;
extern uint32_t* Prev;            // most recent positions of the three-byte strings, pass 1 only
extern uint32_t fileSize;         // size of the current file
extern uint32_t analysisCapacity; // largest size the arrays are allocated for

void AnalyseFile(FileEntry& entry);

// Frees FileBuffer, FileInfo and the BestMatchLen block and sets them to none.
void FreeAnalysisArrays();
// Frees the Prev table if it exists.
void FreePrevTable();
