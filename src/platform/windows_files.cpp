// Files on Windows: the program's UTF-8 names on the system's wide calls,
// and what the program needs beyond the system's own calls.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/windows_paths.h"
#include "platform/windows_text.h"
#include "platform/winapi.h"

// Carries the program's UTF-8 file names to the wide system calls and brings results back as
// UTF-8. A call that takes a name first has windows::SystemPath build the wide path; when that
// fails, the system call is not made and the caller gets that call's own failure value. Temporary
// names and file identities open their files through VelmorzeCreateFile, so they follow the same
// path rules. The thread's last error links the calls, so LastErrorText must run before another
// system call replaces the code.
HANDLE VelmorzeCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD attributes, HANDLE templateFile) {
  std::wstring path;
  if (!windows::SystemPath(name, &path)) return INVALID_HANDLE_VALUE;
  return CreateFileW(path.c_str(), access, share, security, disposition, attributes, templateFile);
}

BOOL VelmorzeDeleteFile(LPCSTR name) {
  std::wstring path;
  return windows::SystemPath(name, &path) && DeleteFileW(path.c_str());
}

// Both names are converted before anything moves, so a target that cannot be converted leaves the
// existing file where it was.
BOOL VelmorzeMoveFileEx(LPCSTR existing, LPCSTR target, DWORD flags) {
  std::wstring from;
  std::wstring to;
  return windows::SystemPath(existing, &from) && windows::SystemPath(target, &to) &&
         MoveFileExW(from.c_str(), to.c_str(), flags);
}

DWORD VelmorzeGetFileAttributes(LPCSTR name) {
  std::wstring path;
  if (!windows::SystemPath(name, &path)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(path.c_str());
}

BOOL VelmorzeSetFileAttributes(LPCSTR name, DWORD attributes) {
  std::wstring path;
  return windows::SystemPath(name, &path) && SetFileAttributesW(path.c_str(), attributes);
}

DWORD VelmorzeGetTempPath(DWORD size, LPSTR buffer) {
  std::wstring wide(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(wide.size()), wide.data());
  // On success the length excludes the terminator, otherwise it is the size needed with it. A path
  // of 300 units returns 301 first, then 300 in a buffer of 301.
  if (length >= wide.size()) {
    wide.resize(length);
    length = GetTempPathW(length, wide.data());
    if (length >= wide.size()) length = 0;  // changed meanwhile
  }
  if (length == 0) return 0;
  // A relative TMP or TEMP is taken against the program's current directory
  // now, not against whichever is current when the name is used.
  std::string directory = windows::Utf8FromWide(wide.data(), length);
  std::wstring full;
  if (windows::FullPath(directory.c_str(), &full)) {
    directory = windows::Utf8FromWide(full);
    if (directory.back() != '\\') directory += '\\';
  }
  return windows::GiveString(directory, buffer, size);
}

// A nonzero unique only composes the name, with no look at the disk. With 0 an empty file is
// created to hold the name, and it is the caller's to delete.
UINT VelmorzeGetTempFileName(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  if (path == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Directory, up to three characters of prefix, four hex digits, ".tmp":
  // within the host's path limit, which the caller's buffer holds.
  std::string name = path;
  if (!name.empty() && name.back() != '\\' && name.back() != '/') name += '\\';
  if (prefix != nullptr) name.append(prefix, strnlen(prefix, 3));
  const size_t stem = name.size();
  if (stem + 8 > kHostPathLimit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  const auto named = [&](UINT number) {
    // The mask keeps the number at four digits, so 0x1A gives "001A" and the ending is the 8 bytes
    // checked above.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", number & 0xFFFFu);
    name.resize(stem);
    name += digits;
    name += ".tmp";
  };
  if (unique != 0) {
    named(unique);
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);
    return unique;
  }
  // Any starting point will do; the exclusive create decides.
  const UINT start = GetTickCount() ^ (GetCurrentProcessId() << 7);
  for (UINT attempt = 0; attempt < 0xFFFFu; ++attempt) {
    // A sum of 65534 gives 65535, and 65535 wraps to 1. A 0 would read as failure to the caller.
    const UINT number = (start + attempt) % 0xFFFFu + 1;  // 1..65535, never 0
    named(number);
    // CREATE_NEW tests and claims the name in one step, so two processes cannot both get it.
    HANDLE file = VelmorzeCreateFile(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      return number;
    }
    const DWORD error = GetLastError();
    // Only a taken name is worth another number; other errors end the search and stay for the
    // caller.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

bool GetFileIdentity(LPCSTR path, FileIdentity* identity) {
  // Backup semantics open directories too; no access is asked for.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  // Saved first because CloseHandle may replace it.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!known) {
    SetLastError(error);
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  // Widened before the shift, which would be undefined on 32 bits: high 1 and low 2 give
  // 0x100000002.
  identity->index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

const char* LastErrorText() {
  // The next failure described on this thread overwrites the text, so a caller that keeps it must
  // copy it.
  thread_local char text[512];
  const DWORD error = GetLastError();
  if (error == 0) return "";
  wchar_t wide[256];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      wide, sizeof(wide) / sizeof(wide[0]), nullptr);
  // "Access is denied.\r\n" becomes "Access is denied". A length of 0, when the system has no
  // message, leads to the numeric form below.
  std::string reason = windows::Utf8FromWide(wide, length);
  while (!reason.empty() && std::strchr("\r\n .", reason.back()) != nullptr) reason.pop_back();
  if (reason.empty() || reason.size() >= sizeof(text)) {
    std::snprintf(text, sizeof(text), "error %lu", static_cast<unsigned long>(error));
  } else {
    std::memcpy(text, reason.c_str(), reason.size() + 1);
  }
  SetLastError(error);
  return text;
}

bool GetFileMode(LPCSTR, uint32_t*) { return false; }
bool GetLinkMode(LPCSTR, uint32_t*) { return false; }

HANDLE CreateTempFile(LPCSTR directory, LPCSTR prefix, LPSTR tempFileName) {
  if (directory == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string name = directory;
  if (!name.empty() && name.back() != '\\' && name.back() != '/') name += '\\';
  if (prefix != nullptr) name.append(prefix, strnlen(prefix, 3));
  const size_t stem = name.size();
  if (stem + 8 > kHostPathLimit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // Any starting point will do; the exclusive create decides.
  const UINT start = GetTickCount() ^ (GetCurrentProcessId() << 7);
  for (UINT attempt = 0; attempt < 0xFFFFu; ++attempt) {
    const UINT number = (start + attempt) % 0xFFFFu + 1;  // 1..65535, never 0
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04X.tmp", number);
    name.resize(stem);
    name += digits;
    // Others may read it, and rename it only as the run itself does; DELETE
    // lets the run delete it through this handle.
    HANDLE file = VelmorzeCreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      return file;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

bool NameStillNamesFile(LPCSTR name, HANDLE file) {
  // The name itself, not what a reparse point under it leads to.
  HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION namedInfo;
  BY_HANDLE_FILE_INFORMATION openInfo;
  const bool known = GetFileInformationByHandle(named, &namedInfo) && GetFileInformationByHandle(file, &openInfo);
  CloseHandle(named);
  return known && (namedInfo.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         namedInfo.dwVolumeSerialNumber == openInfo.dwVolumeSerialNumber &&
         namedInfo.nFileIndexHigh == openInfo.nFileIndexHigh && namedInfo.nFileIndexLow == openInfo.nFileIndexLow;
}

BOOL MoveOpenFile(HANDLE, LPCSTR name, LPCSTR target) {
  // A read-only file cannot be replaced: it loses the attribute for the move,
  // and gets it back if the move fails. The new file has its own already.
  const DWORD attributes = VelmorzeGetFileAttributes(target);
  const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !VelmorzeSetFileAttributes(target, attributes & ~FILE_ATTRIBUTE_READONLY)) return FALSE;
  if (VelmorzeMoveFileEx(name, target, MOVEFILE_REPLACE_EXISTING)) return TRUE;
  const DWORD error = GetLastError();
  if (readOnly) VelmorzeSetFileAttributes(target, attributes);
  SetLastError(error);
  return FALSE;
}

BOOL DeleteOpenFile(HANDLE file, LPCSTR) {
  // Through the handle: only this very file goes, whatever its name is now.
  // A read-only file would refuse.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
  // Its one member's name is also the name of a macro.
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

std::string ResolveFileLinks(LPCSTR path) { return path != nullptr ? path : ""; }
