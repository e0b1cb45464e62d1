// Reads an input file (or a member's content) into its analysis and fills
// the entry's records.
#pragma once

#include <cstdint>

#include "matchfinder/analysis.h"
#include "platform/winapi.h"

struct FileEntry;
class ProgressSink;

// Sets the entry's DOS date and time from the last write of the file open in
// handle, as the archive records it, no later than latestTime (see TakeDosTime).
void TakeTimeStamp(FileEntry& entry, HANDLE handle, uint64_t latestTime);

// Shows the file's progress line, reads the file of entry into file and has
// it analysed; fills the entry's size, time (no later than latestTime) and
// CRC-32.
void AnalyseFile(MatchAnalyser& analyser, FileAnalysis& file, FileEntry& entry, ProgressSink& progress,
                 uint64_t latestTime);
