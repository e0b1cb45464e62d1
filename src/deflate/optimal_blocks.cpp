/*
 * Turns a parser's backward chain of steps into lengths and sources stored at match starts, and
 * tallies symbols by walking such lengths forward.
 */
#include "deflate/optimal_blocks.h"

#include <cstring>

#include "matchfinder/deflate_tables.h"
#include "deflate/optimal_sources.h"

void CountParse(const WorkingParse& parse, uint32_t from, uint32_t to, SymbolCounts& counts) {
  std::memset(&counts, 0, sizeof counts);
  for (uint32_t p = from; p < to;) {
    const uint32_t length = parse.lengths[p];
    if (length < kMinMatch) {
      ++counts.literals[parse.bytes[p]];
      ++p;
    } else {
      ++counts.literals[257 + LenCode[length]];
      ++counts.distances[DistCode[p - parse.info[p].source]];
      p += length;
    }
  }
}

void WriteSteps(const WorkingParse& parse, uint32_t start, uint32_t stop, const uint32_t* steps) {
  // Clearing first leaves literals at zero, so the walk below stores only matches.
  std::memset(parse.lengths + start, 0, sizeof(uint16_t) * (stop - start));
  for (uint32_t r = stop - start; r > 0;) {
    // The entry at r describes the step ending there, hence the backward walk: length 4 and
    // distance 6 at r = 10 give a match at start + 6 copying from start.
    const uint32_t choice = steps[r];
    const uint32_t stepLength = choice & kLengthMask;
    r -= stepLength;
    if (stepLength == 1) continue;
    parse.lengths[start + r] = static_cast<uint16_t>(stepLength);
    parse.info[start + r].source = start + r - (choice >> kLengthBits);
  }
}
