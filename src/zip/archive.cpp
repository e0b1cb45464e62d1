// Archive assembly.
//
// The archive is written in one go once every member's data lies in the
// staging file, back to back in file-table order: each member's local header
// and its bytes streamed from the staging file, then the central directory and
// the end record. A name that readers elsewhere cannot decode carries its
// UTF-8 form in an extra field of both headers; nothing else has one. The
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
#include "io/stream_owner.h"
#include "platform/winapi.h"
#include "zip/zip_records.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50u;
constexpr uint32_t kCentralSignature = 0x02014B50u;
constexpr uint32_t kEndSignature = 0x06054B50u;
constexpr uint16_t kVersion20 = 20;
constexpr uint32_t kCopyChunk = 262144;

uint16_t StoredNameLength(const FileEntry& entry) {
  const size_t length = std::strlen(entry.storedName);
  if (length > 0xFFFF) throw "Stored name too long";
  return static_cast<uint16_t>(length);
}

uint16_t MemberFlags(const FileEntry& entry) {
  return static_cast<uint16_t>(entry.utf8Name ? entry.flags | kFlagUtf8Name : entry.flags);
}

// The member's fields that its local header and central entry both carry.
template <typename Record>
void FillSharedFields(Record& record, const FileEntry& entry, uint16_t flags, uint16_t nameLength) {
  record.flags = flags;
  record.method = entry.method;
  record.modTime = entry.dosTime;
  record.modDate = entry.dosDate;
  record.crc32 = entry.crc32;
  record.compressedSize = entry.compressedSize;
  record.uncompressedSize = entry.size;
  record.nameLength = nameLength;
  record.name = entry.storedName;
}

// Both of a member's headers carry the same extra field.
template <typename Record>
void FillExtraField(Record& record, const std::vector<uint8_t>& field) {
  record.extraLength = static_cast<uint16_t>(field.size());
  record.extra = field.empty() ? nullptr : field.data();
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

uint32_t WriteArchive(BigFile& archive, BigFile& staging, std::span<const FileEntry> members) {
  if (members.size() > kMaxFiles) throw "Too many files";
  const uint32_t fileCount = static_cast<uint32_t>(members.size());
  std::vector<ZIPCENTENT> centralEntries = RecordArray<ZIPCENTENT>(fileCount, "Could not allocate ZIPCENTENT array");
  std::vector<ZIPLOCENT> localEntries = RecordArray<ZIPLOCENT>(fileCount, "Could not allocate ZIPLOCENT array");
  // Referred to by both records, so held until the central directory is out.
  std::vector<std::vector<uint8_t>> extraFields =
      RecordArray<std::vector<uint8_t>>(fileCount, "Could not allocate the extra fields");
  RecordWriter records;
  ZIPEND end{};
  uint32_t counter = 0;

  std::vector<uint8_t> copyBuffer(kCopyChunk);

  for (uint32_t i = 0; i < fileCount; ++i) {
    CheckBreak();
    const FileEntry& entry = members[i];
    const uint16_t nameLength = StoredNameLength(entry);
    const uint16_t flags = MemberFlags(entry);
    if (entry.unicodePath != nullptr) extraFields[i] = UnicodePathField(entry.storedName, nameLength, entry.unicodePath);

    ZIPLOCENT& local = localEntries[i];
    local.signature = kLocalSignature;
    local.versionNeeded = kVersion20;
    FillSharedFields(local, entry, flags, nameLength);
    FillExtraField(local, extraFields[i]);

    ZIPCENTENT& central = centralEntries[i];
    central.signature = kCentralSignature;
    central.versionMadeBy = kVersion20;
    central.hostSystem = kZipHostSystem;
    central.versionNeededLow = kVersion20;
    central.versionNeededHigh = 0;
    FillSharedFields(central, entry, flags, nameLength);
    FillExtraField(central, extraFields[i]);
    central.externalAttributes = entry.attributes;
    central.localHeaderOffset = counter;

    records.WriteLocalHeader(counter, archive, local);
    CopyStreamBytes(counter, staging, archive, entry.compressedSize, copyBuffer.data(), kCopyChunk);
  }

  const uint32_t centralOffset = counter;
  for (uint32_t i = 0; i < fileCount; ++i) {
    CheckBreak();
    records.WriteCentralEntry(counter, archive, centralEntries[i]);
  }

  end.signature = kEndSignature;
  end.entriesOnDisk = static_cast<uint16_t>(fileCount);
  end.entriesTotal = static_cast<uint16_t>(fileCount);
  end.centralDirectorySize = counter - centralOffset;
  end.centralDirectoryOffset = centralOffset;
  records.WriteEndRecord(counter, archive, end);

  archive.fclose();
  return counter;
}
