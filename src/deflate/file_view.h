// The analysed file as every stage of the encoder reads it: its bytes, each
// position's chain and source, and the analysis's longest-match lengths.
// The stages read through it only; the writing of blocks, the one stage
// that moves sources, is handed the records on their own.
#pragma once

#include <cstdint>

#include "matchfinder/analysis.h"

struct FileView {
  const uint8_t* FileBuffer = nullptr;
  const FileInfoRecord* FileInfo = nullptr;
  const uint16_t* MatchLen = nullptr;
  // The file's literal index during the block search, when every match of
  // the working parse starts where the analysis found one; none once blocks
  // are written, since the refinement moves matches.
  const LiteralIndex* literals = nullptr;
  uint32_t fileSize = 0;
  // The first position the blocks cover: the file's history ends there.
  uint32_t encodedStart = 0;
};
