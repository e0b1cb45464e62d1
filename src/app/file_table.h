// The file table: every input file of the run, in archive order.
#pragma once

#include <cstdint>

#include "core/file_entry.h"
#include "platform/winapi.h"

inline constexpr uint32_t kFileTableSize = 65536;

extern FileEntry FileTable[kFileTableSize];
extern uint32_t fileCount;

// Zeroes all records, sets fileCount to 0 and forgets the excluded files.
void ClearFileTable();

// A file that collection passes over whatever name reaches it: the archive
// being written, the staging file.
void ExcludeFromCollection(const FileIdentity& identity);

// Collects every file of one command-line file argument (a file, a pattern or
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
