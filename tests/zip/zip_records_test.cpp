/*
 * Checks byte for byte how ZIP local headers, central directory entries and end records are
 * written, how the Unicode path extra field is built, and how bytes are copied between streams.
 * Each layout test fills a zeroed record and passes a lambda to a shared helper, which runs it
 * against a real file and returns what landed on disk for comparison with a hand-laid byte list. A
 * 64-bit counter goes by reference through the stream calls and must grow by exactly the number of
 * bytes written.
 */
#include "zip/zip_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "zip_test_support.h"

namespace {

using zip_test::ReadAll;
using zip_test::SeededBytes;
using zip_test::TempDir;
using zip_test::WriteAll;

// Writes one record through a real stream and returns the file's bytes.
template <typename Write>
std::vector<uint8_t> WrittenBytes(const TempDir& dir, uint64_t& counter, Write write) {
  // The name is fixed, so a second call in the same directory reopens the same file; "wb"
  // truncates it and no bytes of the earlier record remain.
  const std::string name = dir.File("records.bin");
  std::unique_ptr<BigFile> out(QuickOpen(name.c_str(), "wb", true, false));
  write(counter, *out);
  // Must come before ReadAll, which opens the file separately and could otherwise miss bytes still
  // buffered in this stream.
  out->fclose();
  return ReadAll(name);
}

// The multi-byte values have differing bytes, so a swapped field or a wrong byte order shows up in
// the comparison.
TEST(ZipRecords, LocalHeaderLayoutAndDataDescriptorBitCleared) {
  TempDir dir;
  ZIPLOCENT record{};
  record.signature = 0x04034B50u;
  record.versionNeeded = 20;
  record.flags = 0x080A;  // bits 1, 3 and 11: only bit 3 must go
  record.method = 8;
  record.modTime = 0x7A3B;
  record.modDate = 0x5821;
  record.crc32 = 0xCAFEBABEu;
  record.compressedSize = 0x01020304u;
  record.uncompressedSize = 0x0A0B0C0Du;
  record.nameLength = 5;
  record.name = "a.txt";

  uint64_t counter = 1000;
  const auto bytes = WrittenBytes(dir, counter, [&](uint64_t& c, BigFile& s) { RecordWriter().WriteLocalHeader(c, s, record); });
  // Fields are little-endian: flags 0x080A lose bit 3 (0x0008) and become 0x0802, stored as 02 08.
  // The two zeros before the name are the extra field length.
  const std::vector<uint8_t> expected = {
      0x50, 0x4B, 0x03, 0x04, 20,   0,    0x02, 0x08, 8,    0,    0x3B, 0x7A, 0x21, 0x58, 0xBE, 0xBA, 0xFE, 0xCA,
      0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 5,    0,    0,    0,    'a',  '.',  't',  'x',  't'};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 35u);
  // 30 fixed bytes plus the 5-byte name make 35, added to the starting 1000.
  EXPECT_EQ(counter, 1035u);
  // The writer clears the bit in the caller's record too, not just in the output.
  EXPECT_EQ(record.flags, 0x0802);
}

TEST(ZipRecords, CentralEntryLayout) {
  TempDir dir;
  ZIPCENTENT record{};
  record.signature = 0x02014B50u;
  record.versionMadeBy = 20;
  record.hostSystem = 0;
  record.versionNeededLow = 20;
  record.versionNeededHigh = 0;
  record.flags = 0x000A;
  record.method = 8;
  record.modTime = 0x1122;
  record.modDate = 0x3344;
  record.crc32 = 0x55667788u;
  record.compressedSize = 7;
  record.uncompressedSize = 9;
  record.nameLength = 5;
  record.externalAttributes = 0x81B60021u;
  record.localHeaderOffset = 0x00ABCDEFu;
  record.name = "a.txt";

  uint64_t counter = 0;
  const auto bytes = WrittenBytes(dir, counter, [&](uint64_t& c, BigFile& s) { RecordWriter().WriteCentralEntry(c, s, record); });
  // The versions and host system take one byte each, giving 20, 0, 20, 0 after the signature. The
  // fixed part is 46 bytes, so the 5-byte name ends the entry at 51.
  const std::vector<uint8_t> expected = {
      0x50, 0x4B, 0x01, 0x02, 20,   0,    20,   0,    0x02, 0x00, 8,    0,    0x22, 0x11, 0x44, 0x33, 0x88,
      0x77, 0x66, 0x55, 7,    0,    0,    0,    9,    0,    0,    0,    5,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0x21, 0x00, 0xB6, 0x81, 0xEF, 0xCD, 0xAB, 0x00, 'a',  '.',  't',  'x',  't'};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(counter, 51u);
  EXPECT_EQ(record.flags, 0x0002);
}

TEST(ZipRecords, EndRecordLayout) {
  TempDir dir;
  ZIPEND record{};
  record.signature = 0x06054B50u;
  record.entriesOnDisk = 3;
  record.entriesTotal = 3;
  record.centralDirectorySize = 0x00000102u;
  record.centralDirectoryOffset = 0x00030405u;

  uint64_t counter = 5;
  const auto bytes = WrittenBytes(dir, counter, [&](uint64_t& c, BigFile& s) { RecordWriter().WriteEndRecord(c, s, record); });
  const std::vector<uint8_t> expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 3, 0, 3,
                                         0,    0x02, 0x01, 0,    0, 0x05, 0x04, 0x03, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  // The end record without a comment is 22 bytes, and 5 + 22 = 27.
  EXPECT_EQ(counter, 27u);
}

// "café.txt" stored in code page 437 (é is 0x82): the field names the CRC-32
// of the stored bytes, not of the UTF-8 name, and both headers carry it
// unchanged between the name and whatever follows.
TEST(ZipRecords, UnicodePathFieldInBothHeaders) {
  const char stored[] = "caf\x82.txt";
  const std::vector<uint8_t> field = UnicodePathField(stored, 8, "caf\xC3\xA9.txt");
  // The size at offset 2 excludes the 4-byte id and size header: 1 version byte + 4 CRC bytes + 9
  // UTF-8 name bytes = 14, so the whole field is 18 bytes.
  const std::vector<uint8_t> expected = {0x75, 0x70, 14,  0,   1,   0x8F, 0x6E, 0x97, 0xA0, 'c', 'a',
                                         'f',  0xC3, 0xA9, '.', 't', 'x',  't'};
  EXPECT_EQ(field, expected);
  EXPECT_EQ(UnicodePathFieldSize("caf\xC3\xA9.txt"), field.size());

  TempDir dir;
  // The signature and most other fields stay zero, because only lengths and the placement of the
  // extra field are checked here.
  ZIPLOCENT local{};
  local.nameLength = 8;
  local.name = stored;
  local.extraLength = static_cast<uint16_t>(field.size());
  local.extra = field.data();
  uint64_t counter = 0;
  auto bytes = WrittenBytes(dir, counter, [&](uint64_t& c, BigFile& s) { RecordWriter().WriteLocalHeader(c, s, local); });
  ASSERT_EQ(bytes.size(), 30u + 8 + field.size());
  EXPECT_EQ(zip_test::Le16(bytes, 28), field.size());
  // The extra field starts after the 30 fixed bytes and the 8-byte stored name, at 38.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 38, bytes.end()), field);
  EXPECT_EQ(counter, bytes.size());

  ZIPCENTENT central{};
  central.nameLength = 8;
  central.name = stored;
  central.extraLength = static_cast<uint16_t>(field.size());
  central.extra = field.data();
  central.commentLength = 2;
  central.comment = "hi";
  counter = 0;
  bytes = WrittenBytes(dir, counter, [&](uint64_t& c, BigFile& s) { RecordWriter().WriteCentralEntry(c, s, central); });
  ASSERT_EQ(bytes.size(), 46u + 8 + field.size() + 2);
  EXPECT_EQ(zip_test::Le16(bytes, 30), field.size());
  // Here it starts at 46 + 8 = 54 and stops before the 2-byte comment.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 54, bytes.end() - 2), field);
  EXPECT_EQ(bytes.back(), 'i');
}

TEST(ZipRecords, UnicodePathFieldTooLargeForAnExtraFieldFails) {
  // The field adds 9 bytes to the name, so this length fills the 16-bit extra length exactly; one
  // more byte would need 0x10000. Building the field and asking for its size must both refuse
  // that, by throwing a const char* rather than a Failure.
  const std::string longest(0xFFFF - 9, 'a');
  EXPECT_EQ(UnicodePathField("x", 1, longest.c_str()).size(), 0xFFFFu);
  EXPECT_EQ(UnicodePathFieldSize(longest.c_str()), 0xFFFFu);
  const std::string tooLong = longest + "a";
  EXPECT_THROW(UnicodePathField("x", 1, tooLong.c_str()), const char*);
  EXPECT_THROW(UnicodePathFieldSize(tooLong.c_str()), const char*);
}

TEST(ZipRecords, AppendBytesCopiesAndReturnsCount) {
  uint8_t destination[4] = {9, 9, 9, 9};
  const uint8_t source[3] = {1, 2, 3};
  EXPECT_EQ(AppendBytes(destination, source, 3), 3u);
  EXPECT_EQ(AppendBytes(destination + 3, source, 0), 0u);
  EXPECT_EQ(destination[0], 1);
  EXPECT_EQ(destination[2], 3);
  // Still 9, so the 3-byte copy stopped in time and the zero-length one wrote nothing.
  EXPECT_EQ(destination[3], 9);
}

// Moves n bytes from a given start in the source; the counter grows by n and
// the destination receives exactly those bytes, whatever the chunk size.
TEST(ZipRecords, CopyStreamBytesMovesExactlyN) {
  struct Case {
    uint32_t skip;
    uint32_t n;
    uint32_t chunk;
  };
  const Case cases[] = {
      {0, 0, 262144},            // nothing read or written
      {0, 1, 262144},
      {7, 262144, 262144},       // exactly one piece
      {0, 600 * 1024, 262144},   // 256 KiB + 256 KiB + 88 KiB
      {3, 1000, 7},              // many small pieces and a short last one
  };
  // Sized for the largest chunk in the table; a case with a bigger chunk needs a bigger buffer.
  static uint8_t buffer[262144];
  // Longer than the furthest range read, so copying too much would show in the output size instead
  // of being hidden by the end of the source.
  const auto data = SeededBytes(700 * 1024, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " n " << c.n << " chunk " << c.chunk);
    // Declared before the streams, so they are destroyed before the directory is removed.
    TempDir dir;
    WriteAll(dir.File("in"), data);
    std::unique_ptr<BigFile> in(QuickOpen(dir.File("in").c_str(), "rb", true, false));
    std::unique_ptr<BigFile> out(QuickOpen(dir.File("out").c_str(), "wb", true, true));
    ASSERT_EQ(in->fseek(c.skip, 0), 0);
    // A nonzero start shows that the count is added and not assigned.
    uint64_t counter = 100;
    CopyStreamBytes(counter, *in, *out, c.n, buffer, c.chunk);
    out->fclose();
    EXPECT_EQ(counter, 100u + c.n);
    const auto copied = ReadAll(dir.File("out"));
    // Has to stop the test on a mismatch, since the comparison below walks the source for as many
    // bytes as were copied.
    ASSERT_EQ(copied.size(), c.n);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), data.begin() + c.skip));
  }
}

TEST(ZipRecords, CopyStreamBytesFromShortSourceFails) {
  TempDir dir;
  WriteAll(dir.File("in"), SeededBytes(100, 1));
  static uint8_t buffer[4096];
  std::unique_ptr<BigFile> in(QuickOpen(dir.File("in").c_str(), "rb", true, false));
  std::unique_ptr<BigFile> out(QuickOpen(dir.File("out").c_str(), "wb", true, false));
  uint64_t counter = 0;
  // One byte more than the source holds, within a single chunk: a short read must raise Failure
  // rather than end the copy early.
  EXPECT_THROW(CopyStreamBytes(counter, *in, *out, 101, buffer, 4096), Failure);
}

}  // namespace
