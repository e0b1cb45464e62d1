// Break handling and the one place that releases what a run still holds once
// it has unwound, and deletes its files.
//
// A break arrives on the console-control thread while the main thread may be
// deep inside the encoder, writing the very files a clean-up would delete.
// So the handler only raises breakFlag and waits: the main thread sees the
// flag at its next CheckBreak, unwinds to the driver (its streams closing on
// the way), runs Cleanup itself and then reports back through FinishBreak.
// Only then does the handler return "not handled", which lets the default
// action end the process with the status of an interrupted program.

#include "app/cleanup.h"

#include <cstdio>
#include <exception>

#include "core/failure.h"


namespace {

// Set by the main thread once its clean-up after a break is done.
std::atomic<bool> cleanupDone{false};
// Set with cleanupDone when the break came too late to stop the run.
std::atomic<bool> breakCameAfterSuccess{false};
// Never set: FinishBreak waits on it until the process ends.
std::atomic<bool> processEnded{false};

// The system's codes for a name that names nothing: already gone.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorPathNotFound = 3;

// Deletes a file of this run, through its handle when it has one, closes
// that and forgets its name; a file that could not be deleted is recorded in
// failure, unless an earlier failure is there.
void DeleteRunFile(char* name, HANDLE& handle, std::exception_ptr& failure) {
  if (name[0] != '\0') {
    const BOOL deleted = handle != nullptr ? DeleteOpenFile(handle, name) : DeleteFileA(name);
    if (!deleted) {
      const DWORD error = GetLastError();
      if (error != kErrorFileNotFound && error != kErrorPathNotFound && !failure) {
        failure = std::make_exception_ptr(PathFailure("Could not delete the temporary file", name, LastErrorText()));
      }
    }
  }
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
  name[0] = '\0';
}

}  // namespace

void ResetRunState() {
  breakFlag.store(false);
  cleanupDone.store(false);
  breakCameAfterSuccess.store(false);
}

BOOL WINAPI BreakHandler(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  breakFlag.store(true);
  std::printf("\n\nBreak detected... please wait while cleaning up...\n\n");
  std::fflush(stdout);
  if (!SetConsoleCtrlHandler(BreakHandler, FALSE)) {
    // Nothing on this thread can catch a thrown text; say it and go on, since
    // the main thread still cleans up and the default action still ends the run.
    std::printf("\n\nERROR: %s.\n", "Could not remove Ctrl-handler");
    std::fflush(stdout);
  }
  while (!cleanupDone.load()) cleanupDone.wait(false);
  return breakCameAfterSuccess.load() ? TRUE : FALSE;
}

void FinishBreak(bool runSucceeded) {
  std::fflush(stdout);
  breakCameAfterSuccess.store(runSucceeded);
  cleanupDone.store(true);
  cleanupDone.notify_all();
  if (runSucceeded) return;
  for (;;) processEnded.wait(false);
}

void Cleanup(RunFiles& files) {
  // Both files are tried even when the first cannot be deleted, so that a run
  // leaves as little behind as it can; that failure is passed on at the end.
  std::exception_ptr failure;

  DeleteRunFile(files.stagingName, files.stagingHandle, failure);
  DeleteRunFile(files.partialArchiveName, files.partialArchiveHandle, failure);

  if (failure) std::rethrow_exception(failure);
}

void DeletePartialArchive(RunFiles& files) {
  std::exception_ptr failure;
  DeleteRunFile(files.partialArchiveName, files.partialArchiveHandle, failure);
  if (failure) std::rethrow_exception(failure);
}

void ForgetRunFile(char* name, HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
  name[0] = '\0';
}
