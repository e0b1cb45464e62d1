#include "app/thread_pool.h"

#include <gtest/gtest.h>

#include "deflate/encoder.h"
#include "support/encode_harness.h"
#include "app/file_loading.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every job runs once; no two jobs of a batch run at once on the same worker;
// worker indices stay below the batch's limit; from a caller outside the pool and
// from a job on one of its workers.
TEST(ThreadPool, EveryJobRunsOnceOnAWorkerOfItsOwn) {
  for (const uint32_t workers : {0u, 1u, 7u}) {
    ThreadPool pool(workers);
    for (const bool fromWorker : {false, true}) {
      for (const uint32_t limit : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, at most " + std::to_string(limit) + " on a batch" +
                     (fromWorker ? ", from a worker" : ""));
        std::vector<std::atomic<uint32_t>> runs(500);
        std::vector<std::atomic<bool>> workerBusy(8);
        std::atomic<bool> shared{false};
        std::atomic<bool> tooHigh{false};
        const auto batch = [&] {
          pool.Run(500, limit, [&](uint32_t index, uint32_t worker) {
            if (worker >= limit) {
              tooHigh = true;
              return;
            }
            if (workerBusy[worker].exchange(true)) shared = true;
            volatile uint32_t spin = 0;
            for (uint32_t i = 0; i < 2000; ++i) spin = spin + i;
            ++runs[index];
            workerBusy[worker] = false;
          });
        };
        if (fromWorker && workers != 0) {
          std::atomic<bool> ran{false};
          pool.Add([&] {
            batch();
            ran = true;
          });
          while (!ran.load()) std::this_thread::yield();
        } else {
          batch();
        }
        EXPECT_FALSE(shared);
        EXPECT_FALSE(tooHigh);
        for (uint32_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1u) << i;
      }
    }
  }
}

// A batch has as many threads as the pool has workers, and one more for a
// caller from outside; the idle workers help a batch run from inside a job.
TEST(ThreadPool, IdleWorkersHelpTheBatchOfAJob) {
  ThreadPool pool(3);
  ASSERT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(pool.Size(), 4u);
  std::atomic<uint32_t> sizeInJob{0};
  std::atomic<uint32_t> workerOfSecond{99};
  std::atomic<bool> ran{false};
  // The job's own worker takes job 0 and waits in it until a worker has run job 1.
  pool.Add([&] {
    sizeInJob = pool.Size();
    pool.Run(2, 2, [&](uint32_t index, uint32_t worker) {
      if (index == 0) {
        while (workerOfSecond.load() == 99) std::this_thread::yield();
      } else {
        workerOfSecond = worker;
      }
    });
    ran = true;
  });
  while (!ran.load()) std::this_thread::yield();
  EXPECT_EQ(sizeInJob.load(), 3u);
  EXPECT_EQ(workerOfSecond.load(), 1u);
}

// Jobs are taken in the order added, before any help, and every one queued
// runs before the pool is gone; a worker ends after its job when it asks,
// except the last.
TEST(ThreadPool, JobsRunInOrderAndAWorkerEndsOnlyIfOthersRemain) {
  std::vector<uint32_t> order;
  std::vector<bool> ended;
  std::mutex guard;
  {
    ThreadPool pool(1);
    for (uint32_t job = 0; job < 5; ++job) {
      pool.Add([&, job] {
        std::lock_guard<std::mutex> lock(guard);
        order.push_back(job);
        ended.push_back(pool.EndWorkerAfterJob());
      });
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ended, std::vector<bool>(5, false));

  ThreadPool pool(3);
  std::atomic<uint32_t> endedWorkers{0};
  std::atomic<uint32_t> done{0};
  for (uint32_t job = 0; job < 6; ++job) {
    pool.Add([&] {
      if (pool.EndWorkerAfterJob()) ++endedWorkers;
      ++done;
    });
  }
  while (done.load() < 6) std::this_thread::yield();
  EXPECT_EQ(endedWorkers.load(), 2u);
  // The one left still runs jobs and helps batches, which its caller
  // otherwise runs alone.
  std::atomic<uint32_t> after{0};
  pool.Run(50, 4, [&](uint32_t, uint32_t) { ++after; });
  EXPECT_EQ(after.load(), 50u);
  EXPECT_FALSE(pool.EndWorkerAfterJob());
}

// A failing job stops the batch: the jobs not yet taken are dropped, and the
// failure reaches the caller once the running ones are done, from the
// caller's own job or a helper's; the pool goes on with the next batch.
TEST(ThreadPool, AFailureReachesTheCaller) {
  ThreadPool pool(3);
  uint32_t ran = 0;
  try {
    // One worker: the caller alone, so what is dropped is exact.
    pool.Run(100, 1, [&](uint32_t index, uint32_t) {
      ++ran;
      if (index == 0) throw std::runtime_error("job 0");
    });
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job 0");
  }
  EXPECT_EQ(ran, 1u);
  try {
    pool.Run(200, 4, [&](uint32_t index, uint32_t) {
      if (index == 150) throw std::runtime_error("job 150");
    });
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job 150");
  }
  std::atomic<uint32_t> after{0};
  pool.Run(50, 4, [&](uint32_t, uint32_t) { ++after; });
  EXPECT_EQ(after.load(), 50u);
}

// The block search on a pool gives the blocks of one thread, also when every
// second part of a split is evaluated again from what the serial search
// hands over.
TEST(ThreadPool, SplittingInAPoolGivesTheBlocksOfOneThread) {
  ThreadPool pool(5);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-n", "-s40"}, {"-x3", "-s9"}}) {
    for (const char* name : {"corpus/paper5", "corpus/obj1", "inputs/period-185"}) {
      const std::string path = std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name;
      SCOPED_TRACE(path);
      const std::string alone = DescribeBlocks(PartitionForTest(path, options));
      for (const bool replay : {false, true}) {
        AnalyseForTest(path, options);
        Encoder pooled(Current().settings, Current().console, &pool);
        pooled.Splitter().replaySecondParts = replay;
        pooled.BeginFile(Current().file);
        testing::internal::CaptureStdout();
        const uint32_t n = pooled.PrePartition();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(DescribeBlocks({pooled.BlockList.begin(), pooled.BlockList.begin() + n}), alone) << replay;
      }
      FreeAnalysisArrays();
    }
  }
}

// Pass 3 in parts on a pool gives every position the match of one thread.
// Long stretches repeat at just under the window, so a part whose lead-in
// fell short would miss sources; between them runs, text, a short period
// (for -d 9) and random bytes; -f2 makes runs give up their match, where
// walks follow the tree.
TEST(ThreadPool, AnalysisInPartsGivesTheArraysOfOneThread) {
  std::vector<uint8_t> bytes;
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  auto repeatAt = [&bytes, &next](size_t period, size_t count) {
    for (size_t k = 0; k < count; ++k)
      bytes.push_back(bytes.size() >= period && k >= period ? bytes[bytes.size() - period]
                                                            : static_cast<uint8_t>(next() >> 24));
  };
  while (bytes.size() < (3u << 19) + 77777) {
    repeatAt(32768 - 5, 250000);
    for (int step = 0; step < 40; ++step) {
      switch (next() >> 30) {
        case 0:
          bytes.insert(bytes.end(), 20 + (next() >> 22) % 700, 0);
          break;
        case 1:
          for (const char* c = "the block of a deflate stream "; *c; ++c) bytes.push_back(static_cast<uint8_t>(*c));
          break;
        case 2:
          repeatAt(2048 - 3, 3000);
          break;
        default:
          for (int k = 0; k < 40; ++k) bytes.push_back(static_cast<uint8_t>(next() >> 24));
          break;
      }
    }
  }
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/input";
  WriteFileBytes(path, bytes);
  ThreadPool pool(3);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-f2"}, {"-d", "9"}}) {
    AnalyseForTest(path, options);
    const FileAnalysis& alone = Current().file;
    MatchAnalyser inParts(Current().settings, &pool);
    FileAnalysis file;
    FileEntry entry{};
    entry.fullPath = path.c_str();
    entry.storedName = path.c_str();
    SilentProgress silent;
    AnalyseFile(inParts, file, entry, silent, Current().settings.latesttime);
    ASSERT_EQ(file.fileSize, alone.fileSize);
    for (uint32_t i = 0; i < file.fileSize; ++i) {
      ASSERT_EQ(file.MatchLen[i], alone.MatchLen[i]) << i;
      ASSERT_EQ(file.FileInfo[i].source, alone.FileInfo[i].source) << i;
    }
    FreeAnalysisArrays();
  }
  RemoveTree(dir);
}

// A pool whose workers are all busy leaves every batch to its caller, whose
// jobs then run in their order: -o lets go the shaken starts that a gain before
// them makes useless, the refinement's first two phases run one after the
// other, and the member is still the one of one thread. obj1 has a block of
// over 16 KiB and a shaken start that gains.
TEST(ThreadPool, APoolWithoutFreeWorkersGivesTheMemberOfOneThread) {
  ThreadPool pool(3);
  // Each worker holds a job until the member is written.
  std::atomic<bool> written{false};
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{written};
  std::atomic<uint32_t> busy{0};
  for (uint32_t w = 0; w < 3; ++w) {
    pool.Add([&] {
      ++busy;
      while (!written.load()) std::this_thread::yield();
    });
  }
  while (busy.load() < 3) std::this_thread::yield();
  const std::string path = VELMORZE_SOURCE_DIR "/tests/fixtures/corpus/obj1";
  const std::vector<uint8_t> alone = EncodeFile(path, {"-o"}).data;
  FileEntry entry = AnalyseForTest(path, {"-o"});
  Encoder pooled(Current().settings, Current().console, &pool);
  pooled.BeginFile(Current().file);
  std::vector<uint8_t> member;
  testing::internal::CaptureStdout();
  pooled.CompressFile(entry, pooled.PrePartition(), member);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(member, alone);
  FreeAnalysisArrays();
}

}  // namespace
