/*
 * Converts text between UTF-8 and UTF-16 by asking the system for the size first and converting
 * second, and hands results out through caller-sized buffers.
 */
#include "platform/windows_text.h"

#include <climits>
#include <cstring>

namespace windows {

bool WideFromUtf8(const char* text, std::wstring* wide) {
  wide->clear();
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const size_t bytes = std::strlen(text);
  // MultiByteToWideChar fails on a zero length, so empty text has to succeed here.
  if (bytes == 0) return true;
  if (bytes > INT_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const int length = static_cast<int>(bytes);
  // The explicit length leaves the terminator out of the count: the two bytes of U+00E9 give one
  // unit.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (units <= 0) return false;  // the system's ERROR_NO_UNICODE_TRANSLATION
  wide->resize(static_cast<size_t>(units));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide->data(), units);
  return true;
}

std::string Utf8FromWide(const wchar_t* text, size_t length) {
  std::string utf8;
  // A UTF-16 unit takes at most 3 UTF-8 bytes, so the byte count stays within an int.
  if (length == 0 || length > INT_MAX / 3) return utf8;
  const int units = static_cast<int>(length);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return utf8;
  utf8.resize(static_cast<size_t>(bytes));
  WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

DWORD GiveString(const std::string& text, LPSTR buffer, DWORD size) {
  // The terminator needs room too: "abc" with size 3 returns 4, with size 4 it is copied and
  // returns 3.
  if (buffer == nullptr || text.size() >= size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace windows
