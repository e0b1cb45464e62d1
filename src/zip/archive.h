// Writes the finished archive in one go from the file table and the staging file.
#pragma once

#include <cstdint>

class BigFile;
struct ZIPLOCENT;
struct ZIPCENTENT;

extern ZIPCENTENT* centralEntries;
extern ZIPLOCENT* localEntries;

// Returns the archive's size in bytes.
uint32_t WriteArchive(const char* archiveName, BigFile& staging);

// Frees the record arrays (central entries, then local entries) and sets them to none.
void ReleaseZipArrays();

// Bytes of the local headers and central entries and the end record for the
// whole file table, apart from the member data.
uint64_t ArchiveOverheadBytes();
