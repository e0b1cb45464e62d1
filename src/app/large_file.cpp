// Large files in parts.
//
// A file over the limit is cut into consecutive parts of one length. Each is
// read with the kPartHistory bytes before it, analysed as one buffer so that
// its matches may reach into them, and encoded from its own first byte on,
// every block but the last part's last one not final. A part needs only the
// input before it, so the parts are compressed side by side on the run's
// pool, by as many of its workers as memory allows, the others helping
// inside the parts; the calling thread joins their streams in order, bit for bit, and
// writes the member's bytes as they are joined. A part never depends on
// which thread made it or when, so the member is the same for every -t.
// Memory is that of the parts in work and of the members waiting to be
// joined, a few parts' worth, never the file's or its member's.

#include "app/large_file.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "app/file_loading.h"
#include "app/slot_progress.h"
#include "app/thread_pool.h"
#include "core/break_check.h"
#include "core/content_source.h"
#include "core/failure.h"
#include "core/settings.h"
#include "deflate/encoder.h"
#include "deflate/stream_join.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "matchfinder/analysis.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// No part is cut shorter than this for memory.
constexpr uint32_t kLeastPartLength = uint32_t{1} << 20;
// The most threads a run has (-t).
constexpr uint32_t kMostThreads = 256;
// What one part may take of a 32-bit address space.
constexpr uint64_t kNarrowPartPeak = uint64_t{1} << 30;

// What one part gave, kept until it is joined.
struct PartResult {
  std::vector<uint8_t> stream;
  uint32_t bits = 0;
  std::vector<BlockInfo> blocks;
  uint32_t crc = 0;
  uint32_t length = 0;
};

// Where a part is; written by its worker, read by the drawing thread.
struct PartSlot : ProgressSlot {
  bool done = false;  // guarded by the run's mutex, as is result
  PartResult result;
};

struct PartRun {
  PartRun(const Settings& runSettings, FileEntry& file, uint32_t length)
      : settings(runSettings), entry(file), size(file.size), partLength(length) {}
  const Settings& settings;
  FileEntry& entry;
  uint64_t size;
  uint32_t partLength;
  uint32_t parts = 0;
  uint32_t window = 1;  // parts started ahead of the one joined next, at most
  JobPool* helpers = nullptr;  // the pool, with more than one thread
  std::unique_ptr<PartSlot[]> slots;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  uint32_t nextPart = 0;
  uint32_t joined = 0;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
};

struct PartStopped {};

// A part's sink: its stage and percentage for the drawing thread.
class PartProgress final : public SlotProgress {
 public:
  explicit PartProgress(PartRun& partRun) : run(partRun) {}
  void Attach(PartSlot& partSlot) { AttachSlot(partSlot); }

  void CheckStop() override {
    if (run.stop.load(std::memory_order_relaxed)) throw PartStopped{};
    CheckBreak();
  }

 private:
  PartRun& run;
};

// Reads count bytes of the entry from offset on into out.
void ReadRange(const FileEntry& entry, uint64_t offset, uint32_t count, uint8_t* out) {
  if (entry.content != nullptr) {
    entry.content->ReadContentRange(entry, offset, count, out);
    return;
  }
  const StreamOwner stream(QuickOpen(entry.fullPath, "rb", true, false));
  if (stream->fseek(static_cast<int64_t>(offset), SEEK_SET) != 0 || stream->fread(out, 1, count) != count) {
    throw PathFailure("File changed while it was read", entry.fullPath, "it is shorter than when it was opened");
  }
  stream->fclose();
}

PartResult CompressPart(PartRun& run, uint32_t part, MatchAnalyser& analyser, Encoder& encoder, ProgressSink& sink) {
  const uint64_t start = uint64_t{part} * run.partLength;
  const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(run.partLength, run.size - start));
  const uint32_t history = part == 0 ? 0 : kPartHistory;
  FileAnalysis file;
  file.Allocate(history + length);
  file.history = history;
  ReadRange(run.entry, start - history, history + length, file.FileBuffer);
  PartResult result;
  result.length = length;
  result.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), file.FileBuffer + history, length));
  analyser.AnalyseBytes(file, sink);
  FileEntry scratch = run.entry;
  const uint32_t n = encoder.DeflatePart(file, scratch, result.stream, part + 1 < run.parts);
  result.bits = encoder.StreamBits;
  result.blocks.assign(encoder.BlockList.begin(), encoder.BlockList.begin() + n);
  return result;
}

void PartWorker(PartRun& run) {
  try {
    PartProgress sink(run);
    MatchAnalyser analyser(run.settings, run.helpers);
    Encoder encoder(run.settings, sink, run.helpers);
    for (;;) {
      uint32_t part = 0;
      {
        std::unique_lock<std::mutex> lock(run.mutex);
        run.changed.wait(lock, [&] {
          return run.stop.load() || run.nextPart >= run.parts || run.nextPart < run.joined + run.window;
        });
        if (run.stop.load() || run.nextPart >= run.parts) break;
        part = run.nextPart++;
      }
      PartSlot& slot = run.slots[part];
      sink.Attach(slot);
      PartResult result = CompressPart(run, part, analyser, encoder, sink);
      std::lock_guard<std::mutex> lock(run.mutex);
      slot.result = std::move(result);
      slot.done = true;
      run.changed.notify_all();
    }
  } catch (const PartStopped&) {
  } catch (...) {
    std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.failure) run.failure = std::current_exception();
    run.stop.store(true);
    run.changed.notify_all();
  }
}

void DrawPart(ConsoleProgressLine& console, const FileEntry& entry, const PartRun& run, uint32_t part) {
  char label[kStageLabelSize];
  FormatFileLabel(entry.fullPath, label);
  const PartSlot& slot = run.slots[part];
  std::string head = label;
  char text[96];
  std::snprintf(text, sizeof text, " part %u/%u", part + 1, run.parts);
  head += text;
  const char* note = nullptr;
  const uint32_t stage = slot.stage.load(std::memory_order_relaxed);
  if (stage <= run.settings.stagecount) {
    std::snprintf(text, sizeof text, " %u/%u...    %3u%%", stage, run.settings.stagecount,
                  slot.percent.load(std::memory_order_relaxed));
    head += text;
    note = slot.note.load(std::memory_order_relaxed);
  }
  console.Redraw(head, note, std::string());
}

// A part that found no memory fails the run naming its file.
[[noreturn]] void RethrowNamed(const std::exception_ptr& failure, const FileEntry& entry) {
  try {
    std::rethrow_exception(failure);
  } catch (const MemoryShortage& shortage) {
    throw PathFailure(shortage.text, entry.fullPath, "");
  } catch (const std::bad_alloc&) {
    throw PathFailure(kMemoryShortageText, entry.fullPath, "");
  }
}

// The entry's size and time, from the file itself unless it has a source.
void TakeFileFacts(FileEntry& entry, uint64_t latestTime) {
  if (entry.content != nullptr) return;
  const StreamOwner stream(QuickOpen(entry.fullPath, "rb", true, false));
  TakeTimeStamp(entry, stream->GetHandle(), latestTime);
  entry.size = stream->fsize();
  stream->fclose();
}

}  // namespace

bool IsLargeFile(const FileEntry& entry) {
  if (entry.content != nullptr) return entry.size > LargeFileLimit();
  try {
    const StreamOwner stream(QuickOpen(entry.fullPath, "rb", true, false));
    const uint64_t size = stream->fsize();
    stream->fclose();
    return size > LargeFileLimit();
  } catch (...) {
    return false;  // it fails where it is read, as any file
  }
}

uint32_t PartLength(const Settings& settings, uint64_t memoryBudget) {
  uint32_t length = LargeFileLimit();
  const auto fits = [&](uint32_t bytes) {
    // With the most threads a run may have: every -t cuts alike.
    const uint64_t peak = FilePeakBytes(settings, bytes + kPartHistory, kMostThreads);
    return peak <= memoryBudget && (sizeof(void*) > 4 || peak <= kNarrowPartPeak);
  };
  while (length > kLeastPartLength && !fits(length)) length /= 2;
  return length;
}

void CompressLargeFile(const Settings& settings, FileEntry& entry, const WorkerPlan& plan,
                       ConsoleProgressLine& console, const MemberWriter& write, std::vector<BlockInfo>& blocks) {
  TakeFileFacts(entry, settings.latesttime);
  blocks.clear();
  if (entry.size <= LargeFileLimit()) {
    // It shrank since it was found large: one member as any file's, or
    // the run's end should it grow past the limit once more.
    MatchAnalyser analyser(settings);
    Encoder encoder(settings, console);
    FileAnalysis file;
    std::vector<uint8_t> member;
    AnalyseFile(analyser, file, entry, console, settings.latesttime, true);
    const uint32_t n = encoder.DeflateFile(file, entry, member);
    blocks.assign(encoder.BlockList.begin(), encoder.BlockList.begin() + n);
    write(member.data(), member.size());
    return;
  }
  PartRun run(settings, entry, PartLength(settings, plan.memoryBudget));
  run.parts = static_cast<uint32_t>((run.size + run.partLength - 1) / run.partLength);
  run.slots = std::make_unique<PartSlot[]>(run.parts);
  const uint64_t partPeak = FilePeakBytes(settings, run.partLength + kPartHistory);
  // Parts side by side as the budget holds them beside the members waiting.
  const uint32_t threads = std::max<uint32_t>(plan.threads, 1);
  uint32_t workers = std::min(threads, run.parts);
  while (workers > 1 && uint64_t{workers} * (partPeak + run.partLength) + uint64_t{threads} * plan.threadBytes >
                            plan.memoryBudget) {
    --workers;
  }
  run.window = workers;
  // Each of workers jobs takes parts until none is left; the pool's other
  // workers, and each one whose job has ended, help inside the parts.
  ThreadPool pool(threads);
  if (pool.Workers() == 0) throw MemoryShortage{kMemoryShortageText};
  if (threads > 1) run.helpers = &pool;
  // Every way out of here stops the parts before the pool joins its workers.
  struct Stopper {
    PartRun& run;
    ~Stopper() {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.stop.store(true);
      run.changed.notify_all();
    }
  } stopper{run};
  for (uint32_t t = 0; t < workers; ++t) pool.Add([&run] { PartWorker(run); });

  StreamJoiner stream;
  std::vector<uint8_t> bytes;
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t part = 0; part < run.parts; ++part) {
    PartSlot& slot = run.slots[part];
    PartResult result;
    for (bool drawn = false;; drawn = true) {
      std::unique_lock<std::mutex> lock(run.mutex);
      // Each part's line at least once, however soon it is done.
      if (drawn) run.changed.wait_for(lock, kRedrawInterval, [&] { return run.failure || slot.done; });
      if (run.failure) RethrowNamed(run.failure, entry);
      if (slot.done && drawn) {
        result = std::move(slot.result);
        break;
      }
      lock.unlock();
      CheckBreak();
      DrawPart(console, entry, run, part);
    }
    stream.Append(result.stream, result.bits, result.blocks, bytes);
    if (part + 1 == run.parts) stream.Finish(bytes);
    write(bytes.data(), bytes.size());
    bytes.clear();
    crc = crc32_combine(crc, result.crc, static_cast<z_off_t>(result.length));
    const uint32_t history = part == 0 ? 0 : kPartHistory;
    for (BlockInfo block : result.blocks) {
      block.start -= history;
      block.end -= history;
      blocks.push_back(block);
    }
    std::lock_guard<std::mutex> lock(run.mutex);
    run.joined = part + 1;
    run.changed.notify_all();
  }
  entry.crc32 = static_cast<uint32_t>(crc);
  entry.method = 8;
  entry.flags = 2;
  entry.compressedSize = stream.Bytes();
}

void CompressFilesWithLarge(const Settings& settings, std::span<FileEntry> files, const WorkerPlan& plan, ConsoleProgressLine& console,
                            const CommitFile& commit, const std::function<void(uint32_t index)>& large) {
  if (!settings.large) {
    CompressFiles(settings, files, plan, console, commit);
    return;
  }
  uint32_t first = 0;
  const auto compressBefore = [&](uint32_t stop) {
    while (first < stop) {
      uint32_t committed = 0;
      const CommitFile shifted = [&, from = first](uint32_t index, FileResult& result) {
        commit(from + index, result);
        ++committed;
      };
      try {
        CompressFiles(settings, files.subspan(first, stop - first), plan, console, shifted);
        first = stop;
      } catch (const FileGrewLarge&) {
        // A file that was no larger than the limit when it was looked at
        // and holds more when read goes in parts, in its place: the files
        // before it are committed, the ones behind it stopped.
        const uint32_t grown = first + committed;
        large(grown);
        first = grown + 1;
      }
    }
  };
  for (uint32_t i = 0; i < files.size(); ++i) {
    CheckBreak();
    if (!IsLargeFile(files[i])) continue;
    compressBefore(i);
    large(i);
    first = i + 1;
  }
  compressBefore(static_cast<uint32_t>(files.size()));
}
