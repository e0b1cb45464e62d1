// The program's strings are UTF-8; the system's wide calls take UTF-16.
// Nothing outside src/platform/ includes this.
#pragma once

#include <string>

#include "platform/winapi.h"

namespace windows {

// False, with the last error set, when text is not valid UTF-8.
bool WideFromUtf8(const char* text, std::wstring* wide);

// An unpaired surrogate (which NTFS allows in a name) becomes U+FFFD.
std::string Utf8FromWide(const wchar_t* text, size_t length);
inline std::string Utf8FromWide(const std::wstring& text) { return Utf8FromWide(text.data(), text.size()); }

// How the A calls give a string: with its terminator when that fits size
// bytes, returning its length; otherwise the size it needs, terminator
// counted, and the buffer untouched.
DWORD GiveString(const std::string& text, LPSTR buffer, DWORD size);

}  // namespace windows
