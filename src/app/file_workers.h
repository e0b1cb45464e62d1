// Compressing the files of a run, on one thread or several.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "app/progress.h"
#include "core/file_entry.h"
#include "core/settings.h"
#include "deflate/block_types.h"

// What compressing one file gave: its member data and, for the report, the
// blocks it was written in (none when stored).
struct FileResult {
  std::vector<uint8_t> member;
  std::vector<BlockInfo> blocks;
};

struct WorkerPlan {
  uint32_t threads;       // workers at most; 1 runs everything on the calling thread
  uint64_t memoryBudget;  // bytes the files in work may hold together while no thread runs
  uint64_t threadBytes = 0;  // what each thread started beside the calling one takes from it
};

// Called on the calling thread for each file in file-table order, once it is
// compressed; it prints the file's result over its progress line (through
// the console's EndLine). May throw, which stops the run.
using CommitFile = std::function<void(uint32_t index, FileResult& result)>;

// Compresses every file of files, filling their entries. With one thread the
// progress line is console, drawn as each stage reports; with more, the
// calling thread draws one line for the earliest file not yet committed.
// A break or a failed commit stops every worker at once; a file that fails
// stops the files behind it and is passed on once the ones before it are
// committed, as one worker would have done. Threads are started only as far
// as the memory and the system give them; a file that finds no memory
// beside others runs again alone, and fails (naming its file) only then.
void CompressFiles(const Settings& settings, std::span<FileEntry> files, const WorkerPlan& plan,
                   ConsoleProgressLine& console, const CommitFile& commit);

// The memory one file of size bytes holds at its peak while it is in work.
uint64_t FilePeakBytes(const Settings& settings, uint32_t size);
// The same for a run of threads threads.
uint64_t FilePeakBytes(const Settings& settings, uint32_t size, uint32_t threads);
