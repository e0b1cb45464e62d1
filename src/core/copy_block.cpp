/*
 * Copies memory through a routine held in one shared pointer, which SelectCopyRoutine sets and
 * CopyBlock calls. On x86-64 AthlonCopy may first align the destination, then picks one of three
 * loops by the number of 64-byte blocks, and finishes the tail with small moves. The loops move
 * both pointers on, so each step starts where the last one ended. Other platforms get a plain
 * block loop with the same tail.
 */
#include "core/copy_block.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#include <mmintrin.h>
#include <xmmintrin.h>
// The vector path needs a 64-bit target, because Put8 moves a whole 64-bit register at a time.
#define VELMORZE_VECTOR_COPY 1
#endif

namespace {

void* StandardCopy(void* destination, const void* source, size_t count) {
  // memcpy wants valid pointers even for an empty copy.
  if (count == 0) return destination;
  return std::memcpy(destination, source, count);
}

// A plain pointer with no synchronization, so it must be chosen before other threads start to
// copy.
void* (*copyRoutine)(void*, const void*, size_t) = StandardCopy;

// Whole 32-bit words, then the last count mod 4 bytes.
inline void CopyWordsThenBytes(uint8_t* d, const uint8_t* s, size_t count) {
  // For 11 bytes this makes two word moves and leaves 3 single bytes. Going through memcpy keeps
  // unaligned addresses legal.
  size_t words = count / 4;
  while (words-- != 0) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    std::memcpy(d, &w, 4);
    s += 4;
    d += 4;
  }
  for (size_t i = 0; i < (count & 3); ++i) d[i] = s[i];
}

#ifdef VELMORZE_VECTOR_COPY

constexpr size_t kPrefetchAhead = 568;
// The limits count 64-byte blocks: 1024 are 64 KiB, 3152 are 197 KiB, and a chunk of 128 is 8 KiB.
constexpr size_t kStreamBlocks = 1024;
constexpr size_t kChunkedBlocks = 3152;
constexpr size_t kChunkBlocks = 128;

// The address is only a hint and may lie past the source, so it is formed
// without pointer arithmetic on the source object.
inline void PrefetchAhead(const uint8_t* s) {
  const uintptr_t ahead = reinterpret_cast<uintptr_t>(s) + kPrefetchAhead;
  _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_NTA);
}

inline __m128i Load8(const uint8_t* s) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)); }

// Eight 8-byte loads, then eight ordinary 8-byte stores.
inline void Move64(uint8_t* d, const uint8_t* s) {
  const __m128i q0 = Load8(s), q1 = Load8(s + 8), q2 = Load8(s + 16), q3 = Load8(s + 24);
  const __m128i q4 = Load8(s + 32), q5 = Load8(s + 40), q6 = Load8(s + 48), q7 = Load8(s + 56);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d), q0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8), q1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), q2);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 24), q3);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 32), q4);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), q5);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 48), q6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 56), q7);
}

inline void Put8(uint8_t* d, __m128i q) {
  // This store goes around the cache and is weakly ordered, which is why AthlonCopy ends with a
  // fence.
  _mm_stream_si64(reinterpret_cast<long long*>(d), _mm_cvtsi128_si64(q));
}

// Eight 8-byte loads, then eight non-temporal 8-byte stores.
inline void Stream64(uint8_t* d, const uint8_t* s) {
  const __m128i q0 = Load8(s), q1 = Load8(s + 8), q2 = Load8(s + 16), q3 = Load8(s + 24);
  const __m128i q4 = Load8(s + 32), q5 = Load8(s + 40), q6 = Load8(s + 48), q7 = Load8(s + 56);
  Put8(d, q0);
  Put8(d + 8, q1);
  Put8(d + 16, q2);
  Put8(d + 24, q3);
  Put8(d + 32, q4);
  Put8(d + 40, q5);
  Put8(d + 48, q6);
  Put8(d + 56, q7);
}

// The loops advance the caller's pointers; they work on local copies so the
// pointers stay in registers.
void InCacheLoop(uint8_t*& d, const uint8_t*& s, size_t blocks) {
  uint8_t* to = d;
  const uint8_t* from = s;
  for (; blocks != 0; --blocks, from += 64, to += 64) {
    PrefetchAhead(from);
    Move64(to, from);
  }
  d = to;
  s = from;
}

void StreamingLoop(uint8_t*& d, const uint8_t*& s, size_t blocks) {
  uint8_t* to = d;
  const uint8_t* from = s;
  for (; blocks != 0; --blocks, from += 64, to += 64) {
    PrefetchAhead(from);
    Stream64(to, from);
  }
  d = to;
  s = from;
}

void BlockPrefetchLoop(uint8_t*& d, const uint8_t*& s, size_t blocks) {
  uint8_t* to = d;
  const uint8_t* from = s;
  for (; blocks >= kChunkBlocks; blocks -= kChunkBlocks) {
    // Touch one word per 64 bytes, last block first, to pull the chunk into the cache.
    uint32_t touched = 0;
    for (size_t i = kChunkBlocks; i-- != 0;) {
      uint32_t w;
      std::memcpy(&w, from + 64 * i, 4);
      touched ^= w;
    }
    // The empty assembly statement claims to use the value, so the compiler cannot drop the reads
    // above as dead code.
    __asm__ __volatile__("" : : "r"(touched));
    for (size_t i = 0; i < kChunkBlocks; ++i, from += 64, to += 64) Stream64(to, from);
  }
  d = to;
  s = from;
  // Fewer than 128 blocks are left: 3152 blocks make 24 chunks and leave 80 for this call.
  StreamingLoop(d, s, blocks);
}

#endif

}  // namespace

void* CopyBlock(void* destination, const void* source, size_t count) {
  return copyRoutine(destination, source, count);
}

void SelectCopyRoutine(CopyRoutine routine) {
  copyRoutine = routine == CopyRoutine::Athlon ? AthlonCopy : StandardCopy;
}

#ifdef VELMORZE_VECTOR_COPY

void* AthlonCopy(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  if (count < 64) {
    CopyWordsThenBytes(d, s, count);
  } else {
    // Aligning does not pay for copies between 32 KiB and 64 KiB.
    if (count <= 32768 || count > 65536) {
      // Bytes up to the next 8-byte boundary of the destination; the source may stay unaligned. An
      // address ending in 5 gives 3, and the outer mask turns 8 into 0 for an aligned one. The
      // lead is at most 7 and count at least 64, so the subtraction cannot wrap.
      size_t lead = (8 - (reinterpret_cast<uintptr_t>(d) & 7)) & 7;
      count -= lead;
      while (lead-- != 0) *d++ = *s++;
    }
    // Taken after the lead is gone, so it can be 0: 64 bytes with a lead of 7 leave 57, which the
    // tail copy handles alone.
    const size_t blocks = count / 64;
    if (blocks < kStreamBlocks) {
      InCacheLoop(d, s, blocks);
    } else if (blocks < kChunkedBlocks) {
      StreamingLoop(d, s, blocks);
    } else {
      BlockPrefetchLoop(d, s, blocks);
    }
    CopyWordsThenBytes(d, s, count % 64);
  }
  _mm_empty();
  // Orders the non-temporal stores before any later store, so a thread told that the copy is done
  // also sees its data.
  _mm_sfence();
  return destination;
}

#else

void* AthlonCopy(void* destination, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(destination);
  const auto* s = static_cast<const uint8_t*>(source);
  for (size_t blocks = count / 64; blocks != 0; --blocks, s += 64, d += 64) std::memcpy(d, s, 64);
  CopyWordsThenBytes(d, s, count % 64);
  return destination;
}

#endif

uint32_t CopyRange(uint16_t* destination, const uint16_t* source, uint32_t from, uint32_t to) {
  // This test also keeps the unsigned difference below from wrapping.
  if (to <= from) return from;
  // Both arrays use the same index: from 10 to 14 copies 8 bytes, starting at entry 10 of each.
  CopyBlock(destination + from, source + from, size_t{to - from} * sizeof(uint16_t));
  return to;
}
