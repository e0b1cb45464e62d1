// Compresses the current file into the staging file.
#pragma once

#include <cstdint>

struct FileEntry;

uint32_t DeflateFile(FileEntry& entry);
uint32_t CompressFile(FileEntry& entry, uint32_t n);
