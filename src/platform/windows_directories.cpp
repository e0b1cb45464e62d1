// Directory listings on Windows, with the names in UTF-8.
#include <cstring>
#include <string>

#include "platform/windows_paths.h"
#include "platform/windows_text.h"
#include "platform/winapi.h"

namespace {

// A name of up to 259 UTF-16 units takes at most three bytes a unit.
static_assert(sizeof(VelmorzeFindData::cFileName) >= 3 * (MAX_PATH - 1) + 1);

template <size_t kUnits>
void CopyName(const wchar_t (&name)[kUnits], char* out, size_t size) {
  const std::string text = windows::Utf8FromWide(name, wcsnlen(name, kUnits));
  const size_t length = text.size() < size ? text.size() : size - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

void Fill(const WIN32_FIND_DATAW& wide, VelmorzeFindData* data) {
  data->dwFileAttributes = wide.dwFileAttributes;
  data->ftCreationTime = wide.ftCreationTime;
  data->ftLastAccessTime = wide.ftLastAccessTime;
  data->ftLastWriteTime = wide.ftLastWriteTime;
  data->nFileSizeHigh = wide.nFileSizeHigh;
  data->nFileSizeLow = wide.nFileSizeLow;
  data->dwReserved0 = wide.dwReserved0;
  data->dwReserved1 = wide.dwReserved1;
  CopyName(wide.cFileName, data->cFileName, sizeof(data->cFileName));
  CopyName(wide.cAlternateFileName, data->cAlternateFileName, sizeof(data->cAlternateFileName));
}

}  // namespace

HANDLE VelmorzeFindFirstFile(LPCSTR pattern, VelmorzeFindData* data) {
  if (pattern == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Only the directory is made full: the system reads the last component as
  // a mask, in which a final dot has a meaning of its own.
  const std::string text = pattern;
  const size_t slash = text.find_last_of("\\/");
  const bool driveOnly = slash == std::string::npos && text.size() >= 2 && text[1] == ':';
  const size_t maskStart = slash != std::string::npos ? slash + 1 : driveOnly ? 2 : 0;
  std::string directory = text.substr(0, maskStart);
  if (slash == std::string::npos) directory += ".";  // the current directory, of the drive named if one is
  std::wstring mask;
  std::wstring path;
  if (!windows::WideFromUtf8(text.c_str() + maskStart, &mask) || !windows::SystemPath(directory.c_str(), &path)) {
    return INVALID_HANDLE_VALUE;
  }
  if (path.back() != L'\\') path += L'\\';
  path += mask;
  WIN32_FIND_DATAW wide;
  HANDLE find = FindFirstFileW(path.c_str(), &wide);
  if (find != INVALID_HANDLE_VALUE) Fill(wide, data);
  return find;
}

BOOL VelmorzeFindNextFile(HANDLE find, VelmorzeFindData* data) {
  WIN32_FIND_DATAW wide;
  if (!FindNextFileW(find, &wide)) return FALSE;
  Fill(wide, data);
  return TRUE;
}
