// Stored names for host system 0 are read in the OEM code page. A name (UTF-8,
// as the platform layer gives it) is converted when every character has a
// place in the OEM code page, and otherwise kept as UTF-8 (and flagged so),
// never with a stand-in character: two names could then become one.
#include <cstring>
#include <string>

#include "platform/windows_text.h"
#include "platform/winapi.h"

namespace {

bool keptUtf8 = false;

// text in the OEM code page, or false when a character has no place there.
bool OemConversion(const std::wstring& text, std::string* out) {
  const UINT oem = GetOEMCP();
  const int units = static_cast<int>(text.size());
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(oem, WC_NO_BEST_FIT_CHARS, text.data(), units, nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return false;
  out->resize(static_cast<size_t>(length));
  WideCharToMultiByte(oem, WC_NO_BEST_FIT_CHARS, text.data(), units, out->data(), length, nullptr, &lost);
  if (lost) return false;
  // The loss flag misses characters that map to another character of the
  // page; the way back shows them.
  std::wstring back(text.size() + 1, L'\0');
  const int backLength = MultiByteToWideChar(oem, 0, out->data(), length, back.data(), units + 1);
  return backLength == units && back.compare(0, text.size(), text) == 0;
}

}  // namespace

BOOL VelmorzeCharToOem(LPCSTR source, LPSTR destination) {
  keptUtf8 = false;
  if (source == nullptr || destination == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t sourceLength = std::strlen(source);
  std::wstring wide;
  std::string oem;
  // UTF-8 takes at least as many bytes as the OEM form, so either result fits
  // where the source did, as with the system's own call (source and
  // destination may be one buffer).
  const bool valid = windows::WideFromUtf8(source, &wide);
  if (valid && GetOEMCP() != CP_UTF8 && OemConversion(wide, &oem)) {
    std::memcpy(destination, oem.c_str(), oem.size() + 1);
    return TRUE;
  }
  std::memmove(destination, source, sourceLength + 1);
  // Only a name outside ASCII needs the flag; bytes that are not UTF-8 go as
  // they are, unflagged.
  for (size_t i = 0; valid && i < sourceLength; ++i) {
    if (static_cast<unsigned char>(source[i]) >= 0x80) keptUtf8 = true;
  }
  return TRUE;
}

bool LastOemConversionKeptUtf8() { return keptUtf8; }
