// Break handling and the one place that releases what a run still holds once
// it has unwound, and deletes its files.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/break_check.h"
#include "platform/winapi.h"

inline constexpr size_t kPathLimit = kHostPathLimit;

// The archive of a run and the files the run makes for it; a name is empty
// while no such file exists.
struct RunFiles {
  char archiveName[kPathLimit + 1] = {};
  char stagingName[kPathLimit + 1] = {};
  // The archive is built under this name next to it and takes the archive's
  // name only once complete.
  char partialArchiveName[kPathLimit + 1] = {};
};

// Clears breakFlag and the break handshake for a new run.
void ResetRunState();

BOOL WINAPI BreakHandler(DWORD event);

// Deletes the staging file and the partial archive and forgets their names.
// The streams are closed by their owners before this runs.
// Throws a Failure naming a file that could not be deleted.
void Cleanup(RunFiles& files);

// After the driver's clean-up following a break: tells the handler's thread
// that the clean-up is done and waits for the process to end.
[[noreturn]] void FinishBreak();
