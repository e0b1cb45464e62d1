// The first block list of a file: the cheapest of a series of equal partitions.
#pragma once

#include <cstdint>

uint32_t PrePartition();
