#include "zip/zip_rewriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "zip/zip_alignment.h"
#include "zip/zip_reader.h"
#include "zip_test_support.h"

namespace {

using zip_test::ReadAll;
using zip_test::TempDir;
using zip_test::WriteAll;

const char* const kFixtures[] = {"infozip.zip", "prefixed.zip", "zip64.zip", "signed.zip", "streamed.zip",
                                 "sevenzip.zip", "aligned.zip", "superseded.zip"};

std::string Fixture(const char* name) { return std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/zips/") + name; }

ZipDirectory ReadDirectory(const std::string& path) {
  const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
  return ReadZipDirectory(*stream, path.c_str());
}

std::vector<uint8_t> Content(const std::string& path, const ZipMember& member) {
  std::vector<uint8_t> content(static_cast<size_t>(member.uncompressedSize));
  const StreamOwner stream(QuickOpen(path.c_str(), "rb", true, false));
  ReadMemberContent(*stream, path.c_str(), member, content.data());
  return content;
}

// A raw Deflate stream of bytes from zlib.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = const_cast<uint8_t*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes path's archive to output with the given new streams, staged in the
// order of the members' data.
uint64_t Rewrite(const std::string& path, const ZipDirectory& directory, const std::vector<uint64_t>& newSizes,
                 const std::vector<uint8_t>& staged, bool dropSigningBlock, const std::string& output,
                 const TempDir& dir) {
  const std::string stagingPath = dir.File("staging");
  WriteAll(stagingPath, staged);
  const StreamOwner original(QuickOpen(path.c_str(), "rb", true, false));
  const StreamOwner staging(QuickOpen(stagingPath.c_str(), "rb", true, false));
  const StreamOwner out(QuickOpen(output.c_str(), "wb", true, true));
  const uint64_t size = RewriteArchive(*original, directory, newSizes, *staging, dropSigningBlock, *out);
  out->fclose();
  return size;
}

// With no new stream the archive comes out as it went in, whatever its
// layout: descriptors, ZIP64 records, prepended data, a signing block kept.
TEST(ZipRewriter, PureCopyReproducesEachArchive) {
  TempDir dir;
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string path = Fixture(name);
    const ZipDirectory directory = ReadDirectory(path);
    const std::vector<uint64_t> keep(directory.members.size(), kKeepData);
    const std::string output = dir.File("copy.zip");
    const uint64_t size = Rewrite(path, directory, keep, {}, false, output, dir);
    const std::vector<uint8_t> copy = ReadAll(output);
    EXPECT_EQ(size, copy.size());
    EXPECT_TRUE(copy == ReadAll(path));
  }
}

// signed.zip is zip64.zip with a block put before its central directory:
// dropping it must give back exactly the archive it was put into.
TEST(ZipRewriter, DroppingTheSigningBlockMovesTheDirectoryBack) {
  TempDir dir;
  const std::string path = Fixture("signed.zip");
  const ZipDirectory directory = ReadDirectory(path);
  ASSERT_NE(directory.signingBlockSize, 0u);
  const std::vector<uint64_t> keep(directory.members.size(), kKeepData);
  const std::string output = dir.File("unsigned.zip");
  Rewrite(path, directory, keep, {}, true, output, dir);
  EXPECT_TRUE(ReadAll(output) == ReadAll(Fixture("zip64.zip")));
}

// Every Deflate member gets a stream of another length; the archive then
// reads back with those lengths in every record, and everything after the
// central directory (the comment included) is as it was but for the offsets.
TEST(ZipRewriter, NewStreamsChangeEverySizeAndOffset) {
  TempDir dir;
  for (const char* name : kFixtures) {
    for (const int level : {1, 9}) {
      SCOPED_TRACE(std::string(name) + " at zlib level " + std::to_string(level));
      const std::string path = Fixture(name);
      const ZipDirectory directory = ReadDirectory(path);
      std::vector<uint64_t> newSizes(directory.members.size(), kKeepData);
      std::vector<uint8_t> staged;
      for (const uint32_t index : directory.fileOrder) {
        const ZipMember& member = directory.members[index];
        if (member.method != kMethodDeflated) continue;
        const std::vector<uint8_t> stream = Deflate(Content(path, member), level);
        newSizes[index] = stream.size();
        staged.insert(staged.end(), stream.begin(), stream.end());
      }
      const std::string output = dir.File("new.zip");
      Rewrite(path, directory, newSizes, staged, false, output, dir);
      EXPECT_NO_THROW(VerifyRewrittenArchive(output.c_str(), directory));

      const ZipDirectory rewritten = ReadDirectory(output);
      ASSERT_EQ(rewritten.members.size(), directory.members.size());
      for (size_t i = 0; i < directory.members.size(); ++i) {
        const uint64_t expected = newSizes[i] == kKeepData ? directory.members[i].compressedSize : newSizes[i];
        EXPECT_EQ(rewritten.members[i].compressedSize, expected) << directory.members[i].name;
        EXPECT_EQ(rewritten.members[i].descriptorSize, directory.members[i].descriptorSize);
      }
      EXPECT_EQ(rewritten.offsetBase, directory.offsetBase);
      EXPECT_EQ(rewritten.trailer.size(), directory.trailer.size());
      const size_t endRecord = directory.trailerCentralSize.at - 12;
      EXPECT_TRUE(std::equal(rewritten.trailer.begin() + static_cast<std::ptrdiff_t>(endRecord) + 20,
                             rewritten.trailer.end(),
                             directory.trailer.begin() + static_cast<std::ptrdiff_t>(endRecord) + 20))
          << "the comment changed";
    }
  }
}

// Every Deflate member of path given zlib's stream at level; returns the
// new sizes and fills staged.
std::vector<uint64_t> StreamsAtLevel(const std::string& path, const ZipDirectory& directory, int level,
                                     std::vector<uint8_t>& staged) {
  std::vector<uint64_t> newSizes(directory.members.size(), kKeepData);
  for (const uint32_t index : directory.fileOrder) {
    const ZipMember& member = directory.members[index];
    if (member.method != kMethodDeflated) continue;
    const std::vector<uint8_t> stream = Deflate(Content(path, member), level);
    newSizes[index] = stream.size();
    staged.insert(staged.end(), stream.begin(), stream.end());
  }
  return newSizes;
}

// The first member shrinks by other than a multiple of 4: each stored
// member's data stays where it was modulo 4, the library modulo the
// page, and the central directory is as it was but for the offsets. A
// plain archive's stored member that lay at a multiple of 4 by chance
// keeps its local header as it was.
TEST(ZipRewriter, AlignedMembersStayAligned) {
  TempDir dir;
  const std::string path = Fixture("aligned.zip");
  const ZipDirectory directory = ReadDirectory(path);
  std::vector<uint8_t> staged;
  const std::vector<uint64_t> newSizes = StreamsAtLevel(path, directory, 9, staged);
  const std::string output = dir.File("new.zip");
  const uint64_t size = Rewrite(path, directory, newSizes, staged, false, output, dir);
  EXPECT_NO_THROW(VerifyRewrittenArchive(output.c_str(), directory));
  EXPECT_EQ(size, ReadAll(output).size());

  const ZipDirectory rewritten = ReadDirectory(output);
  const std::vector<uint32_t> alignments = KeptAlignments(directory);
  ASSERT_EQ(directory.members[0].name, "classes.dex");
  ASSERT_NE((directory.members[0].compressedSize - newSizes[0]) % 4, 0u) << "nothing to align";
  for (size_t i = 0; i < directory.members.size(); ++i) {
    const ZipMember& before = directory.members[i];
    const ZipMember& now = rewritten.members[i];
    SCOPED_TRACE(before.name);
    EXPECT_EQ(now.DataStart() % alignments[i], before.DataStart() % alignments[i]);
    EXPECT_LE(now.DataStart(), before.DataStart());
    std::vector<uint8_t> content(static_cast<size_t>(before.uncompressedSize));
    const StreamOwner stream(QuickOpen(output.c_str(), "rb", true, false));
    ReadMemberContent(*stream, output.c_str(), now, content.data());
    EXPECT_TRUE(content == Content(path, before));
  }
  EXPECT_EQ(rewritten.central.size(), directory.central.size());

  const std::string plainPath = Fixture("infozip.zip");
  const ZipDirectory plain = ReadDirectory(plainPath);
  std::vector<uint8_t> plainStaged;
  const std::vector<uint64_t> plainSizes = StreamsAtLevel(plainPath, plain, 1, plainStaged);
  Rewrite(plainPath, plain, plainSizes, plainStaged, false, output, dir);
  const ZipDirectory plainRewritten = ReadDirectory(output);
  const ZipMember& top = plainRewritten.members[4];
  ASSERT_EQ(plain.members[4].name, "top.txt");
  EXPECT_EQ(plain.members[4].DataStart() % 4, 0u);
  ASSERT_NE((plain.members[4].localStart - top.localStart) % 4, 0u) << "nothing to align";
  EXPECT_EQ(top.localHeaderSize, plain.members[4].localHeaderSize);
}

// An output whose stored members lost their places fails the check.
TEST(ZipRewriter, CheckCatchesALostAlignment) {
  TempDir dir;
  const std::string path = Fixture("aligned.zip");
  const ZipDirectory directory = ReadDirectory(path);
  ZipDirectory unpadded = directory;
  for (ZipMember& member : unpadded.members) {
    member.localPadding = 0;
    member.localAlignmentField = false;
  }
  ASSERT_EQ(KeptAlignments(unpadded), std::vector<uint32_t>(directory.members.size(), 1));
  std::vector<uint8_t> staged;
  const std::vector<uint64_t> newSizes = StreamsAtLevel(path, directory, 9, staged);
  const std::string output = dir.File("unaligned.zip");
  Rewrite(path, unpadded, newSizes, staged, false, output, dir);
  try {
    VerifyRewrittenArchive(output.c_str(), directory);
    ADD_FAILURE() << "the check passed";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Recompressed archive failed its check: \"" + output + "\": member \"resources.arsc\" lost its alignment");
  }
}

// A new stream that inflates to other bytes fails the check after writing.
TEST(ZipRewriter, CheckCatchesAStreamOfOtherContent) {
  TempDir dir;
  const std::string path = Fixture("infozip.zip");
  const ZipDirectory directory = ReadDirectory(path);
  std::vector<uint64_t> newSizes(directory.members.size(), kKeepData);
  std::vector<uint8_t> other = Content(path, directory.members[1]);
  other[7] ^= 1;
  const std::vector<uint8_t> stream = Deflate(other, 9);
  newSizes[1] = stream.size();
  const std::string output = dir.File("wrong.zip");
  Rewrite(path, directory, newSizes, stream, false, output, dir);
  try {
    VerifyRewrittenArchive(output.c_str(), directory);
    ADD_FAILURE() << "the check passed";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Damaged archive: \"" + output + "\": member \"docs/b.txt\" does not match its CRC-32");
  }
}

}  // namespace
