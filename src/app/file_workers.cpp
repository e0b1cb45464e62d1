// Compressing the files of a run on several threads with the bytes of one.
//
// The files are jobs on the run's one pool, the largest first; a worker
// with no file to start helps the batches of the largest file in work. Each
// file is analysed and encoded by the worker that took it into member bytes
// of its own, so nothing a file's bytes depend on is shared but the constant
// tables and the settings. The calling thread commits the files in
// file-table order, draws the progress line and the result lines, and is the
// only one that prints. A file starts only when its peak memory fits the
// budget beside the files in work and the members waiting to be committed,
// or when nothing else is in work, so the largest file waits but is never
// refused. Admission follows the same order, so a large file is not
// overtaken forever by small ones behind it.
//
// The budget is a plan; the system decides. A thread it does not give is a
// worker fewer, and a file that finds no memory beside the others (or beside
// the workers helping it) runs again once nothing else is in work, on a
// worker alone; the worker it failed on ends unless it is the last. Should
// it find none there either, the calling thread takes it and the files
// behind it once every other thread has ended. Only a file that finds no
// memory that way fails the run, with its name.

#include "app/file_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "app/file_loading.h"
#include "app/progress.h"
#include "app/slot_progress.h"
#include "app/thread_pool.h"
#include "core/break_check.h"
#include "core/failure.h"
#include "core/settings.h"
#include "deflate/encoder.h"
#include "deflate/optimal_memory.h"
#include "io/big_file.h"
#include "matchfinder/analysis.h"

namespace {

// A worker's own per-file figures beyond the analysis: the working lengths,
// the member bytes and a block list.
constexpr uint64_t kEncoderBytesPerByte = 6 + 1;
constexpr uint64_t kWorkerFixedBytes = uint64_t{4} << 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// What a file is analysed and encoded with; made when first needed, and
// dropped after a failure, which may leave its state half made.
struct FileCoder {
  explicit FileCoder(const Settings& runSettings) : settings(runSettings) {}
  const Settings& settings;
  std::unique_ptr<MatchAnalyser> analyser;
  std::unique_ptr<Encoder> encoder;
  JobPool* jobPool = nullptr;

  FileResult Compress(FileEntry& entry, ProgressSink& sink, JobPool* forPool) {
    if (forPool != jobPool) {
      Drop();
      jobPool = forPool;
    }
    if (!analyser) analyser = std::make_unique<MatchAnalyser>(settings, jobPool);
    if (!encoder) encoder = std::make_unique<Encoder>(settings, sink, jobPool);
    FileResult result;
    FileAnalysis file;
    AnalyseFile(*analyser, file, entry, sink, settings.latesttime, settings.large);
    const uint32_t n = encoder->DeflateFile(file, entry, result.member);
    result.blocks.assign(encoder->BlockList.begin(), encoder->BlockList.begin() + n);
    return result;
  }
  void Drop() {
    encoder.reset();
    analyser.reset();
  }
};

// The text of a failure to get memory; null for any other failure.
const char* ShortageText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MemoryShortage& shortage) {
    return shortage.text;
  } catch (const std::bad_alloc&) {
    return kMemoryShortageText;
  } catch (...) {
    return nullptr;
  }
}

// A file that found no memory alone, as the run reports it.
std::exception_ptr NamedShortage(const char* text, const FileEntry& entry) {
  return std::make_exception_ptr(PathFailure(text, entry.fullPath, ""));
}

// Out of a run with threads: the file at index found no memory even on its
// worker alone. The calling thread then runs it and those behind it, every
// other thread and what it held gone.
struct ShortBesideThreads {
  uint32_t index;
};

// The calling thread's run: today's console line, reported to as the stages go.
void CompressInOrder(const Settings& settings, std::span<FileEntry> files, ProgressSink& console,
                     const CommitFile& commit, JobPool* jobPool) {
  FileCoder coder(settings);
  for (uint32_t i = 0; i < files.size(); ++i) {
    CheckBreak();
    FileEntry& entry = files[i];
    FileResult result;
    std::exception_ptr failure;
    try {
      result = coder.Compress(entry, console, jobPool);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const char* shortage = ShortageText(failure);
      if (shortage == nullptr) std::rethrow_exception(failure);
      if (jobPool != nullptr) throw ShortBesideThreads{i};
      std::rethrow_exception(NamedShortage(shortage, entry));
    }
    commit(i, result);
  }
}

// Where a file is; written by its worker, read by the drawing thread.
struct FileSlot : ProgressSlot {
  std::atomic<bool> started{false};
  bool done = false;  // guarded by the run's mutex, as are the three below
  uint64_t memberBytes = 0;
  FileResult result;
  std::exception_ptr failure;
};

struct FileCoding;

struct SharedRun {
  explicit SharedRun(const Settings& runSettings) : settings(runSettings) {}
  const Settings& settings;
  std::span<FileEntry> files;
  ThreadPool* pool = nullptr;
  uint64_t budget = 0;
  std::vector<uint64_t> need;    // each file's peak memory
  std::vector<uint32_t> order;   // the files by falling size, ties in table order
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  uint32_t nextToTake = 0;  // into order
  uint32_t inWork = 0;      // files given to the pool and not yet ended
  uint64_t reserved = 0;  // peaks of the files in work plus members not yet committed
  uint32_t liveWorkers = 0;  // the pool's workers not yet ended
  // Files that found no memory beside others: each runs again with nothing
  // else in work, before any file not yet started.
  std::deque<uint32_t> alone;
  bool aloneInWork = false;
  std::exception_ptr failure;  // of a job itself, not of a file
  std::vector<std::unique_ptr<FileCoding>> spareCodings;  // room for one per worker
  std::unique_ptr<FileSlot[]> slots;
  // Set with the mutex held; read by the jobs' stop checks without it.
  std::atomic<bool> stop{false};
  // The earliest file that failed: the files behind it stop, the ones before
  // it go on, so that the run prints what one worker would have printed.
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
};

// Thrown into a file job that another's failure or a break stopped.
struct WorkerStopped {};

// A file job's sink: its file's stage and percentage for the drawing thread.
class WorkerProgress final : public SlotProgress {
 public:
  explicit WorkerProgress(SharedRun& shared) : run(shared) {}
  void Attach(FileSlot& fileSlot, uint32_t index) {
    AttachSlot(fileSlot);
    fileIndex = index;
  }

  void CheckStop() override {
    if (run.stop.load(std::memory_order_relaxed) || fileIndex > run.firstFailed.load(std::memory_order_relaxed)) {
      throw WorkerStopped{};
    }
    CheckBreak();
  }

 private:
  SharedRun& run;
  uint32_t fileIndex = 0;
};

// What a file job compresses with; kept for the next file job, as a worker
// keeps its own, so that the next file reuses what this one made.
struct FileCoding {
  explicit FileCoding(SharedRun& run) : sink(run), coder(run.settings) {}
  WorkerProgress sink;
  FileCoder coder;
};

// The size the file will have when it is read; an unreadable file counts as
// empty here and fails where it is read.
uint32_t PlannedSize(const FileEntry& entry) {
  if (entry.content != nullptr) return static_cast<uint32_t>(entry.size < kMaxFileSize ? entry.size : kMaxFileSize);
  try {
    std::unique_ptr<BigFile> stream(QuickOpen(entry.fullPath, "rb", true, false));
    const uint64_t size = stream->fsize();
    stream->fclose();
    return static_cast<uint32_t>(size < kMaxFileSize ? size : kMaxFileSize);
  } catch (...) {
    return 0;
  }
}

void RecordFailure(SharedRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (!run.failure) run.failure = std::current_exception();
  run.stop.store(true);
  run.changed.notify_all();
}

bool Stopped(const SharedRun& run, uint32_t index) {
  return run.stop.load() || index > run.firstFailed.load();
}

void CompressOnWorker(SharedRun& run, uint32_t index, bool alone);

// Gives the pool the file at index; with the run's lock held. Nothing has
// changed when it throws.
void StartFile(SharedRun& run, uint32_t index, bool alone) {
  run.pool->Add([&run, index, alone] { CompressOnWorker(run, index, alone); });
  ++run.inWork;
  run.reserved += run.need[index];
  if (alone) run.aloneInWork = true;
}

// Gives the pool every file that may start now, with the run's lock held:
// one that found no memory beside others once nothing else is in work; else
// the next ones by size while a worker is free for each and its peak fits
// the budget beside what is reserved, or nothing else is in work.
void StartFiles(SharedRun& run) {
  const uint32_t count = static_cast<uint32_t>(run.files.size());
  // Files behind a failed one are never started.
  while (run.nextToTake < count && Stopped(run, run.order[run.nextToTake])) ++run.nextToTake;
  while (!run.alone.empty() && Stopped(run, run.alone.front())) run.alone.pop_front();
  if (run.stop.load()) return;
  if (!run.alone.empty()) {
    if (run.inWork != 0) return;
    StartFile(run, run.alone.front(), true);
    run.alone.pop_front();
    return;
  }
  if (run.aloneInWork) return;
  while (run.nextToTake < count && run.inWork < run.liveWorkers &&
         (run.inWork == 0 || run.reserved + run.need[run.order[run.nextToTake]] <= run.budget)) {
    StartFile(run, run.order[run.nextToTake], false);
    ++run.nextToTake;
  }
}

std::unique_ptr<FileCoding> TakeCoding(SharedRun& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  if (run.spareCodings.empty()) return std::make_unique<FileCoding>(run);
  std::unique_ptr<FileCoding> coding = std::move(run.spareCodings.back());
  run.spareCodings.pop_back();
  return coding;
}

// A file job: compresses the file at index on this worker, with the pool's
// help unless it runs alone, and starts what may start once it has ended.
void CompressOnWorker(SharedRun& run, uint32_t index, bool alone) {
  try {
    const uint64_t need = run.need[index];
    FileEntry& entry = run.files[index];
    FileSlot& slot = run.slots[index];
    std::unique_ptr<FileCoding> coding = TakeCoding(run);
    FileResult result;
    std::exception_ptr failure;
    bool stopped = Stopped(run, index);
    if (!stopped) {
      try {
        coding->sink.Attach(slot, index);
        slot.stage.store(0);
        slot.percent.store(0);
        slot.note.store(nullptr);
        slot.started.store(true);
        result = coding->coder.Compress(entry, coding->sink, alone ? nullptr : run.pool);
      } catch (const WorkerStopped&) {
        stopped = true;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // Stopped or failed, its coder may hold state half made.
    if (stopped || failure) coding->coder.Drop();

    std::lock_guard<std::mutex> lock(run.mutex);
    --run.inWork;
    run.reserved -= need;
    if (alone) run.aloneInWork = false;
    run.spareCodings.push_back(std::move(coding));
    run.changed.notify_all();
    if (failure) {
      const char* shortage = ShortageText(failure);
      if (shortage != nullptr && !alone) {
        // What the others hold is what fitted: no more is planned with. The
        // worker it failed on ends, with what its thread holds, unless it
        // is the last.
        run.budget = std::min(run.budget, run.reserved);
        run.alone.push_back(index);
        if (run.pool->EndWorkerAfterJob()) --run.liveWorkers;
      } else {
        slot.failure = shortage != nullptr ? std::make_exception_ptr(ShortBesideThreads{index}) : failure;
        if (index < run.firstFailed.load()) run.firstFailed.store(index);
      }
    } else if (!stopped) {
      slot.memberBytes = result.member.size();
      slot.result = std::move(result);
      slot.done = true;
      run.reserved += slot.memberBytes;
    }
    StartFiles(run);
  } catch (...) {
    RecordFailure(run);
  }
}

// The line of the earliest file not yet committed, with how many others are in work.
void DrawLine(ConsoleProgressLine& console, uint32_t stageCount, const FileEntry& entry, const FileSlot& slot,
              uint32_t othersInWork) {
  char label[kStageLabelSize];
  FormatFileLabel(entry.fullPath, label);
  std::string head = label;
  const char* note = nullptr;
  const uint32_t stage = slot.stage.load(std::memory_order_relaxed);
  if (stage <= stageCount) {
    char part[64];
    std::snprintf(part, sizeof part, " %u/%u...    %3u%%", stage, stageCount,
                  slot.percent.load(std::memory_order_relaxed));
    head += part;
    note = slot.note.load(std::memory_order_relaxed);
  }
  const std::string tail = othersInWork != 0 ? "  +" + std::to_string(othersInWork) + " more" : std::string();
  console.Redraw(head, note, tail);
}

// What the files in work may hold with started threads running.
uint64_t BudgetBeside(const WorkerPlan& plan, uint32_t started) {
  const uint64_t threads = uint64_t{started} * plan.threadBytes;
  return plan.memoryBudget > threads ? plan.memoryBudget - threads : 0;
}

// The files as jobs on a pool of workers; the calling thread commits them
// in file-table order and draws the line.
void CompressSideBySide(const Settings& settings, std::span<FileEntry> files, const std::vector<uint32_t>& sizes,
                        uint32_t workers, uint64_t budget, ConsoleProgressLine& console, const CommitFile& commit) {
  SharedRun run(settings);
  run.files = files;
  run.budget = budget;
  run.slots = std::make_unique<FileSlot[]>(files.size());
  const uint32_t count = static_cast<uint32_t>(files.size());
  run.need.resize(count);
  run.order.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    run.need[i] = FilePeakBytes(settings, sizes[i]);
    run.order[i] = i;
  }
  // Largest first: the run then ends close to when its largest file does.
  std::stable_sort(run.order.begin(), run.order.end(), [&](uint32_t a, uint32_t b) { return sizes[a] > sizes[b]; });

  ThreadPool pool(workers);
  if (pool.Workers() == 0) {
    CompressInOrder(settings, files, console, commit, nullptr);
    return;
  }
  run.pool = &pool;
  run.liveWorkers = pool.Workers();
  run.spareCodings.reserve(pool.Workers());
  // Every way out of here stops the file jobs before the pool joins its
  // workers.
  struct Stopper {
    SharedRun& run;
    ~Stopper() {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.stop.store(true);
      run.changed.notify_all();
    }
  } stopper{run};
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    StartFiles(run);
  }

  for (uint32_t next = 0; next < count; ++next) {
    FileSlot& slot = run.slots[next];
    for (;;) {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.changed.wait_for(lock, kRedrawInterval, [&] { return run.failure || slot.failure || slot.done; });
      if (run.failure) std::rethrow_exception(run.failure);
      if (slot.failure) std::rethrow_exception(slot.failure);
      if (slot.done) break;
      const uint32_t inWork = run.inWork;
      lock.unlock();
      CheckBreak();
      if (slot.started.load()) DrawLine(console, settings.stagecount, files[next], slot, inWork > 0 ? inWork - 1 : 0);
    }
    FileResult result;
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      result = std::move(slot.result);
    }
    commit(next, result);
    std::lock_guard<std::mutex> lock(run.mutex);
    run.reserved -= slot.memberBytes;
    StartFiles(run);
  }
}

}  // namespace

uint64_t FilePeakBytes(const Settings& settings, uint32_t size) {
  const uint32_t threads = settings.threads != 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
  return FilePeakBytes(settings, size, threads);
}

uint64_t FilePeakBytes(const Settings& settings, uint32_t size, uint32_t threads) {
  const uint64_t analysis = AnalysisPeakBytes(size);
  // -o's searches while the file is written, on as many workers as it may have.
  const uint64_t optimal = settings.optimal ? OptimalPeakBytes(size, threads) : 0;
  const uint64_t encoding = uint64_t{11} * size + LiteralIndex::BytesFor(size) + kEncoderBytesPerByte * size +
                            SplitWorkersAllowance(size) + SideRefineBytes(size) + optimal;
  return (analysis > encoding ? analysis : encoding) + kWorkerFixedBytes;
}

void CompressFiles(const Settings& settings, std::span<FileEntry> files, const WorkerPlan& plan,
                   ConsoleProgressLine& console, const CommitFile& commit) {
  if (plan.threads <= 1 || files.empty()) {
    CompressInOrder(settings, files, console, commit, nullptr);
    return;
  }
  const uint32_t count = static_cast<uint32_t>(files.size());
  std::vector<uint32_t> sizes(count);
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    CheckBreak();
    sizes[i] = PlannedSize(files[i]);
    largest = std::max(largest, sizes[i]);
  }
  // Fewer threads where what they take leaves the largest file no room; a
  // file too large for the budget even alone runs on the calling thread
  // alone, unless threads take nothing from the budget. The calling thread
  // works on a file alone and only commits beside several: one worker
  // fewer for one file.
  const uint64_t largestNeed = FilePeakBytes(settings, largest);
  const bool fitsAlone = largestNeed <= plan.memoryBudget;
  const auto workersFor = [count](uint32_t threads) { return count == 1 ? threads - 1 : threads; };
  uint32_t threads = plan.threads;
  while (threads > 1 && plan.threadBytes != 0 &&
         (!fitsAlone || BudgetBeside(plan, workersFor(threads)) < largestNeed)) {
    --threads;
  }
  uint32_t first = 0;
  try {
    if (threads <= 1) {
      CompressInOrder(settings, files, console, commit, nullptr);
    } else if (count == 1) {
      ThreadPool pool(workersFor(threads));
      CompressInOrder(settings, files, console, commit, &pool);
    } else {
      CompressSideBySide(settings, files, sizes, workersFor(threads), BudgetBeside(plan, workersFor(threads)),
                         console, commit);
    }
    return;
  } catch (const ShortBesideThreads& shortage) {
    first = shortage.index;
  }
  const CommitFile behind = [&](uint32_t index, FileResult& result) { commit(first + index, result); };
  CompressInOrder(settings, files.subspan(first), console, behind, nullptr);
}
