// Counts made alike in runs, so that a code built from them has runs of
// equal lengths that a dynamic block's header describes cheaply.
#pragma once

#include <cstdint>

// out[0..n) from counts[0..n): each stretch of neighbours whose counts stay
// within a tolerance of the stretch's mean takes that mean (a tolerance step
// of 0 takes none, higher steps allow more). A used symbol stays used; the
// unused symbols past the last used one stay unused.
void CountsAlikeInRuns(const uint32_t* counts, uint32_t n, uint32_t step, uint32_t* out);
