// The file table: every input file of the run, in archive order.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

struct FileEntry {
  const char* fullPath;    // for opening: full directory path with "/" and the listed name
  const char* storedName;  // name in the archive, relative to the directory named on the command line
  uint16_t dosDate;
  uint16_t dosTime;
  uint16_t flags;          // ZIP general purpose flags (bit 11 marks a UTF-8 name)
  uint16_t method;
  uint32_t size;
  uint32_t compressedSize;
  uint32_t attributes;     // ZIP external attributes: the POSIX mode above, the DOS bits below
  uint32_t crc32;
  bool utf8Name;           // storedName kept as UTF-8; the ZIP records set flag bit 11
};

inline constexpr uint32_t kFileTableSize = 65536;
// The ZIP end record counts members in 16 bits.
inline constexpr uint32_t kMaxFiles = 65535;

extern FileEntry FileTable[kFileTableSize];
extern uint32_t fileCount;

// Zeroes all records, sets fileCount to 0 and forgets the excluded files.
void ClearFileTable();

// A file that collection passes over whatever name reaches it: the archive
// being written, the staging file.
void ExcludeFromCollection(const FileIdentity& identity);

// Collects every file of one command-line specification (a file, a pattern or
// a directory). Returns how many files it found, those already in the table
// and the excluded ones included.
uint32_t AddFileSpec(const char* spec);
// Adds the matching files of one directory and, with -r, of every directory
// below it; a directory reached again below itself is skipped.
void ScanDirectory(const char* directory, const char* prefix, const char* pattern);
// Appends one file unless it is excluded or already in the table (the same
// full path, or the same file under the same stored name). A different file
// under a stored name already taken ends the run.
void AddFile(const char* fullPath, const char* name);
