// The bit writer of one encoder. Bits are ORed into a zeroed 256 KiB buffer,
// least significant bit first; a full buffer goes to the member's bytes at
// once. Estimates move BitCount without writing, so the byte position is kept
// on its own. A reset clears only the bytes this stream can have touched,
// since estimates reset for every range that starts a file and a small
// file's stream is a few bytes.

#include "deflate/bit_output.h"

#include <cstring>

BitOutput::BitOutput() : buffer(kOutBufferSize, 0), outPosition(buffer.data()) {}

void BitOutput::FlushFullBuffer() {
  member->insert(member->end(), buffer.begin(), buffer.end());
  outPosition = buffer.data();
  std::memset(buffer.data(), 0, kOutBufferSize);
}

void BitOutput::ResetBits() {
  // Everything past the current byte is still zero.
  uint32_t touched = static_cast<uint32_t>(outPosition - buffer.data()) + 1;
  if (touched > kOutBufferSize) touched = kOutBufferSize;
  std::memset(buffer.data(), 0, touched);
  BitCount = 0;
  outPosition = buffer.data();
}

void BitOutput::WriteBits(uint32_t n, uint32_t value) {
  // Whole pieces up to the next byte boundary at a time; the bytes come out
  // as if the bits were appended one by one.
  uint8_t* const end = buffer.data() + kOutBufferSize;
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
      if (outPosition == end) FlushFullBuffer();
    }
  }
}

uint32_t BitOutput::FinishBits() {
  uint32_t k = static_cast<uint32_t>(outPosition - buffer.data());
  if ((BitCount & 7) != 0) ++k;
  if (k != 0) member->insert(member->end(), buffer.data(), buffer.data() + k);
  return static_cast<uint32_t>((static_cast<uint64_t>(BitCount) + 7) / 8);
}
