// Every large copy of the encoder goes through CopyBlock, whose routine is
// chosen once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/settings.h"

// Copies count bytes between non-overlapping areas; returns destination.
void* CopyBlock(void* destination, const void* source, size_t count);

// The same contract, with 8-byte vector moves, prefetch and non-temporal stores.
void* AthlonCopy(void* destination, const void* source, size_t count);

// Selects the routine behind CopyBlock (the standard copy until called).
void SelectCopyRoutine(CopyRoutine routine);

// Copies entries [from, to) of one 16-bit per-position array into another and
// returns to; copies nothing and returns from when to <= from.
uint32_t CopyRange(uint16_t* destination, const uint16_t* source, uint32_t from, uint32_t to);
