// Stored names for host system 0 are read in the OEM code page. The system
// lists names in its ANSI code page; each is converted when every character
// has a place in the OEM code page, and otherwise kept as UTF-8 (and flagged
// so), never with a stand-in character: two names could then become one.
#include <cstring>

#include "platform/winapi.h"

#undef CharToOemA  // the system's own from here on

namespace {

bool keptUtf8 = false;

// Room for the longest name the system's conversion could give for a name
// within the path limit.
constexpr int kNameLimit = MAX_PATH;

// The system's conversion, for names that have no exact Unicode form or whose
// exact form would not fit the caller's buffer.
BOOL SystemConversion(LPCSTR source, LPSTR destination) { return CharToOemA(source, destination); }

// text converted to code page, or -1 when a character has no place there or the
// result (with its terminator) does not fit size bytes.
int ExactConversion(UINT codePage, const WCHAR* text, int textLength, char* out, int size) {
  BOOL lost = FALSE;
  const bool utf8 = codePage == CP_UTF8;
  // UTF-8 holds every character; the loss test and its flag are not allowed there.
  const int length = WideCharToMultiByte(codePage, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text, textLength, out, size,
                                         nullptr, utf8 ? nullptr : &lost);
  if (length <= 0 || lost) return -1;
  if (!utf8) {
    // The loss flag misses characters that map to another character of the
    // page; the way back shows them.
    WCHAR back[kNameLimit + 1];
    const int backLength = MultiByteToWideChar(codePage, 0, out, length, back, kNameLimit + 1);
    if (backLength != textLength || std::memcmp(back, text, sizeof(WCHAR) * static_cast<size_t>(textLength)) != 0) {
      return -1;
    }
  }
  return length;
}

}  // namespace

BOOL VelmorzeCharToOem(LPCSTR source, LPSTR destination) {
  keptUtf8 = false;
  if (source == nullptr || destination == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  WCHAR wide[kNameLimit + 1];
  const int wideLength = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, source, -1, wide, kNameLimit + 1);
  if (wideLength <= 0) return SystemConversion(source, destination);

  // Both results carry the terminator; source and destination may be one buffer.
  char converted[kNameLimit + 1];
  const UINT oem = GetOEMCP();
  int length = ExactConversion(oem, wide, wideLength, converted, kNameLimit + 1);
  bool utf8 = oem == CP_UTF8;
  if (length < 0) {
    length = ExactConversion(CP_UTF8, wide, wideLength, converted, kNameLimit + 1);
    utf8 = true;
  }
  if (length < 0) return SystemConversion(source, destination);

  std::memcpy(destination, converted, static_cast<size_t>(length));
  // Only a name outside ASCII needs the flag.
  for (int i = 0; utf8 && i < length; ++i) {
    if (static_cast<unsigned char>(converted[i]) >= 0x80) keptUtf8 = true;
  }
  return TRUE;
}

bool LastOemConversionKeptUtf8() { return keptUtf8; }
