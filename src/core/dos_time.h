// The MS-DOS date and time that a member records for its file.
#pragma once

#include <cstdint>

#include "platform/winapi.h"

struct FileEntry;

// Sets the entry's dosDate and dosTime from lastWrite (UTC), taken as local
// time, or from the present time when lastWrite is null or cannot be
// converted; a time outside the span a DOS date holds becomes its nearest end.
// latestTime (FILETIME units, UTC; 0 for none) is the latest time it may be.
void TakeDosTime(FileEntry& entry, const FILETIME* lastWrite, uint64_t latestTime);
