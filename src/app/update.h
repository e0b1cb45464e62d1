// -u: a run over an existing archive in which the files unchanged since it
// was made keep their members' data instead of being compressed again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/file_entry.h"
#include "zip/zip_reader.h"

class BigFile;

class ArchiveUpdate {
 public:
  // Reads the directory of the archive open in archive, which path names,
  // with the reader of -z: an archive it refuses fails the run as it stands.
  // archive must stay open for the object's life.
  ArchiveUpdate(BigFile& archive, const char* path);

  // Decides for every file whether it keeps a member: one of the same stored
  // name, size, DOS time and CRC-32, of a method and flags a plain run could
  // have given it. Only a file whose name, size and time agree is read for
  // its CRC-32. A kept file's entry takes the member's method, flags and
  // sizes, and the member's data is inflated and checked against its CRC-32
  // before any work, so that damage is never copied. latestTime: as
  // TakeDosTime takes it, for the times the files would be stored with.
  void MatchFiles(std::span<FileEntry> files, uint64_t latestTime);

  bool Kept(uint32_t file) const { return keptMember[file] != kNotKept; }
  // Appends the data of the kept file's member, byte for byte, to out.
  void CopyKeptData(uint32_t file, BigFile& out);

  uint32_t keptCount() const { return kept; }
  // The members whose name no file has any more.
  uint32_t droppedCount() const { return dropped; }

 private:
  static constexpr uint32_t kNotKept = UINT32_MAX;

  BigFile& archive;
  const char* path;
  ZipDirectory directory;
  std::vector<uint32_t> keptMember;  // per file: its member in directory, or kNotKept
  uint32_t kept = 0;
  uint32_t dropped = 0;
};

// The summary line of an update: how many members were kept, compressed and dropped.
void PrintUpdateSummary(uint32_t kept, uint32_t compressed, uint32_t dropped);
