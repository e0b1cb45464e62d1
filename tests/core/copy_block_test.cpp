/*
 * Compares the block copy routines with plain memcpy for source and destination offsets 0 to 7, at
 * short lengths and around the lengths where the fast routine changes loops. CopiesLikeMemcpy does
 * one copy and all its checks; the tests supply routine, length and offsets. CopyBlock follows a
 * routine selected globally, so the wrapper that tests its other choice has to select and then
 * restore. CopyRange is checked for the entries it must leave alone and for the position it
 * returns.
 */
#include "core/copy_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

// Copies count bytes from a source allocated to end exactly at its last byte
// (so a sanitizer sees any read past it) into a guarded destination, and
// checks the copy, the untouched guards and the returned pointer.
::testing::AssertionResult CopiesLikeMemcpy(CopyFn copy, const std::vector<uint8_t>& pattern, size_t count,
                                            size_t sourceOffset, size_t destinationOffset) {
  // The pattern must hold at least sourceOffset + count bytes, which the callers see to when they
  // size it.
  std::unique_ptr<uint8_t[]> source(new uint8_t[sourceOffset + count]);
  std::memcpy(source.get(), pattern.data(), sourceOffset + count);
  // With count 5 and offset 3 this is 72 bytes: the copy belongs in 35 to 39, and the bytes before
  // and after it must keep the guard value.
  const size_t span = kGuard + destinationOffset + count + kGuard;
  std::unique_ptr<uint8_t[]> destination(new uint8_t[span]);
  std::memset(destination.get(), kGuardByte, span);

  uint8_t* to = destination.get() + kGuard + destinationOffset;
  const uint8_t* from = source.get() + sourceOffset;
  void* result = copy(to, from, count);

  // Called just on a failure, so the many thousand good copies build no strings.
  const auto where = [&] {
    return " (count " + std::to_string(count) + ", source offset " + std::to_string(sourceOffset) +
           ", destination offset " + std::to_string(destinationOffset) + ")";
  };
  if (result != to) return ::testing::AssertionFailure() << "wrong return value" << where();
  if (count != 0 && std::memcmp(to, from, count) != 0) return ::testing::AssertionFailure() << "bytes differ" << where();
  for (size_t i = 0; i < kGuard + destinationOffset; ++i) {
    if (destination[i] != kGuardByte) return ::testing::AssertionFailure() << "wrote before the area" << where();
  }
  for (size_t i = kGuard + destinationOffset + count; i < span; ++i) {
    if (destination[i] != kGuardByte) return ::testing::AssertionFailure() << "wrote past the area" << where();
  }
  return ::testing::AssertionSuccess();
}

// The fixed seed gives the same bytes in each run, so a failing length and offset can be repeated.
std::vector<uint8_t> RandomBytes(size_t size) {
  std::mt19937 random(12345);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void* AthlonThroughCopyBlock(void* d, const void* s, size_t n) {
  SelectCopyRoutine(CopyRoutine::Athlon);
  void* result = CopyBlock(d, s, n);
  // The selection outlasts the call, and the plain CopyBlock row of the table counts on the
  // standard routine.
  SelectCopyRoutine(CopyRoutine::Standard);
  return result;
}

struct Routine {
  const char* name;
  CopyFn copy;
};

const Routine kRoutines[] = {
    {"AthlonCopy", AthlonCopy},
    {"CopyBlock standard", CopyBlock},
    {"CopyBlock athlon", AthlonThroughCopyBlock},
};

TEST(CopyBlockTest, ShortCopiesAtEveryAlignment) {
  // The longest read is 300 bytes from offset 7, so 307 bytes would do.
  const std::vector<uint8_t> pattern = RandomBytes(320);
  for (const Routine& routine : kRoutines) {
    SCOPED_TRACE(routine.name);
    for (size_t count = 0; count <= 300; ++count) {
      for (size_t s = 0; s < 8; ++s) {
        for (size_t d = 0; d < 8; ++d) ASSERT_TRUE(CopiesLikeMemcpy(routine.copy, pattern, count, s, d));
      }
    }
  }
}

// Around the edges between the loops: the unaligned 32 KiB..64 KiB range, the
// in-cache / streaming edge at 1024 blocks and the chunked copy from 3152
// blocks, with a tail of whole chunks, loose blocks and loose bytes.
TEST(CopyBlockTest, LargeCopiesAroundLoopThresholds) {
  // 64 * 3152 is 201728 bytes. The fourth base adds 128 whole blocks and 63 loose bytes to it; the
  // last adds 63 blocks and 59 bytes to three times that size.
  const size_t bases[] = {32768, 65536, 64 * 3152, 64 * 3152 + 8192 + 63, 3 * 64 * 3152 + 4091};
  // The largest copy reads base + 8 bytes from offset 7, which is 4106 past the three large chunks
  // and below the 4116 there are.
  const std::vector<uint8_t> pattern = RandomBytes(3 * 64 * 3152 + 4100 + 16);
  for (size_t base : bases) {
    for (size_t count = base - 8; count <= base + 8; count += 4) {
      for (size_t s = 0; s < 8; ++s) {
        for (size_t d = 0; d < 8; ++d) ASSERT_TRUE(CopiesLikeMemcpy(AthlonCopy, pattern, count, s, d));
      }
    }
  }
  // The loop above moves in steps of 4 and so misses the lengths one byte beside an edge.
  for (size_t count : {size_t{32767}, size_t{32769}, size_t{65535}, size_t{65537}, size_t{64 * 3152 - 1},
                       size_t{64 * 3152 + 1}}) {
    for (size_t d = 0; d < 8; ++d) ASSERT_TRUE(CopiesLikeMemcpy(AthlonCopy, pattern, count, 3, d));
  }
}

TEST(CopyRangeTest, CopiesOnlyTheHalfOpenRange) {
  uint16_t source[32];
  uint16_t destination[32];
  for (uint16_t i = 0; i < 32; ++i) {
    source[i] = static_cast<uint16_t>(1000 + i);
    // Lies outside the source values 1000 to 1031, so an entry that was copied by mistake shows.
    destination[i] = 0xFFFF;
  }
  EXPECT_EQ(CopyRange(destination, source, 10, 20), 20u);
  for (uint16_t i = 0; i < 32; ++i) {
    EXPECT_EQ(destination[i], i >= 10 && i < 20 ? source[i] : 0xFFFF) << "entry " << i;
  }
}

TEST(CopyRangeTest, EmptyOrBackwardRangeCopiesNothingAndReturnsFrom) {
  uint16_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t destination[8] = {};
  EXPECT_EQ(CopyRange(destination, source, 5, 5), 5u);
  // The result is 6 and not 2: a caller that goes on from the returned position is never moved
  // back.
  EXPECT_EQ(CopyRange(destination, source, 6, 2), 6u);
  for (uint16_t value : destination) EXPECT_EQ(value, 0);
}

}  // namespace
