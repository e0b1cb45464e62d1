// Padding in extra fields.
//
// An aligner either adds a field of its own (its data the alignment and
// then zeros) or appends zero bytes after the fields that were there, which
// then read as fields of id 0 or as a tail too short for a field. Only runs
// that start where a field would start count: a real field's data may end
// in zeros.

#include "zip/zip_padding.h"

#include <algorithm>

#include "zip/zip_bytes.h"

namespace {

bool AllZero(const uint8_t* bytes, uint32_t n) {
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

ExtraPadding FindExtraPadding(const uint8_t* extra, uint32_t size) {
  uint32_t q = 0;
  while (q < size) {
    if (AllZero(extra + q, size - q)) return {q, size};
    if (size - q < 4) break;
    const uint16_t id = Load16(extra + q);
    const uint32_t fieldSize = Load16(extra + q + 2);
    if (fieldSize > size - q - 4) break;
    if (id == kAlignmentExtraId && fieldSize >= 2) return {q + 6, q + 4 + fieldSize, true, q};
    q += 4 + fieldSize;
  }
  return {size, size};
}
