/*
 * Indexes a file's match starts and byte counts so that a range can be counted or priced without
 * visiting its bytes. Build runs first: one pass over the bytes fills the start bitmap and the
 * running totals saved at each checkpoint, and a second lists the starts of thinly filled
 * spacings. Sparse then judges from the saved length totals whether a range is worth the index,
 * and CountBytes and PriceBytes answer from a checkpoint difference corrected at both ends. The
 * queries change nothing, but they read the caller's bytes, which are borrowed.
 */
#include "matchfinder/literal_index.h"

#include <cstring>
#include <new>

#include "core/failure.h"
#include "matchfinder/deflate_tables.h"

namespace {
inline constexpr uint32_t kSpacing = LiteralIndex::kCheckpointSpacing;

// The extra word lets NextMatchStart begin at the very end: for size 128 it may look at word 2,
// which exists and is zero.
uint64_t BitmapWords(uint32_t size) { return uint64_t{size} / 64 + 1; }
uint64_t Checkpoints(uint32_t size) { return uint64_t{size} / kSpacing + 1; }
// A spacing with more starts than this goes unlisted: its walks visit
// starts close together anyway.
inline constexpr uint32_t kMostListed = kSpacing / 128;
}  // namespace

uint64_t LiteralIndex::BytesFor(uint32_t size) {
  // How many starts a spacing has is not known from the size, so each is counted as listed and
  // full: 1 + 4 + 8 * 32 = 261 bytes.
  const uint64_t lists = Checkpoints(size) * (1 + 4 + sizeof(MatchStart) * kMostListed) + 4;
  return 8 * BitmapWords(size) + 4 * 256 * Checkpoints(size) + 8 * (Checkpoints(size) + 1) + lists;
}

void LiteralIndex::Release() {
  matchStarts.reset();
  byteCounts.reset();
  startLengths.reset();
  listed.reset();
  listFrom.reset();
  starts.reset();
  bytes = nullptr;
  info = nullptr;
  size = 0;
  lastCheckpoint = 0;
}

void LiteralIndex::Build(const uint8_t* fileBytes, const uint16_t* matchLen, const FileInfoRecord* fileInfo,
                         uint32_t fileSize) {
  Release();
  const uint64_t checkpoints = Checkpoints(fileSize);
  // Zeroed because the pass below only sets bits; the other two arrays have every entry written.
  matchStarts.reset(new (std::nothrow) uint64_t[BitmapWords(fileSize)]());
  byteCounts.reset(new (std::nothrow) uint32_t[256 * checkpoints]);
  startLengths.reset(new (std::nothrow) uint64_t[checkpoints + 1]);
  if (!matchStarts || !byteCounts || !startLengths) throw MemoryShortage{"Could not allocate literal count arrays"};
  bytes = fileBytes;
  info = fileInfo;
  size = fileSize;
  lastCheckpoint = static_cast<uint32_t>(checkpoints - 1);

  uint32_t counts[256] = {};
  uint64_t lengths = 0;
  for (uint32_t k = 0; k <= lastCheckpoint; ++k) {
    // Saved before the spacing's own bytes are counted, so row k covers [0, k * kSpacing) and row
    // 0 is all zero.
    std::memcpy(byteCounts.get() + size_t{256} * k, counts, sizeof(counts));
    startLengths[k] = lengths;
    const uint32_t from = k * kSpacing;
    const uint32_t to = from + kSpacing < size ? from + kSpacing : size;
    for (uint32_t p = from; p < to; ++p) {
      ++counts[bytes[p]];
      if (matchLen[p] >= kMinMatch) {
        matchStarts[p >> 6] |= uint64_t{1} << (p & 63);
        lengths += matchLen[p];
      }
    }
  }
  startLengths[lastCheckpoint + 1] = lengths;

  listed.reset(new (std::nothrow) uint8_t[checkpoints]);
  listFrom.reset(new (std::nothrow) uint32_t[checkpoints + 1]);
  if (!listed || !listFrom) throw MemoryShortage{"Could not allocate literal count arrays"};
  uint32_t total = 0;
  for (uint32_t k = 0; k <= lastCheckpoint; ++k) {
    const uint32_t from = k * kSpacing;
    const uint32_t to = from + kSpacing < size ? from + kSpacing : size;
    uint32_t count = 0;
    // Spacings begin on a word boundary, and bits past size stay zero, so whole words can be
    // counted even at the file's end.
    for (uint32_t w = from >> 6; w < (to + 63) >> 6; ++w) {
      count += static_cast<uint32_t>(__builtin_popcountll(matchStarts[w]));
    }
    listed[k] = count <= kMostListed ? 1 : 0;
    listFrom[k] = total;
    if (listed[k] != 0) total += count;
  }
  // Closes the last spacing's list; StartWalk also reads it as the total number of listed starts.
  listFrom[lastCheckpoint + 1] = total;
  starts.reset(new (std::nothrow) MatchStart[total + 1]);
  if (!starts) throw MemoryShortage{"Could not allocate literal count arrays"};
  for (uint32_t k = 0; k <= lastCheckpoint; ++k) {
    if (listed[k] == 0) continue;
    uint32_t at = listFrom[k];
    const uint32_t from = k * kSpacing;
    const uint32_t to = from + kSpacing < size ? from + kSpacing : size;
    for (uint32_t p = NextMatchStart(from, to); p < to; p = NextMatchStart(p + 1, to)) starts[at++] = MakeStart(p);
  }
}

LiteralIndex::MatchStart LiteralIndex::MakeStart(uint32_t p) const {
  MatchStart start;
  start.position = p;
  const uint32_t source = info[p].source;
  // A source of kNoPosition is never below p and gives 0, the same code as distance 1. With p =
  // 100 and source = 96 the distance is 4 and the code 3.
  start.distanceCode = source < p && p - source < DistCode.size() ? static_cast<uint8_t>(DistCode[p - source]) : 0;
  // A start has at least three bytes.
  for (uint32_t k = 0; k < 3; ++k) start.head[k] = bytes[p + k];
  return start;
}

// Matches cover at most the bound, so at least length - bound literals are
// visited one by one without the index; with it, the bytes under the matches
// the walk keeps and up to one spacing at the ends.
bool LiteralIndex::Sparse(uint32_t start, uint32_t end) const {
  // Rounding outwards counts every match starting in the range; high may be lastCheckpoint + 1,
  // hence the extra entry in startLengths.
  const uint32_t low = start / kSpacing;
  const uint32_t high = (end + kSpacing - 1) / kSpacing;
  const uint64_t bound = startLengths[high] - startLengths[low];
  // A range under 8192 bytes always fails; one of 40960 passes while bound is at most 8192.
  return 4 * bound + 2 * uint64_t{kSpacing} <= uint64_t{end} - start;
}

uint32_t LiteralIndex::NearestCheckpoint(uint32_t p) const {
  // Halfway rounds up: 2047 gives 0, 2048 gives 1. The cap matters near the end: with size 7000,
  // position 7000 would round to checkpoint 2, but the last is 1.
  const uint32_t k = (p + kSpacing / 2) / kSpacing;
  return k < lastCheckpoint ? k : lastCheckpoint;
}

// The differences below may pass through values out of range; the unsigned
// arithmetic wraps back to the exact count.
void LiteralIndex::CountBytes(uint32_t start, uint32_t end, uint32_t* counts) const {
  // For [3000, 9000) the checkpoints are 4096 and 8192: their difference covers the middle, and
  // the loops add [3000, 4096) and [8192, 9000). If both ends share a checkpoint the difference is
  // zero and the loops do all the work.
  const uint32_t low = NearestCheckpoint(start);
  const uint32_t high = NearestCheckpoint(end);
  const uint32_t* lowCounts = byteCounts.get() + size_t{256} * low;
  const uint32_t* highCounts = byteCounts.get() + size_t{256} * high;
  for (uint32_t b = 0; b < 256; ++b) counts[b] = highCounts[b] - lowCounts[b];
  for (uint32_t p = low * kSpacing; p < start; ++p) --counts[bytes[p]];
  for (uint32_t p = start; p < low * kSpacing; ++p) ++counts[bytes[p]];
  for (uint32_t p = high * kSpacing; p < end; ++p) ++counts[bytes[p]];
  for (uint32_t p = end; p < high * kSpacing; ++p) --counts[bytes[p]];
}

uint32_t LiteralIndex::PriceBytes(uint32_t start, uint32_t end, const uint8_t* price) const {
  const uint32_t low = NearestCheckpoint(start);
  const uint32_t high = NearestCheckpoint(end);
  const uint32_t* lowCounts = byteCounts.get() + size_t{256} * low;
  const uint32_t* highCounts = byteCounts.get() + size_t{256} * high;
  // Same end corrections as CountBytes, applied to the price sum; the result is exact as long as
  // the true total fits in 32 bits.
  uint32_t bits = 0;
  for (uint32_t b = 0; b < 256; ++b) bits += price[b] * (highCounts[b] - lowCounts[b]);
  const uint32_t lowPosition = low * kSpacing;
  const uint32_t highPosition = high * kSpacing;
  bits -= lowPosition < start ? PriceEachByte(lowPosition, start, price) : 0;
  bits += start < lowPosition ? PriceEachByte(start, lowPosition, price) : 0;
  bits += highPosition < end ? PriceEachByte(highPosition, end, price) : 0;
  bits -= end < highPosition ? PriceEachByte(end, highPosition, price) : 0;
  return bits;
}
