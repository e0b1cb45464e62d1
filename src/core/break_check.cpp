/*
 * Throws while a shared atomic flag is set, and never clears it.
 */
#include "core/break_check.h"

std::atomic<bool> breakFlag{false};

void CheckBreak() {
  if (breakFlag.load(std::memory_order_relaxed)) throw "Break";
}
