// Packs the current file's Deflate stream least significant bit first into a
// 256 KiB buffer that is flushed to the current stream when full.
#pragma once

#include <cstdint>

inline constexpr uint32_t kOutBufferSize = 262144;

extern uint8_t OutBuffer[kOutBufferSize];
extern uint32_t BitCount;  // bits written (or counted) since the start of the file's stream

// Sets the end of the output buffer, at the start of every run; the next
// reset clears the whole buffer.
void SetOutBufferEnd();
void ResetBits();
void WriteBits(uint32_t n, uint32_t value);
// Writes what is left in the buffer; returns the stream length in bytes.
uint32_t FinishBits();
