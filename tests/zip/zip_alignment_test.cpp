#include "zip/zip_alignment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "zip/zip_reader.h"
#include "zip_test_support.h"

namespace {

using zip_test::Le16;

std::string Fixture(const char* name) { return std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/zips/") + name; }

ZipDirectory ReadDirectory(const std::string& path) {
  const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
  return ReadZipDirectory(*stream, path.c_str());
}

// The aligner's padding tells an aligned archive from one whose stored
// member fell on a multiple of 4 by chance.
TEST(ZipAlignment, KeepsTheAlignmentOfAlignedArchivesOnly) {
  const ZipDirectory aligned = ReadDirectory(Fixture("aligned.zip"));
  // classes.dex, resources.arsc, res/a.txt, res/raw/b.bin, lib/x86/libfoo.so, z.txt, assets/empty
  EXPECT_EQ(KeptAlignments(aligned), (std::vector<uint32_t>{1, 4, 1, 4, 4096, 1, 4}));

  // infozip.zip's top.txt and zip64.zip's mimetype start at multiples of 4, unpadded.
  for (const char* name : {"infozip.zip", "zip64.zip"}) {
    SCOPED_TRACE(name);
    const ZipDirectory plain = ReadDirectory(Fixture(name));
    EXPECT_EQ(KeptAlignments(plain), std::vector<uint32_t>(plain.members.size(), 1));
  }

  // An APK's manifest shows it without any padding.
  ZipDirectory apk = ReadDirectory(Fixture("zip64.zip"));
  apk.members[0].name = "AndroidManifest.xml";
  EXPECT_EQ(KeptAlignments(apk), (std::vector<uint32_t>{1, 4, 1}));
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// A local header for the name "n" with the given extra field.
std::vector<uint8_t> LocalHeader(const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> header(30, 0);
  header[0] = 'P';
  header[1] = 'K';
  header[2] = 3;
  header[3] = 4;
  header[26] = 1;
  header[28] = static_cast<uint8_t>(extra.size());
  header[29] = static_cast<uint8_t>(extra.size() >> 8);
  header.push_back('n');
  header.insert(header.end(), extra.begin(), extra.end());
  return header;
}

// The padding is the fewest bytes that put the data back on its place
// modulo the alignment, where the aligner put it: grown, shrunk or new, the
// other fields kept in order.
TEST(ZipAlignment, SetsThePaddingWhereTheAlignerPutIt) {
  const std::vector<uint8_t> time = Bytes({0x55, 0x54, 1, 0, 7});  // a field of 1 byte
  struct Case {
    const char* what;
    std::vector<uint8_t> extra;
    uint64_t dataStart;  // of the member as it was, whose header was at 1000
    uint64_t position;   // where the header is written now
    uint32_t alignment;
    std::vector<uint8_t> expectedExtra;
  };
  const Case cases[] = {
      {"zeros appended", time, 1036, 993, 4, Bytes({0x55, 0x54, 1, 0, 7, 0, 0, 0})},
      {"nothing needed", time, 1036, 996, 4, time},
      {"closing zeros shrunk", Bytes({0x55, 0x54, 1, 0, 7, 0, 0, 0}), 1039, 994, 4,
       Bytes({0x55, 0x54, 1, 0, 7, 0})},
      {"a tail of id-0 fields", Bytes({0, 0, 0, 0, 0, 0}), 1037, 1000, 4, Bytes({0, 0})},
      {"aligner's field grown before another", Bytes({0x35, 0xD9, 2, 0, 0, 16, 0x55, 0x54, 1, 0, 7}), 1042, 990,
       4096, Bytes({0x35, 0xD9, 12, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x54, 1, 0, 7})},
      {"no alignment", Bytes({0, 0, 0}), 1034, 900, 1, Bytes({0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> header = LocalHeader(c.extra);
    ZipMember member;
    member.name = "n";
    member.localStart = 1000;
    member.localHeaderSize = static_cast<uint32_t>(header.size());
    ASSERT_EQ(member.DataStart(), c.dataStart);
    const std::vector<uint8_t> aligned = AlignedLocalHeader(header, member, c.position, c.alignment);
    EXPECT_EQ((c.position + aligned.size()) % c.alignment, c.dataStart % c.alignment);
    EXPECT_EQ(Le16(aligned, 28), c.expectedExtra.size());
    EXPECT_EQ(std::vector<uint8_t>(aligned.begin(), aligned.begin() + 28),
              std::vector<uint8_t>(header.begin(), header.begin() + 28));
    EXPECT_EQ(std::vector<uint8_t>(aligned.begin() + 31, aligned.end()), c.expectedExtra);
  }
}

TEST(ZipAlignment, AFullExtraFieldCannotTakeMorePadding) {
  const std::vector<uint8_t> header = LocalHeader(std::vector<uint8_t>(65535, 0x11));
  ZipMember member;
  member.name = "lib/x/full.so";
  member.localStart = 131072;
  member.localHeaderSize = static_cast<uint32_t>(header.size());
  try {
    AlignedLocalHeader(header, member, member.localStart - 3, 4096);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Recompressed archive cannot keep member \"lib/x/full.so\" aligned: its extra field "
                                 "is full");
  }
}

}  // namespace
