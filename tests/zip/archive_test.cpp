/*
 * Builds small archives from made-up members and checks the written bytes field by field at fixed
 * record offsets. Stage fills the file table and the staging file, Write runs WriteArchive over
 * both and loads the result into archive, and the tests then read that buffer, so staging has to
 * come before writing. Some tests change the table between the two steps, to add a UTF-8 path or
 * to make a recorded size disagree with the staged bytes. The last test also passes the result
 * through ReadZipDirectory and RewriteArchive and expects an identical copy.
 */
#include "zip/archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/file_entry.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "platform/winapi.h"
#include "zip/zip_reader.h"
#include "zip/zip_records.h"
#include "zip/zip_rewriter.h"
#include "zip_test_support.h"

namespace {

using zip_test::Le16;
using zip_test::Le32;
using zip_test::ReadAll;
using zip_test::SeededBytes;
using zip_test::TempDir;
using zip_test::WriteAll;

// "Version made by": Unix where names are bytes and modes are kept, MS-DOS on Windows.
#ifdef _WIN32
constexpr uint8_t kMadeOnHost = 0;
#else
constexpr uint8_t kMadeOnHost = 3;
#endif

// The name is a plain pointer that Stage hands on to the table, so it must outlive the vector of
// members; the tests pass string literals.
struct Member {
  const char* name;
  std::vector<uint8_t> data;  // what the staging file holds for it
  uint16_t method;
  uint16_t flags;
  bool utf8Name;
};

// A file table and a staging file for the given members, and the archive
// written from them.
class ArchiveTest : public ::testing::Test {
 protected:

  // Appends one entry per member and lays the data end to end in the same order, recording no
  // offset: after a first member of 10 bytes, the second one's data starts at byte 10. CRC and
  // sizes are invented rather than computed from real content, so the checks show that the writer
  // copies them from the table.
  void Stage(const std::vector<Member>& members) {
    std::vector<uint8_t> staged;
    for (const Member& m : members) {
      FileEntry& e = table.emplace_back();
      // Taken after the append, so the first member gets time 0x7A01, attributes 0x81B60021 and
      // CRC 0x01001234. Values that differ per member expose a field taken from a neighbouring
      // entry.
      const uint32_t ordinal = static_cast<uint32_t>(table.size());  // from 1
      e.storedName = m.name;
      e.fullPath = m.name;
      e.dosDate = 0x5821;
      e.dosTime = static_cast<uint16_t>(0x7A00 + ordinal);
      e.flags = m.flags;
      e.method = m.method;
      // Differs from the compressed size even for empty data (0 bytes give 1, 10 give 21), so
      // swapped size fields would show.
      e.size = static_cast<uint32_t>(m.data.size() * 2 + 1);
      e.compressedSize = static_cast<uint32_t>(m.data.size());
      e.attributes = 0x81B60020u + ordinal;
      e.crc32 = 0x01000000u * ordinal + 0x1234u;
      e.utf8Name = m.utf8Name;
      staged.insert(staged.end(), m.data.begin(), m.data.end());
    }
    WriteAll(dir.File("staging"), staged);
  }

  std::span<const FileEntry> Members() const { return table; }

  uint64_t Write() {
    std::unique_ptr<BigFile> staging(QuickOpen(dir.File("staging").c_str(), "rb", true, false));
    const StreamOwner out(QuickOpen(dir.File("out.zip").c_str(), "wb", true, true));
    const uint64_t size = WriteArchive(*out, *staging, Members());
    // The file is read back while out is still in scope, so this relies on WriteArchive having
    // passed its last bytes on to the file before it returns.
    archive = ReadAll(dir.File("out.zip"));
    return size;
  }

  // Entries point at names owned elsewhere; a test that swaps in another string must keep it alive
  // for as long as the table is used.
  std::vector<FileEntry> table;
  TempDir dir;
  std::vector<uint8_t> archive;
};

TEST_F(ArchiveTest, OneMemberIs98Plus2nPlusK) {
  Stage({{"a.txt", SeededBytes(10, 3), 8, 2, false}});
  const uint64_t size = Write();
  // A local header of 30 bytes, a central entry of 46 and an end record of 22 make 98. The name
  // stands in both headers, so 5 name bytes and 10 data bytes give 118.
  ASSERT_EQ(archive.size(), 98u + 2 * 5 + 10);
  EXPECT_EQ(size, archive.size());
  EXPECT_EQ(ArchiveOverheadBytes(Members()) + 10, archive.size());

  // Counting back 22 bytes finds the end record only because no archive comment follows it, which
  // the zero length at its offset 20 confirms.
  const size_t end = archive.size() - 22;
  EXPECT_EQ(Le32(archive, end), 0x06054B50u);
  EXPECT_EQ(Le16(archive, end + 4), 0u);
  EXPECT_EQ(Le16(archive, end + 6), 0u);
  EXPECT_EQ(Le16(archive, end + 8), 1u);
  EXPECT_EQ(Le16(archive, end + 10), 1u);
  // The single central entry takes 51 bytes and starts at 45, right behind the local header, name
  // and data: 45 + 51 + 22 = 118.
  EXPECT_EQ(Le32(archive, end + 12), 46u + 5);
  EXPECT_EQ(Le32(archive, end + 16), 30u + 5 + 10);
  EXPECT_EQ(Le16(archive, end + 20), 0u);
}

// Walks the central directory and checks every entry against its local header,
// the file table and the staged bytes.
TEST_F(ArchiveTest, MembersInTableOrderWithMatchingHeaders) {
  const std::vector<Member> members = {
      {"first.bin", SeededBytes(300000, 5), 8, 2 | 8, false},  // copied in two pieces; bit 3 dropped
      {"empty", {}, 0, 0, false},                              // header followed by the next header
      {"sub/caf\x82.txt", SeededBytes(17, 6), 0, 0, false},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", SeededBytes(40, 7), 8, 2, true},
  };
  Stage(members);
  const uint64_t size = Write();
  ASSERT_EQ(size, archive.size());

  const size_t end = archive.size() - 22;
  ASSERT_EQ(Le32(archive, end), 0x06054B50u);
  ASSERT_EQ(Le16(archive, end + 10), members.size());
  size_t central = Le32(archive, end + 16);
  EXPECT_EQ(central + Le32(archive, end + 12), end);

  // Where the next local header has to start. The member without data moves it by its header and
  // name alone, 30 + 5 bytes.
  size_t expectedLocal = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    const FileEntry& e = table[i];
    const uint32_t n = static_cast<uint32_t>(std::strlen(e.storedName));
    // Bit 3 goes and the UTF-8 bit comes from utf8Name: the first member's 10 becomes 2, the last
    // one's 2 becomes 0x802.
    const uint32_t flags = (members[i].flags & ~8u) | (members[i].utf8Name ? 0x800u : 0u);

    ASSERT_EQ(Le32(archive, central), 0x02014B50u);
    EXPECT_EQ(archive[central + 4], 20);
    EXPECT_EQ(archive[central + 5], kMadeOnHost);
    EXPECT_EQ(Le16(archive, central + 6), 20u);
    EXPECT_EQ(Le16(archive, central + 8), flags);
    EXPECT_EQ(Le16(archive, central + 10), e.method);
    EXPECT_EQ(Le16(archive, central + 12), e.dosTime);
    EXPECT_EQ(Le16(archive, central + 14), e.dosDate);
    EXPECT_EQ(Le32(archive, central + 16), e.crc32);
    EXPECT_EQ(Le32(archive, central + 20), e.compressedSize);
    EXPECT_EQ(Le32(archive, central + 24), e.size);
    EXPECT_EQ(Le16(archive, central + 28), n);
    // Extra field length, comment length, starting disk and internal attributes. None can be
    // negative, so a zero sum means that all four are zero.
    EXPECT_EQ(Le16(archive, central + 30) + Le16(archive, central + 32) + Le16(archive, central + 34) +
                  Le16(archive, central + 36),
              0u);
    EXPECT_EQ(Le32(archive, central + 38), e.attributes);
    EXPECT_EQ(0, std::memcmp(&archive[central + 46], e.storedName, n));

    const size_t local = Le32(archive, central + 42);
    EXPECT_EQ(local, expectedLocal);
    ASSERT_EQ(Le32(archive, local), 0x04034B50u);
    EXPECT_EQ(Le16(archive, local + 4), 20u);
    EXPECT_EQ(Le16(archive, local + 6), flags);
    EXPECT_EQ(Le16(archive, local + 8), e.method);
    EXPECT_EQ(Le16(archive, local + 10), e.dosTime);
    EXPECT_EQ(Le16(archive, local + 12), e.dosDate);
    EXPECT_EQ(Le32(archive, local + 14), e.crc32);
    EXPECT_EQ(Le32(archive, local + 18), e.compressedSize);
    EXPECT_EQ(Le32(archive, local + 22), e.size);
    EXPECT_EQ(Le16(archive, local + 26), n);
    EXPECT_EQ(Le16(archive, local + 28), 0u);
    EXPECT_EQ(0, std::memcmp(&archive[local + 30], e.storedName, n));
    const auto& data = members[i].data;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), archive.begin() + static_cast<long>(local + 30 + n)));

    expectedLocal = local + 30 + n + data.size();
    // Header and name are the whole entry here, since the extra field and comment lengths were
    // checked to be zero above.
    central += 46 + n;
  }
  EXPECT_EQ(expectedLocal, Le32(archive, end + 16));  // nothing between the data and the directory
  EXPECT_EQ(central, end);
  EXPECT_EQ(ArchiveOverheadBytes(Members()) + 300000 + 17 + 40, archive.size());
}

// A name in the OEM code page outside ASCII carries its UTF-8 form in both
// headers; the members around it, ASCII or flagged UTF-8, carry nothing.
TEST_F(ArchiveTest, UnicodePathFieldOnlyWhereTheNameNeedsIt) {
  Stage({{"a.txt", SeededBytes(4, 1), 0, 0, false},
         {"caf\x82.txt", SeededBytes(6, 2), 8, 2, false},
         {"caf\xC3\xA9.bin", SeededBytes(5, 3), 8, 2, true}});
  // Stage does not fill in the UTF-8 path, so it is set between staging and writing.
  table[1].unicodePath = "caf\xC3\xA9.txt";
  const std::vector<uint8_t> field = UnicodePathField("caf\x82.txt", 8, "caf\xC3\xA9.txt");
  const uint64_t size = Write();
  EXPECT_EQ(size, archive.size());
  EXPECT_EQ(archive.size(), ArchiveOverheadBytes(Members()) + 4 + 6 + 5);
  // The names count 5, 8 and 9 bytes, not characters. Both they and the field count twice, once
  // for the local header and once for the central entry.
  EXPECT_EQ(ArchiveOverheadBytes(Members()), 22u + 3 * (30 + 46) + 2 * (5 + 8 + 9) + 2 * field.size());

  size_t central = Le32(archive, archive.size() - 22 + 16);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].storedName);
    const size_t n = std::strlen(table[i].storedName);
    const std::vector<uint8_t> wanted = i == 1 ? field : std::vector<uint8_t>{};
    const size_t local = Le32(archive, central + 42);
    ASSERT_EQ(Le16(archive, local + 28), wanted.size());
    const auto localExtra = archive.begin() + static_cast<long>(local + 30 + n);
    EXPECT_EQ(std::vector<uint8_t>(localExtra, localExtra + static_cast<long>(wanted.size())), wanted);
    ASSERT_EQ(Le16(archive, central + 30), wanted.size());
    const auto centralExtra = archive.begin() + static_cast<long>(central + 46 + n);
    EXPECT_EQ(std::vector<uint8_t>(centralExtra, centralExtra + static_cast<long>(wanted.size())), wanted);
    // The extra field is part of the entry's length; without it the walk would land inside the
    // second member's field instead of on the third entry.
    central += 46 + n + wanted.size();
  }
  EXPECT_EQ(central, archive.size() - 22);
}

// Known before any member is compressed, not once the archive is written.
TEST_F(ArchiveTest, NamesTheRecordsCannotHoldFailTheOverhead) {
  const std::string longName(0xFFFF + 1, 'n');
  const std::string longUtf8(0xFFFF, 'u');
  Stage({{"a", SeededBytes(1, 1), 0, 0, false}});
  table[0].storedName = longName.c_str();
  // The overhead is refused with a thrown string, not with Failure as for a short staging file, so
  // a handler for one does not catch the other.
  EXPECT_THROW(ArchiveOverheadBytes(Members()), const char*);
  table[0].storedName = "caf\x82";
  // 65,535 bytes would fit a 16-bit length by themselves, but the extra field adds bytes of its
  // own around the name. The stored name is short again, so only the field can be the reason.
  table[0].unicodePath = longUtf8.c_str();
  EXPECT_THROW(ArchiveOverheadBytes(Members()), const char*);
}

TEST_F(ArchiveTest, ExistingArchiveIsReplaced) {
  // Longer than the new archive of 103 bytes, so anything left of the old file would show in the
  // size read back.
  WriteAll(dir.File("out.zip"), SeededBytes(5000, 9));
  Stage({{"x", SeededBytes(3, 1), 0, 0, false}});
  EXPECT_EQ(Write(), 98u + 2 + 3);
  EXPECT_EQ(archive.size(), 98u + 2 + 3);
}

// The staging file holds less than the table records: the run must fail, and
// the archive is left closed (so that it can be deleted) without the local
// header still waiting in its buffer.
TEST_F(ArchiveTest, ShortStagingFileFailsAndLeavesTheArchiveClosedAndEmpty) {
  Stage({{"a", SeededBytes(100, 2), 8, 2, false}});
  table[0].compressedSize = 101;
  std::unique_ptr<BigFile> staging(QuickOpen(dir.File("staging").c_str(), "rb", true, false));
  {
    // The inner block ends the stream owner's life before the file is read back and deleted.
    const StreamOwner out(QuickOpen(dir.File("out.zip").c_str(), "wb", true, true));
    EXPECT_THROW(WriteArchive(*out, *staging, Members()), Failure);
  }
  EXPECT_TRUE(ReadAll(dir.File("out.zip")).empty());
  EXPECT_TRUE(DeleteFileA(dir.File("out.zip").c_str()));
}

// Past 65,535 members the count goes to a ZIP64 end record, which the
// reader takes and a rewrite keeps byte for byte; at 65,535 the records are
// those there always were.
TEST_F(ArchiveTest, MoreThan65535MembersGetTheZip64EndRecord) {
  // Resized in full before any pointer is taken. Growing it while the table is being filled could
  // move the strings and leave earlier entries pointing at freed memory.
  std::vector<std::string> names;
  for (const uint32_t count : {65535u, 70000u}) {
    SCOPED_TRACE(count);
    table.clear();
    names.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      names[i] = "f" + std::to_string(i);
      FileEntry& e = table.emplace_back();
      e.storedName = e.fullPath = names[i].c_str();
      e.attributes = 0x81A40020u;
    }
    // No member has data, so the archive is made of records alone and its size can be compared
    // with the overhead directly.
    WriteAll(dir.File("staging"), {});
    const uint64_t size = Write();
    const bool zip64 = count > 65535;
    // The overhead leaves out the ZIP64 end record (56 bytes) and its locator (20), so they are
    // added for the 70,000 members.
    ASSERT_EQ(size, ArchiveOverheadBytes(Members()) + (zip64 ? 56 + 20 : 0));
    const size_t end = archive.size() - 22;
    // Reads 0xFFFF for both counts, as 65,535 is the same value as the marker. The locator's
    // signature, 20 bytes before the end record, is what tells the two archives apart.
    EXPECT_EQ(Le16(archive, end + 10), zip64 ? 0xFFFFu : count);
    EXPECT_EQ(Le32(archive, end - 20) == 0x07064B50u, zip64);

    const std::string path = dir.File("out.zip");
    const StreamOwner in(QuickOpen(path.c_str(), "rb", true, false));
    const ZipDirectory directory = ReadZipDirectory(*in, path.c_str());
    ASSERT_EQ(directory.members.size(), count);
    EXPECT_EQ(directory.members.back().name, names.back());
    std::vector<uint64_t> keep(count, kKeepData);
    const StreamOwner staging(QuickOpen(dir.File("staging").c_str(), "rb", true, false));
    const StreamOwner copy(QuickOpen(dir.File("copy.zip").c_str(), "wb", true, false));
    EXPECT_EQ(RewriteArchive(*in, directory, keep, *staging, false, *copy), size);
    // Closed by hand because copy goes out of scope only after the comparison, and bytes still
    // buffered would be missing from the file.
    copy->fclose();
    EXPECT_EQ(ReadAll(dir.File("copy.zip")), archive);
  }
}

}  // namespace
