#include "app/replace.h"

#include <string>

#include "core/break_check.h"
#include "core/failure.h"
#include "platform/winapi.h"

std::string DirectoryOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (IsPathSeparator(*p) || (kHostHasDriveLetters && *p == ':')) name = p + 1;
  }
  return name == path ? std::string(".") : std::string(path, static_cast<size_t>(name - path));
}

void CheckSingleName(HANDLE archive, const char* shown) {
  FileState state;
  if (!GetOpenFileState(archive, &state)) throw PathFailure("Could not open the archive", shown, LastErrorText());
  if (state.links > 1) {
    const std::string reason = "a new archive in its place would leave the other " +
                               std::to_string(state.links - 1) + " name" + (state.links > 2 ? "s" : "") +
                               " with the old one";
    throw PathFailure("Archive has other hard links", shown, reason.c_str());
  }
}

void FinishReplacement(RunFiles& run, HANDLE replaced, const char* shown, const FileState* kept) {
  HANDLE partial = run.partialArchiveHandle;
  if (!CopyReplacedFileMode(replaced, partial)) {
    throw PathFailure("Could not keep the archive's owner, permissions or attributes", shown, LastErrorText());
  }
  if (kept != nullptr && !SetOpenFileTimes(partial, kept->lastAccess, kept->lastWrite)) {
    throw PathFailure("Could not keep the archive's time stamps", shown, LastErrorText());
  }
  // Else a crash soon after the rename could leave the name on an empty file.
  if (!FlushFileBuffers(partial)) {
    throw PathFailure("Could not write the temporary archive to the disk", run.partialArchiveName, LastErrorText());
  }
}

void PutArchiveInPlace(RunFiles& run, const char* shown, const std::string& target, HandleOwner& replaced) {
  // A break that came while the archive was written still keeps the old one.
  CheckBreak();
  // Someone who may write the directory could have put another file, or a
  // link to one, under the name: that is never renamed over the archive.
  if (!NameStillNamesFile(run.partialArchiveName, run.partialArchiveHandle)) {
    throw PathFailure("The temporary archive was replaced by another file", run.partialArchiveName,
                      "the archive stays as it was");
  }
  // Windows replaces no file that is open.
  replaced.reset();
  if (!MoveOpenFile(run.partialArchiveHandle, run.partialArchiveName, target.c_str())) {
    throw PathFailure("Could not put the archive in place", shown, LastErrorText());
  }
  ForgetRunFile(run.partialArchiveName, run.partialArchiveHandle);
}

void DeleteStagingFile(RunFiles& run) {
  if (DeleteOpenFile(run.stagingHandle, run.stagingName)) ForgetRunFile(run.stagingName, run.stagingHandle);
}
