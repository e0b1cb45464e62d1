// The bit writer of the current file's stream. Bits are ORed into a zeroed
// 256 KiB buffer, least significant bit first; a full buffer goes to the
// current stream at once. Estimates move BitCount without writing, so the
// byte position is kept on its own. A reset clears only the bytes this stream
// can have touched, since estimates reset for every range that starts a file
// and a small file's stream is a few bytes; the archive lends the buffer out
// for copying once the run's streams are done, so a run's start clears all.

#include "deflate/bit_output.h"

#include <cstring>

#include "io/big_file.h"

uint8_t OutBuffer[kOutBufferSize];
uint32_t BitCount = 0;

namespace {

uint8_t* outPosition = OutBuffer;
uint8_t* outEnd = OutBuffer + kOutBufferSize;
uint32_t lentSpan = kOutBufferSize;  // bytes written by others since the run began

void FlushFullBuffer() {
  currentStream->fwrite(OutBuffer, 1, kOutBufferSize);
  outPosition = OutBuffer;
  std::memset(OutBuffer, 0, kOutBufferSize);
}

}  // namespace

void SetOutBufferEnd() {
  outEnd = OutBuffer + kOutBufferSize;
  lentSpan = kOutBufferSize;
}

void ResetBits() {
  // Everything past the current byte is still zero.
  uint32_t touched = static_cast<uint32_t>(outPosition - OutBuffer) + 1;
  if (touched < lentSpan) touched = lentSpan;
  if (touched > kOutBufferSize) touched = kOutBufferSize;
  std::memset(OutBuffer, 0, touched);
  lentSpan = 0;
  BitCount = 0;
  outPosition = OutBuffer;
}

void WriteBits(uint32_t n, uint32_t value) {
  // Whole pieces up to the next byte boundary at a time; the bytes come out
  // as if the bits were appended one by one.
  while (n != 0) {
    uint32_t shift = BitCount & 7;
    uint32_t take = 8 - shift;
    if (take > n) take = n;
    uint32_t piece = value & ((1u << take) - 1);
    *outPosition = static_cast<uint8_t>(*outPosition | (piece << shift));
    BitCount += take;
    value >>= take;
    n -= take;
    if ((BitCount & 7) == 0) {
      ++outPosition;
      if (outPosition == outEnd) FlushFullBuffer();
    }
  }
}

uint32_t FinishBits() {
  uint32_t k = static_cast<uint32_t>(outPosition - OutBuffer);
  if ((BitCount & 7) != 0) ++k;
  if (k != 0) currentStream->fwrite(OutBuffer, 1, k);
  return static_cast<uint32_t>((static_cast<uint64_t>(BitCount) + 7) / 8);
}
