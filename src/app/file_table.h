// The file table: every input file of the run, in archive order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/exclude_patterns.h"
#include "app/text_store.h"
#include "core/failure.h"
#include "core/file_entry.h"
#include "core/settings.h"
#include "platform/winapi.h"

class FileTable {
 public:
  // Starts empty, with its own store for the paths and names; collects as
  // the run's settings say (-r, the latest time a member may carry).
  explicit FileTable(const Settings& settings);
  ~FileTable();
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // A file that collection passes over whatever name reaches it: the archive
  // being written, the staging file; what says which, for the failure that
  // finds nothing else.
  void ExcludeFromCollection(const FileIdentity& identity, const char* what = "a file of this run");
  // The last file passed over as excluded, as '"path" is what'; empty when none was.
  const std::string& passedOver() const { return lastPassedOver; }
  // Stored names that collection leaves out (the -e patterns): a file so
  // named, or a directory so named with everything below it, which is then
  // not even listed. Either counts as found.
  void ExcludeNamesMatching(const ExcludePatterns& patterns) { excludedNames = patterns; }
  bool LeavesOut(const char* fullPath, const std::string& name, bool isDirectory);

  // Collects every file of one command-line file argument (a file, a pattern
  // or a directory). Returns how many files it found, those already in the
  // table and the excluded ones included.
  uint32_t AddFileSpec(const char* spec);
  // Appends one file unless it is excluded or already in the table (the same
  // full path, or the same file under the same stored name). A different file
  // under a stored name already taken ends the run.
  void AddFile(const char* fullPath, const char* name);
  // Appends an entry of its own for a directory that -r found empty, so that
  // extraction recreates it: name ends in "/", the entry has no bytes and is
  // stored with the directory's attributes (from its listing) and time. A
  // directory under a stored name already taken adds nothing.
  void AddEmptyDirectory(const char* fullPath, const char* name, DWORD attributes, const FILETIME& lastWrite);

  // In the order the files were found; valid until the next file is added.
  std::span<FileEntry> entries() { return files; }
  std::span<const FileEntry> entries() const { return files; }
  uint32_t count() const { return static_cast<uint32_t>(files.size()); }

 private:
  struct Identified {
    bool known;
    FileIdentity identity;
  };

  // Enters entry, its paths and names not yet stored, under the keys looked up for it.
  void Append(FileEntry& entry, const char* fullPath, const ZipName& zipName, std::string pathKey,
              std::string nameKey, const Identified& identified);

  const Settings& settings;
  std::vector<FileEntry> files;
  // What the table holds, keyed as the host compares names.
  std::set<std::string> knownPaths;
  std::map<std::string, uint32_t> entryByStoredName;
  std::vector<Identified> entryIdentities;  // parallel to files
  std::map<FileIdentity, const char*> excludedFiles;
  ExcludePatterns excludedNames;
  std::string lastPassedOver;
  uint32_t filesFound = 0;
  std::unique_ptr<TextBuffers> texts;
};

// Why spec, a file argument that collected nothing, found nothing, as a
// phrase that names it: a missing file, a dangling link, a FIFO, a device or
// a socket (only regular files are packed), a directory without files, or a
// pattern that nothing matches.
std::string WhyNothingFound(const char* spec, bool recursive);

// The failure of a collection that found no file at all: "No files found",
// followed by why when one argument alone matched nothing, or when the only
// file found was one that is passed over. recursive: with -r.
Failure NoFilesFound(const std::vector<const char*>& unmatched, const std::string& passedOver, bool recursive);
