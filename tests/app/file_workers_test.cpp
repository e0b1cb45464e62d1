#include "app/file_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/progress.h"
#include "core/content_source.h"
#include "core/failure.h"
#include "core/settings.h"
#include "platform/scratch_dir.h"
#include "support/encode_harness.h"

namespace {

const char* const kFixtures[] = {
    "corpus/fields.c", "inputs/empty", "corpus/xargs.1", "inputs/run-300", "corpus/grammar.lsp",
    "inputs/one-byte", "corpus/cp.html", "inputs/period-185", "inputs/pqr-runs", "corpus/obj1",
};

struct Committed {
  std::vector<uint32_t> order;
  std::vector<FileEntry> entries;
  std::vector<FileResult> results;
  std::string output;
};

Committed CompressAll(std::vector<FileEntry>& files, const WorkerPlan& plan) {
  Committed run;
  ConsoleProgressLine console;
  testing::internal::CaptureStdout();
  CompressFiles(Current().settings, files, plan, console, [&](uint32_t index, FileResult& result) {
    run.order.push_back(index);
    run.entries.push_back(files[index]);
    run.results.push_back(std::move(result));
  });
  run.output = testing::internal::GetCapturedStdout();
  return run;
}

// The threads the process has now; 0 where the host does not tell.
uint32_t ThreadsOfThisProcess() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<uint32_t>(std::stoul(line.substr(8)));
  }
#endif
  return 0;
}

std::vector<FileEntry> Table(std::vector<std::string>& paths) {
  std::vector<FileEntry> files(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) files[i].fullPath = files[i].storedName = paths[i].c_str();
  return files;
}

// Whatever the number of workers and however tight the memory, every file
// is committed once, in file-table order, with the bytes one worker gives.
TEST(FileWorkers, EveryPlanCommitsTheSameMembersInTableOrder) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-n", "-s8"}}) {
    PrepareRun(options);
    std::vector<std::string> paths;
    for (const char* name : kFixtures) paths.push_back(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name);
    std::vector<FileEntry> files = Table(paths);
    const Committed serial = CompressAll(files, WorkerPlan{1, uint64_t{1} << 30});
    ASSERT_EQ(serial.order.size(), paths.size());
    for (const WorkerPlan plan : {WorkerPlan{2, uint64_t{1} << 30}, WorkerPlan{8, uint64_t{1} << 30},
                                  WorkerPlan{8, 1}}) {
      SCOPED_TRACE(std::to_string(plan.threads) + " threads, budget " + std::to_string(plan.memoryBudget));
      std::vector<FileEntry> again = Table(paths);
      const Committed parallel = CompressAll(again, plan);
      ASSERT_EQ(parallel.order, serial.order);
      for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(parallel.results[i].member, serial.results[i].member);
        EXPECT_EQ(DescribeBlocks(parallel.results[i].blocks), DescribeBlocks(serial.results[i].blocks));
        EXPECT_EQ(parallel.entries[i].method, serial.entries[i].method);
        EXPECT_EQ(parallel.entries[i].compressedSize, serial.entries[i].compressedSize);
        EXPECT_EQ(parallel.entries[i].crc32, serial.entries[i].crc32);
        EXPECT_EQ(parallel.entries[i].size, serial.entries[i].size);
      }
    }
  }
}

// A file that cannot be read stops the run with its own failure, after the
// files before it are committed, as with one worker.
TEST(FileWorkers, AFailingFileStopsTheRunWhereOneWorkerWould) {
  PrepareRun({});
  std::vector<std::string> paths;
  for (int round = 0; round < 3; ++round) {
    for (const char* name : kFixtures) paths.push_back(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name);
  }
  const size_t missing = 12;
  paths[missing] = VELMORZE_SOURCE_DIR "/tests/fixtures/no-such-file";
  for (const uint32_t threads : {1u, 4u}) {
    std::vector<FileEntry> files = Table(paths);
    std::vector<uint32_t> committed;
    std::string failure;
    testing::internal::CaptureStdout();
    try {
      ConsoleProgressLine console;
      CompressFiles(Current().settings, files, WorkerPlan{threads, uint64_t{1} << 30}, console,
                    [&](uint32_t index, FileResult&) { committed.push_back(index); });
    } catch (const Failure& error) {
      failure = error.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure.rfind("BigFile::fopen(): CreateFile() failed: \"" + paths[missing] + "\"", 0), 0u) << failure;
    ASSERT_EQ(committed.size(), missing);
    for (uint32_t i = 0; i < committed.size(); ++i) EXPECT_EQ(committed[i], i);
  }
}

// A commit that fails (a full disk, a closed console) stops the workers too.
TEST(FileWorkers, AFailingCommitStopsEveryWorker) {
  PrepareRun({});
  std::vector<std::string> paths;
  for (const char* name : kFixtures) paths.push_back(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name);
  std::vector<FileEntry> files = Table(paths);
  uint32_t commits = 0;
  ConsoleProgressLine console;
  testing::internal::CaptureStdout();
  EXPECT_THROW(CompressFiles(Current().settings, files, WorkerPlan{4, uint64_t{1} << 30}, console,
                             [&](uint32_t, FileResult&) {
                               if (++commits == 3) throw "Could not write to standard output";
                             }),
               const char*);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(commits, 3u);
}

// One file alone: the pool's workers share its block search, and every
// pool size gives the member and the blocks of one thread, on text and on
// runs.
TEST(FileWorkers, OneFileGivesTheSameMemberWithEveryPool) {
  std::string runs;
  uint32_t seed = 7;
  for (int part = 0; part < 40; ++part) {
    runs.append(100 + 37 * (part % 5), '\0');
    for (int i = 0; i < 300; ++i) {
      seed = seed * 1103515245u + 12345u;
      runs.push_back(static_cast<char>(seed >> 24));
    }
    runs.append(std::string(part % 3 == 0 ? "abcabcabd" : "xyz", 0, 3) + runs.substr(runs.size() / 2, 200));
  }
  // Text whose blocks are long enough for the refinement's passes to run in parts on a pool.
  const char* const words[] = {"the ", "smallest ", "archive ", "of ", "all ", "files ", "is ", "here. ", "\n"};
  std::string text;
  while (text.size() < 150000) {
    seed = seed * 1103515245u + 12345u;
    text += words[(seed >> 16) % 9];
  }
  // A directory of its own: another test run on the machine uses the same names.
  const std::string directory = MakeTempDir();
  const std::string generated = directory + "/runs.bin";
  const std::string generatedText = directory + "/text.txt";
  // -o's blocks and their shaken starts are parsed on the workers; a short
  // file shows it, at a fraction of the time (the sanitizer builds run it).
  const std::string generatedShort = directory + "/runs-short.bin";
  for (const auto& [path, bytes] : {std::pair{generated, runs}, std::pair{generatedShort, runs.substr(0, 8192)},
                                    std::pair{generatedText, text}}) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-n", "-s30"}, {"-o"}}) {
    PrepareRun(options);
    // cp.html has a block of over 16 KiB, whose refinement's first two
    // phases run side by side on a pool.
    for (const std::string& path :
         {std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/corpus/paper4"),
          std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/corpus/cp.html"), generated,
          std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/inputs/pqr-runs"), generatedShort, generatedText}) {
      if (Current().settings.optimal != (path == generatedShort)) continue;
      SCOPED_TRACE(path);
      std::vector<std::string> paths{path};
      std::vector<FileEntry> files = Table(paths);
      const Committed serial = CompressAll(files, WorkerPlan{1, uint64_t{1} << 30});
      for (const uint32_t threads : {2u, 3u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<FileEntry> again = Table(paths);
        const Committed jobPool = CompressAll(again, WorkerPlan{threads, uint64_t{1} << 30});
        EXPECT_EQ(jobPool.results[0].member, serial.results[0].member);
        EXPECT_EQ(DescribeBlocks(jobPool.results[0].blocks), DescribeBlocks(serial.results[0].blocks));
      }
    }
  }
  RemoveTree(directory);
}

// Members read from memory, of which the chosen ones find no memory for
// their first tries: the reading throws as an allocation would.
class ShortOfMemory final : public ContentSource {
 public:
  ShortOfMemory(std::vector<std::string> contents, std::set<uint32_t> shortMembers, uint32_t failingTries,
                bool asBadAlloc)
      : members(std::move(contents)), shortOnes(std::move(shortMembers)), tries(members.size()),
        failing(failingTries), badAlloc(asBadAlloc) {}
  void ReadContent(const FileEntry& entry, uint8_t* out) const override {
    if (shortOnes.count(entry.contentIndex) != 0 && tries[entry.contentIndex]++ < failing) {
      if (badAlloc) throw std::bad_alloc();
      throw MemoryShortage{"Could not allocate file buffer"};
    }
    std::memcpy(out, members[entry.contentIndex].data(), static_cast<size_t>(entry.size));
  }
  void ReadContentRange(const FileEntry& entry, uint64_t offset, uint32_t count, uint8_t* out) const override {
    std::memcpy(out, members[entry.contentIndex].data() + offset, count);
  }
  uint32_t Tries(uint32_t member) const { return tries[member].load(); }

 private:
  std::vector<std::string> members;
  std::set<uint32_t> shortOnes;
  mutable std::vector<std::atomic<uint32_t>> tries;
  uint32_t failing;
  bool badAlloc;
};

std::vector<FileEntry> ContentTable(const std::vector<std::string>& names, const std::vector<std::string>& contents,
                                    const ContentSource& source) {
  std::vector<FileEntry> files(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) {
    files[i].fullPath = files[i].storedName = names[i].c_str();
    files[i].size = static_cast<uint32_t>(contents[i].size());
    files[i].content = &source;
    files[i].contentIndex = i;
  }
  return files;
}

// A file that finds no memory beside others or beside the workers helping
// it runs again alone and gives the member it gives on one thread; only a
// file that finds none alone fails the run, by its name, after the files
// before it.
TEST(FileWorkers, AFileShortOfMemoryRunsAgainAloneAndFailsOnlyAlone) {
  PrepareRun({});
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (const char* name : kFixtures) {
    names.push_back(name);
    contents.push_back(ReadWholeFile(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name));
  }
  const ShortOfMemory plenty(contents, {}, 0, false);
  std::vector<FileEntry> reference = ContentTable(names, contents, plenty);
  const Committed serial = CompressAll(reference, WorkerPlan{1, uint64_t{1} << 30});

  for (const bool badAlloc : {false, true}) {
    for (const uint32_t threads : {2u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + (badAlloc ? " threads, bad_alloc" : " threads"));
      const ShortOfMemory once(contents, {0, 2, 9}, 1, badAlloc);
      std::vector<FileEntry> files = ContentTable(names, contents, once);
      const Committed run = CompressAll(files, WorkerPlan{threads, uint64_t{1} << 30});
      ASSERT_EQ(run.order, serial.order);
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(run.results[i].member, serial.results[i].member) << i;
      EXPECT_EQ(once.Tries(2), 2u);
    }
    for (const uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + (badAlloc ? " threads, bad_alloc" : " threads"));
      const ShortOfMemory never(contents, {4}, UINT32_MAX, badAlloc);
      std::vector<FileEntry> files = ContentTable(names, contents, never);
      std::vector<uint32_t> committed;
      std::string failure;
      testing::internal::CaptureStdout();
      try {
        ConsoleProgressLine console;
        CompressFiles(Current().settings, files, WorkerPlan{threads, uint64_t{1} << 30}, console,
                      [&](uint32_t index, FileResult&) { committed.push_back(index); });
      } catch (const Failure& error) {
        failure = error.what();
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(failure, std::string(badAlloc ? "Could not allocate memory" : "Could not allocate file buffer") +
                             ": \"" + names[4] + "\"");
      EXPECT_EQ(committed, (std::vector<uint32_t>{0, 1, 2, 3}));
      // Beside the others, alone on its worker, then on the calling thread
      // with every other gone; on one thread at once.
      EXPECT_EQ(never.Tries(4), threads == 1 ? 1u : 3u);
    }
  }
}

// The files and the work inside them share one pool: a run never has more
// threads beside the calling one than it was given.
TEST(FileWorkers, ARunStartsNoMoreThreadsThanItIsGiven) {
  PrepareRun({});
  std::vector<std::string> paths;
  for (const char* name : kFixtures) paths.push_back(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name);
  std::thread([] {}).join();
  for (const uint32_t threads : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<FileEntry> files = Table(paths);
    const uint32_t before = ThreadsOfThisProcess();
    uint32_t most = 0;
    ConsoleProgressLine console;
    testing::internal::CaptureStdout();
    CompressFiles(Current().settings, files, WorkerPlan{threads, uint64_t{1} << 30}, console,
                  [&](uint32_t, FileResult&) { most = std::max(most, ThreadsOfThisProcess() - before); });
    testing::internal::GetCapturedStdout();
#ifdef __linux__
    EXPECT_LE(most, threads);
    EXPECT_GT(most, 0u);
#endif
  }
}

// Threads cost memory of their own: a budget they would leave no room in
// for the largest file beside them runs on fewer, down to the calling
// thread alone, with the members of one thread.
TEST(FileWorkers, ThreadsThatTakeTheMemoryOfTheLargestFileAreNotStarted) {
  PrepareRun({});
  std::vector<std::string> paths;
  for (const char* name : kFixtures) paths.push_back(std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name);
  std::vector<FileEntry> files = Table(paths);
  const Committed serial = CompressAll(files, WorkerPlan{1, uint64_t{1} << 30});
  uint32_t largest = 0;
  for (const FileEntry& entry : serial.entries) largest = std::max(largest, static_cast<uint32_t>(entry.size));
  const uint64_t need = FilePeakBytes(Current().settings, largest);
  // ThreadSanitizer starts a thread of its own with the first one the
  // process makes: let that happen before the threads are counted.
  std::thread([] {}).join();
  // Room for 8 threads beside the largest file, and for none.
  for (const auto& [threadBytes, mostThreads] : {std::pair{need / 16, 8u}, std::pair{need * 4, 0u}}) {
    SCOPED_TRACE(mostThreads);
    std::vector<FileEntry> again = Table(paths);
    const uint32_t before = ThreadsOfThisProcess();
    uint32_t most = 0;
    ConsoleProgressLine console;
    std::vector<std::vector<uint8_t>> members;
    testing::internal::CaptureStdout();
    const WorkerPlan plan{8, need + need / 2, threadBytes};
    CompressFiles(Current().settings, again, plan, console, [&](uint32_t, FileResult& result) {
      most = std::max(most, ThreadsOfThisProcess() - before);
      members.push_back(result.member);
    });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(members.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(members[i], serial.results[i].member) << i;
#ifdef __linux__
    EXPECT_LE(most, mostThreads);
    if (mostThreads != 0) {
      EXPECT_GT(most, 0u);
    }
#endif
  }
}
}  // namespace
