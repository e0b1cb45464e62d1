// Joining the Deflate streams of consecutive parts of one file into the one
// stream of its member, bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deflate/block_types.h"

// Each part's stream starts on a byte of its own and usually ends inside
// one; the joiner moves the next part's bits to where the stream stands. A
// stored block's padding is the one thing that depends on that place: it is
// written anew, as an encoder that had gone on writing would have written it.
class StreamJoiner {
 public:
  // Appends the part's stream of bits bits, made of blocks (each with the
  // bits it took in that stream), to out as whole bytes; the last partial
  // byte waits for the next part. Throws when the blocks do not add up to
  // the stream.
  void Append(std::span<const uint8_t> stream, uint32_t bits, std::span<const BlockInfo> blocks,
              std::vector<uint8_t>& out);
  // Appends the partial byte left, if any.
  void Finish(std::vector<uint8_t>& out);
  // Bytes of the joined stream so far, the partial one included.
  uint64_t Bytes() const { return written + (pendingBits != 0 ? 1 : 0); }

 private:
  void CopyBits(std::span<const uint8_t> stream, uint64_t& from, uint64_t count, std::vector<uint8_t>& out);
  void PutBits(uint32_t value, uint32_t count, std::vector<uint8_t>& out);

  uint64_t written = 0;  // whole bytes given out
  uint32_t pending = 0;  // the bits of the byte not yet full, from bit 0 on
  uint32_t pendingBits = 0;
};
