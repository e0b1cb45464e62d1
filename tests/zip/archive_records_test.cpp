/*
 * Checks the ZIP record writers against expected fields and bytes, mostly with sizes and offsets
 * that no real data backs. The tests go from one member's local and central records, through the
 * end records, to a whole archive that is written and then read by the ZIP reader. A counter
 * passed by reference follows the file position through each write, and the offsets stored in the
 * records are taken from it. Bytes builds the expected ZIP64 field, while the little-endian
 * helpers pick single fields out of raw output.
 */
#include "zip/archive_records.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_entry.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "platform/winapi.h"
#include "zip/zip_reader.h"
#include "zip/zip_records.h"
#include "zip_test_support.h"

namespace {

using zip_test::Le16;
using zip_test::Le32;
using zip_test::ReadAll;
using zip_test::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The low word comes first. Its partner is widened before the shift, which would otherwise lose
// it.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

// Builds a ZIP64 extra field: id 1, a data length of 8 per value, then each value in little-endian
// order. Two values give a length of 16 and 20 bytes in all.
std::vector<uint8_t> Bytes(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> field = {0x01, 0x00, static_cast<uint8_t>(8 * values.size()), 0x00};
  for (const uint64_t value : values) {
    for (int k = 0; k < 8; ++k) field.push_back(static_cast<uint8_t>(value >> (8 * k)));
  }
  return field;
}

// A null pointer stands for no field and gives an empty vector, which compares equal to the empty
// expectations in the tables.
std::vector<uint8_t> ExtraOf(const uint8_t* extra, uint16_t length) {
  return extra == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(extra, extra + length);
}

// Only the two sizes vary; the rest is fixed so that the tests can compare the records with the
// entry. The names point to string literals and stay valid for any copy.
FileEntry Entry(uint64_t size, uint64_t compressedSize) {
  FileEntry entry{};
  entry.storedName = "a.bin";
  entry.fullPath = "a.bin";
  entry.method = 8;
  entry.flags = 2;
  entry.dosDate = 0x5821;
  entry.dosTime = 0x7A3B;
  entry.crc32 = 0xCAFEBABEu;
  entry.attributes = 0x81A40020u;
  entry.size = size;
  entry.compressedSize = compressedSize;
  return entry;
}

// Each value that does not fit its 32-bit field, the sentinel itself
// included, and nothing else goes to the ZIP64 field; the local header's
// holds both sizes or nothing.
TEST(ArchiveRecords, Zip64FieldOnlyForValuesPastTheirFields) {
  struct Case {
    const char* what;
    uint64_t size, compressedSize, offset;
    std::vector<uint8_t> localExtra, centralExtra;
  };
  // This value in a 32-bit field means "see the ZIP64 field", so a real size or offset equal to it
  // has to be deferred as well.
  const uint64_t sentinel = 0xFFFFFFFFu;
  // The two sizes move together in these rows: a compressed size of 100 is deferred along with a
  // size at the sentinel, in both records. 4 * kGiB - 1 is the sentinel itself, while an offset
  // one below it still fits.
  const std::vector<Case> cases = {
      {"all fit", 10, 5, sentinel - 1, {}, {}},
      {"size at the sentinel", sentinel, 100, 0, Bytes({sentinel, 100}), Bytes({sentinel, 100})},
      {"compressed size past 4 GiB", 4 * kGiB - 1, 4 * kGiB + 9, 7, Bytes({4 * kGiB - 1, 4 * kGiB + 9}),
       Bytes({4 * kGiB - 1, 4 * kGiB + 9})},
      {"offset at the sentinel", 10, 5, sentinel, {}, Bytes({sentinel})},
      {"everything past 4 GiB", 5 * kGiB, 5 * kGiB + 7, 6 * kGiB, Bytes({5 * kGiB, 5 * kGiB + 7}),
       Bytes({5 * kGiB, 5 * kGiB + 7, 6 * kGiB})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileEntry entry = Entry(c.size, c.compressedSize);
    ZIPLOCENT local{};
    ZIPCENTENT central{};
    std::vector<uint8_t> localExtra;
    std::vector<uint8_t> centralExtra;
    FillMemberRecords(entry, c.offset, local, localExtra, central, centralExtra);
    // A deferred offset appears only in the central record. In the "offset at the sentinel" row
    // zip64 is true and sizesDeferred false, so the local header asks for version 45 although it
    // has no extra field.
    const bool zip64 = !c.centralExtra.empty();
    const bool sizesDeferred = !c.localExtra.empty();
    const uint16_t version = zip64 ? 45 : 20;

    EXPECT_EQ(local.versionNeeded, version);
    EXPECT_EQ(local.compressedSize, sizesDeferred ? sentinel : c.compressedSize);
    EXPECT_EQ(local.uncompressedSize, sizesDeferred ? sentinel : c.size);
    EXPECT_EQ(ExtraOf(local.extra, local.extraLength), c.localExtra);

    EXPECT_EQ(central.versionMadeBy, version);
    EXPECT_EQ(central.hostSystem, kZipHostSystem);
    EXPECT_EQ(central.versionNeededLow, version);
    EXPECT_EQ(central.versionNeededHigh, 0);
    EXPECT_EQ(central.compressedSize, sizesDeferred ? sentinel : c.compressedSize);
    EXPECT_EQ(central.uncompressedSize, sizesDeferred ? sentinel : c.size);
    // The offset is deferred on its own, whatever happens to the sizes.
    EXPECT_EQ(central.localHeaderOffset, c.offset < sentinel ? c.offset : sentinel);
    EXPECT_EQ(ExtraOf(central.extra, central.extraLength), c.centralExtra);
    EXPECT_EQ(central.externalAttributes, entry.attributes);
    EXPECT_EQ(central.crc32, entry.crc32);
  }
}

TEST(ArchiveRecords, Zip64FieldComesBeforeTheUnicodePathField) {
  FileEntry entry = Entry(5 * kGiB, 5 * kGiB);
  entry.storedName = "caf\x82.txt";
  entry.unicodePath = "caf\xC3\xA9.txt";
  ZIPLOCENT local{};
  ZIPCENTENT central{};
  std::vector<uint8_t> localExtra;
  std::vector<uint8_t> centralExtra;
  FillMemberRecords(entry, 6 * kGiB, local, localExtra, central, centralExtra);
  // 8 is the length of the stored name: "caf", one byte, ".txt". The Unicode name is one byte
  // longer, since its accented letter takes two bytes in UTF-8.
  const std::vector<uint8_t> unicodePath = UnicodePathField(entry.storedName, 8, entry.unicodePath);
  std::vector<uint8_t> expected = Bytes({5 * kGiB, 5 * kGiB});
  expected.insert(expected.end(), unicodePath.begin(), unicodePath.end());
  EXPECT_EQ(ExtraOf(local.extra, local.extraLength), expected);
  // The central ZIP64 field also carries the offset, so it takes 28 bytes before the path field
  // instead of the local header's 20.
  expected = Bytes({5 * kGiB, 5 * kGiB, 6 * kGiB});
  expected.insert(expected.end(), unicodePath.begin(), unicodePath.end());
  EXPECT_EQ(ExtraOf(central.extra, central.extraLength), expected);
}

// The end records of a directory with entries entries at offset, of size
// bytes: a file of them alone.
std::vector<uint8_t> EndRecords(const TempDir& dir, uint64_t entries, uint64_t offset, uint64_t size,
                                uint64_t& counter) {
  const std::string name = dir.File("end.bin");
  {
    // The inner scope ends the stream's life before ReadAll opens the same file.
    const StreamOwner out(QuickOpen(name.c_str(), "wb", true, false));
    RecordWriter records;
    // Starts where the directory would end in a real archive, although the file is empty. The
    // records thus hold large positions without gigabytes being written.
    counter = offset + size;
    WriteEndRecords(records, counter, *out, entries, offset);
    out->fclose();
  }
  return ReadAll(name);
}

TEST(ArchiveRecords, EndRecordsDeferToZip64OnlyPastTheirFields) {
  struct Case {
    const char* what;
    uint64_t entries, offset, size;
  };
  // 46 is the size of a central entry without its name. In the first row offset + size is
  // 0xFFFFFFFE, so every plain field still holds its value.
  const std::vector<Case> cases = {
      {"65,535 entries before 4 GiB", 65535, 0xFFFFFFFEu - 65535u * 46, 65535u * 46},
      {"65,536 entries", 65536, 1000, 65536u * 46},
      {"a directory at 5 GiB", 3, 5 * kGiB, 200},
      {"a directory at the sentinel", 3, 0xFFFFFFFFu, 200},
      {"a directory of 4 GiB", 70000000, 1000, 0xFFFFFFFFu},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t counter = 0;
    const std::vector<uint8_t> bytes = EndRecords(dir, c.entries, c.offset, c.size, counter);
    // 65,535 entries still fit the 16-bit field and defer nothing, whereas a 32-bit field defers
    // from 0xFFFFFFFF on.
    const bool zip64 = c.entries > 65535 || c.offset >= 0xFFFFFFFFu || c.size >= 0xFFFFFFFFu;
    // With ZIP64 there are 98 bytes: a 56-byte end record, its 20-byte locator and the plain
    // 22-byte end record.
    ASSERT_EQ(bytes.size(), zip64 ? 56u + 20 + 22 : 22u);
    EXPECT_EQ(counter, c.offset + c.size + bytes.size());
    if (zip64) {
      EXPECT_EQ(Le32(bytes, 0), 0x06064B50u);
      // The record's stated size leaves out its signature and this field: 56 - 12 = 44.
      EXPECT_EQ(Le64(bytes, 4), 44u);
      EXPECT_EQ(bytes[12], 45);
      EXPECT_EQ(bytes[13], kZipHostSystem);
      EXPECT_EQ(Le16(bytes, 14), 45u);
      EXPECT_EQ(Le32(bytes, 16), 0u);
      EXPECT_EQ(Le32(bytes, 20), 0u);
      // The count is stored twice, for this disk and for the whole archive; an archive on one disk
      // has the same number in both.
      EXPECT_EQ(Le64(bytes, 24), c.entries);
      EXPECT_EQ(Le64(bytes, 32), c.entries);
      EXPECT_EQ(Le64(bytes, 40), c.size);
      EXPECT_EQ(Le64(bytes, 48), c.offset);
      EXPECT_EQ(Le32(bytes, 56), 0x07064B50u);
      EXPECT_EQ(Le32(bytes, 60), 0u);
      EXPECT_EQ(Le64(bytes, 64), c.offset + c.size);  // where the ZIP64 end record lies
      EXPECT_EQ(Le32(bytes, 72), 1u);
    }
    // The plain end record comes last in either form: at 76 after the ZIP64 records, at 0 without
    // them.
    const size_t end = bytes.size() - 22;
    const uint32_t entries = c.entries > 65535 ? 0xFFFFu : static_cast<uint32_t>(c.entries);
    EXPECT_EQ(Le32(bytes, end), 0x06054B50u);
    EXPECT_EQ(Le32(bytes, end + 4), 0u);
    EXPECT_EQ(Le16(bytes, end + 8), entries);
    EXPECT_EQ(Le16(bytes, end + 10), entries);
    // Each field is replaced only when its own value does not fit: a directory at 5 GiB keeps its
    // size of 200 here while its offset becomes the sentinel.
    EXPECT_EQ(Le32(bytes, end + 12), c.size < 0xFFFFFFFFu ? c.size : 0xFFFFFFFFu);
    EXPECT_EQ(Le32(bytes, end + 16), c.offset < 0xFFFFFFFFu ? c.offset : 0xFFFFFFFFu);
    EXPECT_EQ(Le16(bytes, end + 20), 0u);
  }
}

#ifndef _WIN32

// An archive past 4 GiB, its first member's data a hole in a sparse file:
// the reader finds the sizes and offsets that the records defer to ZIP64.
TEST(ArchiveRecords, ArchivePast4GiBReadsBack) {
  TempDir dir;
  const std::string name = dir.File("big.zip");
  // Stored, so both sizes are equal and past 4 GiB. It keeps the crc32 that Entry gives it, and
  // its content is not read back below.
  FileEntry big = Entry(4 * kGiB + 512, 4 * kGiB + 512);
  big.method = 0;
  big.flags = 0;
  big.storedName = "big";
  FileEntry after = Entry(3, 3);
  after.method = 0;
  after.flags = 0;
  after.storedName = "after";
  const uint8_t afterData[3] = {'a', 'b', 'c'};
  // Computed from the real bytes, because this member's content is read back.
  after.crc32 = static_cast<uint32_t>(crc32(0, afterData, 3));

  ZIPLOCENT locals[2]{};
  ZIPCENTENT centrals[2]{};
  std::vector<uint8_t> localExtras[2];
  std::vector<uint8_t> centralExtras[2];
  uint64_t counter = 0;
  uint64_t afterOffset = 0;
  {
    const StreamOwner out(QuickOpen(name.c_str(), "wb", true, false));
    RecordWriter records;
    // The records are filled before the header is written, while counter is still the position
    // where that header starts.
    FillMemberRecords(big, counter, locals[0], localExtras[0], centrals[0], centralExtras[0]);
    records.WriteLocalHeader(counter, *out, locals[0]);
    // No data is written, so counter is moved by hand and the seek makes the file follow. The
    // skipped range becomes the hole.
    counter += big.compressedSize;
    ASSERT_EQ(out->fseek(static_cast<int64_t>(counter), 0), 0);
    afterOffset = counter;
    FillMemberRecords(after, counter, locals[1], localExtras[1], centrals[1], centralExtras[1]);
    records.WriteLocalHeader(counter, *out, locals[1]);
    WriteCounted(counter, *out, 3, afterData);
    // Taken before the central entries advance counter, because the end records need the
    // directory's start.
    const uint64_t centralOffset = counter;
    for (ZIPCENTENT& central : centrals) records.WriteCentralEntry(counter, *out, central);
    WriteEndRecords(records, counter, *out, 2, centralOffset);
    out->fclose();
  }
  const StreamOwner in(QuickOpen(name.c_str(), "rb", true, false));
  // Holds only if counter stayed in step with the file through every write and the seek.
  ASSERT_EQ(in->fsize(), counter);
  const ZipDirectory directory = ReadZipDirectory(*in, name.c_str());
  ASSERT_EQ(directory.members.size(), 2u);
  EXPECT_EQ(directory.members[0].name, "big");
  EXPECT_EQ(directory.members[0].uncompressedSize, big.size);
  EXPECT_EQ(directory.members[0].compressedSize, big.compressedSize);
  EXPECT_EQ(directory.members[1].name, "after");
  // This offset lies past 4 GiB, so the reader can only have found it in the ZIP64 field.
  EXPECT_EQ(directory.members[1].localStart, afterOffset);
  EXPECT_GT(directory.centralStart, 4 * kGiB);
  EXPECT_NE(directory.trailerZip64CentralOffset.width, 0u);
  std::vector<uint8_t> content(3);
  ReadMemberContent(*in, name.c_str(), directory.members[1], content.data());
  EXPECT_EQ(content, std::vector<uint8_t>(afterData, afterData + 3));
}

#endif

}  // namespace
