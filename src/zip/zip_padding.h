// The padding that aligners put in a local header's extra field.
#pragma once

#include <cstdint>

// The extra field that holds an aligner's padding: 2 bytes of alignment,
// then the zeros.
inline constexpr uint16_t kAlignmentExtraId = 0xD935;

// Where in an extra field the padding lies, [start, end) from its first
// byte: the zeros of the aligner's field, whose header is at fieldAt, or else
// the zero bytes that close the field after its last real field. Empty, at
// the end, when there is none.
struct ExtraPadding {
  uint32_t start = 0;
  uint32_t end = 0;
  bool inField = false;
  uint32_t fieldAt = 0;

  uint32_t Size() const { return end - start; }
};

ExtraPadding FindExtraPadding(const uint8_t* extra, uint32_t size);
