// Input collection: the command line's file arguments become the file table.
//
// Every file found is looked up in three indexes that stand beside the table
// (its full path, its stored name and its identity), so that collecting n
// files costs n log n. A file is entered once however it was reached; two
// different files that would share a stored name end the run, since one of
// them would be lost on extraction. The walk through subdirectories keeps its
// state on the heap, so that its depth is bounded by the path limit only.
// With -r a directory that holds nothing at all, and whose name the
// argument's pattern matches, gets an entry of its own; any other directory
// comes back on extraction with the members below it.

#include "app/file_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/content_source.h"
#include "core/dos_time.h"
#include "core/failure.h"
#include "platform/winapi.h"

namespace {

constexpr size_t kPathLimit = kHostPathLimit;
constexpr uint32_t kKeptAttributes = 0x27;  // read-only, hidden, system, archive
// The upper 16 bits where a file's mode cannot be read. On a Unix host: a
// regular file readable and writable by everybody. A DOS host has no modes,
// and readers elsewhere take any bits there for one (0666 whatever the umask):
// they stay zero.
constexpr uint32_t kDefaultPermissions = kZipHostSystem == 3 ? 0x81B60000 : 0;
// The same for a directory: one that everybody may read, write and enter.
constexpr uint32_t kDefaultDirectoryPermissions = kZipHostSystem == 3 ? 0x41FF0000 : 0;

// A directory's entry has no bytes to read.
class NoContent final : public ContentSource {
 public:
  void ReadContent(const FileEntry&, uint8_t*) const override {}
  void ReadContentRange(const FileEntry&, uint64_t, uint32_t, uint8_t*) const override {}
};
const NoContent kDirectoryContent;

std::string AsCompared(const char* text) {
  std::string key(text);
  if (kHostNamesIgnoreCase) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  }
  return key;
}

std::string Joined(const std::string& first, const char* second) {
  // The directory is named: the path that would not fit cannot be shown whole.
  if (first.size() + std::strlen(second) > kPathLimit) throw PathFailure("Path too long", first.c_str(), "");
  return first + second;
}

std::string CurrentDirectory() {
  const DWORD needed = GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) throw "GetCurrentDirectory() failed";
  std::vector<char> buffer(needed + 1, '\0');
  const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0) throw "GetCurrentDirectory() failed";
  if (length >= buffer.size()) throw "Path too long";  // it grew in between: the size it needs now
  return std::string(buffer.data(), length);
}

void EnterDirectory(const std::string& directory) {
  if (!SetCurrentDirectoryA(directory.c_str())) {
    throw PathFailure("SetCurrentDirectory() failed", directory.c_str(), LastErrorText());
  }
}

// Letter case aside first, then bytes: a fixed order of names on every host.
bool ListedBefore(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    const unsigned char lowerX = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + 32) : x;
    const unsigned char lowerY = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y + 32) : y;
    if (lowerX != lowerY) return lowerX < lowerY;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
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

// Calls visit for every entry of the current directory that matches pattern.
// A pattern that matches nothing, or that no name could match, is no
// failure; a directory that cannot be read is.
template <typename Visit>
void ListCurrentDirectory(const std::string& directory, const char* pattern, Visit visit) {
  if (pattern[0] == '\0') return;  // an argument that ended in a separator
  WIN32_FIND_DATAA found;
  Listing listing(FindFirstFileA(pattern, &found));
  if (listing.find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES || error == ERROR_INVALID_NAME ||
        error == ERROR_FILENAME_EXCED_RANGE) {
      return;
    }
    throw PathFailure("FindFirstFile() failed", directory.c_str(), LastErrorText());
  }
  // In an order of names of our own, whatever order the file system keeps
  // (a FAT volume its order of creation), so that a tree gives the same
  // archive wherever it was copied to.
  struct Listed {
    std::string name;
    DWORD attributes;
  };
  std::vector<Listed> entries;
  do {
    entries.push_back({found.cFileName, found.dwFileAttributes});
  } while (FindNextFileA(listing.find, &found));
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return ListedBefore(a.name, b.name); });
  for (const Listed& entry : entries) {
    found.dwFileAttributes = entry.attributes;
    std::memcpy(found.cFileName, entry.name.c_str(), entry.name.size() + 1);
    visit(found);
  }
}

bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A subdirectory as its directory's listing gave it.
struct Subdirectory {
  std::string name;
  bool matched;  // by the argument's pattern
  DWORD attributes;
  FILETIME lastWrite;
};

// A directory on the path from the directory the argument names down to the
// one being listed, with the subdirectories still to visit.
struct Visit {
  std::string directory;  // full path ending in "/"
  std::string prefix;     // stored-name prefix, ending in "/" below the top
  FileIdentity identity;
  bool identified;
  std::vector<Subdirectory> subdirectories;
  size_t next;
};

// Lists one directory, reached as a subdirectory of the one above it or,
// when reached is null, named by the argument: its files go into the table,
// its subdirectories onto the walk. A directory already on the walk's path
// (reached again through a link) is skipped: it would be listed without end.
void ListDirectory(FileTable& table, bool recurse, std::vector<Visit>& walk, std::string directory,
                   std::string prefix, const char* pattern, const Subdirectory* reached) {
  if (!directory.empty()) EnterDirectory(directory);
  Visit visit{std::move(directory), std::move(prefix), {}, false, {}, 0};
  visit.identified = GetFileIdentity(".", &visit.identity);
  if (visit.identified) {
    for (const Visit& above : walk) {
      if (above.identified && above.identity == visit.identity) return;
    }
  }

  std::set<std::string> matchedDirectories;
  ListCurrentDirectory(visit.directory, pattern, [&](const WIN32_FIND_DATAA& found) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (recurse && !IsDotEntry(found.cFileName)) matchedDirectories.insert(found.cFileName);
      return;
    }
    const std::string fullPath = Joined(visit.directory, found.cFileName);
    const std::string name = Joined(visit.prefix, found.cFileName);
    if (table.LeavesOut(fullPath.c_str(), name, false)) return;
    table.AddFile(fullPath.c_str(), name.c_str());
  });
  if (recurse) {
    bool empty = true;
    ListCurrentDirectory(visit.directory, "*", [&](const WIN32_FIND_DATAA& found) {
      if (IsDotEntry(found.cFileName)) return;
      empty = false;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
      const std::string fullPath = Joined(visit.directory, found.cFileName);
      if (table.LeavesOut(fullPath.c_str(), Joined(visit.prefix, found.cFileName), true)) return;
      visit.subdirectories.push_back({found.cFileName, matchedDirectories.count(found.cFileName) != 0,
                                      found.dwFileAttributes, found.ftLastWriteTime});
    });
    if (empty && reached != nullptr && reached->matched) {
      // The path without its final "/" names the directory on the console.
      const std::string fullPath = visit.directory.substr(0, visit.directory.size() - 1);
      table.AddEmptyDirectory(fullPath.c_str(), visit.prefix.c_str(), reached->attributes, reached->lastWrite);
    }
  }
  walk.push_back(std::move(visit));
}

// Adds the matching files of one directory and, with -r, of every directory
// below it; a directory reached again below itself is skipped.
void ScanDirectory(FileTable& table, bool recurse, const char* directory, const char* prefix, const char* pattern) {
  std::vector<Visit> walk;
  ListDirectory(table, recurse, walk, directory, prefix, pattern, nullptr);
  while (!walk.empty()) {
    Visit& current = walk.back();
    if (current.next == current.subdirectories.size()) {
      walk.pop_back();
      continue;
    }
    // The walk may grow below: the subdirectory is held apart from it.
    const Subdirectory reached = current.subdirectories[current.next++];
    std::string below = Joined(Joined(current.directory, reached.name.c_str()), "/");
    std::string belowPrefix = Joined(Joined(current.prefix, reached.name.c_str()), "/");
    ListDirectory(table, recurse, walk, std::move(below), std::move(belowPrefix), pattern, &reached);
  }
}

}  // namespace

FileTable::FileTable(const Settings& runSettings) : settings(runSettings), texts(new (std::nothrow) TextBuffers) {
  if (texts == nullptr) throw "Could not new TextBuffers";
}

FileTable::~FileTable() = default;

void FileTable::ExcludeFromCollection(const FileIdentity& identity, const char* what) {
  excludedFiles[identity] = what;
}

uint32_t FileTable::AddFileSpec(const char* spec) {
  const uint32_t foundBefore = filesFound;
  const std::string saved = CurrentDirectory();

  if (std::strlen(spec) > kPathLimit) throw "File specification too long";
  std::string copy(spec);
  for (char& c : copy) {
    if (IsPathSeparator(c)) c = '/';
  }

  if (copy.find_first_of("*?") == std::string::npos) {
    const DWORD attributes = GetFileAttributesA(copy.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      copy = Joined(copy, !copy.empty() && copy.back() == '/' ? "*" : "/*");
    }
  }

  const size_t slash = copy.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string("./") : copy.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? copy : copy.substr(slash + 1);

  std::string full;
  if (!ResolveDirectoryPath(directory.c_str(), &full)) {
    throw PathFailure("SetCurrentDirectory() failed", directory.c_str(), LastErrorText());
  }
  for (char& c : full) {
    if (IsPathSeparator(c)) c = '/';
  }
  if (full.size() > kPathLimit) throw "Path too long";
  if (full.empty() || (full.back() != '/' && !(full.size() == 2 && full[1] == ':'))) full = Joined(full, "/");

  ScanDirectory(*this, settings.recurse, full.c_str(), "", pattern.c_str());

  if (!SetCurrentDirectoryA(saved.c_str())) {
    throw PathFailure("SetCurrentDirectory() failed", saved.c_str(), LastErrorText());
  }
  return filesFound - foundBefore;
}

bool FileTable::LeavesOut(const char* fullPath, const std::string& name, bool isDirectory) {
  if (excludedNames.empty() || !excludedNames.Excludes(name, isDirectory)) return false;
  ++filesFound;
  lastPassedOver = "\"" + std::string(fullPath) + (isDirectory ? "/" : "") + "\" is excluded by -e";
  return true;
}

void FileTable::AddFile(const char* fullPath, const char* name) {
  ++filesFound;
  if (std::strlen(fullPath) > kPathLimit || std::strlen(name) > kPathLimit) throw "Path too long";

  Identified identified{};
  identified.known = GetFileIdentity(fullPath, &identified.identity);
  if (identified.known) {
    const auto excluded = excludedFiles.find(identified.identity);
    if (excluded != excludedFiles.end()) {
      lastPassedOver = "\"" + std::string(fullPath) + "\" is " + excluded->second;
      return;
    }
  }

  std::string pathKey = AsCompared(fullPath);
  if (knownPaths.count(pathKey) != 0) return;

  // Equal names are judged as they will be stored: two members under one
  // name would lose one of them on extraction.
  const ZipName zipName = ZipStoredName(name);
  std::string nameKey = (zipName.utf8 ? "u:" : "o:") + AsCompared(zipName.stored.c_str());
  const auto same = entryByStoredName.find(nameKey);
  if (same != entryByStoredName.end()) {
    const Identified& other = entryIdentities[same->second];
    if (identified.known && other.known && identified.identity == other.identity) return;
    throw Failure("Two files would be stored as \"" + std::string(name) + "\": \"" +
                  files[same->second].fullPath + "\" and \"" + fullPath + "\"");
  }

  DWORD attributes = GetFileAttributesA(fullPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_ARCHIVE;
  uint32_t mode = 0;
  const uint32_t permissions = GetFileMode(fullPath, &mode) ? (mode & 0xFFFFu) << 16 : kDefaultPermissions;

  FileEntry entry{};
  entry.attributes = (attributes & kKeptAttributes) | permissions;
  Append(entry, fullPath, zipName, std::move(pathKey), std::move(nameKey), identified);
}

void FileTable::AddEmptyDirectory(const char* fullPath, const char* name, DWORD attributes,
                                  const FILETIME& lastWrite) {
  ++filesFound;
  if (std::strlen(fullPath) > kPathLimit || std::strlen(name) > kPathLimit) throw "Path too long";
  std::string pathKey = AsCompared(fullPath);
  if (knownPaths.count(pathKey) != 0) return;
  const ZipName zipName = ZipStoredName(name);
  std::string nameKey = (zipName.utf8 ? "u:" : "o:") + AsCompared(zipName.stored.c_str());
  // Two directories under one name extract as one: nothing is lost.
  if (entryByStoredName.count(nameKey) != 0) return;

  uint32_t mode = 0;
  const uint32_t permissions = GetFileMode(fullPath, &mode) ? (mode & 0xFFFFu) << 16 : kDefaultDirectoryPermissions;
  FileEntry entry{};
  entry.attributes = (attributes & kKeptAttributes) | FILE_ATTRIBUTE_DIRECTORY | permissions;
  TakeDosTime(entry, &lastWrite, settings.latesttime);
  entry.content = &kDirectoryContent;
  Append(entry, fullPath, zipName, std::move(pathKey), std::move(nameKey), Identified{});
}

void FileTable::Append(FileEntry& entry, const char* fullPath, const ZipName& zipName, std::string pathKey,
                       std::string nameKey, const Identified& identified) {
  // Names as the file system has them: blanks and quotes are part of a name.
  entry.fullPath = texts->AddText(fullPath, false, false);
  entry.storedName = texts->AddText(zipName.stored.c_str(), false, false);
  entry.utf8Name = zipName.utf8;
  if (!zipName.unicodePath.empty()) entry.unicodePath = texts->AddText(zipName.unicodePath.c_str(), false, false);
  knownPaths.insert(std::move(pathKey));
  entryByStoredName.emplace(std::move(nameKey), count());
  entryIdentities.push_back(identified);
  files.push_back(entry);
}

namespace {

// The type bits of a POSIX mode.
constexpr uint32_t kModeType = 0170000;
constexpr uint32_t kModeFifo = 0010000;
constexpr uint32_t kModeCharacterDevice = 0020000;
constexpr uint32_t kModeBlockDevice = 0060000;
constexpr uint32_t kModeLink = 0120000;
constexpr uint32_t kModeSocket = 0140000;

}  // namespace

std::string WhyNothingFound(const char* spec, bool recursive) {
  std::string path(spec);
  for (char& c : path) {
    if (IsPathSeparator(c)) c = '/';
  }
  const std::string quoted = "\"" + std::string(spec) + "\"";
  if (path.find_first_of("*?") != std::string::npos) return "nothing matches " + quoted;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return quoted + (recursive ? " holds no files, nor do its subdirectories" : " holds no files");
  }
  uint32_t linkMode = 0;
  const bool linkKnown = GetLinkMode(path.c_str(), &linkMode);
  uint32_t mode = 0;
  if (!GetFileMode(path.c_str(), &mode)) {
    if (linkKnown && (linkMode & kModeType) == kModeLink) return quoted + " is a dangling symbolic link";
    if (attributes == INVALID_FILE_ATTRIBUTES && !linkKnown) return quoted + " does not exist";
    return "nothing matches " + quoted;
  }
  switch (mode & kModeType) {
    case kModeFifo:
      return quoted + " is a FIFO, not a regular file";
    case kModeCharacterDevice:
    case kModeBlockDevice:
      return quoted + " is a device, not a regular file";
    case kModeSocket:
      return quoted + " is a socket, not a regular file";
    default:
      return "nothing matches " + quoted;
  }
}

Failure NoFilesFound(const std::vector<const char*>& unmatched, const std::string& passedOver, bool recursive) {
  if (unmatched.size() == 1) return Failure("No files found: " + WhyNothingFound(unmatched[0], recursive));
  if (unmatched.empty() && !passedOver.empty()) return Failure("No files found: " + passedOver);
  return Failure("No files found");
}
