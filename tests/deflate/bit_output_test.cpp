#include "deflate/bit_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "support/encode_harness.h"
#include "support/random.h"

namespace {

bool BufferIsZero() {
  for (uint32_t i = 0; i < kOutBufferSize; ++i)
    if (OutBuffer[i] != 0) return false;
  return true;
}

class BitOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutBufferEnd();
    ResetBits();
  }
};

TEST_F(BitOutput, BitsGoOutLeastSignificantFirst) {
  WriteBits(3, 5);
  WriteBits(2, 3);
  EXPECT_EQ(OutBuffer[0], 0x1D);
  EXPECT_EQ(BitCount, 5u);

  WriteBits(0, 0xFFFFFFFFu);
  EXPECT_EQ(BitCount, 5u);
  EXPECT_EQ(OutBuffer[0], 0x1D);
  EXPECT_EQ(OutBuffer[1], 0);

  ResetBits();
  WriteBits(16, 0x1234);
  EXPECT_EQ(OutBuffer[0], 0x34);
  EXPECT_EQ(OutBuffer[1], 0x12);
  EXPECT_EQ(OutBuffer[2], 0);

  // Only the low n bits of the value count.
  ResetBits();
  WriteBits(3, 0xFFFFFFF5u);
  WriteBits(7, 0xFFFFFF80u);
  EXPECT_EQ(OutBuffer[0], 0x05);
  EXPECT_EQ(OutBuffer[1], 0);
  EXPECT_EQ(BitCount, 10u);
}

TEST_F(BitOutput, ResetClearsWhatWasWritten) {
  for (int i = 0; i < 1000; ++i) WriteBits(13, 0x1FFF);
  ResetBits();
  EXPECT_EQ(BitCount, 0u);
  EXPECT_TRUE(BufferIsZero());
  WriteBits(1, 1);
  EXPECT_EQ(OutBuffer[0], 1);
}

// The archive copies through the buffer after a run's streams; the next run
// must not OR its bits into those bytes.
TEST_F(BitOutput, ARunStartClearsTheBufferLentOut) {
  WriteBits(5, 0x1F);
  ResetBits();
  std::memset(OutBuffer, 0xA5, kOutBufferSize);
  SetOutBufferEnd();
  ResetBits();
  EXPECT_TRUE(BufferIsZero());
  WriteBits(3, 5);
  EXPECT_EQ(OutBuffer[0], 0x05);
}

// Seeded pieces of 0 to 16 bits at every bit offset, against appending the
// bits one at a time.
TEST_F(BitOutput, MatchesBitByBitAppending) {
  Random random(31337u);
  std::vector<uint8_t> expected(200000, 0);
  size_t bits = 0;
  while (bits < 1500000) {
    const uint32_t n = random() % 17;
    const uint32_t value = random();
    for (uint32_t i = 0; i < n; ++i, ++bits)
      if ((value >> i) & 1) expected[bits / 8] |= static_cast<uint8_t>(1u << (bits % 8));
    WriteBits(n, value);
    ASSERT_EQ(BitCount, bits);
  }
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(OutBuffer[i], expected[i]) << i;
}

class BitOutputToFile : public BitOutput {
 protected:
  void SetUp() override {
    BitOutput::SetUp();
    directory = MakeTempDir();
    path = directory + "/stream.bin";
    previousStream = currentStream;
    currentStream = QuickOpen(path.c_str(), "wb", true, false);
  }
  void TearDown() override {
    delete currentStream;
    currentStream = previousStream;
    RemoveTree(directory);
  }

  std::vector<uint8_t> Written() { return ReadFileBytes(path); }

  std::string directory;
  std::string path;
  BigFile* previousStream = nullptr;
};

TEST_F(BitOutputToFile, FinishWritesThePartialByte) {
  struct Case {
    uint32_t bits;
    uint32_t written;
  };
  for (const Case c : {Case{0, 0}, Case{13, 2}, Case{16, 2}, Case{1, 1}}) {
    ResetBits();
    const size_t before = Written().size();
    for (uint32_t i = 0; i < c.bits; ++i) WriteBits(1, 1);
    EXPECT_EQ(FinishBits(), c.written) << c.bits << " bits";
    std::vector<uint8_t> file = Written();
    ASSERT_EQ(file.size(), before + c.written) << c.bits << " bits";
    if (c.bits == 13) {
      EXPECT_EQ(file[before], 0xFF);
      EXPECT_EQ(file[before + 1], 0x1F);  // the unused high bits are zero
    }
  }
}

TEST_F(BitOutputToFile, FullBufferIsFlushedWithItsLastBit) {
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) WriteBits(8, i * 7 + 1);
  WriteBits(7, 0x7F);
  EXPECT_EQ(Written().size(), 0u);

  WriteBits(1, 1);
  std::vector<uint8_t> file = Written();
  ASSERT_EQ(file.size(), kOutBufferSize);
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) ASSERT_EQ(file[i], static_cast<uint8_t>(i * 7 + 1)) << i;
  EXPECT_EQ(file[kOutBufferSize - 1], 0xFF);
  EXPECT_TRUE(BufferIsZero());
  EXPECT_EQ(BitCount, kOutBufferSize * 8);

  EXPECT_EQ(FinishBits(), kOutBufferSize);
  EXPECT_EQ(Written().size(), kOutBufferSize);

  // Writing goes on at the start of the cleared buffer.
  WriteBits(13, 0x1ABC);
  EXPECT_EQ(FinishBits(), kOutBufferSize + 2);
  file = Written();
  ASSERT_EQ(file.size(), kOutBufferSize + 2);
  EXPECT_EQ(file[kOutBufferSize], 0xBC);
  EXPECT_EQ(file[kOutBufferSize + 1], 0x1A);
}

TEST_F(BitOutputToFile, PieceAcrossTheBufferEndContinuesInTheNextBuffer) {
  for (uint32_t i = 0; i < kOutBufferSize - 1; ++i) WriteBits(8, 0);
  WriteBits(4, 0);
  WriteBits(16, 0xABCD);  // 4 bits fill the buffer, 12 go to the next one
  EXPECT_EQ(Written().size(), kOutBufferSize);
  EXPECT_EQ(OutBuffer[0], 0xBC);
  EXPECT_EQ(OutBuffer[1], 0x0A);
  EXPECT_EQ(FinishBits(), kOutBufferSize + 2);
  std::vector<uint8_t> file = Written();
  ASSERT_EQ(file.size(), kOutBufferSize + 2);
  EXPECT_EQ(file[kOutBufferSize - 1], 0xD0);
}

TEST_F(BitOutputToFile, FailedFlushPassesTheStreamErrorOn) {
  delete currentStream;
  currentStream = QuickOpen(path.c_str(), "rb", true, false);  // cannot be written
  WriteBits(13, 1);
  std::string message;
  try {
    FinishBits();
  } catch (const Failure& failure) {
    message = failure.what();
  }
  EXPECT_EQ(message.rfind("BigFile::fwrite(): ", 0), 0u) << message;
}

}  // namespace
