#include "deflate/change_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/random.h"

namespace {

// Three arrays that start as the analysis's and are changed in short spans
// and copied into one another over ranges of every length, as the block
// search does; the maps must copy what a full copy gives and keep every
// clear chunk equal to the analysis's.
class ChangedLengths {
 public:
  ChangedLengths(uint32_t positions, uint32_t seed) : size(positions), random(seed), analysed(positions), arrays(3) {
    for (uint16_t& v : analysed) v = static_cast<uint16_t>(random() % 4);
    for (uint32_t a = 0; a < 3; ++a) {
      arrays[a] = analysed;
      maps[a].Reset(size, false);
    }
  }

  void Change(uint32_t a) {
    const uint32_t at = random() % size;
    const uint32_t stop = std::min(size, at + 1 + random() % 258);
    for (uint32_t q = at; q < stop; ++q) arrays[a][q] = static_cast<uint16_t>(4 + random() % 4);
    maps[a].Mark(at, stop);
  }

  // Copies from array b, or the analysis for b == 3, into a over a range
  // that is short, chunk-aligned or as long as the file.
  void Copy(uint32_t a, uint32_t b) {
    uint32_t low = random() % size;
    uint32_t high = low + 1 + random() % (random() % 2 == 0 ? 300 : size);
    if (random() % 4 == 0) low &= ~63u;
    if (random() % 8 == 0) low = 0;
    if (high > size || random() % 8 == 0) high = size;
    const uint16_t* from = b == 3 ? analysed.data() : arrays[b].data();
    std::vector<uint16_t> expected = arrays[a];
    std::memcpy(expected.data() + low, from + low, sizeof(uint16_t) * (high - low));
    ChangeMap::Copy(arrays[a].data(), &maps[a], from, b == 3 ? nullptr : &maps[b], low, high);
    ASSERT_EQ(arrays[a], expected) << "copy " << b << " -> " << a << " over [" << low << ", " << high << ")";
  }

  void CheckClearChunksAndComparison(uint32_t a) {
    for (uint32_t q = 0; q < size; ++q) {
      if (!maps[a].Marked(q)) {
        ASSERT_EQ(arrays[a][q], analysed[q]) << "array " << a << " at " << q;
      }
    }
    const uint32_t low = random() % size;
    const uint32_t high = low + 1 + random() % (size - low);
    const bool differs = std::memcmp(arrays[a].data() + low, analysed.data() + low, 2 * size_t{high - low}) != 0;
    ASSERT_EQ(maps[a].Differs(arrays[a].data(), analysed.data(), low, high), differs);
  }

  uint32_t size;
  Random random;
  std::vector<uint16_t> analysed;
  std::vector<std::vector<uint16_t>> arrays;
  ChangeMap maps[3];
};

TEST(ChangeMap, CopiesAndComparisonsMatchFullOnesOverRandomSequences) {
  // Sizes around the chunk and the word of chunks, and a file's length.
  const uint32_t sizes[] = {1, 63, 64, 65, 4095, 4096, 4097, 20000, 100003};
  for (const uint32_t size : sizes) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", seed " << seed);
      ChangedLengths lengths(size, seed * 7919 + size);
      for (uint32_t step = 0; step < 300; ++step) {
        const uint32_t a = lengths.random() % 3;
        if (lengths.random() % 3 == 0) {
          lengths.Change(a);
        } else {
          lengths.Copy(a, lengths.random() % 4);
        }
        lengths.CheckClearChunksAndComparison(a);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(ChangeMap, ACopyFromTheAnalysisOverWholeChunksClearsThem) {
  ChangeMap map;
  map.Reset(10000, true);
  std::vector<uint16_t> lengths(10000, 1);
  const std::vector<uint16_t> analysed(10000, 2);
  ChangeMap::Copy(lengths.data(), &map, analysed.data(), nullptr, 100, 10000);
  const uint32_t chunk = uint32_t{1} << ChangeMap::kChunkShift;
  const uint32_t partEnd = (100 / chunk + 1) * chunk;  // the chunk of 100 is covered only in part
  EXPECT_TRUE(map.Marked(partEnd - 1));
  EXPECT_FALSE(map.Marked(partEnd));
  EXPECT_FALSE(map.Marked(9999));  // the last chunk ends with the file
  EXPECT_FALSE(map.Differs(lengths.data(), analysed.data(), 100, 10000));
  EXPECT_TRUE(map.Differs(lengths.data(), analysed.data(), 99, 10000));
}

}  // namespace
