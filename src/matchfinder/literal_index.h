// Where a file's matches can start and how often each byte value occurs up to
// evenly spaced checkpoints. With it the block search prices a range that
// holds few matches without visiting its literals one by one: the range's
// byte counts are a checkpoint difference plus the bytes between each end and
// its nearest checkpoint, and only the positions that can start a match are
// visited. Built once after the analysis, read-only from then on.
// Memory: 1 bit per input byte for the match starts, 1024 + 8 bytes per
// kCheckpointSpacing bytes for the counts; about 0.38 bytes per input byte.
// Where a spacing holds few starts, they are also listed with what pricing
// reads at each (at most 0.07 bytes per input byte), so that a walk over
// them reads one short list instead of three arrays far larger than the
// caches.
#pragma once

#include <cstdint>
#include <memory>

#include "matchfinder/file_info.h"

class LiteralIndex {
 public:
  static constexpr uint32_t kCheckpointSpacing = 4096;

  // The bytes the index of a file of size bytes holds.
  static uint64_t BytesFor(uint32_t size);

  // A listed match start: its distance's code and its first three bytes.
  struct MatchStart {
    uint32_t position;
    uint8_t distanceCode;
    uint8_t head[3];
  };

  // Indexes bytes[0, size) with the analysed lengths and sources; keeps bytes
  // and info, which must outlive the index, and reads them unchanged while
  // it is in use.
  void Build(const uint8_t* bytes, const uint16_t* matchLen, const FileInfoRecord* info, uint32_t size);
  void Release();

  // True when [start, end) holds so few bytes that matches can cover that
  // counting its literals through the checkpoints is clearly cheaper than
  // visiting them.
  bool Sparse(uint32_t start, uint32_t end) const;

  // The first position in [from, end) whose analysed length is 3 or more,
  // else end.
  uint32_t NextMatchStart(uint32_t from, uint32_t end) const;

  // The match starts before `to` in order, each as its record: from the
  // list where the spacing has one, else made from the arrays. Next(p)
  // gives the first start at or after p, or null; p only grows from call to
  // call. prefetch(q) is handed listed starts a few ahead of the walk.
  class StartWalk;

  // counts[b] = occurrences of byte value b in [start, end), for b < 256.
  void CountBytes(uint32_t start, uint32_t end, uint32_t* counts) const;
  // The sum of price[b] over the bytes b in [start, end).
  uint32_t PriceBytes(uint32_t start, uint32_t end, const uint8_t* price) const;
  // The same, byte by byte; for short stretches.
  uint32_t PriceEachByte(uint32_t start, uint32_t end, const uint8_t* price) const {
    uint32_t bits = 0;
    for (uint32_t p = start; p < end; ++p) bits += price[bytes[p]];
    return bits;
  }

 private:
  // The checkpoint nearest to position p.
  uint32_t NearestCheckpoint(uint32_t p) const;
  MatchStart MakeStart(uint32_t p) const;

  const uint8_t* bytes = nullptr;
  const FileInfoRecord* info = nullptr;
  uint32_t size = 0;
  uint32_t lastCheckpoint = 0;
  std::unique_ptr<uint64_t[]> matchStarts;  // bit p: the analysed length at p is 3 or more
  // 256 per checkpoint k: the occurrences of each value in [0, k * spacing).
  std::unique_ptr<uint32_t[]> byteCounts;
  // Per checkpoint k (one more past the last): the analysed lengths of the
  // match starts in [0, min(k * spacing, size)) added up, a bound on what
  // matches can cover.
  std::unique_ptr<uint64_t[]> startLengths;
  // Per spacing k: whether its starts are listed, and where in starts they
  // begin (one more past the last); an unlisted spacing has none there.
  std::unique_ptr<uint8_t[]> listed;
  std::unique_ptr<uint32_t[]> listFrom;
  std::unique_ptr<MatchStart[]> starts;
};

inline uint32_t LiteralIndex::NextMatchStart(uint32_t from, uint32_t end) const {
  uint32_t word = from >> 6;
  uint64_t bits = matchStarts[word] & (~uint64_t{0} << (from & 63));
  while (bits == 0) {
    ++word;
    if (uint64_t{word} << 6 >= end) return end;
    bits = matchStarts[word];
  }
  const uint32_t found = (word << 6) + static_cast<uint32_t>(__builtin_ctzll(bits));
  return found < end ? found : end;
}

class LiteralIndex::StartWalk {
 public:
  StartWalk(const LiteralIndex& literals, uint32_t to) : index(literals), end(to) {}
  template <typename Prefetch>
  const MatchStart* Next(uint32_t p, Prefetch&& prefetch) {
    while (p < end) {
      const uint32_t k = p / kCheckpointSpacing;
      const uint32_t spacingEnd = (k + 1) * kCheckpointSpacing;
      if (index.listed[k] != 0) {
        const uint32_t last = index.listFrom[k + 1];
        if (cursor < index.listFrom[k]) cursor = index.listFrom[k];
        while (cursor < last && index.starts[cursor].position < p) ++cursor;
        if (cursor < last) {
          const MatchStart* const found = &index.starts[cursor];
          if (found->position >= end) return nullptr;
          if (cursor + kLead < index.listFrom[index.lastCheckpoint + 1]) {
            prefetch(index.starts[cursor + kLead].position);
          }
          return found;
        }
      } else {
        const uint32_t stop = spacingEnd < end ? spacingEnd : end;
        const uint32_t found = index.NextMatchStart(p, stop);
        if (found < stop) {
          made = index.MakeStart(found);
          return &made;
        }
      }
      p = spacingEnd;
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t kLead = 12;
  const LiteralIndex& index;
  uint32_t end;
  uint32_t cursor = 0;
  MatchStart made{};
};
