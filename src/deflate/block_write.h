// Block writing: one block's header and parse through the bit output.
#pragma once

#include <cstdint>

#include "deflate/bit_output.h"
#include "deflate/block_types.h"
#include "deflate/file_view.h"
#include "deflate/working_lengths.h"
#include "huffman/block_code.h"

class BlockWriter {
 public:
  BlockWriter(const FileView& analysed, const WorkingLengths& working, const BlockCode& current, BitOutput& bits)
      : file(analysed), lengths(working), code(current), output(bits) {}

  // Sends the block's header and ParseLen's parse under the current code;
  // returns the bytes it covers.
  uint32_t SendBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type);

 private:
  const FileView& file;
  const WorkingLengths& lengths;
  const BlockCode& code;
  BitOutput& output;
};
