// Orders symbol indices by descending weight. Not stable: the order it leaves
// equal weights in decides which symbol gets which code length.
#pragma once

#include <cstdint>

#include "huffman/code_entry.h"

// Sorts indices[0..n-1] by entries[index].weight, heaviest first; n <= 288.
void SortByWeight(const CodeEntry* entries, uint32_t* indices, uint32_t n);
// Selection sort of the inclusive range indices[lo..hi], moving each minimum to the back.
void ShortSort(const CodeEntry* entries, uint32_t* indices, uint32_t lo, uint32_t hi);
