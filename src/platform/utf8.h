// UTF-8 decoding, the same on every host: the console measures names with
// it and the POSIX layer converts and matches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The code point of a well-formed multi-byte UTF-8 sequence at text[0] and
// its length; 0 when there is none (ASCII, overlong forms, surrogates and
// values past U+10FFFF included).
inline size_t DecodeUtf8(std::string_view text, uint32_t* codePoint) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t value;
  uint32_t smallest;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}
