// Archive assembly.
//
// The archive is written in one go once every member's data lies in the
// staging file, back to back in file-table order: each member's local header
// and its bytes streamed from the staging file, then the central directory and
// the end records (zip/archive_records tells what each record holds). The
// staging file is read strictly forward, so its content must match the
// recorded compressed sizes exactly. The record arrays, the extra fields and
// the archive stream belong to the one call that writes the archive.

#include "zip/archive.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/break_check.h"
#include "core/file_entry.h"
#include "io/big_file.h"
#include "zip/archive_records.h"
#include "zip/zip_records.h"

namespace {

constexpr uint32_t kCopyChunk = 262144;

uint16_t StoredNameLength(const FileEntry& entry) {
  const size_t length = std::strlen(entry.storedName);
  if (length > 0xFFFF) throw "Stored name too long";
  return static_cast<uint16_t>(length);
}

// One zeroed record per member.
template <typename Record>
std::vector<Record> RecordArray(size_t count, const char* failure) {
  try {
    return std::vector<Record>(count);
  } catch (const std::bad_alloc&) {
    throw failure;
  }
}

}  // namespace

uint64_t ArchiveOverheadBytes(std::span<const FileEntry> members) {
  uint64_t bytes = kEndRecordSize;
  for (const FileEntry& entry : members) {
    bytes += kLocalHeaderSize + kCentralEntrySize + 2 * uint64_t{StoredNameLength(entry)};
    if (entry.unicodePath != nullptr) bytes += 2 * uint64_t{UnicodePathFieldSize(entry.unicodePath)};
  }
  return bytes;
}

uint64_t WriteArchive(BigFile& archive, BigFile& staging, std::span<const FileEntry> members) {
  const size_t fileCount = members.size();
  std::vector<ZIPCENTENT> centralEntries = RecordArray<ZIPCENTENT>(fileCount, "Could not allocate ZIPCENTENT array");
  std::vector<ZIPLOCENT> localEntries = RecordArray<ZIPLOCENT>(fileCount, "Could not allocate ZIPLOCENT array");
  // Referred to by the central entries, so held until the directory is out.
  std::vector<std::vector<uint8_t>> centralExtras =
      RecordArray<std::vector<uint8_t>>(fileCount, "Could not allocate the extra fields");
  std::vector<uint8_t> localExtra;
  RecordWriter records;
  uint64_t counter = 0;

  std::vector<uint8_t> copyBuffer(kCopyChunk);

  for (size_t i = 0; i < fileCount; ++i) {
    CheckBreak();
    const FileEntry& entry = members[i];
    FillMemberRecords(entry, counter, localEntries[i], localExtra, centralEntries[i], centralExtras[i]);
    records.WriteLocalHeader(counter, archive, localEntries[i]);
    localEntries[i].extra = nullptr;  // its bytes are reused by the next member
    CopyStreamBytes(counter, staging, archive, entry.compressedSize, copyBuffer.data(), kCopyChunk);
  }

  const uint64_t centralOffset = counter;
  for (size_t i = 0; i < fileCount; ++i) {
    CheckBreak();
    records.WriteCentralEntry(counter, archive, centralEntries[i]);
  }
  WriteEndRecords(records, counter, archive, fileCount, centralOffset);

  archive.fclose();
  return counter;
}
