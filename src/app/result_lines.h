// What the console shows once a file is done: the saving and, with -v, its blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deflate/block_types.h"

// Space saved in per cent, for display only; 0 where there is nothing to save.
double SavedPercent(uint64_t part, uint64_t whole);

// A file's line once it is done: its label, then its compressed and
// original size and the space saved, as the console shows them.
std::string ResultLine(const char* path, uint64_t compressedSize, uint64_t size);

// The line of a file whose member was kept, not compressed: the label's
// stage word says so, and so does the end, "  kept" and then why.
std::string KeptResultLine(const char* path, uint64_t compressedSize, uint64_t size, const char* why = "");

// Prints the -v report of a file's blocks; returns the most passes of any.
uint32_t PrintBlockReport(const std::vector<BlockInfo>& blocks);
