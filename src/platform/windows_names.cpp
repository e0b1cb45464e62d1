// Stored names and full directory paths on Windows.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows_text.h"
#include "platform/winapi.h"

ZipName ZipStoredName(LPCSTR name) {
  // The conversion may give a longer text than its source (UTF-8 in place of
  // single bytes), up to its own name limit; the buffer has room for both.
  std::vector<char> converted(std::strlen(name) * 3 + MAX_PATH + 1, '\0');
  CharToOemA(name, converted.data());
  ZipName zipName;
  zipName.stored = converted.data();
  zipName.utf8 = LastOemConversionKeptUtf8();
  // Unflagged bytes outside ASCII are the OEM code page's only when the
  // source was UTF-8: bytes that were not are kept as they came.
  const bool outsideAscii = std::any_of(zipName.stored.begin(), zipName.stored.end(),
                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::wstring wide;
  if (!zipName.utf8 && outsideAscii && windows::WideFromUtf8(name, &wide)) zipName.unicodePath = name;
  return zipName;
}

bool ResolveDirectoryPath(LPCSTR path, std::string* full) {
  const DWORD needed = GetFullPathNameA(path, 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::vector<char> buffer(needed + 1, '\0');
  const DWORD length = GetFullPathNameA(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return false;
  const DWORD attributes = GetFileAttributesA(buffer.data());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  full->assign(buffer.data(), length);
  return true;
}
