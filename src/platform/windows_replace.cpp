// Replacing a file on Windows: what the program needs beyond the system's own calls.
#include "platform/winapi.h"

BOOL CopyReplacedFileMode(LPCSTR replaced, LPCSTR replacement) {
  const DWORD attributes = GetFileAttributesA(replaced);
  // A new file is made with the directory's inherited access already.
  if (attributes == INVALID_FILE_ATTRIBUTES) return TRUE;
  // Read-only would keep the rename from replacing anything; the old archive
  // was found writable before any work was done.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  const DWORD kept = attributes & kKept;
  return SetFileAttributesA(replacement, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
}

BOOL CopyFileTimes(LPCSTR replaced, LPCSTR replacement) {
  FILETIME access;
  FILETIME write;
  HANDLE from = CreateFileA(replaced, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (from == INVALID_HANDLE_VALUE) return FALSE;
  const BOOL read = GetFileTime(from, nullptr, &access, &write);
  CloseHandle(from);
  if (!read) return FALSE;
  HANDLE to = CreateFileA(replacement, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (to == INVALID_HANDLE_VALUE) return FALSE;
  const BOOL written = SetFileTime(to, nullptr, &access, &write);
  // Keeps the last error of a failed SetFileTime over that of the close.
  const DWORD error = GetLastError();
  CloseHandle(to);
  if (!written) SetLastError(error);
  return written;
}
