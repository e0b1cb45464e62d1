// Compressing the files of a run on several threads with the bytes of one.
//
// Workers take the largest files first, and as many threads as the largest
// file's share of the run's bytes start as helpers, which take the batches of
// the largest file in work first. Each file is analysed and encoded by one
// worker into member bytes of its own, so nothing a file's bytes depend on is
// shared but the constant tables and the settings. The calling thread commits
// the files in file-table order, draws the progress line and the result
// lines, and is the only one that prints. A file starts only when its peak
// memory fits the budget beside the files in work and the members waiting to
// be committed, or when nothing else is in work, so the largest file waits
// but is never refused. Admission follows the same order, so a large file is
// not overtaken forever by small ones behind it.

#include "app/file_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/helper_pool.h"
#include "app/progress.h"
#include "core/break_check.h"
#include "core/settings.h"
#include "deflate/encoder.h"
#include "io/big_file.h"
#include "model/analysis.h"

namespace {

// A worker's own per-file figures beyond the analysis: the working lengths,
// the member bytes and a block list.
constexpr uint64_t kEncoderBytesPerByte = 6 + 1;
constexpr uint64_t kWorkerFixedBytes = uint64_t{4} << 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// The one-thread run: today's console line, reported to as the stages go.
void CompressInOrder(std::span<FileEntry> files, ProgressSink& console, const CommitFile& commit,
                     JobTeam* team) {
  auto analyser = std::make_unique<MatchAnalyser>(team);
  auto encoder = std::make_unique<Encoder>(console, team);
  for (uint32_t i = 0; i < files.size(); ++i) {
    CheckBreak();
    FileEntry& entry = files[i];
    FileResult result;
    {
      FileAnalysis file;
      analyser->AnalyseFile(file, entry, console);
      const uint32_t n = encoder->DeflateFile(file, entry, result.member);
      result.blocks.assign(encoder->BlockList.begin(), encoder->BlockList.begin() + n);
    }
    commit(i, result);
  }
}

// Where a file is; written by its worker, read by the drawing thread.
struct FileSlot {
  std::atomic<uint32_t> stage{0};
  std::atomic<uint32_t> percent{0};
  std::atomic<const char*> note{nullptr};
  std::atomic<bool> started{false};
  bool done = false;  // guarded by the run's mutex, as are the three below
  uint64_t memberBytes = 0;
  FileResult result;
  std::exception_ptr failure;
};

struct SharedRun {
  std::span<FileEntry> files;
  HelperPool* helpers = nullptr;
  uint64_t budget = 0;
  std::vector<uint64_t> need;    // each file's peak memory
  std::vector<uint32_t> order;   // the files by falling size, ties in table order
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  uint32_t nextToTake = 0;  // into order
  uint32_t inWork = 0;
  uint64_t reserved = 0;  // peaks of the files in work plus members not yet committed
  std::exception_ptr failure;  // of a worker itself, not of a file
  std::unique_ptr<FileSlot[]> slots;
  // Set with the mutex held; read by the workers' stop checks without it.
  std::atomic<bool> stop{false};
  // The earliest file that failed: the files behind it stop, the ones before
  // it go on, so that the run prints what one worker would have printed.
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
};

// Thrown into a worker that another's failure or a break stopped.
struct WorkerStopped {};

// A worker's sink: its file's stage and percentage for the drawing thread.
class WorkerProgress final : public ProgressSink {
 public:
  explicit WorkerProgress(SharedRun& shared) : run(shared) {}
  void Attach(FileSlot& fileSlot, uint32_t index) {
    slot = &fileSlot;
    fileIndex = index;
  }

  void BeginFile(const char*) override {}
  void ShowStage(uint32_t percent) override {
    slot->percent.store(percent, std::memory_order_relaxed);
    CheckStop();
  }
  void ShowStageFraction(uint32_t done, uint32_t total) override {
    uint32_t p = total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
    if (p >= 100) p = done < total ? 99 : 100;
    ShowStage(p);
  }
  void NextStage() override {
    slot->note.store(nullptr, std::memory_order_relaxed);
    slot->stage.fetch_add(1, std::memory_order_relaxed);
  }
  void ShowNote(const char* text) override { slot->note.store(text, std::memory_order_relaxed); }
  void StartMeter(uint64_t total, uint32_t* percentOut, const char**) override {
    meterTotal = total;
    meterCount = 0;
    if (percentOut != nullptr) *percentOut = 0;
  }
  bool AdvanceMeter(uint64_t value, uint32_t* percentOut, const char**) override {
    meterCount = value == UINT64_MAX ? meterCount + 1 : value;
    if ((meterCount & 0x3FFF) != 0 && value == UINT64_MAX) return false;
    if (percentOut != nullptr) {
      *percentOut = meterTotal == 0 ? 100 : static_cast<uint32_t>(meterCount * 100 / meterTotal);
      if (*percentOut > 100) *percentOut = 100;
    }
    return percentOut != nullptr;
  }
  void FinishMeter(uint32_t* percentOut, const char**) override {
    if (percentOut != nullptr) *percentOut = 100;
  }
  void CheckStop() override {
    if (run.stop.load(std::memory_order_relaxed) || fileIndex > run.firstFailed.load(std::memory_order_relaxed)) {
      throw WorkerStopped{};
    }
    CheckBreak();
  }

 private:
  SharedRun& run;
  FileSlot* slot = nullptr;
  uint32_t fileIndex = 0;
  uint64_t meterTotal = 0;
  uint64_t meterCount = 0;
};

// The size the file will have when it is read; an unreadable file counts as
// empty here and fails where it is read.
uint32_t PlannedSize(const FileEntry& entry) {
  if (entry.content != nullptr) return entry.size < kMaxFileSize ? entry.size : kMaxFileSize;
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

void WorkerLoop(SharedRun& run) {
  // A worker that ends leaves its core to the helpers.
  struct CoreReturner {
    HelperPool* helpers;
    ~CoreReturner() {
      if (helpers != nullptr) helpers->AddFreeCore();
    }
  } returner{run.helpers};
  try {
    WorkerProgress sink(run);
    auto analyser = std::make_unique<MatchAnalyser>(run.helpers);
    auto encoder = std::make_unique<Encoder>(sink, run.helpers);
    // A file given up on may leave its state half made.
    auto renew = [&] {
      analyser = std::make_unique<MatchAnalyser>(run.helpers);
      encoder = std::make_unique<Encoder>(sink, run.helpers);
    };
    const uint32_t count = static_cast<uint32_t>(run.files.size());
    for (;;) {
      uint32_t index;
      uint64_t need;
      {
        std::unique_lock<std::mutex> lock(run.mutex);
        run.changed.wait(lock, [&] {
          // Files behind a failed one are never started.
          while (run.nextToTake < count && Stopped(run, run.order[run.nextToTake])) ++run.nextToTake;
          if (run.stop.load() || run.nextToTake >= count) return true;
          return run.inWork == 0 || run.reserved + run.need[run.order[run.nextToTake]] <= run.budget;
        });
        if (run.stop.load() || run.nextToTake >= count) return;
        index = run.order[run.nextToTake++];
        need = run.need[index];
        ++run.inWork;
        run.reserved += need;
        run.changed.notify_all();
      }
      FileEntry& entry = run.files[index];
      FileSlot& slot = run.slots[index];

      FileResult result;
      try {
        sink.Attach(slot, index);
        slot.started.store(true);
        FileAnalysis file;
        analyser->AnalyseFile(file, entry, sink);
        const uint32_t n = encoder->DeflateFile(file, entry, result.member);
        result.blocks.assign(encoder->BlockList.begin(), encoder->BlockList.begin() + n);
      } catch (const WorkerStopped&) {
        if (run.stop.load()) return;
        // Behind a failed file, this one is dropped; the files before that
        // one still need a worker, and this may be the last.
        {
          std::lock_guard<std::mutex> lock(run.mutex);
          --run.inWork;
          run.reserved -= need;
          run.changed.notify_all();
        }
        renew();
        continue;
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(run.mutex);
          slot.failure = std::current_exception();
          if (index < run.firstFailed.load()) run.firstFailed.store(index);
          --run.inWork;
          run.reserved -= need;
          run.changed.notify_all();
        }
        renew();
        continue;
      }

      std::lock_guard<std::mutex> lock(run.mutex);
      slot.memberBytes = result.member.size();
      slot.result = std::move(result);
      slot.done = true;
      --run.inWork;
      run.reserved -= need;
      run.reserved += slot.memberBytes;
      run.changed.notify_all();
    }
  } catch (const WorkerStopped&) {
  } catch (...) {
    RecordFailure(run);
  }
}

// The line of the earliest file not yet committed, with how many others are in work.
void DrawLine(ConsoleProgressLine& console, const FileEntry& entry, const FileSlot& slot, uint32_t othersInWork) {
  char label[kStageLabelSize];
  FormatFileLabel(entry.fullPath, label);
  std::string head = label;
  const char* note = nullptr;
  const uint32_t stage = slot.stage.load(std::memory_order_relaxed);
  if (stage <= settings.stagecount) {
    char part[64];
    std::snprintf(part, sizeof part, " %u/%u...    %3u%%", stage, settings.stagecount,
                  slot.percent.load(std::memory_order_relaxed));
    head += part;
    note = slot.note.load(std::memory_order_relaxed);
  }
  const std::string tail = othersInWork != 0 ? "  +" + std::to_string(othersInWork) + " more" : std::string();
  console.Redraw(head, note, tail);
}

void CompressSideBySide(std::span<FileEntry> files, const WorkerPlan& plan, ConsoleProgressLine& console,
                        const CommitFile& commit) {
  SharedRun run;
  run.files = files;
  run.budget = plan.memoryBudget;
  run.slots = std::make_unique<FileSlot[]>(files.size());
  const uint32_t count = static_cast<uint32_t>(files.size());
  std::vector<uint32_t> sizes(count);
  run.need.resize(count);
  run.order.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    CheckBreak();
    sizes[i] = PlannedSize(files[i]);
    run.need[i] = FilePeakBytes(sizes[i]);
    run.order[i] = i;
  }
  // Largest first: the run then ends close to when its largest file does.
  std::stable_sort(run.order.begin(), run.order.end(), [&](uint32_t a, uint32_t b) { return sizes[a] > sizes[b]; });
  // The largest file's share of the run's bytes, in threads, helps it from
  // the start: as one worker's alone, its work would end the run on few cores.
  uint64_t total = 0;
  for (const uint32_t size : sizes) total += size;
  const uint32_t largest = sizes[run.order[0]];
  const uint32_t share = total != 0 ? static_cast<uint32_t>(uint64_t{plan.threads} * largest / total) : 0;
  const uint32_t workerLimit = plan.threads - std::min(share, plan.threads - 1);
  const uint32_t threads = workerLimit < count ? workerLimit : count;
  // Helpers for the files in work once fewer files than threads are left.
  HelperPool helpers(plan.threads - 1, plan.threads - threads);
  run.helpers = &helpers;

  std::vector<std::thread> workers;
  // Every way out of here stops and joins the workers first.
  struct Joiner {
    SharedRun& run;
    std::vector<std::thread>& workers;
    ~Joiner() {
      {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.stop.store(true);
        run.changed.notify_all();
      }
      for (std::thread& worker : workers) worker.join();
    }
  } joiner{run, workers};
  for (uint32_t t = 0; t < threads; ++t) workers.emplace_back(WorkerLoop, std::ref(run));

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
      if (slot.started.load()) DrawLine(console, files[next], slot, inWork > 0 ? inWork - 1 : 0);
    }
    FileResult result;
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      result = std::move(slot.result);
    }
    commit(next, result);
    std::lock_guard<std::mutex> lock(run.mutex);
    run.reserved -= slot.memberBytes;
    run.changed.notify_all();
  }
}

}  // namespace

uint64_t FilePeakBytes(uint32_t size) {
  const uint64_t analysis = AnalysisPeakBytes(size);
  // -o's searches while the file is written, on as many seats as it may have.
  const uint32_t threads = settings.threads != 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t optimal = settings.optimal ? Encoder::OptimalPeakBytes(size, threads) : 0;
  const uint64_t encoding = uint64_t{11} * size + LiteralIndex::BytesFor(size) + kEncoderBytesPerByte * size +
                            SeatSpanAllowance(size) + SideRefineBytes(size) + optimal;
  return (analysis > encoding ? analysis : encoding) + kWorkerFixedBytes;
}

void CompressFiles(std::span<FileEntry> files, const WorkerPlan& plan, ConsoleProgressLine& console,
                   const CommitFile& commit) {
  if (plan.threads <= 1 || files.empty()) {
    CompressInOrder(files, console, commit, nullptr);
  } else if (files.size() <= 1) {
    HelperPool helpers(plan.threads - 1, plan.threads - 1);
    CompressInOrder(files, console, commit, &helpers);
  } else {
    CompressSideBySide(files, plan, console, commit);
  }
}
