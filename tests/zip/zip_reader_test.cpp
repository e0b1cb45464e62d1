/*
 * Reads archives from the fixtures folder, damaged copies of them and archives built in memory,
 * and checks what ReadZipDirectory and ReadMemberContent make of them. Accepted archives are
 * compared by member names, field positions and section sizes; refused ones by the full text of
 * the Failure. ReadDirectory serves the tests that expect success, while ReadFailure also reads
 * the members' content and turns a thrown Failure into a string. The damage cases take their
 * offsets from the intact fixture's directory, so they follow the fixture's layout instead of
 * fixed positions.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "zip_test_support.h"

namespace {

using zip_test::ByteAt;
using zip_test::Le32;
using zip_test::ReadAll;
using zip_test::TempDir;
using zip_test::WriteAll;

std::string Fixture(const char* name) { return std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/zips/") + name; }

// The stream is closed on return, so the directory has to be usable without it; whoever wants a
// member's content opens the file again.
ZipDirectory ReadDirectory(const std::string& path) {
  const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
  return ReadZipDirectory(*stream, path.c_str());
}

// The text a failed read of path threw; empty when it read.
std::string ReadFailure(const std::string& path) {
  // Content is read as well as the directory, with null in place of a buffer, so that faults in
  // the data are reported along with faults in the records. Only Failure is turned into text;
  // another exception type would leave the function.
  try {
    const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
    const ZipDirectory directory = ReadZipDirectory(*stream, path.c_str());
    for (const ZipMember& member : directory.members) ReadMemberContent(*stream, path.c_str(), member, nullptr);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

// What is expected of one fixture: the names in central order, how many members carry a data
// descriptor, and which of the optional parts are there.
struct Layout {
  const char* fixture;
  std::vector<std::string> names;
  uint32_t descriptors;
  bool prefixedWithoutOffsets;
  bool zip64End;
  bool signingBlock;
};

// The archives that other tools made read as they were written: every
// member in central order, each inflating to its recorded CRC-32.
TEST(ZipReader, ReadsArchivesOfOtherTools) {
  // Central order, which need not be alphabetical: docs/a.txt comes after docs/empty/. Three
  // fixtures share this list, so a change to one of them may need a list of its own.
  const std::vector<std::string> infozip = {"docs/", "docs/b.txt", "docs/empty/", "docs/a.txt", "top.txt"};
  const std::vector<std::string> python = {"big.txt", "mimetype", "small.txt"};
  const Layout layouts[] = {
      {"infozip.zip", infozip, 0, false, false, false},
      {"prefixed.zip", infozip, 0, true, false, false},
      {"zip64.zip", python, 0, false, true, false},
      {"signed.zip", python, 0, false, true, true},
      {"streamed.zip", {"one.txt", "two.txt"}, 2, false, false, false},
      {"sevenzip.zip", {"x.txt", "y.txt"}, 0, false, false, false},
      {"superseded.zip", infozip, 0, false, false, false},
      {"aligned.zip", {"classes.dex", "resources.arsc", "res/a.txt", "res/raw/b.bin", "lib/x86/libfoo.so", "z.txt",
                       "assets/empty"}, 0, false, false, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.fixture);
    const std::string path = Fixture(layout.fixture);
    const ZipDirectory directory = ReadDirectory(path);
    std::vector<std::string> names;
    uint32_t descriptors = 0;
    for (const ZipMember& member : directory.members) {
      names.push_back(member.name);
      if (member.descriptorSize != 0) ++descriptors;
      // ReadMemberContent gets only a pointer, so the buffer must have the full recorded size
      // beforehand. A member of size 0 gives an empty vector, whose data() may be null.
      std::vector<uint8_t> content(static_cast<size_t>(member.uncompressedSize));
      const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
      EXPECT_NO_THROW(ReadMemberContent(*stream, path.c_str(), member, content.data())) << member.name;
    }
    EXPECT_EQ(names, layout.names);
    EXPECT_EQ(descriptors, layout.descriptors);
    EXPECT_EQ(directory.offsetBase != 0, layout.prefixedWithoutOffsets);
    // A width of 0 marks a field that the archive does not have.
    EXPECT_EQ(directory.trailerZip64EndOffset.width != 0, layout.zip64End);
    EXPECT_EQ(directory.signingBlockSize != 0, layout.signingBlock);
    // The trailer runs from the end of the central directory to the end of the file, so the two
    // add up to the file size with no byte unaccounted for.
    EXPECT_EQ(directory.CentralEnd() + directory.trailer.size(), directory.fileSize);
  }
}

// The fields a new size goes to, where the tools put them: ZIP64 fields in
// place of the sentinels, zeros left alone before a descriptor.
TEST(ZipReader, FindsTheFieldsThatANewSizeChanges) {
  const ZipDirectory zip64 = ReadDirectory(Fixture("zip64.zip"));
  // The third name in the list of that fixture, small.txt. It holds only 700 bytes and still has
  // 8-byte fields, so the width must be taken from the records and not worked out from the size.
  const ZipMember& small = zip64.members[2];
  EXPECT_EQ(small.centralCompressed.width, 8u);
  EXPECT_EQ(small.centralOffset.width, 8u);
  EXPECT_EQ(small.localCompressed.width, 8u);
  EXPECT_EQ(small.uncompressedSize, 700u);

  const ZipDirectory streamed = ReadDirectory(Fixture("streamed.zip"));
  for (const ZipMember& member : streamed.members) {
    // With a descriptor there is no size in the local header to update; the one behind the data
    // holds it.
    EXPECT_EQ(member.localCompressed.width, 0u) << member.name;
    // Signature, CRC-32, compressed size and uncompressed size, 4 bytes each, which puts the
    // compressed size at 8. The signature is optional in the format, and a descriptor without it
    // would take 12 bytes.
    EXPECT_EQ(member.descriptorSize, 16u) << member.name;
    EXPECT_EQ(member.descriptorCompressed.at, 8u) << member.name;
    // The position counts from the start of the member's own central entry, so it is 20 for both
    // members.
    EXPECT_EQ(member.centralCompressed.at, 20u) << member.name;
  }
  const ZipDirectory infozip = ReadDirectory(Fixture("infozip.zip"));
  // No ZIP64 field is in play here, so the size is the plain 4-byte one in the fixed part of the
  // local header.
  EXPECT_EQ(infozip.members[1].localCompressed.at, 18u);
  EXPECT_EQ(infozip.members[1].localCompressed.width, 4u);
}

// A damaged or unsupported archive is refused with the member and the reason.
TEST(ZipReader, RefusesDamagedArchivesNamingTheFault) {
  TempDir dir;
  const std::vector<uint8_t> infozip = ReadAll(Fixture("infozip.zip"));
  const std::vector<uint8_t> streamed = ReadAll(Fixture("streamed.zip"));
  // Read from the intact fixture and kept for the whole test: b and top refer into it, and the
  // lambdas below use them when the cases run.
  const ZipDirectory layout = ReadDirectory(Fixture("infozip.zip"));
  const ZipMember& b = layout.members[1];  // docs/b.txt, Deflate
  const ZipMember& top = layout.members[4];  // top.txt, stored
  const size_t centralStart = static_cast<size_t>(layout.centralStart);
  // A member's centralStart counts from the start of the directory, so the directory's own
  // position is added to get an index into the file's bytes.
  const auto centralOf = [&](const ZipMember& member) { return centralStart + member.centralStart; };
  // The last place where an end record still fits; the loop steps back from there to the
  // signature, past a comment if there is one.
  size_t end = infozip.size() - 22;
  while (end > 0 && Le32(infozip, end) != 0x06054B50u) --end;

  struct Case {
    const char* what;
    std::vector<uint8_t> base;
    // Damages the bytes in place. It gets a fresh copy of base for each case, so no damage carries
    // over.
    std::function<void(std::vector<uint8_t>&)> spoil;
    // The exact text expected, with % standing for the path, which is known only at run time.
    std::string message;
  };
  const Case cases[] = {
      {"not an archive", infozip, [](std::vector<uint8_t>& z) { z.assign(300, 'x'); },
       "Not a ZIP archive: \"%\": no end of central directory record found"},
      {"end cut off", infozip, [](std::vector<uint8_t>& z) { z.erase(z.end() - 5, z.end()); },
       "Not a ZIP archive: \"%\": no end of central directory record found"},
      {"cut in half", infozip, [](std::vector<uint8_t>& z) { z.resize(z.size() / 2); },
       "Not a ZIP archive: \"%\": no end of central directory record found"},
      {"stored byte changed", infozip, [&](std::vector<uint8_t>& z) { ByteAt(z, top.DataStart() + 3) ^= 1; },
       "Damaged archive: \"%\": member \"top.txt\" does not match its CRC-32"},
      {"Deflate stream cut", infozip,
       [&](std::vector<uint8_t>& z) { ByteAt(z, b.DataStart()) = 0xFF; ByteAt(z, b.DataStart() + 1) = 0xFF; },
       "Damaged archive: \"%\": member \"docs/b.txt\" does not inflate"},
      {"local name differs", infozip, [&](std::vector<uint8_t>& z) { ByteAt(z, b.localStart + 30) ^= 0x20; },
       "Unsupported archive: \"%\": member \"docs/b.txt\" has a local header that differs from its central entry"},
      {"local CRC differs", infozip, [&](std::vector<uint8_t>& z) { ByteAt(z, b.localStart + 14) ^= 1; },
       "Unsupported archive: \"%\": member \"docs/b.txt\" has a local header that differs from its central entry"},
      {"members overlap", infozip,
       [&](std::vector<uint8_t>& z) {
         // Offset 20 is the low byte of the compressed size. Both records have to change alike, or
         // the member would be refused for headers that differ before the overlap counts.
         z[centralOf(b) + 20] += 16;  // 16 bytes more in both records
         ByteAt(z, b.localStart + 18) += 16;
       },
       "Unsupported archive: \"%\": member \"docs/empty/\" overlaps another member"},
      {"offset past the data", infozip, [&](std::vector<uint8_t>& z) { z[centralOf(b) + 44] = 0x7F; },
       "Damaged archive: \"%\": member \"docs/b.txt\" has its local header outside the archive's data"},
      {"offset a byte off", infozip, [&](std::vector<uint8_t>& z) { ++z[centralOf(b) + 42]; },
       "Damaged archive: \"%\": member \"docs/b.txt\" has no local header where recorded"},
      {"central signature gone", infozip, [&](std::vector<uint8_t>& z) { z[centralStart] = 'Q'; },
       "Damaged archive: \"%\": no central directory where its end record puts it"},
      {"descriptor differs", streamed,
       [](std::vector<uint8_t>& z) {
         // The descriptor follows the compressed data directly, and 4 bytes into it, past the
         // signature, lies the first byte of its CRC-32.
         const ZipDirectory d = ReadDirectory(Fixture("streamed.zip"));
         ByteAt(z, d.members[0].DataStart() + d.members[0].compressedSize + 4) ^= 1;
       },
       "Unsupported archive: \"%\": member \"one.txt\" has a data descriptor that differs from its central entry"},
      {"split archive", infozip, [&](std::vector<uint8_t>& z) { z[end + 4] = 1; },
       "Unsupported archive: \"%\": it is split over several disks"},
  };
  // The additions touch single bytes and cannot carry: 239 + 16 = 255 still fits, while 240 + 16
  // would wrap to 0 and make the size smaller.
  ASSERT_LT(Le32(infozip, centralOf(b) + 20), 240u) << "the overlap case adds 16 bytes to the low byte";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.base;
    c.spoil(bytes);
    const std::string path = dir.File("spoilt.zip");
    WriteAll(path, bytes);
    std::string expected = c.message;
    // Replaces the first % only. A message without one would make replace throw std::out_of_range,
    // so each new case needs it.
    expected.replace(expected.find('%'), 1, path);
    EXPECT_EQ(ReadFailure(path), expected);
  }
}

// Archives whose records disagree about what lies where are refused, each
// naming the disagreement: readers settle such an archive each their own
// way, and a rewrite would move only what one of them sees.
TEST(ZipReader, RefusesArchivesWhoseRecordsDisagree) {
  // The faults are as small as they can be told apart: 4 or 6 entries against 5, 294 or 296 bytes
  // against 295. The misplaced directory is recorded 7 bytes too early, and each gap is 5 bytes
  // long.
  const std::pair<const char*, const char*> cases[] = {
      {"undercounted.zip", "its end record counts 4 entries, but its central directory holds 5"},
      {"overcounted.zip", "its end record counts 6 entries, but its central directory holds 5"},
      {"short-directory.zip", "its end record gives its central directory 294 bytes, but its 5 entries take 295"},
      {"long-directory.zip", "its end record gives its central directory 296 bytes, but only 295 lie before it"},
      {"misplaced-directory.zip", "its end record puts its central directory at 353, but it starts at 360"},
      {"gap-between-members.zip", "5 bytes between members \"docs/b.txt\" and \"docs/empty/\" belong to no member"},
      {"gap-before-directory.zip", "5 bytes after member \"top.txt\" belong to no member"},
      {"gap-after-directory.zip", "5 bytes lie between its central directory and its end record"},
  };
  for (const auto& [fixture, reason] : cases) {
    SCOPED_TRACE(fixture);
    const std::string path = Fixture(fixture);
    // The whole message is compared, so the numbers and member names in it are checked too, not
    // just the kind of fault.
    EXPECT_EQ(ReadFailure(path), "Inconsistent archive: \"" + path + "\": " + reason);
  }
}

// An empty archive is the end record alone; a comment may hold a false one.
TEST(ZipReader, EmptyArchiveAndAFalseEndRecordInTheComment) {
  TempDir dir;
  // Signature apart, all fields are zero: no entries, no directory and no comment. The trailer is
  // therefore the entire file.
  std::vector<uint8_t> empty(22, 0);
  empty[0] = 'P';
  empty[1] = 'K';
  empty[2] = 5;
  empty[3] = 6;
  const std::string emptyPath = dir.File("empty.zip");
  WriteAll(emptyPath, empty);
  const ZipDirectory none = ReadDirectory(emptyPath);
  EXPECT_TRUE(none.members.empty());
  EXPECT_EQ(none.trailer.size(), 22u);

  // The comment is an end record of its own, pointing nowhere.
  std::vector<uint8_t> tricky = empty;
  // Low byte of the outer record's comment length; 22 covers exactly the second record appended
  // next.
  tricky[20] = 22;
  tricky.insert(tricky.end(), empty.begin(), empty.end());
  // The inner record starts at 22 and has its directory offset at 16. 0x40 is 64, beyond the end
  // of this 44-byte file.
  tricky[22 + 16] = 0x40;
  const std::string trickyPath = dir.File("tricky.zip");
  WriteAll(trickyPath, tricky);
  const ZipDirectory found = ReadDirectory(trickyPath);
  EXPECT_TRUE(found.members.empty());
  // 22 bytes of end record and 22 of comment: the record at 0 was taken, although a search from
  // the end of the file meets the one at 22 first.
  EXPECT_EQ(found.trailer.size(), 44u);
}

// A member whose name is empty reads like any other: its local header has
// no name to compare, and none is looked at.
TEST(ZipReader, ReadsAMemberWithAnEmptyName) {
  TempDir dir;
  std::vector<uint8_t> zip;
  // Appends the low bytes of value, lowest first as ZIP stores numbers: 0x04034B50 over 4 bytes
  // becomes 50 4B 03 04. Two-byte fields use the same helper.
  const auto put = [&zip](uint32_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) zip.push_back(static_cast<uint8_t>(value >> (8 * k)));
  };
  // Has to match the three content bytes added below, since ReadFailure reads the member and its
  // CRC-32 is checked.
  constexpr uint32_t kCrcOfAbc = 0x352441C2u;
  put(0x04034B50u, 4);  // local header: version 20, stored, no name, no extra field
  // Version, flags, method, time with date, CRC-32, both sizes, then name and extra field length.
  // With the signature that makes 30 bytes, so the data starts at 30 and the directory at 33.
  put(20, 2), put(0, 2), put(0, 2), put(0, 4), put(kCrcOfAbc, 4), put(3, 4), put(3, 4), put(0, 2), put(0, 2);
  zip.insert(zip.end(), {'a', 'b', 'c'});
  const uint32_t centralStart = static_cast<uint32_t>(zip.size());
  put(0x02014B50u, 4);  // its central entry, local header at 0
  put(20, 2), put(20, 2), put(0, 2), put(0, 2), put(0, 4), put(kCrcOfAbc, 4), put(3, 4), put(3, 4);
  // Five 2-byte fields from the name length to the internal attributes, then the external
  // attributes and the local header's offset, both 4 bytes. They complete the entry's 46 bytes.
  put(0, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 2), put(0, 4), put(0, 4);
  // Measured before the end record is appended, as that must not count towards the directory's
  // size.
  const uint32_t centralSize = static_cast<uint32_t>(zip.size()) - centralStart;
  put(0x06054B50u, 4);
  put(0, 2), put(0, 2), put(1, 2), put(1, 2), put(centralSize, 4), put(centralStart, 4), put(0, 2);
  const std::string path = dir.File("unnamed.zip");
  WriteAll(path, zip);

  const ZipDirectory directory = ReadDirectory(path);
  ASSERT_EQ(directory.members.size(), 1u);
  EXPECT_EQ(directory.members[0].name, "");
  // Just the fixed part of the header, as neither a name nor an extra field adds to it.
  EXPECT_EQ(directory.members[0].localHeaderSize, 30u);
  EXPECT_EQ(ReadFailure(path), "");
}

}  // namespace
