#include "deflate/bit_output.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/random.h"

namespace {

class BitOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out.SetSink(&member);
    out.ResetBits();
  }
  // The stream so far, finished; what follows starts a new stream.
  std::vector<uint8_t> Finish() {
    out.FinishBits();
    std::vector<uint8_t> bytes = member;
    member.clear();
    out.ResetBits();
    return bytes;
  }

  BitOutput out;
  std::vector<uint8_t> member;
};

TEST_F(BitOutputTest, BitsGoOutLeastSignificantFirst) {
  out.WriteBits(3, 5);
  out.WriteBits(2, 3);
  out.WriteBits(0, 0xFFFFFFFFu);
  EXPECT_EQ(out.BitCount, 5u);
  EXPECT_EQ(Finish(), std::vector<uint8_t>{0x1D});

  out.WriteBits(16, 0x1234);
  EXPECT_EQ(Finish(), (std::vector<uint8_t>{0x34, 0x12}));

  // Only the low n bits of the value count.
  out.WriteBits(3, 0xFFFFFFF5u);
  out.WriteBits(7, 0xFFFFFF80u);
  EXPECT_EQ(out.BitCount, 10u);
  EXPECT_EQ(Finish(), (std::vector<uint8_t>{0x05, 0x00}));
}

// Estimates reset the stream without finishing it: nothing of it may show
// in the next stream's bytes.
TEST_F(BitOutputTest, ResetClearsWhatWasWritten) {
  for (int i = 0; i < 1000; ++i) out.WriteBits(13, 0x1FFF);
  out.ResetBits();
  EXPECT_EQ(out.BitCount, 0u);
  EXPECT_TRUE(member.empty());
  out.WriteBits(1, 1);
  out.FinishBits();
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0], 1);
}

// Seeded pieces of 0 to 16 bits at every bit offset, against appending the
// bits one at a time, across several buffer flushes.
TEST_F(BitOutputTest, MatchesBitByBitAppending) {
  Random random(31337u);
  std::vector<uint8_t> expected(800000, 0);
  size_t bits = 0;
  while (bits < 6000000) {
    const uint32_t n = random() % 17;
    const uint32_t value = random();
    for (uint32_t i = 0; i < n; ++i, ++bits)
      if ((value >> i) & 1) expected[bits / 8] |= static_cast<uint8_t>(1u << (bits % 8));
    out.WriteBits(n, value);
    ASSERT_EQ(out.BitCount, bits);
  }
  expected.resize((bits + 7) / 8);
  EXPECT_EQ(out.FinishBits(), expected.size());
  EXPECT_TRUE(member == expected);
}

TEST_F(BitOutputTest, FinishWritesThePartialByte) {
  struct Case {
    uint32_t bits;
    uint32_t written;
  };
  for (const Case c : {Case{0, 0}, Case{13, 2}, Case{16, 2}, Case{1, 1}}) {
    for (uint32_t i = 0; i < c.bits; ++i) out.WriteBits(1, 1);
    EXPECT_EQ(out.FinishBits(), c.written) << c.bits << " bits";
    ASSERT_EQ(member.size(), c.written) << c.bits << " bits";
    if (c.bits == 13) {
      EXPECT_EQ(member[1], 0x1F);  // the unused high bits are zero
    }
    Finish();
  }
}

TEST_F(BitOutputTest, FullBufferIsFlushedWithItsLastBit) {
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) out.WriteBits(8, i * 7 + 1);
  out.WriteBits(7, 0x7F);
  EXPECT_TRUE(member.empty());

  out.WriteBits(1, 1);
  ASSERT_EQ(member.size(), kOutBufferSize);
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) ASSERT_EQ(member[i], static_cast<uint8_t>(i * 7 + 1)) << i;
  EXPECT_EQ(member[kOutBufferSize - 1], 0xFF);
  EXPECT_EQ(out.BitCount, kOutBufferSize * 8);

  // Writing goes on at the start of the cleared buffer; a piece across the
  // buffer's end continues there.
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) out.WriteBits(8, 0);
  out.WriteBits(4, 0);
  out.WriteBits(16, 0xABCD);
  EXPECT_EQ(out.FinishBits(), 2 * kOutBufferSize + 2);
  ASSERT_EQ(member.size(), 2 * kOutBufferSize + 2);
  EXPECT_EQ(member[2 * kOutBufferSize - 1], 0xD0);
  EXPECT_EQ(member[2 * kOutBufferSize], 0xBC);
  EXPECT_EQ(member[2 * kOutBufferSize + 1], 0x0A);
}

}  // namespace
