// Stored names and full directory paths on Windows.
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"

std::string ZipStoredName(LPCSTR name, bool* utf8) {
  // The conversion may give a longer text than its source (UTF-8 in place of
  // single bytes), up to its own name limit; the buffer has room for both.
  std::vector<char> converted(std::strlen(name) * 3 + MAX_PATH + 1, '\0');
  CharToOemA(name, converted.data());
  *utf8 = LastOemConversionKeptUtf8();
  return std::string(converted.data());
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
