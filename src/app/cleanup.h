// Break handling and the one place that releases what a run still holds once
// it has unwound, and deletes its files.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/break_check.h"
#include "platform/winapi.h"

inline constexpr size_t kPathLimit = kHostPathLimit;

// The archive of a run and the files the run makes for it; a name is empty
// while no such file exists. Each file the run makes stays open in its
// handle from its creation to its deletion or rename, and is read and
// written only through it, never by its name again.
struct RunFiles {
  char archiveName[kPathLimit + 1] = {};
  char stagingName[kPathLimit + 1] = {};
  HANDLE stagingHandle = nullptr;
  // The archive is built under this name next to it and takes the archive's
  // name only once complete.
  char partialArchiveName[kPathLimit + 1] = {};
  HANDLE partialArchiveHandle = nullptr;
};

// Clears breakFlag and the break handshake for a new run.
void ResetRunState();

BOOL WINAPI BreakHandler(DWORD event);

// Deletes the staging file and the partial archive, closes their handles and
// forgets their names. The streams over them are closed by their owners
// before this runs. A name under which another file now stands is left to
// that file. Throws a Failure naming a file that could not be deleted.
void Cleanup(RunFiles& files);

// The same for the partial archive alone, which -z makes once per archive.
void DeletePartialArchive(RunFiles& files);

// Closes the handle of a run's file that is gone, or that has taken the
// archive's name and so is no file of the run any more, and forgets its name.
void ForgetRunFile(char* name, HANDLE& handle);

// After the driver's clean-up following a break: tells the handler's thread
// that the clean-up is done. A run that failed or was stopped by the break
// then waits here for the process to end as interrupted. A run that had
// already succeeded (the break came after the archive took its place) has
// the break taken as handled, and this returns for the run's own exit.
void FinishBreak(bool runSucceeded);
