// Putting a new archive in the place of the file an archive name reaches.
//
// The new archive is a file the run made itself beside that file, exclusively,
// and has written only through the handle it was made with. Before it takes
// the old file's name it gets what the old file has beyond its bytes (owner,
// group, permissions, extended attributes; with -z the times too) and goes to
// the disk; the rename is the last step that a failure or a break can stop.
#pragma once

#include <string>

#include "app/cleanup.h"
#include "io/stream_owner.h"

// The directory part of path, "." when it has none: where a file that is to
// take path's place by a rename is made.
std::string DirectoryOf(const char* path);

// An archive with other hard links is refused: a new file in its place would
// leave the others as they were. shown names it for the message.
void CheckSingleName(HANDLE archive, const char* shown);

// Gives the partial archive what the file open in replaced (null when there
// is none) has beyond its bytes, and with kept the access and write times
// of kept, then makes it durable. shown names the archive for failures.
void FinishReplacement(RunFiles& run, HANDLE replaced, const char* shown, const FileState* kept);

// Checks that no break is pending and that the partial archive's name still
// names the partial archive, closes replaced and renames the partial archive
// to target. From then on it is the archive and no file of the run.
void PutArchiveInPlace(RunFiles& run, const char* shown, const std::string& target, HandleOwner& replaced);

// Deletes the staging file after a good run; one that cannot be deleted is
// left to the clean-up, which names it.
void DeleteStagingFile(RunFiles& run);
