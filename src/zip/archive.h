// Writes the finished archive in one go from the members, in their order, and
// the staging file.
#pragma once

#include <cstdint>
#include <span>

#include "core/file_entry.h"

class BigFile;

// Returns the archive's size in bytes. On a failure the archive is closed
// with what it still had to write dropped, ready to be deleted.
uint32_t WriteArchive(const char* archiveName, BigFile& staging, std::span<const FileEntry> members);

// Bytes of the local headers and central entries and the end record for the
// members, apart from the member data. Throws, before any work, for a name
// that the records cannot hold.
uint64_t ArchiveOverheadBytes(std::span<const FileEntry> members);
