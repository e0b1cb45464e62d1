// Reading an existing archive.
//
// The end record is looked for from the file's end back over the longest
// comment it may carry; a ZIP64 locator just before it leads to the ZIP64
// end record, whose counts and offsets then hold. The central directory is
// read whole and each entry is held against its local header: the name and
// method must agree, and so must the CRC-32 and the sizes unless a data
// descriptor carries them, whose layout (with or without its signature, 4- or
// 8-byte sizes) is the one that repeats the central entry's values. Nothing
// that rewriting could not keep byte for byte is accepted: members that
// overlap, a split archive, records that point outside the file.
//
// Nor is an archive whose records disagree about what lies where, since
// readers settle that each their own way and a rewrite would move only what
// one of them sees: the end records must count the entries that the central
// directory holds and give its size, nothing may lie between it and the end
// records, and every byte from the first member to the central directory
// must belong to a member's header, data or descriptor, to records that
// later ones superseded (a member's older copy, an older central directory),
// or to an APK signing block.
//
// Offsets are recorded from the archive's first byte; where data was put in
// front of an archive without its offsets being moved, the central directory
// lies that much later than recorded, and every recorded offset is read with
// that base added.

#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/failure.h"
#include "io/big_file.h"
#include "zip/zip_bytes.h"
#include "zip/zip_padding.h"

namespace {

constexpr uint32_t kDescriptorSignature = 0x08074B50u;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint32_t kSentinel32 = 0xFFFFFFFFu;
constexpr uint16_t kSentinel16 = 0xFFFFu;

constexpr uint32_t kLocalFixedSize = 30;
constexpr uint32_t kCentralFixedSize = 46;
constexpr uint32_t kEndFixedSize = 22;
constexpr uint32_t kZip64EndFixedSize = 56;
constexpr uint32_t kZip64LocatorSize = 20;
constexpr uint32_t kMaxCommentSize = 65535;
static_assert(kLocalFixedSize == 30 && kCentralFixedSize == 46 && kEndFixedSize == 22,
              "fixed parts of the ZIP records");

// The signing block ends in its size (8 bytes) and this magic.
constexpr char kSigningMagic[] = "APK Sig Block 42";
constexpr uint32_t kSigningMagicSize = 16;
constexpr uint64_t kSigningBlockMinSize = 8 + 8 + kSigningMagicSize;
static_assert(sizeof(kSigningMagic) - 1 == kSigningMagicSize);

constexpr uint32_t kContentChunk = 262144;

[[noreturn]] void Refuse(const char* text, const char* path, const std::string& reason) {
  throw PathFailure(text, path, reason.c_str());
}

[[noreturn]] void Damaged(const char* path, const std::string& reason) { Refuse("Damaged archive", path, reason); }

[[noreturn]] void Inconsistent(const char* path, const std::string& reason) {
  Refuse("Inconsistent archive", path, reason);
}

std::string Counted(uint64_t n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

std::string MemberReason(const ZipMember& member, const char* what) {
  return "member \"" + member.name + "\" " + what;
}

// Reads n bytes at file position start, which must lie inside the file.
void ReadAt(BigFile& archive, const char* path, uint64_t start, uint8_t* out, uint64_t n, uint64_t fileSize) {
  if (start > fileSize || n > fileSize - start) Damaged(path, "its records point past the end of the file");
  archive.fseek(static_cast<int64_t>(start), 0);
  uint64_t done = 0;
  while (done < n) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(n - done, kContentChunk));
    if (archive.fread(out + done, 1, piece) != piece) Damaged(path, "it ended while being read");
    done += piece;
  }
}

struct EndRecords {
  uint64_t endPosition = 0;
  uint64_t zip64Position = 0;  // 0 when there is no ZIP64 end record
  uint64_t locatorPosition = 0;
  uint64_t entries = 0;
  uint64_t centralSize = 0;
  uint64_t centralOffset = 0;  // as recorded
  bool centralSizeDeferred = false;    // the end record holds the ZIP64 sentinel
  bool centralOffsetDeferred = false;
  // The end record's own values, which a ZIP64 end record overrides.
  uint16_t endEntries = 0;
  uint32_t endCentralSize = 0;
  uint32_t endCentralOffset = 0;

  // Where the central directory must end: at the first record after it.
  uint64_t NextRecord() const { return zip64Position != 0 ? zip64Position : endPosition; }
};

// The places of what may be the end record, the likeliest first: those
// whose comment reaches the file's end exactly, nearest the end first (a
// comment may hold the signature too), then those whose comment fits.
std::vector<uint64_t> FindEndRecordCandidates(BigFile& archive, const char* path, uint64_t fileSize) {
  const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndFixedSize + kMaxCommentSize);
  std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
  ReadAt(archive, path, fileSize - tailSize, tail.data(), tailSize, fileSize);
  std::vector<uint64_t> exact;
  std::vector<uint64_t> fitting;
  for (uint64_t i = tailSize >= kEndFixedSize ? tailSize - kEndFixedSize + 1 : 0; i-- > 0;) {
    if (Load32(tail.data() + i) != kEndSignature) continue;
    const uint64_t end = i + kEndFixedSize + Load16(tail.data() + i + 20);
    if (end == tailSize) exact.push_back(fileSize - tailSize + i);
    if (end < tailSize) fitting.push_back(fileSize - tailSize + i);
  }
  exact.insert(exact.end(), fitting.begin(), fitting.end());
  return exact;
}

std::vector<uint64_t> EndRecordCandidates(BigFile& archive, const char* path, uint64_t fileSize) {
  std::vector<uint64_t> candidates = FindEndRecordCandidates(archive, path, fileSize);
  if (candidates.empty()) Refuse("Not a ZIP archive", path, "no end of central directory record found");
  return candidates;
}

EndRecords ReadEndRecords(BigFile& archive, const char* path, uint64_t fileSize, uint64_t endPosition) {
  EndRecords records;
  records.endPosition = endPosition;
  uint8_t end[kEndFixedSize];
  ReadAt(archive, path, records.endPosition, end, kEndFixedSize, fileSize);
  const uint16_t disk = Load16(end + 4);
  const uint16_t centralDisk = Load16(end + 6);
  const uint16_t entriesOnDisk = Load16(end + 8);
  records.entries = Load16(end + 10);
  records.centralSize = Load32(end + 12);
  records.centralOffset = Load32(end + 16);
  records.centralSizeDeferred = records.centralSize == kSentinel32;
  records.centralOffsetDeferred = records.centralOffset == kSentinel32;
  records.endEntries = static_cast<uint16_t>(records.entries);
  records.endCentralSize = static_cast<uint32_t>(records.centralSize);
  records.endCentralOffset = static_cast<uint32_t>(records.centralOffset);

  uint8_t locator[kZip64LocatorSize] = {};
  if (records.endPosition >= kZip64LocatorSize + kZip64EndFixedSize) {
    ReadAt(archive, path, records.endPosition - kZip64LocatorSize, locator, kZip64LocatorSize, fileSize);
  }
  const bool hasLocator = Load32(locator) == kZip64LocatorSignature;
  if (!hasLocator) {
    if (disk != 0 || centralDisk != 0 || entriesOnDisk != records.entries) {
      Refuse("Unsupported archive", path, "it is split over several disks");
    }
    return records;
  }
  records.locatorPosition = records.endPosition - kZip64LocatorSize;
  if (Load32(locator + 4) != 0 || Load32(locator + 16) > 1) {
    Refuse("Unsupported archive", path, "it is split over several disks");
  }
  // Where the locator says, or else right before it.
  uint8_t zip64[kZip64EndFixedSize];
  const uint64_t recorded = Load64(locator + 8);
  const uint64_t latest = records.locatorPosition - kZip64EndFixedSize;
  uint64_t position = recorded <= latest ? recorded : latest;
  ReadAt(archive, path, position, zip64, kZip64EndFixedSize, fileSize);
  if (Load32(zip64) != kZip64EndSignature && position != latest) {
    position = latest;
    ReadAt(archive, path, position, zip64, kZip64EndFixedSize, fileSize);
  }
  if (Load32(zip64) != kZip64EndSignature) Damaged(path, "its ZIP64 end record is missing");
  if (Load32(zip64 + 16) != 0 || Load32(zip64 + 20) != 0 || Load64(zip64 + 24) != Load64(zip64 + 32)) {
    Refuse("Unsupported archive", path, "it is split over several disks");
  }
  records.zip64Position = position;
  records.entries = Load64(zip64 + 32);
  records.centralSize = Load64(zip64 + 40);
  records.centralOffset = Load64(zip64 + 48);
  return records;
}

// The value of a ZIP64 extra field of a record's extra field, where the
// fields whose record value is the sentinel come in their order.
struct Zip64Values {
  const uint8_t* start = nullptr;  // the field's data, null when there is none
  uint32_t size = 0;
};

Zip64Values FindZip64(const uint8_t* extra, uint32_t extraSize) {
  uint32_t q = 0;
  while (q + 4 <= extraSize) {
    const uint16_t id = Load16(extra + q);
    const uint16_t size = Load16(extra + q + 2);
    if (q + 4 + size > extraSize) break;
    if (id == kZip64ExtraId) return {extra + q + 4, size};
    q += 4 + size;
  }
  return {};
}

// Reads one central entry at p of the central directory into member.
void ReadCentralEntry(const std::vector<uint8_t>& central, uint32_t p, ZipMember& member, const char* path) {
  const uint8_t* entry = central.data() + p;
  const uint64_t room = central.size() - p;
  if (room < kCentralFixedSize || Load32(entry) != kCentralSignature) {
    Damaged(path, "its central directory ends before its last entry");
  }
  const uint32_t nameSize = Load16(entry + 28);
  const uint32_t extraSize = Load16(entry + 30);
  const uint32_t commentSize = Load16(entry + 32);
  const uint32_t size = kCentralFixedSize + nameSize + extraSize + commentSize;
  if (size > room) Damaged(path, "its central directory ends before its last entry");
  member.name.assign(reinterpret_cast<const char*>(entry + kCentralFixedSize), nameSize);
  member.centralStart = p;
  member.centralSize = size;
  member.flags = Load16(entry + 8);
  member.method = Load16(entry + 10);
  member.modTime = Load16(entry + 12);
  member.modDate = Load16(entry + 14);
  member.crc32 = Load32(entry + 16);
  member.compressedSize = Load32(entry + 20);
  member.uncompressedSize = Load32(entry + 24);
  member.centralCompressed = {20, 4};
  member.centralOffset = {42, 4};
  member.localStart = Load32(entry + 42);
  const bool diskDeferred = Load16(entry + 34) == kSentinel16;
  if (!diskDeferred && Load16(entry + 34) != 0) Refuse("Unsupported archive", path, "it is split over several disks");

  const bool usizeDeferred = member.uncompressedSize == kSentinel32;
  const bool csizeDeferred = member.compressedSize == kSentinel32;
  const bool offsetDeferred = member.localStart == kSentinel32;
  if (!usizeDeferred && !csizeDeferred && !offsetDeferred && !diskDeferred) return;
  const uint32_t extraAt = kCentralFixedSize + nameSize;
  const Zip64Values zip64 = FindZip64(entry + extraAt, extraSize);
  const uint32_t base = zip64.start == nullptr ? 0 : static_cast<uint32_t>(zip64.start - entry);
  uint32_t q = 0;
  const auto take = [&](uint64_t& value, FieldSpot* spot) {
    if (zip64.start == nullptr || q + 8 > zip64.size) {
      Damaged(path, MemberReason(member, "lacks the ZIP64 field its central entry calls for"));
    }
    value = Load64(zip64.start + q);
    if (spot != nullptr) *spot = {base + q, 8};
    q += 8;
  };
  if (usizeDeferred) take(member.uncompressedSize, nullptr);
  if (csizeDeferred) take(member.compressedSize, &member.centralCompressed);
  if (offsetDeferred) take(member.localStart, &member.centralOffset);
  if (diskDeferred && (q + 4 > zip64.size || Load32(zip64.start + q) != 0)) {
    Refuse("Unsupported archive", path, "it is split over several disks");
  }
}

[[noreturn]] void Differs(const char* path, const ZipMember& member) {
  Refuse("Unsupported archive", path, MemberReason(member, "has a local header that differs from its central entry"));
}

// Reads the member's local header and data descriptor, which must agree
// with its central entry.
void ReadLocalHeader(BigFile& archive, const char* path, const ZipDirectory& directory, ZipMember& member) {
  const uint64_t limit = directory.centralStart;
  uint8_t fixed[kLocalFixedSize];
  if (member.localStart > limit || limit - member.localStart < kLocalFixedSize) {
    Damaged(path, MemberReason(member, "has its local header outside the archive's data"));
  }
  ReadAt(archive, path, member.localStart, fixed, kLocalFixedSize, directory.fileSize);
  if (Load32(fixed) != kLocalSignature) Damaged(path, MemberReason(member, "has no local header where recorded"));
  const uint32_t nameSize = Load16(fixed + 26);
  const uint32_t extraSize = Load16(fixed + 28);
  member.localHeaderSize = kLocalFixedSize + nameSize + extraSize;
  if (limit - member.localStart < member.localHeaderSize) {
    Damaged(path, MemberReason(member, "has its local header outside the archive's data"));
  }
  std::vector<uint8_t> variable(nameSize + extraSize);
  ReadAt(archive, path, member.localStart + kLocalFixedSize, variable.data(), variable.size(), directory.fileSize);
  const uint16_t flags = Load16(fixed + 6);
  // With neither name nor extra field, variable holds no memory to compare.
  const bool sameName = nameSize == member.name.size() &&
                        (nameSize == 0 || std::memcmp(variable.data(), member.name.data(), nameSize) == 0);
  if (!sameName || Load16(fixed + 8) != member.method) Differs(path, member);
  member.flags = static_cast<uint16_t>(member.flags | (flags & kFlagEncrypted));
  const ExtraPadding padding = FindExtraPadding(variable.data() + nameSize, extraSize);
  member.localPadding = padding.Size();
  member.localAlignmentField = padding.inField;

  const uint32_t crc = Load32(fixed + 14);
  uint64_t csize = Load32(fixed + 18);
  uint64_t usize = Load32(fixed + 22);
  member.localCompressed = {18, 4};
  if (csize == kSentinel32 || usize == kSentinel32) {
    // The local ZIP64 field holds both sizes, uncompressed first.
    const uint8_t* extra = variable.data() + nameSize;
    const Zip64Values zip64 = FindZip64(extra, extraSize);
    const uint32_t base = zip64.start == nullptr ? 0 : kLocalFixedSize + nameSize + static_cast<uint32_t>(zip64.start - extra);
    if (zip64.start != nullptr && zip64.size >= 16) {
      usize = Load64(zip64.start);
      csize = Load64(zip64.start + 8);
      member.localCompressed = {base + 8, 8};
    } else if (zip64.start != nullptr && zip64.size >= 8 && usize == kSentinel32 && csize != kSentinel32) {
      usize = Load64(zip64.start);
    } else if (zip64.start != nullptr && zip64.size >= 8 && csize == kSentinel32 && usize != kSentinel32) {
      csize = Load64(zip64.start);
      member.localCompressed = {base, 8};
    } else {
      Damaged(path, MemberReason(member, "lacks the ZIP64 field its local header calls for"));
    }
  }

  const uint64_t dataStart = member.DataStart();
  if (member.compressedSize > limit - dataStart) {
    Damaged(path, MemberReason(member, "has data that runs past the archive's data"));
  }
  if ((flags & kFlagDescriptor) == 0) {
    if (crc != member.crc32 || csize != member.compressedSize || usize != member.uncompressedSize) {
      Differs(path, member);
    }
    return;
  }
  // With a descriptor the local header's sizes may be zeros: they change
  // only where they were written.
  if (csize == 0) member.localCompressed = {};

  const uint64_t dataEnd = dataStart + member.compressedSize;
  uint8_t descriptor[24] = {};
  const uint64_t room = std::min<uint64_t>(limit - dataEnd, sizeof descriptor);
  ReadAt(archive, path, dataEnd, descriptor, room, directory.fileSize);
  const bool wideFirst = member.compressedSize >= kSentinel32 || member.uncompressedSize >= kSentinel32;
  for (const bool signedForm : {true, false}) {
    for (const bool wide : {wideFirst, !wideFirst}) {
      const uint32_t at = signedForm ? 4 : 0;
      const uint32_t width = wide ? 8 : 4;
      const uint32_t size = at + 4 + 2 * width;
      if (size > room || (signedForm && Load32(descriptor) != kDescriptorSignature)) continue;
      if (Load32(descriptor + at) == member.crc32 && LoadField(descriptor + at + 4, width) == member.compressedSize &&
          LoadField(descriptor + at + 4 + width, width) == member.uncompressedSize) {
        member.descriptorSize = size;
        member.descriptorCompressed = {at + 4, width};
        return;
      }
    }
  }
  Refuse("Unsupported archive", path, MemberReason(member, "has a data descriptor that differs from its central entry"));
}

// The central directory where the end records put it: at its recorded
// offset, or else right before the records that follow it, in which case the
// data before the archive was added without its offsets being moved.
void LocateCentralDirectory(BigFile& archive, const char* path, const EndRecords& records, ZipDirectory& directory) {
  const uint64_t next = records.NextRecord();
  // Whether a directory of size bytes may start at position.
  const auto startsThere = [&](uint64_t position, uint64_t size) {
    if (position > next || size > next - position) return false;
    if (size == 0) return records.entries == 0;
    uint8_t signature[4];
    if (size < 4) return false;
    ReadAt(archive, path, position, signature, 4, directory.fileSize);
    return Load32(signature) == kCentralSignature;
  };
  if (startsThere(records.centralOffset, records.centralSize)) {
    directory.offsetBase = 0;
  } else if (records.centralSize <= next && next - records.centralSize > records.centralOffset &&
             startsThere(next - records.centralSize, records.centralSize)) {
    directory.offsetBase = next - records.centralSize - records.centralOffset;
  } else if (records.centralOffset <= next && records.centralSize > next - records.centralOffset &&
             startsThere(records.centralOffset, 4)) {
    Inconsistent(path, std::string(records.zip64Position != 0 ? "its ZIP64 end record" : "its end record") +
                           " gives its central directory " + Counted(records.centralSize, "byte", "bytes") +
                           ", but only " + std::to_string(next - records.centralOffset) + " lie before " +
                           (records.zip64Position != 0 ? "that record" : "it"));
  } else {
    Damaged(path, "no central directory where its end record puts it");
  }
  directory.centralStart = records.centralOffset + directory.offsetBase;
}

// The records are held in memory and their fields found by 32-bit offsets.
size_t HeldSize(uint64_t n, const char* path) {
  if (n >= UINT32_MAX || n > SIZE_MAX) Refuse("Unsupported archive", path, "its records take 4 GiB or more");
  return static_cast<size_t>(n);
}

// The entries that the bytes from the central directory's start to the
// record after it hold, one after another, whatever the end records say.
struct HeldEntries {
  uint64_t count = 0;
  uint64_t size = 0;            // the bytes they take
  bool brokenEntry = false;     // they end in an entry cut off by the next record
};

HeldEntries FindHeldEntries(const std::vector<uint8_t>& region) {
  HeldEntries held;
  const uint64_t total = region.size();
  while (total - held.size >= 4 && Load32(region.data() + held.size) == kCentralSignature) {
    const uint8_t* entry = region.data() + held.size;
    const uint64_t room = total - held.size;
    held.brokenEntry = room < kCentralFixedSize;
    if (held.brokenEntry) break;
    const uint64_t size = kCentralFixedSize + uint64_t{Load16(entry + 28)} + Load16(entry + 30) + Load16(entry + 32);
    held.brokenEntry = size > room;
    if (held.brokenEntry) break;
    held.size += size;
    ++held.count;
  }
  return held;
}

// A 16-bit count agrees with the entries held when it is that number, or,
// past what it can hold, the sentinel or the number's low bits (which older
// writers left there).
bool CountAgrees(uint64_t recorded, uint64_t held) {
  return recorded == held || (held > kSentinel16 && (recorded == kSentinel16 || recorded == (held & kSentinel16)));
}

// The end records and the central directory must tell one story.
void CheckEndRecordsAgree(const char* path, const EndRecords& records, const HeldEntries& held, uint64_t regionSize) {
  if (held.brokenEntry) Damaged(path, "its central directory ends before its last entry");
  const bool zip64 = records.zip64Position != 0;
  const char* record = zip64 ? "its ZIP64 end record" : "its end record";
  if (zip64 ? records.entries != held.count : !CountAgrees(records.entries, held.count)) {
    Inconsistent(path, std::string(record) + " counts " + Counted(records.entries, "entry", "entries") +
                           ", but its central directory holds " + std::to_string(held.count));
  }
  if (records.centralSize != held.size) {
    Inconsistent(path, std::string(record) + " gives its central directory " +
                           Counted(records.centralSize, "byte", "bytes") + ", but its " +
                           Counted(held.count, "entry takes ", "entries take ") + std::to_string(held.size));
  }
  if (zip64) {
    if (!CountAgrees(records.endEntries, held.count)) {
      Inconsistent(path, "its end record counts " + Counted(records.endEntries, "entry", "entries") +
                             ", but its central directory holds " + std::to_string(held.count));
    }
    if ((!records.centralSizeDeferred && records.endCentralSize != records.centralSize) ||
        (!records.centralOffsetDeferred && records.endCentralOffset != records.centralOffset)) {
      Inconsistent(path, "its end record and its ZIP64 end record put its central directory in different places");
    }
  }
  // An empty directory has no place of its own to be held against.
  if (held.count != 0 && regionSize != held.size) {
    Inconsistent(path, Counted(regionSize - held.size, "byte lies", "bytes lie") +
                           " between its central directory and " + record);
  }
}

// Returns how many entries the central directory holds.
uint64_t ReadCentralAndTrailer(BigFile& archive, const char* path, const EndRecords& records,
                               ZipDirectory& directory) {
  std::vector<uint8_t> region(HeldSize(records.NextRecord() - directory.centralStart, path));
  ReadAt(archive, path, directory.centralStart, region.data(), region.size(), directory.fileSize);
  const HeldEntries held = FindHeldEntries(region);
  CheckEndRecordsAgree(path, records, held, region.size());
  region.resize(static_cast<size_t>(records.centralSize));
  directory.central = std::move(region);
  const uint64_t trailerStart = directory.CentralEnd();
  directory.trailer.resize(HeldSize(directory.fileSize - trailerStart, path));
  ReadAt(archive, path, trailerStart, directory.trailer.data(), directory.trailer.size(), directory.fileSize);

  const auto inTrailer = [&](uint64_t position, uint32_t field) {
    return static_cast<uint32_t>(position - trailerStart + field);
  };
  if (records.zip64Position != 0) {
    directory.zip64EndInTrailer = records.zip64Position - trailerStart;
    directory.trailerZip64CentralSize = {inTrailer(records.zip64Position, 40), 8};
    directory.trailerZip64CentralOffset = {inTrailer(records.zip64Position, 48), 8};
    directory.trailerZip64EndOffset = {inTrailer(records.locatorPosition, 8), 8};
  }
  if (!records.centralSizeDeferred) directory.trailerCentralSize = {inTrailer(records.endPosition, 12), 4};
  if (!records.centralOffsetDeferred) directory.trailerCentralOffset = {inTrailer(records.endPosition, 16), 4};
  return held.count;
}

// Orders the members by the position of their data; none may reach into
// the next one's.
void OrderMembers(const char* path, ZipDirectory& directory) {
  std::vector<uint32_t>& order = directory.fileOrder;
  order.resize(directory.members.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return directory.members[a].localStart < directory.members[b].localStart;
  });
  uint64_t reached = 0;
  for (const uint32_t index : order) {
    const ZipMember& member = directory.members[index];
    if (member.localStart < reached) Refuse("Unsupported archive", path, MemberReason(member, "overlaps another member"));
    reached = member.End();
  }
}

// An APK signing block closes the gap before the central directory: its
// size (not counting the size field before it) both opens and, before the
// magic, ends it.
void FindSigningBlock(BigFile& archive, const char* path, ZipDirectory& directory) {
  const uint64_t dataEnd = directory.fileOrder.empty() ? 0 : directory.members[directory.fileOrder.back()].End();
  const uint64_t gap = directory.centralStart - dataEnd;
  if (gap < kSigningBlockMinSize) return;
  uint8_t ending[8 + kSigningMagicSize];
  ReadAt(archive, path, directory.centralStart - sizeof ending, ending, sizeof ending, directory.fileSize);
  if (std::memcmp(ending + 8, kSigningMagic, kSigningMagicSize) != 0) return;
  const uint64_t size = Load64(ending);
  if (size < 8 + kSigningMagicSize || size > gap - 8) Damaged(path, "its APK signing block is malformed");
  const uint64_t start = directory.centralStart - size - 8;
  uint8_t opening[8];
  ReadAt(archive, path, start, opening, 8, directory.fileSize);
  if (Load64(opening) != size) Damaged(path, "its APK signing block is malformed");
  directory.signingBlockStart = start;
  directory.signingBlockSize = size + 8;
}

// Data in front of an archive whose offsets were not moved puts every
// member that much later than recorded. An end record that merely misplaces
// the central directory looks the same, but its members lie where recorded.
void CheckOffsetBase(BigFile& archive, const char* path, const EndRecords& records, const ZipDirectory& directory) {
  if (directory.offsetBase == 0 || directory.members.empty()) return;
  const ZipMember& first = *std::min_element(
      directory.members.begin(), directory.members.end(),
      [](const ZipMember& a, const ZipMember& b) { return a.localStart < b.localStart; });
  const auto localHeaderAt = [&](uint64_t position) {
    uint8_t signature[4];
    if (position > directory.centralStart || directory.centralStart - position < sizeof signature) return false;
    ReadAt(archive, path, position, signature, sizeof signature, directory.fileSize);
    return Load32(signature) == kLocalSignature;
  };
  if (!localHeaderAt(first.localStart) && localHeaderAt(first.localStart - directory.offsetBase)) {
    Inconsistent(path, "its end record puts its central directory at " + std::to_string(records.centralOffset) +
                           ", but it starts at " + std::to_string(directory.centralStart));
  }
}

// The bytes of a superseded record of the kind signature names, from its
// first bytes (up to 30 of them, those there are in room), or 0 when it is
// none that an archive's writer leaves behind: a local header with its sizes
// (the data and any descriptor are added by the caller), a central entry, an
// end record with its comment, a ZIP64 end record or locator.
uint64_t SupersededRecordSize(const uint8_t* record, uint64_t room) {
  const uint32_t signature = room >= 4 ? Load32(record) : 0;
  if (signature == kLocalSignature && room >= kLocalFixedSize && Load32(record + 18) != kSentinel32) {
    return kLocalFixedSize + uint64_t{Load16(record + 26)} + Load16(record + 28) + Load32(record + 18);
  }
  if (signature == kCentralSignature && room >= kLocalFixedSize) {
    // The three lengths lie past the 30 bytes read: read by the caller.
    return kCentralFixedSize;
  }
  if (signature == kEndSignature && room >= kEndFixedSize) return kEndFixedSize + uint64_t{Load16(record + 20)};
  if (signature == kZip64LocatorSignature && room >= kZip64LocatorSize) return kZip64LocatorSize;
  if (signature == kZip64EndSignature && room >= 12 && Load64(record + 4) <= room - 12) return 12 + Load64(record + 4);
  return 0;
}

// Where the zero bytes from position on end, at end at the latest.
uint64_t ZeroRunEnd(BigFile& archive, const char* path, const ZipDirectory& directory, uint64_t position,
                    uint64_t end) {
  uint8_t chunk[4096];
  while (position < end) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(end - position, sizeof chunk));
    ReadAt(archive, path, position, chunk, piece, directory.fileSize);
    const uint8_t* nonZero = std::find_if(chunk, chunk + piece, [](uint8_t b) { return b != 0; });
    position += static_cast<uint64_t>(nonZero - chunk);
    if (nonZero != chunk + piece) break;
  }
  return position;
}

// Whether [start, end) holds nothing but whole records that a writer left
// behind when it replaced a member by a later copy, or wrote a new central
// directory after the old one: local members the central directory no
// longer lists (header, data, descriptor), old central entries and end
// records, and the zero bytes that fill what it no longer needed. They are
// kept as they are.
bool HoldsSupersededRecords(BigFile& archive, const char* path, const ZipDirectory& directory, uint64_t start,
                            uint64_t end) {
  uint64_t position = start;
  while (position < end) {
    uint8_t fixed[kCentralFixedSize] = {};
    const uint64_t room = end - position;
    ReadAt(archive, path, position, fixed, std::min<uint64_t>(room, sizeof fixed), directory.fileSize);
    if (fixed[0] == 0) {
      position = ZeroRunEnd(archive, path, directory, position, end);
      continue;
    }
    uint64_t size = SupersededRecordSize(fixed, room);
    if (size == 0) return false;
    if (Load32(fixed) == kCentralSignature) {
      if (room < kCentralFixedSize) return false;
      size += uint64_t{Load16(fixed + 28)} + Load16(fixed + 30) + Load16(fixed + 32);
    }
    if (size > room) return false;
    position += size;
    if (Load32(fixed) != kLocalSignature || (Load16(fixed + 6) & kFlagDescriptor) == 0) continue;
    // A descriptor repeats the header's CRC-32 and sizes, with or without
    // its signature.
    uint8_t descriptor[16] = {};
    if (end - position < 12) return false;
    ReadAt(archive, path, position, descriptor, std::min<uint64_t>(end - position, sizeof descriptor),
           directory.fileSize);
    const bool signedForm = end - position >= 16 && Load32(descriptor) == kDescriptorSignature;
    const uint8_t* values = signedForm ? descriptor + 4 : descriptor;
    if (Load32(values) != Load32(fixed + 14) || Load32(values + 4) != Load32(fixed + 18) ||
        Load32(values + 8) != Load32(fixed + 22)) {
      return false;
    }
    position += signedForm ? 16 : 12;
  }
  return true;
}

// From the first member's local header to the central directory every byte
// belongs to a member's header, data or descriptor, to records that later
// ones superseded, or to the signing block; bytes of nobody's would be moved
// blindly, or left where a reader that walks the local headers trips over
// them.
void CheckNothingBetweenMembers(BigFile& archive, const char* path, const ZipDirectory& directory) {
  const std::vector<uint32_t>& order = directory.fileOrder;
  const auto unaccounted = [&](uint64_t start, uint64_t end) {
    return start != end && !HoldsSupersededRecords(archive, path, directory, start, end);
  };
  for (size_t k = 1; k < order.size(); ++k) {
    const ZipMember& before = directory.members[order[k - 1]];
    const ZipMember& after = directory.members[order[k]];
    if (unaccounted(before.End(), after.localStart)) {
      Inconsistent(path, Counted(after.localStart - before.End(), "byte", "bytes") + " between members \"" +
                             before.name + "\" and \"" + after.name + "\" belong to no member");
    }
  }
  if (order.empty()) return;
  const ZipMember& last = directory.members[order.back()];
  const uint64_t dataEnd = directory.signingBlockSize != 0 ? directory.signingBlockStart : directory.centralStart;
  if (unaccounted(last.End(), dataEnd)) {
    Inconsistent(path, Counted(dataEnd - last.End(), "byte", "bytes") + " after member \"" + last.name +
                           "\" belong to no member");
  }
}

// zlib's inflater over one member, ended however its use ends.
struct Inflater {
  z_stream stream{};
  Inflater() {
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw "Could not set up the inflater";
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

ZipDirectory ReadZipDirectory(BigFile& archive, const char* path) {
  ZipDirectory directory;
  directory.fileSize = archive.fsize();
  const std::vector<uint64_t> candidates = EndRecordCandidates(archive, path, directory.fileSize);
  EndRecords records;
  for (size_t k = 0;; ++k) {
    // The first candidate's failure is the one worth telling.
    try {
      records = ReadEndRecords(archive, path, directory.fileSize, candidates[k]);
      LocateCentralDirectory(archive, path, records, directory);
      break;
    } catch (const Failure&) {
      if (k + 1 == candidates.size()) {
        records = ReadEndRecords(archive, path, directory.fileSize, candidates[0]);
        LocateCentralDirectory(archive, path, records, directory);
      }
    }
  }
  directory.members.resize(static_cast<size_t>(ReadCentralAndTrailer(archive, path, records, directory)));
  uint32_t p = 0;
  for (ZipMember& member : directory.members) {
    ReadCentralEntry(directory.central, p, member, path);
    p += member.centralSize;
    if (member.localStart > UINT64_MAX - directory.offsetBase) Damaged(path, "its records point past the end of the file");
    member.localStart += directory.offsetBase;
  }
  CheckOffsetBase(archive, path, records, directory);
  for (ZipMember& member : directory.members) ReadLocalHeader(archive, path, directory, member);
  OrderMembers(path, directory);
  FindSigningBlock(archive, path, directory);
  CheckNothingBetweenMembers(archive, path, directory);
  return directory;
}

bool EndsInEndRecord(BigFile& file, const char* path) {
  try {
    return !FindEndRecordCandidates(file, path, file.fsize()).empty();
  } catch (const Failure&) {
    return true;
  }
}

namespace {

// The content's bytes [offset, offset + count) into out (none with out
// null); the whole content, checked against its records, when count is all
// of it from 0.
void ReadMemberBytes(BigFile& archive, const char* path, const ZipMember& member, uint8_t* out, uint64_t offset,
                     uint64_t count) {
  const bool whole = offset == 0 && count == member.uncompressedSize;
  const uint64_t stop = offset + count;
  std::vector<uint8_t> input(kContentChunk);
  std::vector<uint8_t> output(kContentChunk);
  uint64_t left = member.compressedSize;
  uint64_t position = member.DataStart();
  uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  const uint64_t fileSize = archive.fsize();
  const auto take = [&](const uint8_t* bytes, uint32_t n) {
    if (n > member.uncompressedSize - produced) Damaged(path, MemberReason(member, "is longer than recorded"));
    crc = crc32(crc, bytes, n);
    const uint64_t from = std::max(produced, offset);
    const uint64_t to = std::min(produced + n, stop);
    if (out != nullptr && from < to) {
      std::memcpy(out + (from - offset), bytes + (from - produced), static_cast<size_t>(to - from));
    }
    produced += n;
  };

  if (member.method == kMethodStored) {
    if (member.compressedSize != member.uncompressedSize) {
      Damaged(path, MemberReason(member, "is stored with two different sizes"));
    }
    while (left != 0) {
      const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kContentChunk));
      ReadAt(archive, path, position, input.data(), piece, fileSize);
      take(input.data(), piece);
      position += piece;
      left -= piece;
      if (!whole && produced >= stop) return;
    }
  } else {
    Inflater inflater;
    z_stream& z = inflater.stream;
    for (;;) {
      if (z.avail_in == 0 && left != 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kContentChunk));
        ReadAt(archive, path, position, input.data(), piece, fileSize);
        position += piece;
        left -= piece;
        z.next_in = input.data();
        z.avail_in = piece;
      }
      z.next_out = output.data();
      z.avail_out = kContentChunk;
      const int status = inflate(&z, Z_NO_FLUSH);
      const uint32_t made = kContentChunk - z.avail_out;
      if (made != 0) take(output.data(), made);
      if (!whole && produced >= stop) return;
      if (status == Z_STREAM_END) break;
      const bool starved = status == Z_BUF_ERROR && z.avail_in == 0 && left == 0;
      if ((status != Z_OK && status != Z_BUF_ERROR) || starved) {
        Damaged(path, MemberReason(member, "does not inflate"));
      }
    }
  }
  if (produced != member.uncompressedSize) Damaged(path, MemberReason(member, "is shorter than recorded"));
  if (!whole) Damaged(path, MemberReason(member, "is shorter than recorded"));
  if (static_cast<uint32_t>(crc) != member.crc32) {
    Damaged(path, MemberReason(member, "does not match its CRC-32"));
  }
}

}  // namespace

void ReadMemberContent(BigFile& archive, const char* path, const ZipMember& member, uint8_t* out) {
  ReadMemberBytes(archive, path, member, out, 0, member.uncompressedSize);
}

void ReadMemberRange(BigFile& archive, const char* path, const ZipMember& member, uint64_t offset, uint32_t count,
                     uint8_t* out) {
  if (offset + count > member.uncompressedSize) Damaged(path, MemberReason(member, "is shorter than recorded"));
  ReadMemberBytes(archive, path, member, out, offset, count);
}
