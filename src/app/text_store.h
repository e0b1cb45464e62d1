// Texts that live for the whole run (file paths and stored names), packed into
// large blocks that never move.
#pragma once

#include <cstdint>

inline constexpr uint32_t kTextBlockSize = 16777216;
inline constexpr uint32_t kTextBlockSlots = 131072;

class TextBuffers {
 public:
  TextBuffers();
  ~TextBuffers();
  TextBuffers(const TextBuffers&) = delete;
  TextBuffers& operator=(const TextBuffers&) = delete;

  const char* AddText(const char* text, bool stripQuotes, bool trim);
  void AllocateTextBlock();
  uint32_t FreeTextBlocks(uint32_t count);

  uint32_t BlockCount() const { return blockCount; }

 private:
  char* blockStart;
  char* writePosition;
  uint32_t blockCount;
  char* blocks[kTextBlockSlots];
};
