// Files on Windows: what the program needs beyond the system's own calls.
#include <cstdio>
#include <cstring>

#include "platform/winapi.h"

bool GetFileIdentity(LPCSTR path, FileIdentity* identity) {
  // Backup semantics open directories too; no access is asked for.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!known) {
    SetLastError(error);
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

const char* LastErrorText() {
  thread_local char text[512];
  const DWORD error = GetLastError();
  if (error == 0) return "";
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof(text), nullptr);
  size_t end = length;
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '.')) {
    --end;
  }
  if (end == 0) {
    std::snprintf(text, sizeof(text), "error %lu", static_cast<unsigned long>(error));
    return text;
  }
  text[end] = '\0';
  return text;
}

bool GetFileMode(LPCSTR, uint32_t*) { return false; }
