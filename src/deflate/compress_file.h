// Compresses the current file onto the end of the staging file at stagingPath.
#pragma once

#include <cstdint>

struct FileEntry;

uint32_t DeflateFile(FileEntry& entry, const char* stagingPath);
uint32_t CompressFile(FileEntry& entry, uint32_t n, const char* stagingPath);
