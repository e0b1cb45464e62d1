// Reads an input file (or a member's content) into its analysis and fills
// the entry's records.
#pragma once

#include <cstdint>

#include "core/failure.h"
#include "matchfinder/analysis.h"
#include "platform/winapi.h"

struct FileEntry;
class ProgressSink;

// Sets the entry's DOS date and time from the last write of the file open in
// handle, as the archive records it, no later than latestTime (see TakeDosTime).
void TakeTimeStamp(FileEntry& entry, HANDLE handle, uint64_t latestTime);

// The bytes above which -l compresses a file in parts, and the most a part
// holds: kMaxFileSize, or the test hook's.
uint32_t LargeFileLimit();

// Thrown under -l by a file that holds more than LargeFileLimit() when it
// is read, having held no more when it was looked at: it is then compressed
// in parts. Should it do so again where CompressLargeFile reads a file that
// it found small, its text ends the run.
class FileGrewLarge final : public Failure {
 public:
  using Failure::Failure;
};

// Shows the file's progress line, reads the file of entry into file and has
// it analysed; fills the entry's size, time (no later than latestTime) and
// CRC-32. large: under -l, where a file past LargeFileLimit() throws
// FileGrewLarge, not "File too large".
void AnalyseFile(MatchAnalyser& analyser, FileAnalysis& file, FileEntry& entry, ProgressSink& progress,
                 uint64_t latestTime, bool large = false);
