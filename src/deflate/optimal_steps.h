// The steps of one shortest-path pass: the cheapest way to every position
// of a range, by its literal or a match from the cheapest of its sources.
#pragma once

#include <cstdint>
#include <vector>

#include "deflate/cost_model.h"
#include "deflate/optimal_sources.h"

// What a pass reads and where its steps go: indexed from start, bits and
// the last step (its distance above kLengthBits and its length, 1 for a
// literal), each with kStepSlack entries past the range.
struct StepPass {
  const uint8_t* bytes;
  uint32_t start;
  uint32_t stop;
  const CostModel& costs;
  // The range's sources where cached; else the finder finds them as the pass goes.
  const SourceStore& store;
  SourceFinder& finder;
  std::vector<uint32_t>& stepBits;
  std::vector<uint32_t>& stepChoice;
};

// With vectors, a position's lengths go in vectors where the processor has
// them: the same steps either way.
void TakeSteps(const StepPass& pass, bool vectors);
