#include "app/file_table.h"

#include <cstdint>
#include <cstring>

#include "app/settings.h"
#include "app/text_store.h"
#include "platform/winapi.h"

FileEntry FileTable[kFileTableSize];
uint32_t fileCount = 0;

namespace {

constexpr size_t kPathLimit = MAX_PATH;  // characters, the terminator not counted
constexpr uint32_t kDirectoryBit = 0x10;
constexpr uint32_t kKeptAttributes = 0x27;  // read-only, hidden, system, archive
constexpr uint32_t kRegularFilePermissions = 0x81B60000;

// Case-insensitive in the ASCII letters only, like the runtime's _stricmp.
bool SameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// first + second into out (kPathLimit + 1 bytes).
void JoinPath(char* out, const char* first, const char* second) {
  const size_t a = std::strlen(first);
  const size_t b = std::strlen(second);
  if (a + b > kPathLimit) throw "Path too long";
  std::memmove(out, first, a);
  std::memcpy(out + a, second, b + 1);
}

void ForwardSlashes(char* text) {
  for (; *text != '\0'; ++text) {
    if (*text == '\\') *text = '/';
  }
}

// Closes a listing also when adding a file throws.
struct Listing {
  HANDLE find;
  explicit Listing(HANDLE h) : find(h) {}
  ~Listing() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
};

}  // namespace

void ClearFileTable() {
  std::memset(static_cast<void*>(FileTable), 0, sizeof(FileTable));
  fileCount = 0;
}

void AddFileSpec(const char* spec) {
  char saved[kPathLimit + 1];
  const DWORD savedLength = GetCurrentDirectoryA(sizeof(saved), saved);
  if (savedLength == 0) throw "GetCurrentDirectory() failed";
  if (savedLength > kPathLimit) throw "Path too long";  // the size it would need

  if (std::strlen(spec) > kPathLimit) throw "File specification too long";
  char copy[kPathLimit + 1];
  std::strcpy(copy, spec);
  ForwardSlashes(copy);

  if (std::strpbrk(copy, "*?") == nullptr) {
    const DWORD attributes = GetFileAttributesA(copy);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kDirectoryBit) != 0) {
      const size_t length = std::strlen(copy);
      JoinPath(copy, copy, length != 0 && copy[length - 1] == '/' ? "*" : "/*");
    }
  }

  char directory[kPathLimit + 1];
  const char* pattern;
  char* slash = std::strrchr(copy, '/');
  if (slash == nullptr) {
    std::strcpy(directory, "./");
    pattern = copy;
  } else {
    const size_t length = static_cast<size_t>(slash - copy) + 1;
    std::memcpy(directory, copy, length);
    directory[length] = '\0';
    pattern = slash + 1;
  }

  char full[kPathLimit + 1];
  const DWORD fullLength = GetFullPathNameA(directory, sizeof(full), full, nullptr);
  if (fullLength == 0) throw "GetFullPathName() failed";
  if (fullLength > kPathLimit) throw "Path too long";
  ForwardSlashes(full);
  const size_t length = std::strlen(full);
  if (length == 0 || (full[length - 1] != '/' && !(length == 2 && full[1] == ':'))) JoinPath(full, full, "/");

  ScanDirectory(full, "", pattern);

  if (!SetCurrentDirectoryA(saved)) throw "SetCurrentDirectory() failed";
}

void ScanDirectory(const char* directory, const char* prefix, const char* pattern) {
  if (directory[0] != '\0' && !SetCurrentDirectoryA(directory)) throw "SetCurrentDirectory() failed";

  char fullPath[kPathLimit + 1];
  char name[kPathLimit + 1];
  WIN32_FIND_DATAA found;
  {
    Listing listing(FindFirstFileA(pattern, &found));
    if (listing.find != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & kDirectoryBit) != 0) continue;
        JoinPath(fullPath, directory, found.cFileName);
        JoinPath(name, prefix, found.cFileName);
        AddFile(fullPath, name);
      } while (FindNextFileA(listing.find, &found));
    }
  }

  if (!settings.recurse) return;
  Listing listing(FindFirstFileA("*", &found));
  if (listing.find == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & kDirectoryBit) == 0) continue;
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    JoinPath(fullPath, directory, found.cFileName);
    JoinPath(fullPath, fullPath, "/");
    JoinPath(name, prefix, found.cFileName);
    JoinPath(name, name, "/");
    ScanDirectory(fullPath, name, pattern);
  } while (FindNextFileA(listing.find, &found));
}

void AddFile(const char* fullPath, const char* name) {
  if (std::strlen(fullPath) > kPathLimit || std::strlen(name) > kPathLimit) throw "Path too long";

  // The test for an equal name uses the name as it will be stored: two
  // members stored under one name would lose one of them on extraction.
  char stored[kPathLimit + 1];
  CharToOemA(name, stored);
  const bool utf8Name = LastOemConversionKeptUtf8();

  for (uint32_t i = 0; i < fileCount; ++i) {
    const FileEntry& entry = FileTable[i];
    if (SameText(fullPath, entry.fullPath)) return;
    if (SameText(stored, entry.storedName) && utf8Name == entry.utf8Name) return;
  }
  if (fileCount >= kMaxFiles) throw "Too many files";

  DWORD attributes = GetFileAttributesA(fullPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_ARCHIVE;

  FileEntry& entry = FileTable[fileCount];
  entry.attributes = (attributes & kKeptAttributes) | kRegularFilePermissions;
  entry.fullPath = textStore->AddText(fullPath, true, true);
  entry.storedName = textStore->AddText(stored, true, true);
  entry.utf8Name = utf8Name;
  ++fileCount;
}
