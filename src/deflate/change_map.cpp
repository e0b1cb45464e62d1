/*
 * Keeps one bit per chunk of an array of 16-bit lengths, set where the array may differ from its
 * baseline, so that copying and comparing touch marked chunks alone. Reset sizes the map before
 * use, Mark sets bits, and Copy and Differs find their work through the run walk. All of them rely
 * on markedFrom and markedTo, a half-open span of word indices outside which every word is zero.
 * The span may be wider than needed, but a set bit outside it would be missed.
 */
#include "deflate/change_map.h"

#include <cassert>
#include <cstring>

#include "core/copy_block.h"

namespace {

inline constexpr uint32_t kChunk = uint32_t{1} << ChangeMap::kChunkShift;
inline constexpr uint32_t kWordSpan = 64 * kChunk;

// The chunks c of word w with first <= c < stop (chunk indices over the file).
inline uint64_t ChunkMask(uint32_t w, uint32_t first, uint32_t stop) {
  const uint32_t base = w * 64;
  const uint32_t lo = first > base ? first - base : 0;
  // The subtraction is unsigned, so stop must not lie below base. For w 1, first 70 and stop 130,
  // base is 64 and bits 6 to 63 are set.
  const uint32_t hi = stop - base < 64 ? stop - base : 64;
  if (lo >= hi) return 0;
  const uint64_t upTo = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  return upTo & ~((uint64_t{1} << lo) - 1);
}

// Grows the span [low, high) to hold [from, to); an empty span becomes it.
inline void Widen(uint32_t& low, uint32_t& high, uint32_t from, uint32_t to) {
  if (low >= high) {
    low = from;
    high = to;
  } else {
    if (from < low) low = from;
    if (to > high) high = to;
  }
}

}  // namespace

void ChangeMap::Reset(uint32_t positions, bool marked) {
  size = positions;
  words.assign((size_t{positions} + kWordSpan - 1) / kWordSpan, marked ? ~uint64_t{0} : 0);
  markedFrom = 0;
  markedTo = marked ? static_cast<uint32_t>(words.size()) : 0;
}

// Cuts a range of word indices to the joint marked span of both maps; no overlap gives to equal to
// from, which ends the callers' loops at once.
void ChangeMap::ClipToMarked(const ChangeMap* other, uint32_t& from, uint32_t& to) const {
  uint32_t low = markedFrom;
  uint32_t high = markedTo;
  if (other != nullptr && other->markedFrom < other->markedTo) Widen(low, high, other->markedFrom, other->markedTo);
  if (low >= high) {
    to = from;
    return;
  }
  if (from < low) from = low;
  if (to > high) to = high;
  if (to < from) to = from;
}

void ChangeMap::Release() {
  std::vector<uint64_t>().swap(words);
  size = 0;
  markedFrom = markedTo = 0;
}

// Rounds outwards: a chunk touched at one position is marked whole.
void ChangeMap::Mark(uint32_t from, uint32_t to) {
  if (to > size) to = size;
  if (from >= to) return;
  const uint32_t first = from >> kChunkShift;
  const uint32_t stop = ((to - 1) >> kChunkShift) + 1;
  const uint32_t wordFrom = first / 64;
  const uint32_t wordTo = (stop + 63) / 64;
  for (uint32_t w = wordFrom; w < wordTo; ++w) words[w] |= ChunkMask(w, first, stop);
  Widen(markedFrom, markedTo, wordFrom, wordTo);
}

// Visits the runs of chunks marked in either map, clipped to [low, high), which must not be empty.
// Both maps are read at the same word index, so other must cover the same words.
template <typename Visit>
void ChangeMap::ForMarkedRuns(const ChangeMap* other, uint32_t low, uint32_t high, Visit&& visit) const {
  const uint32_t first = low >> kChunkShift;
  const uint32_t stop = ((high - 1) >> kChunkShift) + 1;
  uint32_t runBegin = 0;
  bool inRun = false;
  uint32_t wordFrom = first / 64;
  uint32_t wordTo = (stop + 63) / 64;
  ClipToMarked(other, wordFrom, wordTo);
  for (uint32_t w = wordFrom; w < wordTo; ++w) {
    uint64_t bits = words[w];
    if (other != nullptr) bits |= other->words[w];
    bits &= ChunkMask(w, first, stop);
    if (!inRun && bits == 0) continue;
    if (inRun && bits == ~uint64_t{0}) continue;
    uint32_t b = 0;
    while (b < 64) {
      // Inverting the bits inside a run makes the next set bit the run's end. With bits 2 and 3
      // set, the run opens at b 2 and closes at b 4. Zero means no further change in this word,
      // and must not reach the count of trailing zeros.
      const uint64_t ahead = (inRun ? ~bits : bits) >> b;
      if (ahead == 0) break;
      b += static_cast<uint32_t>(__builtin_ctzll(ahead));
      const uint32_t at = (w * 64 + b) << kChunkShift;
      if (inRun) {
        visit(runBegin > low ? runBegin : low, at < high ? at : high);
      } else {
        runBegin = at;
      }
      inRun = !inRun;
    }
  }
  if (inRun) {
    // A run open at the last word looked at ends there or at high.
    const uint64_t wordsEnd = uint64_t{wordTo} * kWordSpan;
    visit(runBegin > low ? runBegin : low, wordsEnd < high ? static_cast<uint32_t>(wordsEnd) : high);
  }
}

// Chunks clear in both maps are skipped, which relies on the two arrays agreeing there; a null
// fromMap counts as all clear. The data is copied first because the runs depend on toMap's old
// marks.
void ChangeMap::Copy(uint16_t* to, ChangeMap* toMap, const uint16_t* from, const ChangeMap* fromMap, uint32_t low,
                     uint32_t high) {
  if (high <= low) return;
  assert(high <= toMap->size);
  toMap->ForMarkedRuns(fromMap, low, high,
                       [to, from](uint32_t begin, uint32_t end) { CopyRange(to, from, begin, end); });
  // A chunk the range covers whole takes the source's mark; one it covers in
  // part keeps its own as well.
  const uint32_t first = low >> kChunkShift;
  const uint32_t stop = ((high - 1) >> kChunkShift) + 1;
  const uint32_t wholeFirst = (low + kChunk - 1) >> kChunkShift;
  // A short last chunk counts as whole when high reaches the map's size, as no position of it is
  // left out.
  const uint32_t wholeStop = high >= toMap->size ? stop : high >> kChunkShift;
  // Words clear in both maps stay clear.
  uint32_t wordFrom = first / 64;
  uint32_t wordTo = (stop + 63) / 64;
  toMap->ClipToMarked(fromMap, wordFrom, wordTo);
  for (uint32_t w = wordFrom; w < wordTo; ++w) {
    const uint64_t touched = ChunkMask(w, first, stop);
    const uint64_t whole = ChunkMask(w, wholeFirst, wholeStop);
    const uint64_t source = fromMap != nullptr ? fromMap->words[w] : 0;
    // A partly covered chunk keeps its mark because its positions outside the range may still
    // differ.
    toMap->words[w] = (toMap->words[w] & ~whole) | (source & touched);
  }
  if (wordFrom >= wordTo) return;
  uint32_t& markedFrom = toMap->markedFrom;
  uint32_t& markedTo = toMap->markedTo;
  Widen(markedFrom, markedTo, wordFrom, wordTo);
  // Narrowed again where the words just rewritten at its ends are clear.
  if (markedFrom >= wordFrom && markedFrom < wordTo) {
    while (markedFrom < wordTo && toMap->words[markedFrom] == 0) ++markedFrom;
  }
  if (markedTo <= wordTo && markedTo > wordFrom) {
    while (markedTo > markedFrom && markedTo > wordFrom && toMap->words[markedTo - 1] == 0) --markedTo;
  }
  if (markedFrom >= markedTo) markedFrom = markedTo = 0;
}

// Unmarked chunks are taken as equal without a look, so a change that was not marked goes
// unnoticed. After the first difference the remaining runs are still visited but no longer
// compared.
bool ChangeMap::Differs(const uint16_t* lengths, const uint16_t* analysed, uint32_t low, uint32_t high) const {
  if (high <= low) return false;
  bool differs = false;
  ForMarkedRuns(nullptr, low, high, [&](uint32_t begin, uint32_t end) {
    if (!differs) differs = std::memcmp(lengths + begin, analysed + begin, sizeof(uint16_t) * (end - begin)) != 0;
  });
  return differs;
}
