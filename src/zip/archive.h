// Writes the finished archive in one go from the members, in their order, and
// the staging file.
#pragma once

#include <cstdint>
#include <span>

#include "core/file_entry.h"

class BigFile;

// Writes the archive into archive, a stream open for writing at the start of
// an empty file, and closes that stream. Returns the archive's size in bytes.
// On a failure the stream's owner drops what it still had to write.
uint64_t WriteArchive(BigFile& archive, BigFile& staging, std::span<const FileEntry> members);

// Bytes of the local headers and central entries and the end record for the
// members, apart from the member data and from the ZIP64 fields and records
// that only an archive past 4 GiB or 65,535 members needs. Throws, before any
// work, for a name that the records cannot hold.
uint64_t ArchiveOverheadBytes(std::span<const FileEntry> members);
