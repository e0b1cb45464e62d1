// Files over 64 MiB under -l: compressed in parts into the one Deflate
// stream of their member.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "app/file_workers.h"
#include "app/progress.h"
#include "core/file_entry.h"
#include "core/settings.h"
#include "deflate/block_types.h"

// What each part but the first is analysed with before it: its matches may
// reach this far back into the part before.
inline constexpr uint32_t kPartHistory = 32768;

// True for an entry that -l compresses in parts (its size, or the file's
// size as the system tells it, is over the limit).
bool IsLargeFile(const FileEntry& entry);

// The length of the parts of a file for a budget: the limit, halved while
// one part's peak does not fit it (or a 32-bit address space). It depends on
// the budget with no thread started alone, so that every -t cuts a file alike.
uint32_t PartLength(const Settings& settings, uint64_t memoryBudget);

// Where the member's bytes go as they are joined, in order; may throw.
using MemberWriter = std::function<void(const uint8_t* bytes, size_t count)>;

// Compresses files as CompressFiles does, but under -l hands each large one
// to large(index) in its place, in file-table order: the files between
// large ones go side by side, a large one alone (its parts side by side).
// One that grows past the limit before it is read is handed on the same way.
void CompressFilesWithLarge(const Settings& settings, std::span<FileEntry> files, const WorkerPlan& plan, ConsoleProgressLine& console,
                            const CommitFile& commit, const std::function<void(uint32_t index)>& large);

// Compresses the entry's file (or its content) in parts on the plan's
// threads, as many side by side as the budget holds, and writes its member
// through write as the parts are joined. Sets the entry's size (of a file),
// time, CRC-32, method, flags and compressed size; blocks gets each part's
// blocks, their offsets within the part, for the report. The progress line
// shows the part.
void CompressLargeFile(const Settings& settings, FileEntry& entry, const WorkerPlan& plan,
                       ConsoleProgressLine& console, const MemberWriter& write, std::vector<BlockInfo>& blocks);
