// The per-position record of the match analysis: the chain through earlier
// occurrences and the source of the recorded match.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNoPosition = 0xFFFFFFFFu;  // "none" in chain and source

struct FileInfoRecord {
  uint32_t chain;   // nearest earlier position with the same three bytes, within the window
  uint32_t source;  // where the recorded match at this position begins
};
