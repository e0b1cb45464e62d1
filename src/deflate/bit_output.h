// Packs one member's Deflate stream least significant bit first into a
// 256 KiB buffer that is flushed to the member's bytes when full.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t kOutBufferSize = 262144;

class BitOutput {
 public:
  BitOutput();
  BitOutput(const BitOutput&) = delete;
  BitOutput& operator=(const BitOutput&) = delete;

  // The bytes that full buffers and the finished stream go to.
  void SetSink(std::vector<uint8_t>* sink) { member = sink; }
  void ResetBits();
  void WriteBits(uint32_t n, uint32_t value);
  // Writes what is left in the buffer; returns the stream length in bytes.
  uint32_t FinishBits();

  uint32_t BitCount = 0;  // bits written (or counted) since the start of the member's stream

 private:
  void FlushFullBuffer();

  std::vector<uint8_t> buffer;
  uint8_t* outPosition;
  std::vector<uint8_t>* member = nullptr;
};
