/*
 * Packs zero-terminated texts one after another into blocks and hands out pointers that hold until
 * their block is freed. AddText appends at writePosition and has AllocateTextBlock start a new
 * block when the current one lacks room. FreeTextBlocks drops the newest blocks first, and the
 * destructor uses it to drop them all.
 */
#include "app/text_store.h"

#include <cstring>
#include <new>

TextBuffers::TextBuffers() : blockStart(nullptr), writePosition(nullptr), blockCount(0), blocks{} {}

TextBuffers::~TextBuffers() { FreeTextBlocks(0); }

const char* TextBuffers::AddText(const char* text, bool stripQuotes, bool trim) {
  size_t len = std::strlen(text);
  // The length test keeps a lone quote from counting as both ends of a pair.
  if (stripQuotes && len >= 2 && text[0] == '"' && text[len - 1] == '"') {
    ++text;
    len -= 2;
  }

  // A store without a block counts as full. The fit is judged before trimming.
  const int64_t fill = blockStart == nullptr ? int64_t{kTextBlockSize} : writePosition - blockStart;
  if (len >= kTextBlockSize) throw "TextBuffers::AddText(): Out of memory for storing texts";
  // The 1 is the ending zero: at fill 16777210 a text of 5 characters just fits, while one of 6
  // starts a new block and leaves the old tail unused.
  if (fill + static_cast<int64_t>(len) + 1 > int64_t{kTextBlockSize}) {
    if (blockCount >= kTextBlockSlots) throw "TextBuffers::AddText(): Out of memory for storing texts";
    AllocateTextBlock();
  }

  if (trim) {
    while (len != 0 && static_cast<unsigned char>(text[len - 1]) <= 32) --len;
    while (len != 0 && static_cast<unsigned char>(text[0]) <= 32) {
      ++text;
      --len;
    }
  }

  char* copy = writePosition;
  std::memcpy(copy, text, len);
  copy[len] = '\0';
  writePosition += len + 1;
  return copy;
}

void TextBuffers::AllocateTextBlock() {
  char* block = blockCount < kTextBlockSlots ? new (std::nothrow) char[kTextBlockSize] : nullptr;
  if (block == nullptr) throw "TextBuffers::AllocateTextBlock(): Could not allocate text block";
  blocks[blockCount++] = block;
  blockStart = block;
  writePosition = block;
}

uint32_t TextBuffers::FreeTextBlocks(uint32_t count) {
  while (blockCount > count) {
    --blockCount;
    // Forget the current block before it goes, so a later AddText starts a new one.
    if (blocks[blockCount] == blockStart) blockStart = writePosition = nullptr;
    delete[] blocks[blockCount];
    blocks[blockCount] = nullptr;
  }
  return blockCount;
}
