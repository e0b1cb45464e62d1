// The write-time refinement of a block's parse against its own code.
#pragma once

#include <cstdint>

void RefineParse(uint32_t start, uint32_t length, uint8_t type);

// Bits of the last refined block under its final code, header included.
extern uint32_t lastRefinedBits;
