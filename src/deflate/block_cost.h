// Costing and writing one Deflate block: twins with the same arguments, the
// same choice of code and the same walk over the parse.
#pragma once

#include <cstdint>

#include "deflate/block_types.h"

// Cleared by range evaluation before every cost pass, set when a match is dropped.
extern bool ParseChanged;

// Bits of the block (without writing); drops matches dearer than their literals.
uint32_t CountBlockBits(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
// Writes the block; returns the bytes its symbols cover from start.
uint32_t WriteBlock(uint32_t start, uint32_t length, uint32_t final, uint8_t type, uint32_t& bits);
