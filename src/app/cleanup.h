// Break handling and the one place that releases everything a run holds.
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

// Releases everything and deletes the staging file and the partial archive.
// After a failure (code != 0) the streams' unwritten buffers are dropped and
// failed closes ignored, since every file written is deleted. Throws a
// Failure naming a file that could not be deleted.
void Cleanup(int code);

// After the driver's clean-up following a break: tells the handler's thread
// that the clean-up is done and waits for the process to end.
[[noreturn]] void FinishBreak();
