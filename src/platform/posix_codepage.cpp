// Stored names for host system 0 are read in code page 437. The system's
// names are UTF-8, so each name is converted when every character has a
// place in that code page, and otherwise kept as UTF-8 (and flagged so).
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix_internal.h"
#include "platform/utf8.h"
#include "platform/winapi.h"

namespace {

// The Unicode code points of bytes 0x80..0xFF; 0x00..0x7F are ASCII.
const uint16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

bool keptUtf8 = false;

// The byte for a non-ASCII code point, or 0 when the code page has none.
uint8_t OemByte(uint32_t codePoint) {
  for (uint32_t i = 0; i < 128; ++i) {
    if (kCodePage437High[i] == codePoint) return static_cast<uint8_t>(0x80 + i);
  }
  return 0;
}

}  // namespace

uint32_t posix::DecodeSequence(const unsigned char* text, uint32_t* codePoint) {
  // A sequence is at most 4 bytes; the terminator ends one sooner.
  const char* chars = reinterpret_cast<const char*>(text);
  return static_cast<uint32_t>(DecodeUtf8(std::string_view(chars, strnlen(chars, 4)), codePoint));
}

using posix::DecodeSequence;

BOOL CharToOemA(LPCSTR source, LPSTR destination) {
  keptUtf8 = false;
  if (source == nullptr || destination == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return FALSE;
  }
  const unsigned char* text = reinterpret_cast<const unsigned char*>(source);
  const size_t length = std::strlen(source);

  bool valid = true;
  bool representable = true;
  for (size_t i = 0; i < length && valid;) {
    if (text[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const uint32_t sequence = DecodeSequence(text + i, &codePoint);
    if (sequence == 0) {
      valid = false;
    } else {
      if (OemByte(codePoint) == 0) representable = false;
      i += sequence;
    }
  }
  if (!valid || !representable) {
    // Never a "?" in place of a character: two names could then become one.
    std::memmove(destination, source, length + 1);
    keptUtf8 = valid;
    return TRUE;
  }

  // Each output byte stands for at least one input byte, so converting in
  // place (source == destination, as Windows allows) is safe.
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    if (text[i] < 0x80) {
      destination[out++] = static_cast<char>(text[i++]);
      continue;
    }
    uint32_t codePoint = 0;
    i += DecodeSequence(text + i, &codePoint);
    destination[out++] = static_cast<char>(OemByte(codePoint));
  }
  destination[out] = '\0';
  return TRUE;
}

bool LastOemConversionKeptUtf8() { return keptUtf8; }

ZipName ZipStoredName(LPCSTR name) {
  // Host 3 names are the file system's bytes; only the flag needs deciding.
  const unsigned char* text = reinterpret_cast<const unsigned char*>(name);
  const size_t length = std::strlen(name);
  bool ascii = true;
  bool valid = true;
  for (size_t i = 0; i < length && valid;) {
    if (text[i] < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    uint32_t codePoint = 0;
    const uint32_t sequence = DecodeSequence(text + i, &codePoint);
    valid = sequence != 0;
    i += sequence;
  }
  ZipName zipName;
  zipName.stored.assign(name, length);
  zipName.utf8 = valid && !ascii;
  return zipName;
}
