/*
 * Keeps pairs of positions as 64-bit keys, probed linearly in two parallel arrays where a slot is
 * taken only while its stamp equals the current one. Empty must run before the first lookup or
 * record, since it allocates the slots.
 */
#include "deflate/examined_ranges.h"

#include <algorithm>

namespace {

inline constexpr uint32_t kMaxExaminedRanges = 262144;

inline constexpr uint32_t kFirstExaminedSlots = 1024;

inline uint32_t ExaminedSlot(uint64_t key, size_t slots) {
  const uint64_t h = key * 0x9E3779B97F4A7C15ull;
  // The mask needs a power-of-two slot count, which doubling from 1024 keeps.
  return static_cast<uint32_t>(h >> 40) & static_cast<uint32_t>(slots - 1);
}

}  // namespace

void ExaminedRanges::Empty() {
  if (examinedStamps.empty()) {
    examinedKeys.assign(kFirstExaminedSlots, 0);
    examinedStamps.assign(kFirstExaminedSlots, 0);
  }
  ++examinedStamp;
  // After the stamp wraps, old stamps could match again, so all are cleared; 0 stays the mark of
  // an unused slot.
  if (examinedStamp == 0) {
    std::fill(examinedStamps.begin(), examinedStamps.end(), 0);
    examinedStamp = 1;
  }
  examinedCount = 0;
}

bool ExaminedRanges::IsExamined(uint32_t start, uint32_t end) const {
  const uint64_t key = uint64_t{start} << 32 | end;
  const uint32_t mask = static_cast<uint32_t>(examinedStamps.size() - 1);
  // Ends because at least half the slots are free.
  for (uint32_t slot = ExaminedSlot(key, examinedStamps.size());; slot = (slot + 1) & mask) {
    if (examinedStamps[slot] != examinedStamp) return false;
    if (examinedKeys[slot] == key) return true;
  }
}

void ExaminedRanges::RecordExamined(uint32_t start, uint32_t end) {
  if (examinedCount >= kMaxExaminedRanges) throw "Too many splits";
  if (IsExamined(start, end)) return;
  // With 1024 slots the 513th range gives 1026 > 1024, so the table doubles first.
  if (2 * (size_t{examinedCount} + 1) > examinedStamps.size()) {
    // At most half the slots are taken; the set, not its layout, is what counts.
    std::vector<uint64_t> keys;
    keys.reserve(examinedCount);
    for (size_t i = 0; i < examinedStamps.size(); ++i) {
      if (examinedStamps[i] == examinedStamp) keys.push_back(examinedKeys[i]);
    }
    const size_t slots = 2 * examinedStamps.size();
    examinedKeys.assign(slots, 0);
    examinedStamps.assign(slots, 0);
    examinedStamp = 1;
    examinedCount = 0;
    for (const uint64_t key : keys) Insert(key);
  }
  Insert(uint64_t{start} << 32 | end);
}

// The key must be absent: duplicates are not checked here.
void ExaminedRanges::Insert(uint64_t key) {
  const uint32_t mask = static_cast<uint32_t>(examinedStamps.size() - 1);
  uint32_t slot = ExaminedSlot(key, examinedStamps.size());
  while (examinedStamps[slot] == examinedStamp) slot = (slot + 1) & mask;
  examinedStamps[slot] = examinedStamp;
  examinedKeys[slot] = key;
  ++examinedCount;
}
