// The joiner copies a part's bits eight at a time, each read across the two
// source bytes it straddles, so a part costs a pass over its bytes. A stored
// block is its three header bits, the padding to a byte, then LEN, NLEN and
// the bytes: the header is copied, the part's own padding skipped, the
// stream's padding written, and the rest copied, now aligned on both sides.

#include "deflate/stream_join.h"

#include "core/failure.h"

namespace {

// The eight bits of stream from bit position from on; bits past its end read as 0.
inline uint32_t ByteAt(std::span<const uint8_t> stream, uint64_t from) {
  const size_t index = static_cast<size_t>(from >> 3);
  const uint32_t shift = static_cast<uint32_t>(from & 7);
  uint32_t value = index < stream.size() ? stream[index] : 0u;
  if (shift != 0 && index + 1 < stream.size()) value |= uint32_t{stream[index + 1]} << 8;
  return (value >> shift) & 0xFFu;
}

}  // namespace

void StreamJoiner::PutBits(uint32_t value, uint32_t count, std::vector<uint8_t>& out) {
  // count is at most 8.
  pending |= (value & ((1u << count) - 1)) << pendingBits;
  pendingBits += count;
  if (pendingBits >= 8) {
    out.push_back(static_cast<uint8_t>(pending));
    ++written;
    pending >>= 8;
    pendingBits -= 8;
  }
}

void StreamJoiner::CopyBits(std::span<const uint8_t> stream, uint64_t& from, uint64_t count,
                            std::vector<uint8_t>& out) {
  for (; count >= 8; count -= 8, from += 8) PutBits(ByteAt(stream, from), 8, out);
  if (count != 0) {
    PutBits(ByteAt(stream, from), static_cast<uint32_t>(count), out);
    from += count;
  }
}

void StreamJoiner::Append(std::span<const uint8_t> stream, uint32_t bits, std::span<const BlockInfo> blocks,
                          std::vector<uint8_t>& out) {
  uint64_t listed = 0;
  for (const BlockInfo& block : blocks) listed += block.bits;
  if (listed != bits || (uint64_t{bits} + 7) / 8 > stream.size()) {
    throw Failure("Internal error: a part's blocks do not add up to its stream");
  }
  uint64_t from = 0;
  for (const BlockInfo& block : blocks) {
    const uint64_t end = from + block.bits;
    if (block.type == kStoredBlock) {
      CopyBits(stream, from, 3, out);
      from = (from + 7) & ~uint64_t{7};
      if (pendingBits != 0) PutBits(0, 8 - pendingBits, out);
    }
    CopyBits(stream, from, end - from, out);
  }
}

void StreamJoiner::Finish(std::vector<uint8_t>& out) {
  if (pendingBits == 0) return;
  out.push_back(static_cast<uint8_t>(pending));
  ++written;
  pending = 0;
  pendingBits = 0;
}
