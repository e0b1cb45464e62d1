// Where a file's matches can start and how often each byte value occurs up to
// evenly spaced checkpoints. With it the block search prices a range that
// holds few matches without visiting its literals one by one: the range's
// byte counts are a checkpoint difference plus the bytes between each end and
// its nearest checkpoint, and only the positions that can start a match are
// visited. Built once after the analysis, read-only from then on.
// Memory: 1 bit per input byte for the match starts, 1024 + 8 bytes per
// kCheckpointSpacing bytes for the counts; about 0.38 bytes per input byte.
#pragma once

#include <cstdint>
#include <memory>

class LiteralIndex {
 public:
  static constexpr uint32_t kCheckpointSpacing = 4096;

  // The bytes the index of a file of size bytes holds.
  static uint64_t BytesFor(uint32_t size);

  // Indexes bytes[0, size) with the analysed lengths; keeps bytes, which must
  // outlive the index and stay unchanged.
  void Build(const uint8_t* bytes, const uint16_t* matchLen, uint32_t size);
  void Release();

  // True when [start, end) holds so few bytes that matches can cover that
  // counting its literals through the checkpoints is clearly cheaper than
  // visiting them.
  bool Sparse(uint32_t start, uint32_t end) const;

  // The first position in [from, end) whose analysed length is 3 or more,
  // else end.
  uint32_t NextMatchStart(uint32_t from, uint32_t end) const {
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

  // A cursor that runs a few match starts ahead of a walk over [from, end),
  // handing each start it reaches to prefetch: the starts lie far apart in
  // arrays larger than the caches, and the walk's next step waits for what
  // it reads at the current one.
  class StartsAhead {
   public:
    StartsAhead(const LiteralIndex& literals, uint32_t from, uint32_t to) : index(literals), end(to), next(from) {}
    // Called at every start p the walk visits.
    template <typename Prefetch>
    void Keep(uint32_t p, Prefetch&& prefetch) {
      if (next > p) {
        Step(prefetch);
        return;
      }
      next = p;
      for (uint32_t k = 0; k < kLead; ++k) Step(prefetch);
    }

   private:
    static constexpr uint32_t kLead = 8;
    template <typename Prefetch>
    void Step(Prefetch&& prefetch) {
      if (next >= end) return;
      next = index.NextMatchStart(next + 1, end);
      if (next < end) prefetch(next);
    }

    const LiteralIndex& index;
    uint32_t end;
    uint32_t next;
  };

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

  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t lastCheckpoint = 0;
  std::unique_ptr<uint64_t[]> matchStarts;  // bit p: the analysed length at p is 3 or more
  // 256 per checkpoint k: the occurrences of each value in [0, k * spacing).
  std::unique_ptr<uint32_t[]> byteCounts;
  // Per checkpoint k (one more past the last): the analysed lengths of the
  // match starts in [0, min(k * spacing, size)) added up, a bound on what
  // matches can cover.
  std::unique_ptr<uint64_t[]> startLengths;
};
