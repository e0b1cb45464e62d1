// What the records of one member and of the archive's end hold.
//
// ZIP64 appears only where a value does not fit: a member's local header
// carries the ZIP64 field when one of its sizes does not fit 32 bits, with
// both sizes, as readers of local headers expect; its central entry carries
// it when a size or the local header's offset does not, with those values
// only. A 32-bit field that holds its sentinel defers to the field, so a
// value equal to the sentinel goes there too. Such a member says it needs
// version 4.5 in both headers. The end record defers to a ZIP64 end record
// the same way, for more than 65,535 entries or a directory that lies or
// ends past 4 GiB. An archive that needs none of it has the records that it
// had before ZIP64 was written at all.

#include "zip/archive_records.h"

#include <cstring>

#include "platform/winapi.h"
#include "zip/zip_bytes.h"

namespace {

constexpr uint16_t kVersion20 = 20;

bool Fits32(uint64_t value) { return value < kZip64Sentinel32; }

uint32_t Field32(uint64_t value) { return Fits32(value) ? static_cast<uint32_t>(value) : kZip64Sentinel32; }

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
void FillSharedFields(Record& record, const FileEntry& entry, bool sizesDeferred, uint16_t nameLength) {
  record.flags = MemberFlags(entry);
  record.method = entry.method;
  record.modTime = entry.dosTime;
  record.modDate = entry.dosDate;
  record.crc32 = entry.crc32;
  record.compressedSize = sizesDeferred ? kZip64Sentinel32 : static_cast<uint32_t>(entry.compressedSize);
  record.uncompressedSize = sizesDeferred ? kZip64Sentinel32 : static_cast<uint32_t>(entry.size);
  record.nameLength = nameLength;
  record.name = entry.storedName;
}

// A header's extra field: the ZIP64 field, if any, then the Unicode Path field.
template <typename Record>
void FillExtraField(Record& record, std::vector<uint8_t>& extra, std::vector<uint8_t> zip64,
                    const std::vector<uint8_t>& unicodePath) {
  extra = std::move(zip64);
  extra.insert(extra.end(), unicodePath.begin(), unicodePath.end());
  if (extra.size() > 0xFFFF) throw "Stored name too long";
  record.extraLength = static_cast<uint16_t>(extra.size());
  record.extra = extra.empty() ? nullptr : extra.data();
}

}  // namespace

void FillMemberRecords(const FileEntry& entry, uint64_t localOffset, ZIPLOCENT& local,
                       std::vector<uint8_t>& localExtra, ZIPCENTENT& central, std::vector<uint8_t>& centralExtra) {
  const uint16_t nameLength = StoredNameLength(entry);
  const std::vector<uint8_t> unicodePath = entry.unicodePath != nullptr
                                               ? UnicodePathField(entry.storedName, nameLength, entry.unicodePath)
                                               : std::vector<uint8_t>{};
  const bool sizesDeferred = !Fits32(entry.size) || !Fits32(entry.compressedSize);
  const bool offsetDeferred = !Fits32(localOffset);
  const uint16_t versionNeeded = sizesDeferred || offsetDeferred ? kVersionZip64 : kVersion20;

  std::vector<uint64_t> localValues;
  std::vector<uint64_t> centralValues;
  if (sizesDeferred) {
    localValues = {entry.size, entry.compressedSize};
    centralValues = localValues;
  }
  if (offsetDeferred) centralValues.push_back(localOffset);

  local.signature = kLocalSignature;
  local.versionNeeded = versionNeeded;
  FillSharedFields(local, entry, sizesDeferred, nameLength);
  FillExtraField(local, localExtra, localValues.empty() ? std::vector<uint8_t>{} : Zip64Field(localValues),
                 unicodePath);

  central.signature = kCentralSignature;
  central.versionMadeBy = static_cast<uint8_t>(versionNeeded);
  central.hostSystem = kZipHostSystem;
  central.versionNeededLow = static_cast<uint8_t>(versionNeeded);
  central.versionNeededHigh = 0;
  FillSharedFields(central, entry, sizesDeferred, nameLength);
  FillExtraField(central, centralExtra, centralValues.empty() ? std::vector<uint8_t>{} : Zip64Field(centralValues),
                 unicodePath);
  central.externalAttributes = entry.attributes;
  central.localHeaderOffset = Field32(localOffset);
}

void WriteEndRecords(RecordWriter& records, uint64_t& counter, BigFile& archive, uint64_t entries,
                     uint64_t centralOffset) {
  const uint64_t centralSize = counter - centralOffset;
  const bool entriesFit = entries <= kZip64Sentinel16;
  if (!entriesFit || !Fits32(centralSize) || !Fits32(centralOffset)) {
    ZIP64END zip64{};
    zip64.signature = kZip64EndSignature;
    zip64.recordSize = kZip64EndRecordSize - 12;  // the signature and the size field itself not counted
    zip64.versionMadeBy = static_cast<uint8_t>(kVersionZip64);
    zip64.hostSystem = kZipHostSystem;
    zip64.versionNeeded = kVersionZip64;
    zip64.entriesOnDisk = entries;
    zip64.entriesTotal = entries;
    zip64.centralDirectorySize = centralSize;
    zip64.centralDirectoryOffset = centralOffset;
    const uint64_t zip64Offset = counter;
    records.WriteZip64EndRecord(counter, archive, zip64);

    ZIP64LOCATOR locator{};
    locator.signature = kZip64LocatorSignature;
    locator.zip64EndOffset = zip64Offset;
    locator.diskCount = 1;
    records.WriteZip64Locator(counter, archive, locator);
  }

  ZIPEND end{};
  end.signature = kEndSignature;
  end.entriesOnDisk = entriesFit ? static_cast<uint16_t>(entries) : kZip64Sentinel16;
  end.entriesTotal = end.entriesOnDisk;
  end.centralDirectorySize = Field32(centralSize);
  end.centralDirectoryOffset = Field32(centralOffset);
  records.WriteEndRecord(counter, archive, end);
}
