// The break flag that a console break raises and every long loop polls.
#pragma once

#include <atomic>

extern std::atomic<bool> breakFlag;

// Throws when a break is pending, so the main thread stops and cleans up.
void CheckBreak();
