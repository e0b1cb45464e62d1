// Break handling and the one place that releases what a run still holds once
// it has unwound, and deletes its files.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/break_check.h"
#include "platform/winapi.h"

// Run state of the driver that the clean-up needs.
inline constexpr size_t kPathLimit = kHostPathLimit;
extern char archiveName[kPathLimit + 1];
extern char stagingName[kPathLimit + 1];
// The archive is built under this temporary name next to it and takes the
// archive's name only once complete; empty while no such file exists.
extern char partialArchiveName[kPathLimit + 1];

// Sets every releasable owner to none, the names to empty and breakFlag clear.
void ResetRunState();

BOOL WINAPI BreakHandler(DWORD event);

// Releases what the run still holds and deletes the staging file and the
// partial archive. The streams are closed by their owners before this runs.
// Throws a Failure naming a file that could not be deleted.
void Cleanup();

// After the driver's clean-up following a break: tells the handler's thread
// that the clean-up is done and waits for the process to end.
[[noreturn]] void FinishBreak();
