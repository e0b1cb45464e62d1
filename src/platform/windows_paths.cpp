// The program's current directory on Windows, and the full paths made from it.
//
// The system keeps a current directory of at most 259 characters. Below that
// the system's is the program's; a longer one is kept here, and every path the
// program gives the platform layer is made full against it, so that only full
// paths reach the system. Once anything else changes the system's current
// directory, the system's counts again.
#include "platform/windows_paths.h"

#include <cwctype>

#include "platform/windows_text.h"

namespace {

SRWLOCK currentLock = SRWLOCK_INIT;
std::wstring longCurrent;    // full, no trailing separator; empty while the system's is the program's
std::wstring systemAtLong;   // the system's when longCurrent was set

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWith(const std::wstring& text, const wchar_t* start) { return text.rfind(start, 0) == 0; }

// The system's own normalisation of a path that is already full or that the
// system resolves by itself (another drive's current directory).
bool Normalised(const std::wstring& path, std::wstring* full) {
  DWORD size = MAX_PATH;
  for (;;) {
    full->resize(size);
    const DWORD length = GetFullPathNameW(path.c_str(), size, full->data(), nullptr);
    if (length == 0) return false;
    if (length < size) {
      full->resize(length);
      return true;
    }
    size = length;  // too small: the size needed
  }
}

void DropTrailingSeparators(std::wstring* path) {
  while (path->size() > 3 && IsSeparator(path->back()) && (*path)[path->size() - 2] != L':') path->pop_back();
}

std::wstring SystemCurrentDirectory() {
  std::wstring directory;
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size != 0) {
    directory.resize(size);
    directory.resize(GetCurrentDirectoryW(size, directory.data()));
  }
  return directory;
}

std::wstring CurrentDirectory() {
  std::wstring directory = SystemCurrentDirectory();
  AcquireSRWLockShared(&currentLock);
  if (!longCurrent.empty() && directory == systemAtLong) directory = longCurrent;
  ReleaseSRWLockShared(&currentLock);
  DropTrailingSeparators(&directory);
  return directory;
}

// "X:" or "\\server\share" of a full path.
std::wstring RootOf(const std::wstring& full) {
  if (full.size() >= 2 && full[1] == L':') return full.substr(0, 2);
  size_t end = 2;
  for (int component = 0; component < 2 && end < full.size(); ++component) {
    end = full.find(L'\\', end + 1);
    if (end == std::wstring::npos) return full;
  }
  return full.substr(0, end);
}

// path joined to the current directory as the system would; path itself
// when it is full already or the system has to resolve it.
std::wstring Joined(const std::wstring& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return path;  // UNC or device
  const std::wstring base = CurrentDirectory();
  if (base.empty()) return path;  // the system's error comes with its own resolution
  const bool baseHasDrive = base.size() >= 2 && base[1] == L':';
  std::wstring rest = path;
  if (path.size() >= 2 && path[1] == L':') {
    if (path.size() >= 3 && IsSeparator(path[2])) return path;
    // "X:name" is relative to drive X's current directory: ours only for our drive.
    if (!baseHasDrive || std::towupper(path[0]) != std::towupper(base[0])) return path;
    rest = path.substr(2);
  } else if (!path.empty() && IsSeparator(path[0])) {
    return RootOf(base) + path;
  }
  if (rest.empty()) return base;
  return IsSeparator(base.back()) ? base + rest : base + L'\\' + rest;
}

}  // namespace

namespace windows {

bool FullPath(LPCSTR path, std::wstring* full) {
  std::wstring wide;
  if (!WideFromUtf8(path, &wide)) return false;
  if (wide.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Already in the system's own form: nothing may be changed.
  if (StartsWith(wide, L"\\\\?\\")) {
    *full = wide;
    return true;
  }
  return Normalised(Joined(wide), full);
}

bool SystemPath(LPCSTR path, std::wstring* system) {
  std::wstring full;
  if (!FullPath(path, &full)) return false;
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
    *system = full;
  } else if (StartsWith(full, L"\\\\")) {
    *system = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *system = L"\\\\?\\" + full;
  }
  return true;
}

}  // namespace windows

DWORD VelmorzeGetCurrentDirectory(DWORD size, LPSTR buffer) {
  const std::string text = windows::Utf8FromWide(CurrentDirectory());
  if (text.empty()) return 0;
  return windows::GiveString(text, buffer, size);
}

BOOL VelmorzeSetCurrentDirectory(LPCSTR path) {
  std::wstring full;
  if (!windows::FullPath(path, &full)) return FALSE;
  DropTrailingSeparators(&full);
  if (full.size() < MAX_PATH - 1) {
    if (!SetCurrentDirectoryW(full.c_str())) return FALSE;
    AcquireSRWLockExclusive(&currentLock);
    longCurrent.clear();
    ReleaseSRWLockExclusive(&currentLock);
    return TRUE;
  }
  std::wstring system;
  if (!windows::SystemPath(path, &system)) return FALSE;
  const DWORD attributes = GetFileAttributesW(system.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  const std::wstring systemNow = SystemCurrentDirectory();
  AcquireSRWLockExclusive(&currentLock);
  longCurrent = full;
  systemAtLong = systemNow;
  ReleaseSRWLockExclusive(&currentLock);
  return TRUE;
}

DWORD VelmorzeGetFullPathName(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  std::wstring full;
  if (!windows::FullPath(name, &full)) return 0;
  const std::string text = windows::Utf8FromWide(full);
  const DWORD length = windows::GiveString(text, buffer, size);
  if (filePart != nullptr && length == text.size()) {
    const size_t slash = text.find_last_of('\\');
    const bool named = slash != std::string::npos && slash + 1 < text.size();
    *filePart = named ? buffer + slash + 1 : nullptr;
  }
  return length;
}
