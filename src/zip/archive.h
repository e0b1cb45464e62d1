// Writes the finished archive in one go from the members, in their order, and
// the staging file.
#pragma once

#include <cstdint>
#include <span>

#include "core/file_entry.h"

class BigFile;
struct ZIPLOCENT;
struct ZIPCENTENT;

extern ZIPCENTENT* centralEntries;
extern ZIPLOCENT* localEntries;

// Returns the archive's size in bytes.
uint32_t WriteArchive(const char* archiveName, BigFile& staging, std::span<const FileEntry> members);

// Frees the record arrays (central entries, then local entries) and sets them to none.
void ReleaseZipArrays();

// Bytes of the local headers and central entries and the end record for the
// members, apart from the member data.
uint64_t ArchiveOverheadBytes(std::span<const FileEntry> members);
