// Break handling and the one place that releases everything a run holds.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/winapi.h"

extern std::atomic<bool> breakFlag;

// Run state of the driver that the clean-up needs.
inline constexpr uint32_t kPathLimit = 260;
extern char archiveName[kPathLimit + 1];
extern char stagingName[kPathLimit + 1];
extern bool archiveCreated;

// Sets every releasable owner to none, the names to empty and breakFlag clear.
void ResetRunState();

BOOL WINAPI BreakHandler(DWORD event);

// Releases everything, deletes the staging file and, when code != 0, the archive the run created.
void Cleanup(int code);

// Throws when a break is pending, so the main thread stops and cleans up.
void CheckBreak();

// After the driver's clean-up following a break: tells the handler's thread
// that the clean-up is done and waits for the process to end.
[[noreturn]] void FinishBreak();
