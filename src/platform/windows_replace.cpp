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
