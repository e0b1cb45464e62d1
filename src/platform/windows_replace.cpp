// Replacing a file on Windows: what the program needs beyond the system's own calls.
#include "platform/winapi.h"

namespace {

// FILETIME counts 100 ns units from 1601-01-01, 11644473600 s before 1970.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kSecondsBefore1970 = 11644473600;

FileInstant InstantOf(const FILETIME& time) {
  const int64_t units = static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return FileInstant{units / kUnitsPerSecond - kSecondsBefore1970,
                     static_cast<uint32_t>(units % kUnitsPerSecond * 100)};
}

FILETIME FileTimeOf(const FileInstant& instant) {
  const uint64_t units = static_cast<uint64_t>((instant.seconds + kSecondsBefore1970) * kUnitsPerSecond +
                                               instant.nanoseconds / 100);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(units);
  time.dwHighDateTime = static_cast<DWORD>(units >> 32);
  return time;
}

}  // namespace

bool GetOpenFileState(HANDLE file, FileState* state) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  state->identity.volume = info.dwVolumeSerialNumber;
  state->identity.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  state->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state->links = info.nNumberOfLinks;
  state->lastAccess = InstantOf(info.ftLastAccessTime);
  state->lastWrite = InstantOf(info.ftLastWriteTime);
  return true;
}

BOOL CopyReplacedFileMode(HANDLE replaced, HANDLE replacement) {
  // A new file is made with the directory's inherited access already.
  if (replaced == nullptr) return TRUE;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(replaced, &info)) return FALSE;
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  const DWORD kept = info.dwFileAttributes & kKept;
  // Times of 0 stay as they are.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(replacement, FileBasicInfo, &basic, sizeof basic);
}

BOOL SetOpenFileTimes(HANDLE file, const FileInstant& lastAccess, const FileInstant& lastWrite) {
  const FILETIME access = FileTimeOf(lastAccess);
  const FILETIME write = FileTimeOf(lastWrite);
  return SetFileTime(file, nullptr, &access, &write);
}
