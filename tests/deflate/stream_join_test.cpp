/*
 * Encodes slices of a buffer separately, joins the streams and lets zlib judge the result.
 * EncodePart gives each slice up to 32768 bytes of preceding data to match into and returns the
 * stream, its length in bits and its blocks, which is what StreamJoiner::Append takes. Parts go in
 * file order, and Finish follows the last one. Inflate is the independent check, comparing against
 * the original bytes.
 */
#include "deflate/stream_join.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/failure.h"
#include "core/file_entry.h"
#include "core/progress_sink.h"
#include "core/settings.h"
#include "deflate/encoder.h"
#include "matchfinder/analysis.h"

namespace {

// The farthest back a Deflate match can reach.
constexpr uint32_t kHistory = 32768;

// Raw inflation, with dictionary as the window it starts with.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& dictionary,
                             size_t expected) {
  z_stream z{};
  // Negative window bits mean raw Deflate, without header or checksum; only in this mode may the
  // dictionary be set before any input is read.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  if (!dictionary.empty()) {
    EXPECT_EQ(inflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
  }
  // The 16 spare bytes let a stream that yields too much show up as a longer result.
  std::vector<uint8_t> out(expected + 16);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct Part {
  std::vector<uint8_t> stream;
  // Counted in bits because a part may end inside its last byte.
  uint32_t bits;
  std::vector<BlockInfo> blocks;
};

// data[from, to) as a part after the history bytes before it.
Part EncodePart(const std::vector<uint8_t>& data, uint32_t from, uint32_t to, bool last) {
  SilentProgress sink;
  MatchAnalyser analyser(kDefaultSettings);
  Encoder encoder(kDefaultSettings, sink);
  // A part from 0 has no history; one from 70001 has 32768 bytes, copied from offset 37233.
  const uint32_t history = from < kHistory ? from : kHistory;
  FileAnalysis file;
  file.Allocate(history + (to - from));
  file.history = history;
  std::memcpy(file.FileBuffer, data.data() + from - history, history + (to - from));
  analyser.AnalyseBytes(file, sink);
  FileEntry entry{};
  Part part;
  const uint32_t n = encoder.DeflatePart(file, entry, part.stream, !last);
  part.bits = encoder.StreamBits;
  part.blocks.assign(encoder.BlockList.begin(), encoder.BlockList.begin() + n);
  return part;
}

// Text with stretches of random bytes, which go into stored blocks.
std::vector<uint8_t> MixedBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "block ", "tree ", "match ", "\n"};
  std::vector<uint8_t> out;
  while (out.size() < n) {
    if (random() % 400 == 0) {
      for (uint32_t k = 3000 + static_cast<uint32_t>(random() % 5000); k > 0; --k) out.push_back(static_cast<uint8_t>(random()));
    } else {
      const char* word = kWords[random() % 7];
      out.insert(out.end(), word, word + std::strlen(word));
    }
  }
  // The last word or random stretch may overshoot n.
  out.resize(n);
  return out;
}

TEST(StreamJoinTest, APartMatchesIntoItsHistoryAndEncodesOnlyItsOwnBytes) {
  std::mt19937 random(5);
  std::vector<uint8_t> data(kHistory);
  for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
  // The part repeats the history's last 20,000 bytes: one match away.
  const std::vector<uint8_t> tail(data.end() - 20000, data.end());
  data.insert(data.end(), tail.begin(), tail.end());
  const Part part = EncodePart(data, kHistory, static_cast<uint32_t>(data.size()), true);
  // Random bytes barely compress, so only matches into the history get this small: 20,000 bytes
  // take at least 78 matches of at most 258.
  EXPECT_LT(part.stream.size(), 200u);
  const std::vector<uint8_t> history(data.begin(), data.begin() + kHistory);
  EXPECT_EQ(Inflate(part.stream, history, tail.size()), tail);
}

TEST(StreamJoinTest, JoinedPartsInflateToTheWholeFile) {
  const std::vector<uint8_t> data = MixedBytes(300000, 9);
  const uint32_t cuts[] = {0, 70001, 140003, 210000, 300000};
  StreamJoiner joiner;
  std::vector<uint8_t> joined;
  bool storedAfterTheFirst = false;
  for (uint32_t k = 0; k + 1 < std::size(cuts); ++k) {
    // Five cuts make four parts, so k = 3 is the last.
    const bool last = k + 2 == std::size(cuts);
    const Part part = EncodePart(data, cuts[k], cuts[k + 1], last);
    // A stored block's data starts on a byte boundary, so its padding depends on the bit where the
    // part lands; the test needs one beyond the first part.
    for (const BlockInfo& block : part.blocks) storedAfterTheFirst |= k != 0 && block.type == kStoredBlock;
    joiner.Append(part.stream, part.bits, part.blocks, joined);
    if (last) joiner.Finish(joined);
  }
  EXPECT_TRUE(storedAfterTheFirst);
  EXPECT_EQ(joiner.Bytes(), joined.size());
  EXPECT_EQ(Inflate(joined, {}, data.size()), data);
}

TEST(StreamJoinTest, BlocksThatDoNotAddUpToTheStreamFail) {
  StreamJoiner joiner;
  std::vector<uint8_t> out;
  // An empty final fixed block: 3 header bits and a 7-bit end code make 10 bits, but Append is
  // told 11.
  const std::vector<uint8_t> stream = {0x03, 0x00};
  const BlockInfo block{0, 0, 10, 0, 0, 1, kFixedBlock};
  EXPECT_THROW(joiner.Append(stream, 11, std::span<const BlockInfo>(&block, 1), out), Failure);
}

}  // namespace
