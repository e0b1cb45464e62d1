#include "app/helper_pool.h"

#include <gtest/gtest.h>

#include "deflate/encoder.h"
#include "support/encode_harness.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every job runs once; no two jobs of a batch run at once on the same seat;
// seats stay below the batch's limit.
TEST(HelperPool, EveryJobRunsOnceOnASeatOfItsOwn) {
  for (const uint32_t freeCores : {0u, 1u, 7u}) {
    HelperPool pool(7, freeCores);
    for (const uint32_t seats : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(freeCores) + " free cores, " + std::to_string(seats) + " seats");
      std::vector<std::atomic<uint32_t>> runs(500);
      std::vector<std::atomic<bool>> seatBusy(8);
      std::atomic<bool> shared{false};
      std::atomic<bool> tooHigh{false};
      pool.Run(500, seats, [&](uint32_t index, uint32_t seat) {
        if (seat >= seats) {
          tooHigh = true;
          return;
        }
        if (seatBusy[seat].exchange(true)) shared = true;
        volatile uint32_t spin = 0;
        for (uint32_t i = 0; i < 2000; ++i) spin = spin + i;
        ++runs[index];
        seatBusy[seat] = false;
      });
      EXPECT_FALSE(shared);
      EXPECT_FALSE(tooHigh);
      for (uint32_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1u) << i;
    }
  }
}

// With no free core the caller does all the work; a core given back lets a
// helper in.
TEST(HelperPool, HelpersWorkOnlyOnFreeCores) {
  HelperPool pool(4, 0);
  std::atomic<uint32_t> onHelpers{0};
  pool.Run(200, 5, [&](uint32_t, uint32_t seat) {
    if (seat != 0) ++onHelpers;
  });
  EXPECT_EQ(onHelpers.load(), 0u);
  pool.AddFreeCore();
  // The caller takes job 0 and waits in it until a helper has run job 1.
  std::atomic<uint32_t> seatOfSecond{99};
  pool.Run(2, 2, [&](uint32_t index, uint32_t seat) {
    if (index == 0) {
      while (seatOfSecond.load() == 99) std::this_thread::yield();
    } else {
      seatOfSecond = seat;
    }
  });
  EXPECT_EQ(seatOfSecond.load(), 1u);
}

// A failing job stops the batch: the jobs not yet taken are dropped, and the
// failure reaches the caller once the running ones are done, from the
// caller's own job or a helper's; the pool goes on with the next batch.
TEST(HelperPool, AFailureReachesTheCaller) {
  HelperPool pool(3, 3);
  uint32_t ran = 0;
  try {
    // One seat: the caller alone, so what is dropped is exact.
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

// The block search on a team gives the blocks of one thread, also when every
// second part of a split is evaluated again from what the serial search
// hands over.
TEST(HelperPool, SplittingOnATeamGivesTheBlocksOfOneThread) {
  HelperPool pool(5, 5);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-n", "-s40"}, {"-x3", "-s9"}}) {
    for (const char* name : {"corpus/paper5", "corpus/obj1", "inputs/period-185"}) {
      const std::string path = std::string(VELMORZE_SOURCE_DIR "/tests/fixtures/") + name;
      SCOPED_TRACE(path);
      const std::string alone = DescribeBlocks(PartitionForTest(path, options));
      for (const bool replay : {false, true}) {
        AnalyseForTest(path, options);
        Encoder teamed(Current().console, &pool);
        teamed.replaySecondParts = replay;
        teamed.BeginFile(Current().file);
        testing::internal::CaptureStdout();
        const uint32_t n = teamed.PrePartition();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(DescribeBlocks({teamed.BlockList.begin(), teamed.BlockList.begin() + n}), alone) << replay;
      }
      FreeAnalysisArrays();
    }
  }
}

}  // namespace
