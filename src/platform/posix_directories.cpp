// Directories on POSIX: the current directory, full path names, attributes,
// wildcard listings and path splitting.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/posix_internal.h"
#include "platform/winapi.h"

namespace {

// One listing: every matching entry, read and sorted when it is opened.
struct FindState {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next;
};

// Pattern elements besides literal bytes (0..255). Patterns match as the
// shell matches them: "*" any run of characters, "?" exactly one, and every
// other byte itself, a dot included ("notes." is no "notes", "*." only finds
// names that end in a dot). Letters match only themselves: the file systems
// here tell "A.txt" from "a.txt". Unlike the shell, "*" also takes a leading
// dot: a directory stands for all the files in it, hidden ones included.
constexpr int kStar = 256;    // any run of characters
constexpr int kAnyOne = 257;  // one character

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

std::vector<int> TranslatePattern(const char* pattern) {
  std::vector<int> elements;
  for (const char* p = pattern; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '*') {
      if (elements.empty() || elements.back() != kStar) elements.push_back(kStar);  // "**" is "*"
    } else {
      elements.push_back(c == '?' ? kAnyOne : c);
    }
  }
  return elements;
}

// "?" takes one character: a well-formed UTF-8 sequence as a whole, any
// other byte by itself, so that "caf?.txt" finds "caf\xC3\xA9.txt" as a shell
// in a UTF-8 locale would.
bool MatchesPattern(const std::vector<int>& pattern, const char* name) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(name);
  const size_t length = std::strlen(name);
  const size_t width = pattern.size() + 1;
  // reached[i * width + p]: pattern position p stands at byte i of the name.
  std::vector<char> reached((length + 1) * width, 0);
  reached[0] = 1;
  for (size_t i = 0; i <= length; ++i) {
    char* states = &reached[i * width];
    // A star may take nothing; the moves all go forward, so one sweep closes the set.
    for (size_t p = 0; p < pattern.size(); ++p) {
      if (states[p] && pattern[p] == kStar) states[p + 1] = 1;
    }
    if (i == length) break;
    const unsigned char c = text[i];
    uint32_t codePoint = 0;
    const uint32_t sequence = c >= 0x80 ? posix::DecodeSequence(text + i, &codePoint) : 1;
    char* next = &reached[(i + 1) * width];
    char* afterCharacter = &reached[(i + (sequence != 0 ? sequence : 1)) * width];
    for (size_t p = 0; p < pattern.size(); ++p) {
      if (!states[p]) continue;
      const int element = pattern[p];
      if (element == kStar) {
        next[p] = 1;
      } else if (element == kAnyOne) {
        afterCharacter[p + 1] = 1;
      } else if (element == c) {
        next[p + 1] = 1;
      }
    }
  }
  return reached[length * width + pattern.size()] != 0;
}

// Case-insensitive first, bytes second, so that the order never depends on
// the file system's own.
bool ListedBefore(const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.cFileName);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.cFileName);
  for (size_t i = 0;; ++i) {
    const unsigned char p = Lower(x[i]);
    const unsigned char q = Lower(y[i]);
    if (p != q) return p < q;
    if (p == 0) break;
  }
  return std::strcmp(a.cFileName, b.cFileName) < 0;
}

void FillFindData(const char* name, const struct stat& info, WIN32_FIND_DATAA* data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = posix::AttributesFromMode(info.st_mode);
  if (!posix::FileTimeFromTimespec(info.st_ctim, &data->ftCreationTime)) data->ftCreationTime = FILETIME{0, 0};
  if (!posix::FileTimeFromTimespec(info.st_atim, &data->ftLastAccessTime)) data->ftLastAccessTime = FILETIME{0, 0};
  if (!posix::FileTimeFromTimespec(info.st_mtim, &data->ftLastWriteTime)) data->ftLastWriteTime = FILETIME{0, 0};
  if (S_ISREG(info.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
  }
  std::memcpy(data->cFileName, name, std::strlen(name) + 1);
}

void CopyTruncated(char* destination, const char* source, size_t length) {
  constexpr size_t kComponentLimit = 255;  // the runtime's buffers hold 256 bytes
  if (destination == nullptr) return;
  length = std::min(length, kComponentLimit);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

}  // namespace

namespace posix {

DWORD AttributesFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | ((mode & S_IWUSR) == 0 ? FILE_ATTRIBUTE_READONLY : 0);
}

}  // namespace posix

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  char* current = getcwd(nullptr, 0);
  if (current == nullptr) {
    posix::SetErrorFromErrno();
    return 0;
  }
  const size_t length = std::strlen(current);
  DWORD result;
  if (buffer == nullptr || length + 1 > size) {
    result = static_cast<DWORD>(length + 1);  // the size needed, terminator included
  } else {
    std::memcpy(buffer, current, length + 1);
    result = static_cast<DWORD>(length);
  }
  std::free(current);
  return result;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return FALSE;
  }
  if (chdir(path) != 0) {
    posix::SetErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(posix::kErrorInvalidName);
    return 0;
  }
  std::string input;
  if (name[0] != '/') {
    char* current = getcwd(nullptr, 0);
    if (current == nullptr) {
      posix::SetErrorFromErrno();
      return 0;
    }
    input = current;
    std::free(current);
    input += '/';
  }
  input += name;

  // "." and ".." are resolved on the text alone, as Windows does; links are not followed.
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('/', start);
    if (end == std::string::npos) end = input.size();
    const std::string component = input.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& component : components) result += "/" + component;
  if (result.empty() || input.back() == '/') result += '/';  // the root, or a name that ended with "/"

  const size_t length = result.size();
  if (buffer == nullptr || length + 1 > size) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, result.c_str(), length + 1);
  if (filePart != nullptr) *filePart = result.back() == '/' ? nullptr : buffer + result.rfind('/') + 1;
  return static_cast<DWORD>(length);
}

bool ResolveDirectoryPath(LPCSTR path, std::string* full) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return false;
  }
  const std::unique_ptr<char, void (*)(void*)> resolved(realpath(path, nullptr), std::free);
  if (resolved == nullptr) {
    posix::SetErrorFromErrno();
    return false;
  }
  struct stat info;
  if (stat(resolved.get(), &info) != 0) {
    posix::SetErrorFromErrno();
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    posix::SetErrorFromErrno();
    return false;
  }
  full->assign(resolved.get());
  return true;
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(posix::kErrorPathNotFound);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat info;
  if (stat(name, &info) != 0) {
    posix::SetErrorFromErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  return posix::AttributesFromMode(info.st_mode);
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return INVALID_HANDLE_VALUE;
  }
  const char* slash = std::strrchr(pattern, '/');
  std::string directory = ".";
  const char* namePattern = pattern;
  if (slash != nullptr) {
    directory.assign(pattern, static_cast<size_t>(slash - pattern));
    if (directory.empty()) directory.assign(1, '/');
    namePattern = slash + 1;
  }
  if (namePattern[0] == '\0') {
    SetLastError(posix::kErrorFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  const std::vector<int> elements = TranslatePattern(namePattern);

  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    SetLastError(errno == ENOENT ? posix::kErrorPathNotFound : posix::ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  FindState* state = new (std::nothrow) FindState;
  if (state == nullptr) {
    closedir(listing);
    SetLastError(posix::kErrorNotEnoughMemory);
    return INVALID_HANDLE_VALUE;
  }
  state->next = 0;
  const int directoryFd = dirfd(listing);
  bool failed = false;
  try {
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(listing);
      if (entry == nullptr) {
        failed = errno != 0;
        break;
      }
      const char* name = entry->d_name;
      if (std::strlen(name) >= MAX_PATH || !MatchesPattern(elements, name)) continue;
      struct stat info;
      if (fstatat(directoryFd, name, &info, 0) != 0) continue;  // vanished, or a dangling link
      // Windows has no pipes, sockets or devices; opening one could block the run.
      if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) continue;
      WIN32_FIND_DATAA found;
      FillFindData(name, info, &found);
      state->entries.push_back(found);
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    failed = true;
  }
  if (failed) posix::SetErrorFromErrno();
  closedir(listing);
  if (failed || state->entries.empty()) {
    delete state;
    if (!failed) SetLastError(posix::kErrorFileNotFound);
    return INVALID_HANDLE_VALUE;
  }
  std::sort(state->entries.begin(), state->entries.end(), ListedBefore);
  *data = state->entries[0];
  state->next = 1;
  return state;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (find == nullptr || find == INVALID_HANDLE_VALUE || data == nullptr) {
    SetLastError(posix::kErrorInvalidHandle);
    return FALSE;
  }
  FindState* state = static_cast<FindState*>(find);
  if (state->next >= state->entries.size()) {
    SetLastError(posix::kErrorNoMoreFiles);
    return FALSE;
  }
  *data = state->entries[state->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (find == nullptr || find == INVALID_HANDLE_VALUE) {
    SetLastError(posix::kErrorInvalidHandle);
    return FALSE;
  }
  delete static_cast<FindState*>(find);
  return TRUE;
}

void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  if (drive != nullptr) drive[0] = '\0';  // no drive letters here
  if (path == nullptr) path = "";
  const size_t length = std::strlen(path);
  size_t nameStart = 0;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '/' || path[i] == '\\') nameStart = i + 1;
  }
  size_t extStart = length;
  for (size_t i = length; i > nameStart; --i) {
    if (path[i - 1] == '.') {
      extStart = i - 1;
      break;
    }
  }
  CopyTruncated(dir, path, nameStart);
  CopyTruncated(fname, path + nameStart, extStart - nameStart);
  CopyTruncated(ext, path + extStart, length - extStart);
}
