/*
 * Checks the encoder at three levels: the exact bits of single blocks, the division of a file into
 * blocks, and whole members that zlib inflates again. Block tests analyse a temporary file with
 * AnalyseForTest and then drive Current().encoder directly, so the analysis has to come first.
 * Member tests go through EncodeFile, which gives back the method, the data, the CRC-32, the
 * printed output and the block lists. What Current() reaches is shared state, and the fixture
 * frees the analysis arrays after each of its tests. Inputs are short literals, seeded generated
 * data or committed fixtures, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflate/encoder.h"
#include "matchfinder/analysis.h"
#include "support/encode_harness.h"

namespace {

class EncoderTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  // GoogleTest runs this even after a fatal assertion in the test body, so neither the arrays nor
  // the directory outlive a failed test.
  void TearDown() override {
    FreeAnalysisArrays();
    RemoveTree(dir_);
  }
  // Writing twice under the same name replaces the earlier file. A test that needs several inputs
  // on disk at once must give each a name of its own.
  std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "input") {
    const std::string path = dir_ + "/" + name;
    WriteFileBytes(path, bytes);
    return path;
  }
  std::string Write(const std::string& text) { return Write(std::vector<uint8_t>(text.begin(), text.end())); }
  std::string dir_;
};

// Inflates a raw deflate stream in a single call. The window bits of -15 tell zlib to expect no
// zlib or gzip header and a window of 32 KiB. The buffer is one byte larger than expected, so a
// stream that gives one byte too many comes back longer and fails the caller's comparison, and an
// empty result still has a valid buffer.
std::vector<uint8_t> InflateRaw(const std::vector<uint8_t>& stream, size_t expectedSize) {
  std::vector<uint8_t> out(expectedSize + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END);
  // Input left over would mean that the encoder wrote on after the block marked as final.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The count is 3 header bits and 32 bits for the length and its complement, 35 in all, without
// alignment. Writing from bit 0 adds 5 padding bits to reach a byte boundary, hence 40 bits or
// five bytes: 0x01 for the final stored block, then length 0x0000 and complement 0xFFFF.
TEST_F(EncoderTest, StoredBlockOfNoBytes) {
  AnalyseForTest(Write(""), {});
  uint32_t bits = 0;
  EXPECT_EQ(Current().encoder.CountBlockBits(0, 0, 1, kStoredBlock, bits), 0u);
  EXPECT_EQ(bits, 35u);
  std::vector<uint8_t> written;
  // The sink has to be set before writing. So short a stream stays in the output buffer until
  // FinishBits hands it over.
  Current().encoder.Output().SetSink(&written);
  EXPECT_EQ(Current().encoder.WriteBlock(0, 0, 1, kStoredBlock, bits), 0u);
  EXPECT_EQ(Current().encoder.Output().BitCount, 40u);
  Current().encoder.Output().FinishBits();
  EXPECT_EQ(written, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0xFF, 0xFF}));
}

// A stored block's length field has 16 bits, so 65535 is the largest length it can hold. The input
// of 70000 bytes is long enough for both the permitted range and the one that is a byte too long.
TEST_F(EncoderTest, StoredBlocksHoldAtMost65535Bytes) {
  AnalyseForTest(Write(std::vector<uint8_t>(70000, 7)), {});
  uint32_t bits = 0;
  EXPECT_EQ(Current().encoder.CountBlockBits(0, 65535, 0, kStoredBlock, bits), 65535u);
  EXPECT_EQ(bits, 35u + 8u * 65535u);
  // Counting and writing have the same signature, so one loop holds both to the same limit. The
  // failure is thrown as a plain const char*; the handler catches no other type.
  for (auto routine : {&Encoder::CountBlockBits, &Encoder::WriteBlock}) {
    try {
      (Current().encoder.*routine)(0, 65536, 0, kStoredBlock, bits);
      ADD_FAILURE() << "no failure";
    } catch (const char* message) {
      EXPECT_STREQ(message, "At least 65536 bytes in stored block");
    }
  }
}

// 3 header bits, 8 for the literal and 7 for the end of block make 18. The letter a is 0x61, whose
// fixed code is 0x30 + 0x61 = 0x91, sent from its highest bit. After the header bits 1, 1, 0 this
// gives 0x4B and 0x04, and the remaining zero bits fill the third byte.
TEST_F(EncoderTest, FixedBlockWithOneLiteral) {
  AnalyseForTest(Write("a"), {});
  uint32_t counted = 0;
  uint32_t written = 0;
  std::vector<uint8_t> bytes;
  Current().encoder.Output().SetSink(&bytes);
  EXPECT_EQ(Current().encoder.CountBlockBits(0, 1, 1, kFixedBlock, counted), 1u);
  EXPECT_EQ(Current().encoder.WriteBlock(0, 1, 1, kFixedBlock, written), 1u);
  EXPECT_EQ(counted, 18u);
  EXPECT_EQ(written, 18u);
  Current().encoder.Output().FinishBits();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x4B, 0x04, 0x00}));
}

// The candidates are the half-open range from low to high, so low >= high means none. For 18 bytes
// and 120 parts the only candidate is 60, the middle. For 27 bytes and 3 parts, 27 / 3 = 9 and the
// candidates are 1 and 2.
TEST(CutCandidates, ShortBlocksHaveNoneAndEighteenBytesHaveOne) {
  uint32_t low = 0;
  uint32_t high = 0;
  CutCandidates(17, 120, low, high);
  EXPECT_GE(low, high);
  CutCandidates(18, 120, low, high);
  EXPECT_EQ(low, 60u);
  EXPECT_EQ(high, 61u);
  CutCandidates(26, 3, low, high);  // 26 / 3 = 8
  EXPECT_GE(low, high);
  CutCandidates(27, 3, low, high);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 3u);
}

TEST_F(EncoderTest, EmptyFileIsAStoredMemberWithoutBlocks) {
  const EncodedMember member = EncodeFile(Write(""), {});
  EXPECT_EQ(member.method, 0);
  EXPECT_EQ(member.flags, 0);
  EXPECT_TRUE(member.data.empty());
  EXPECT_TRUE(member.written.empty());
}

// The same kind, size and seed give the same bytes on every platform, because the C++ standard
// fixes the output of mt19937. An unknown kind gives zero bytes.
std::vector<uint8_t> Generated(const std::string& kind, uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  if (kind == "random") {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  } else if (kind == "runs") {
    for (uint32_t i = 0; i < size;) {
      const uint8_t v = static_cast<uint8_t>(rng() % 3);
      // Runs last from 1 to 900 bytes, so many exceed deflate's longest match of 258. The check on
      // i cuts the last run off at the file's end.
      for (uint32_t n = 1 + static_cast<uint32_t>(rng() % 900); n-- > 0 && i < size;) bytes[i++] = v;
    }
  } else if (kind == "period") {
    // The pattern is 1 to 190 bytes long, depending on the seed: seed 3 gives 4 bytes.
    std::vector<uint8_t> pattern(1 + seed % 190);
    for (auto& b : pattern) b = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < size; ++i) bytes[i] = pattern[i % pattern.size()];
  } else if (kind == "text") {
    const char* words[] = {"the ", "smallest ", "archive ", "of ", "all ", "files ", "is ", "here. ", "\n"};
    std::string text;
    while (text.size() < size) text += words[rng() % 9];
    // An empty vector's data() may be null, which memcpy must not be given even for a size of
    // zero.
    if (size != 0) std::memcpy(bytes.data(), text.data(), size);
  } else if (kind == "long-match-at-end") {
    for (uint32_t i = 0; i < size / 2; ++i) bytes[i] = static_cast<uint8_t>(rng());
    // The second half repeats the first, so at 1200 bytes a repeat of 600 bytes runs up to the end
    // of the file.
    for (uint32_t i = size / 2; i < size; ++i) bytes[i] = bytes[i - size / 2];
  }
  return bytes;
}

// Every stream inflates back to its file, the blocks cover the file without
// gap or overlap, and the member is stored exactly when the blocks' bits add
// up to at least eight bits per byte.
TEST_F(EncoderTest, StreamsInflateBackForGeneratedDataAndEveryOptionSet) {
  const std::vector<std::vector<std::string>> optionSets = {
      {}, {"-n"}, {"-n", "-n"}, {"-s3"}, {"-s500"}, {"-f2"}, {"-x1"}, {"-x2"}, {"-d10"}};
  struct Case {
    std::string kind;
    uint32_t size;
  };
  std::vector<Case> cases = {{"random", 3000}, {"runs", 20000}, {"period", 9000}, {"text", 30000},
                             {"long-match-at-end", 1200}};
  // These lengths cover the empty file and both sides of 18 bytes, the shortest block that has a
  // cut candidate.
  for (uint32_t size = 0; size <= 20; ++size) cases.push_back({"text", size});
  uint32_t seed = 1;
  for (const Case& c : cases) {
    // The seed moves on once per case, not per option set, so all the option sets encode the same
    // bytes.
    const std::vector<uint8_t> bytes = Generated(c.kind, c.size, seed++);
    const std::string path = Write(bytes);
    for (const auto& options : optionSets) {
      std::string label = c.kind + " " + std::to_string(c.size);
      for (const auto& o : options) label += " " + o;
      SCOPED_TRACE(label);
      const EncodedMember member = EncodeFile(path, options);
      uint64_t bits = 0;
      uint32_t position = 0;
      for (const BlockInfo& block : member.written) {
        ASSERT_EQ(block.start, position);
        ASSERT_EQ(block.end, block.start + block.consumed);
        position = block.end;
        bits += block.bits;
      }
      ASSERT_EQ(position, c.size);
      // Method 8 is deflate and 0 is stored. The empty file takes the stored branch, since its 0
      // bits are not fewer than 8 * 0.
      if (member.method == 8) {
        EXPECT_LT(bits, uint64_t{8} * c.size);
        EXPECT_EQ(member.data.size(), (bits + 7) / 8);
        EXPECT_EQ(InflateRaw(member.data, bytes.size()), bytes);
      } else {
        EXPECT_EQ(member.method, 0);
        EXPECT_GE(bits, uint64_t{8} * c.size);
        EXPECT_EQ(member.data, bytes);
        EXPECT_TRUE(member.blocks.empty());
      }
    }
  }
}

// Under -o the block list may be the second stream's; its blocks' bits are
// the bits written, so that they add up to the member. period-185's stored
// block at the stream's start takes 5 alignment bits there, not the 7 it
// was priced with.
TEST_F(EncoderTest, OptimalBlockListGivesTheBitsWritten) {
  const std::string path = VELMORZE_SOURCE_DIR "/tests/fixtures/inputs/period-185";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-o"}, {"-o", "-s3"}, {"-o", "-n"}, {"-o", "-x1", "-s3"}}) {
    SCOPED_TRACE(options.back());
    const EncodedMember member = EncodeFile(path, options);
    ASSERT_EQ(member.method, 8);
    uint64_t bits = 0;
    for (const BlockInfo& block : member.blocks) bits += block.bits;
    // The sum is rounded up to whole bytes, as the last byte of the stream may be partly filled.
    EXPECT_EQ((bits + 7) / 8, member.data.size()) << DescribeBlocks(member.blocks);
    ASSERT_FALSE(member.blocks.empty());
    EXPECT_EQ(member.blocks[0].type, 0);
    // The 3 header bits start at bit 0, so 5 more reach the byte boundary. The 32 bits of the
    // length fields and the bytes themselves follow.
    EXPECT_EQ(member.blocks[0].bits, 3u + 5u + 32u + 8u * (member.blocks[0].end - member.blocks[0].start));
  }
}

// -o's passes take a position's short lengths in vectors where the processor
// has them; the member must be the one their steps one length at a time
// give: on text and code, on long runs (deep in them only the longest match
// counts), and on blocks too short for a vector at their end.
TEST_F(EncoderTest, OptimalStepsInVectorsGiveTheMemberOfOneLengthAtATime) {
  std::vector<std::string> paths = {VELMORZE_SOURCE_DIR "/tests/fixtures/corpus/cp.html"};
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"runs", 12000}, {"text", 12000}, {"period", 9000}, {"long-match-at-end", 1200}, {"text", 19}, {"text", 40}};
  uint32_t seed = 3;
  for (const auto& [kind, size] : cases) {
    // The files stay on disk until the loop below encodes them, so each needs its own name. The
    // size is part of it because "text" occurs three times.
    paths.push_back(Write(Generated(kind, size, seed++), kind + std::to_string(size)));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const EncodedMember vectors = EncodeFile(path, {"-o"});
    const EncodedMember plain = EncodeFile(path, {"-o"}, [] { Current().encoder.Optimal().vectorSteps = false; });
    // The first encode of the next path sets no flag itself and relies on vector steps being on.
    Current().encoder.Optimal().vectorSteps = true;
    EXPECT_TRUE(vectors.data == plain.data) << vectors.data.size() << " bytes against " << plain.data.size();
  }
}

// A stored member is the bytes its CRC-32 was taken from, whatever became of
// the file on disk after it was read: rewritten, cut short, grown or removed.
TEST_F(EncoderTest, StoredMemberIsTheAnalysedBytesWhenTheFileChangesOnDisk) {
  const std::vector<uint8_t> analysed = Generated("random", 5000, 41);
  const std::vector<std::vector<uint8_t>> replacements = {
      Generated("random", 5000, 42), Generated("random", 100, 43), Generated("random", 9000, 44), {}};
  // The round after the last replacement removes the file instead of rewriting it.
  for (size_t k = 0; k <= replacements.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string path = Write(analysed);
    // The callback changes the file once its bytes have been read. Random bytes do not compress,
    // which is what makes the member a stored one.
    const EncodedMember member = EncodeFile(path, {}, [&] {
      if (k < replacements.size()) {
        WriteFileBytes(path, replacements[k]);
      } else {
        std::remove(path.c_str());
      }
    });
    EXPECT_EQ(member.method, 0);
    EXPECT_EQ(member.size, analysed.size());
    EXPECT_EQ(member.data, analysed);
    EXPECT_EQ(member.crc32, crc32(0, member.data.data(), static_cast<uInt>(member.data.size())));
  }
}

TEST_F(EncoderTest, WorkingLengthsAreTheAnalysisLengthsAfterSplitting) {
  for (const char* kind : {"text", "runs", "period"}) {
    for (const auto& options : std::vector<std::vector<std::string>>{{}, {"-n"}, {"-x1"}}) {
      SCOPED_TRACE(kind);
      const std::string path = Write(Generated(kind, 12000, 7));
      const std::vector<BlockInfo> blocks = PartitionForTest(path, options);
      // Splitting works on a copy of the match lengths, which must equal the analysis's MatchLen
      // again when it ends. The blocks must also follow one another without a gap up to the file's
      // last byte.
      EXPECT_TRUE(WorkingLengthsEqualMatchLen());
      uint32_t position = 0;
      for (const BlockInfo& block : blocks) {
        EXPECT_EQ(block.start, position);
        EXPECT_EQ(block.end, block.start + block.consumed);
        position = block.end;
      }
      EXPECT_EQ(position, 12000u);
    }
  }
}

TEST_F(EncoderTest, NoPrepartitionHandsOneBlockToSplitting) {
  // Too short to split (17 bytes or fewer per candidate), so the list stays as handed over.
  const std::vector<BlockInfo> blocks = PartitionForTest(Write("abcdefghijabcdefghij"), {"-n", "-s8192"});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, 0u);
  EXPECT_EQ(blocks[0].end, 20u);
}

}  // namespace

namespace {

TEST_F(EncoderTest, ProgressRunsThroughEveryStage) {
  const std::string path = Write(Generated("text", 5000, 3));
  struct Case {
    std::vector<std::string> options;
    uint32_t lastStage;
  };
  for (const Case& c : {Case{{}, 8}, Case{{"-n"}, 6}}) {
    const std::string output = EncodeFile(path, c.options).output;
    const std::string of = "/" + std::to_string(c.lastStage) + "...";
    size_t at = 0;
    for (uint32_t stage = 0; stage <= c.lastStage; ++stage) {
      // Each search starts where the previous stage was found, so the stages must appear in rising
      // order. Once one is missing, at is npos and the later searches fail too.
      at = output.find(" " + std::to_string(stage) + of + "      0%", at);
      EXPECT_NE(at, std::string::npos) << stage;
    }
    EXPECT_NE(output.find(" " + std::to_string(c.lastStage) + of + "    100%"), std::string::npos);
    // No stage may be shown beyond the total: with 8 as the last stage, " 9/8..." must not appear.
    EXPECT_EQ(output.find(" " + std::to_string(c.lastStage + 1) + of), std::string::npos);
  }
}

}  // namespace
