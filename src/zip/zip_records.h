// The records of the archive and their writers. All multi-byte fields are
// little-endian, in the order of the format, with nothing padded.
#pragma once

#include <cstdint>
#include <span>
#include <memory>
#include <vector>

class BigFile;

inline constexpr uint32_t kLocalHeaderSize = 30;
inline constexpr uint32_t kCentralEntrySize = 46;
inline constexpr uint32_t kEndRecordSize = 22;
inline constexpr uint32_t kZip64EndRecordSize = 56;
inline constexpr uint32_t kZip64LocatorSize = 20;
inline constexpr uint32_t kRecordBufferSize = 262144;
inline constexpr uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr uint16_t kFlagUtf8Name = 1u << 11;
// The Unicode Path extra field: its header ID and data size, the version of
// its layout, and the bytes before the name (ID, data size, version, CRC-32).
inline constexpr uint16_t kUnicodePathFieldId = 0x7075;
inline constexpr uint8_t kUnicodePathVersion = 1;
inline constexpr uint32_t kUnicodePathFieldHead = 9;
// A value that does not fit its 32-bit or 16-bit field holds the field's
// sentinel there and goes to a ZIP64 record: a member's sizes and offset to
// the ZIP64 extra field, the directory's to the ZIP64 end record.
inline constexpr uint16_t kZip64FieldId = 0x0001;
inline constexpr uint32_t kZip64Sentinel32 = 0xFFFFFFFFu;
inline constexpr uint16_t kZip64Sentinel16 = 0xFFFFu;
// The format version that has ZIP64 (4.5), in the records that use it.
inline constexpr uint16_t kVersionZip64 = 45;

struct ZIPLOCENT {
  uint32_t signature;
  uint16_t versionNeeded;
  uint16_t flags;
  uint16_t method;
  uint16_t modTime;
  uint16_t modDate;
  uint32_t crc32;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t nameLength;
  uint16_t extraLength;
  const char* name;
  const uint8_t* extra;
};

struct ZIPCENTENT {
  uint32_t signature;
  uint8_t versionMadeBy;
  uint8_t hostSystem;
  uint8_t versionNeededLow;
  uint8_t versionNeededHigh;
  uint16_t flags;
  uint16_t method;
  uint16_t modTime;
  uint16_t modDate;
  uint32_t crc32;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  uint16_t nameLength;
  uint16_t extraLength;
  uint16_t commentLength;
  uint16_t diskNumberStart;
  uint16_t internalAttributes;
  uint32_t externalAttributes;
  uint32_t localHeaderOffset;
  const char* name;
  const uint8_t* extra;
  const char* comment;
};

struct ZIPEND {
  uint32_t signature;
  uint16_t diskNumber;
  uint16_t centralDirectoryDisk;
  uint16_t entriesOnDisk;
  uint16_t entriesTotal;
  uint32_t centralDirectorySize;
  uint32_t centralDirectoryOffset;
  uint16_t commentLength;
  const char* comment;
};

// The ZIP64 end of central directory record, without extensible data: its
// size field counts the bytes after itself.
struct ZIP64END {
  uint32_t signature;
  uint64_t recordSize;
  uint8_t versionMadeBy;
  uint8_t hostSystem;
  uint16_t versionNeeded;
  uint32_t diskNumber;
  uint32_t centralDirectoryDisk;
  uint64_t entriesOnDisk;
  uint64_t entriesTotal;
  uint64_t centralDirectorySize;
  uint64_t centralDirectoryOffset;
};

// Where the ZIP64 end record lies; it stands right before the end record.
struct ZIP64LOCATOR {
  uint32_t signature;
  uint32_t zip64EndDisk;
  uint64_t zip64EndOffset;
  uint32_t diskCount;
};

// Writes each record to a stream in one piece, assembled in a buffer of its
// own; counter grows by the bytes the stream took.
class RecordWriter {
 public:
  RecordWriter();  // throws when the buffer cannot be had

  // Both clear bit 3 (a data descriptor follows) in the record they write.
  void WriteLocalHeader(uint64_t& counter, BigFile& stream, ZIPLOCENT& record);
  void WriteCentralEntry(uint64_t& counter, BigFile& stream, ZIPCENTENT& record);
  void WriteEndRecord(uint64_t& counter, BigFile& stream, const ZIPEND& record);
  void WriteZip64EndRecord(uint64_t& counter, BigFile& stream, const ZIP64END& record);
  void WriteZip64Locator(uint64_t& counter, BigFile& stream, const ZIP64LOCATOR& record);

 private:
  void WriteAssembled(uint64_t& counter, BigFile& stream, const uint8_t* end);

  std::unique_ptr<uint8_t[]> buffer;
};

// The Unicode Path extra field for a member whose name field holds
// storedName (nameLength bytes): the version, the CRC-32 of those bytes, so
// that a reader can tell the field still belongs to the name, then
// utf8Name. Both throw when the field would not fit an extra field.
std::vector<uint8_t> UnicodePathField(const char* storedName, uint16_t nameLength, const char* utf8Name);
uint16_t UnicodePathFieldSize(const char* utf8Name);

// The ZIP64 extra field holding values, 8 bytes each, in the order given.
std::vector<uint8_t> Zip64Field(std::span<const uint64_t> values);

uint32_t AppendBytes(uint8_t* destination, const void* source, uint32_t n);
void WriteCounted(uint64_t& counter, BigFile& stream, uint32_t n, const void* bytes);
void CopyStreamBytes(uint64_t& counter, BigFile& source, BigFile& destination, uint64_t n,
                     uint8_t* buffer, uint32_t chunk);
