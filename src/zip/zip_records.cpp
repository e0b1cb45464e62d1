// The archive's records and their writers.
//
// Each record is assembled field by field in the writer's buffer, in the byte
// order of the format, and then handed to the stream in one write, so that a
// run of many small members costs one write per record, not one per field. Every
// byte that reaches the archive goes through WriteCounted, which keeps the
// caller's offset counter equal to the bytes written so far; the archive
// writer takes every offset in the central directory from that counter.

#include "zip/zip_records.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "io/big_file.h"

static_assert(kLocalHeaderSize == 30 && kCentralEntrySize == 46 && kEndRecordSize == 22,
              "fixed parts of the ZIP records");
static_assert(kZip64EndRecordSize == 4 + 8 + 2 + 2 + 4 + 4 + 4 * 8 && kZip64LocatorSize == 4 + 4 + 8 + 4,
              "the ZIP64 end record without extensible data, and its locator");
static_assert(kRecordBufferSize >= kCentralEntrySize + 3u * 65535u,
              "a central entry with the largest name, extra field and comment fits the buffer");
static_assert(kUnicodePathFieldHead == 2 + 2 + 1 + 4, "ID, data size, version and CRC-32 before the name");

namespace {

uint32_t Put16(uint8_t* destination, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return AppendBytes(destination, bytes, 2);
}

uint32_t Put32(uint8_t* destination, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return AppendBytes(destination, bytes, 4);
}

uint32_t Put64(uint8_t* destination, uint64_t value) {
  const uint32_t low = Put32(destination, static_cast<uint32_t>(value));
  return low + Put32(destination + low, static_cast<uint32_t>(value >> 32));
}

uint32_t Put8(uint8_t* destination, uint8_t value) { return AppendBytes(destination, &value, 1); }

// A variable part of a record: n bytes, or nothing when the reference is empty.
uint32_t PutBytes(uint8_t* destination, const void* source, uint16_t n) {
  if (n == 0 || source == nullptr) return 0;
  return AppendBytes(destination, source, n);
}

// The fields that the local header and the central entry share, in the order
// both carry them: from the flags to the extra field's length.
template <typename Record>
uint32_t PutSharedFields(uint8_t* destination, const Record& record) {
  uint8_t* p = destination;
  p += Put16(p, record.flags);
  p += Put16(p, record.method);
  p += Put16(p, record.modTime);
  p += Put16(p, record.modDate);
  p += Put32(p, record.crc32);
  p += Put32(p, record.compressedSize);
  p += Put32(p, record.uncompressedSize);
  p += Put16(p, record.nameLength);
  p += Put16(p, record.extraLength);
  return static_cast<uint32_t>(p - destination);
}

}  // namespace

uint16_t UnicodePathFieldSize(const char* utf8Name) {
  const size_t size = kUnicodePathFieldHead + std::strlen(utf8Name);
  if (size > 0xFFFF) throw "Stored name too long";
  return static_cast<uint16_t>(size);
}

std::vector<uint8_t> UnicodePathField(const char* storedName, uint16_t nameLength, const char* utf8Name) {
  const uint16_t size = UnicodePathFieldSize(utf8Name);
  std::vector<uint8_t> field(size);
  uint8_t* p = field.data();
  p += Put16(p, kUnicodePathFieldId);
  // The data size counts what follows the ID and the size themselves.
  p += Put16(p, static_cast<uint16_t>(size - 4u));
  p += Put8(p, kUnicodePathVersion);
  p += Put32(p, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(storedName), nameLength)));
  AppendBytes(p, utf8Name, size - kUnicodePathFieldHead);
  return field;
}

std::vector<uint8_t> Zip64Field(std::span<const uint64_t> values) {
  std::vector<uint8_t> field(4 + 8 * values.size());
  uint8_t* p = field.data();
  p += Put16(p, kZip64FieldId);
  p += Put16(p, static_cast<uint16_t>(8 * values.size()));
  for (const uint64_t value : values) p += Put64(p, value);
  return field;
}

uint32_t AppendBytes(uint8_t* destination, const void* source, uint32_t n) {
  if (n != 0) std::memcpy(destination, source, n);
  return n;
}

void WriteCounted(uint64_t& counter, BigFile& stream, uint32_t n, const void* bytes) {
  counter += stream.fwrite(bytes, 1, n);
}

RecordWriter::RecordWriter() : buffer(new (std::nothrow) uint8_t[kRecordBufferSize]) {
  if (!buffer) throw "Could not allocate the record buffer";
}

void RecordWriter::WriteAssembled(uint64_t& counter, BigFile& stream, const uint8_t* end) {
  WriteCounted(counter, stream, static_cast<uint32_t>(end - buffer.get()), buffer.get());
}

void RecordWriter::WriteLocalHeader(uint64_t& counter, BigFile& stream, ZIPLOCENT& record) {
  record.flags = static_cast<uint16_t>(record.flags & ~kFlagDataDescriptor);
  uint8_t* p = buffer.get();
  p += Put32(p, record.signature);
  p += Put16(p, record.versionNeeded);
  p += PutSharedFields(p, record);
  p += PutBytes(p, record.name, record.nameLength);
  p += PutBytes(p, record.extra, record.extraLength);
  WriteAssembled(counter, stream, p);
}

void RecordWriter::WriteCentralEntry(uint64_t& counter, BigFile& stream, ZIPCENTENT& record) {
  record.flags = static_cast<uint16_t>(record.flags & ~kFlagDataDescriptor);
  uint8_t* p = buffer.get();
  p += Put32(p, record.signature);
  p += Put8(p, record.versionMadeBy);
  p += Put8(p, record.hostSystem);
  p += Put8(p, record.versionNeededLow);
  p += Put8(p, record.versionNeededHigh);
  p += PutSharedFields(p, record);
  p += Put16(p, record.commentLength);
  p += Put16(p, record.diskNumberStart);
  p += Put16(p, record.internalAttributes);
  p += Put32(p, record.externalAttributes);
  p += Put32(p, record.localHeaderOffset);
  p += PutBytes(p, record.name, record.nameLength);
  p += PutBytes(p, record.extra, record.extraLength);
  p += PutBytes(p, record.comment, record.commentLength);
  WriteAssembled(counter, stream, p);
}

void RecordWriter::WriteEndRecord(uint64_t& counter, BigFile& stream, const ZIPEND& record) {
  uint8_t* p = buffer.get();
  p += Put32(p, record.signature);
  p += Put16(p, record.diskNumber);
  p += Put16(p, record.centralDirectoryDisk);
  p += Put16(p, record.entriesOnDisk);
  p += Put16(p, record.entriesTotal);
  p += Put32(p, record.centralDirectorySize);
  p += Put32(p, record.centralDirectoryOffset);
  p += Put16(p, record.commentLength);
  p += PutBytes(p, record.comment, record.commentLength);
  WriteAssembled(counter, stream, p);
}

void RecordWriter::WriteZip64EndRecord(uint64_t& counter, BigFile& stream, const ZIP64END& record) {
  uint8_t* p = buffer.get();
  p += Put32(p, record.signature);
  p += Put64(p, record.recordSize);
  p += Put8(p, record.versionMadeBy);
  p += Put8(p, record.hostSystem);
  p += Put16(p, record.versionNeeded);
  p += Put32(p, record.diskNumber);
  p += Put32(p, record.centralDirectoryDisk);
  p += Put64(p, record.entriesOnDisk);
  p += Put64(p, record.entriesTotal);
  p += Put64(p, record.centralDirectorySize);
  p += Put64(p, record.centralDirectoryOffset);
  WriteAssembled(counter, stream, p);
}

void RecordWriter::WriteZip64Locator(uint64_t& counter, BigFile& stream, const ZIP64LOCATOR& record) {
  uint8_t* p = buffer.get();
  p += Put32(p, record.signature);
  p += Put32(p, record.zip64EndDisk);
  p += Put64(p, record.zip64EndOffset);
  p += Put32(p, record.diskCount);
  WriteAssembled(counter, stream, p);
}

void CopyStreamBytes(uint64_t& counter, BigFile& source, BigFile& destination, uint64_t n,
                     uint8_t* buffer, uint32_t chunk) {
  uint64_t copied = 0;
  uint64_t left = n;
  while (left != 0) {
    const uint32_t piece = left < chunk ? static_cast<uint32_t>(left) : chunk;
    const uint32_t got = source.fread(buffer, 1, piece);
    // A source that ends early would otherwise be padded with stale buffer
    // bytes, or never finish.
    if (got != piece) throw "CopyStreamBytes(): Source ended before all bytes were copied";
    WriteCounted(copied, destination, piece, buffer);
    left -= piece;
  }
  counter += copied;
}
