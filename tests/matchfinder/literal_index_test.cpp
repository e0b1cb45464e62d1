#include "matchfinder/literal_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deflate/encoder.h"
#include "matchfinder/deflate_tables.h"
#include "support/encode_harness.h"
#include "support/random.h"

namespace {

constexpr uint32_t kSpacing = LiteralIndex::kCheckpointSpacing;

// Ranges that start and end on, just before and just after checkpoints, at
// the file's ends, inside one spacing and empty.
std::vector<std::pair<uint32_t, uint32_t>> RangesOver(uint32_t size) {
  return {{0, size},
          {0, 0},
          {size, size},
          {1, size - 1},
          {kSpacing - 1, 3 * kSpacing + 1},
          {kSpacing + 1, 3 * kSpacing - 1},
          {kSpacing, 2 * kSpacing},
          {kSpacing / 2, kSpacing / 2 + 1},
          {5 * kSpacing + kSpacing / 2, 9 * kSpacing + kSpacing / 2},
          {size - kSpacing / 2 - 1, size},
          {7, 8 * kSpacing + 2049}};
}

TEST(LiteralIndex, CountsPricesAndMatchStartsAreThoseOfEveryByte) {
  Random random(11);
  const uint32_t size = 13 * kSpacing + 1234;
  std::vector<uint8_t> bytes(size + 1);
  std::vector<uint16_t> matchLen(size);
  std::vector<FileInfoRecord> info(size, FileInfoRecord{kNoPosition, kNoPosition});
  for (uint32_t p = 0; p < size; ++p) {
    bytes[p] = static_cast<uint8_t>(random() % 7 == 0 ? 0xFF : random());
    // The spacings from the fourth on hold starts too close together to be listed.
    const uint32_t oneIn = p / kSpacing >= 3 && p / kSpacing < 6 ? 5 : 300;
    matchLen[p] = static_cast<uint16_t>(random() % oneIn == 0 ? 3 + random() % 50 : random() % 3);
  }
  for (uint32_t p : {0u, 63u, 64u, size - 3}) matchLen[p] = 3;
  for (uint32_t p = 0; p < size; ++p) {
    if (matchLen[p] >= 3 && p > 0) info[p].source = p - 1 - random() % (p < 32768 ? p : 32768);
  }
  uint8_t price[256];
  for (auto& bits : price) bits = static_cast<uint8_t>(random() % 16);

  LiteralIndex index;
  index.Build(bytes.data(), matchLen.data(), info.data(), size);
  for (const auto& [start, end] : RangesOver(size)) {
    SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
    uint32_t expected[256] = {};
    uint32_t expectedBits = 0;
    for (uint32_t p = start; p < end; ++p) {
      ++expected[bytes[p]];
      expectedBits += price[bytes[p]];
    }
    uint32_t counts[256];
    index.CountBytes(start, end, counts);
    EXPECT_TRUE(std::equal(counts, counts + 256, expected));
    EXPECT_EQ(index.PriceBytes(start, end, price), expectedBits);

    uint32_t next = end;
    for (uint32_t p = end; p-- > start;) {
      if (matchLen[p] >= 3) next = p;
      ASSERT_EQ(index.NextMatchStart(p, end), next) << p;
    }

    // Walks that step one byte, or over each start's length, meet every
    // start on their way with its record.
    for (const bool overMatches : {false, true}) {
      LiteralIndex::StartWalk walk(index, end);
      uint32_t p = start;
      while (p < end) {
        const LiteralIndex::MatchStart* const found = walk.Next(p, [](uint32_t) {});
        uint32_t want = p;
        while (want < end && matchLen[want] < 3) ++want;
        if (want == end) {
          ASSERT_EQ(found, nullptr) << p;
          break;
        }
        ASSERT_NE(found, nullptr) << p;
        ASSERT_EQ(found->position, want);
        EXPECT_EQ(found->distanceCode, DistCode[want - info[want].source]) << want;
        EXPECT_TRUE(std::equal(found->head, found->head + 3, bytes.begin() + want)) << want;
        p = want + (overMatches ? matchLen[want] : 1);
      }
    }
  }
}

// Random bytes with a few long copies spliced in: the cost passes of fixed
// and dynamic blocks give the same bits, the same reach and the same thinned
// parse through the index as position by position, also for a range that
// ends inside a copy and with only the first position of a match dropped.
TEST(LiteralIndex, CostPassesAreThoseOfThePositionByPositionWalk) {
  const std::string dir = MakeTempDir();
  Random random(5);
  const uint32_t size = 300000;
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  for (uint32_t at = 25000; at + 40 < size; at += 20000) {
    for (uint32_t k = 0; k < 40; ++k) bytes[at + k] = bytes[at - 3000 + k];
  }
  WriteFileBytes(dir + "/input", bytes);

  struct Range {
    uint32_t start;
    uint32_t length;
  };
  const std::vector<Range> ranges = {{0, size}, {4095, 200001}, {65000, 40020}, {250000, 50000}};
  for (const auto& options : std::vector<std::vector<std::string>>{{}, {"-x1"}}) {
    AnalyseForTest(dir + "/input", options);
    Encoder& encoder = Current().encoder;
    const LiteralIndex* const index = encoder.View().literals;
    ASSERT_NE(index, nullptr);
    for (const Range& range : ranges) {
      ASSERT_TRUE(index->Sparse(range.start, range.start + range.length));
      for (uint8_t type : {kFixedBlock, kDynamicBlock}) {
        SCOPED_TRACE(std::to_string(range.start) + " " + std::to_string(type) + (options.empty() ? "" : " -x1"));
        std::vector<std::vector<uint32_t>> walks;
        std::vector<std::vector<uint16_t>> parses;
        for (const LiteralIndex* literals : {index, static_cast<const LiteralIndex*>(nullptr)}) {
          encoder.UseLiterals(literals);
          encoder.Lengths().ResetWorkingLengths(0, size);
          std::vector<uint32_t> walk;
          for (uint32_t pass = 0; pass < 6; ++pass) {
            encoder.Cost().ParseChanged = false;
            uint32_t bits = 0;
            walk.push_back(encoder.CountBlockBits(range.start, range.length, 1, type, bits));
            walk.push_back(bits);
            walk.push_back(encoder.Cost().ParseChanged ? 1 : 0);
          }
          walks.push_back(walk);
          parses.emplace_back(encoder.Lengths().ParseLen, encoder.Lengths().ParseLen + size);
        }
        encoder.UseLiterals(index);
        EXPECT_EQ(walks[0], walks[1]);
        EXPECT_TRUE(parses[0] == parses[1]);
        EXPECT_EQ(walks[0][2], 1u) << "no match was dropped";
      }
    }
    FreeAnalysisArrays();
  }
  RemoveTree(dir);
}

}  // namespace
