// The clean-up and the break handler's event filter. The driver itself is
// exercised end to end by the scripts under tests/e2e.
#include "app/cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/progress.h"
#include "app/text_store.h"
#include "io/big_file.h"
#include "model/analysis.h"
#include "zip/archive.h"
#include "zip/zip_records.h"

namespace {

namespace fs = std::filesystem;

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir = fs::temp_directory_path() /
          ("velmorze_cleanup_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(stamp));
    fs::create_directories(dir);
    ResetRunState();
  }
  void TearDown() override {
    ResetRunState();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string Touch(const char* name) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << "x";
    return path;
  }

  static void SetName(char* target, const std::string& path) {
    ASSERT_LT(path.size(), sizeof(archiveName));
    std::memcpy(target, path.c_str(), path.size() + 1);
  }

  fs::path dir;
};

// Which files survive, by exit code and by whether the run created the archive.
TEST_F(CleanupTest, DeletesStagingAlwaysAndTheArchiveOnlyAfterAFailureOfTheRunThatMadeIt) {
  struct Case {
    int code;
    bool created;
    bool archiveSurvives;
  };
  const Case cases[] = {{0, true, true}, {2, true, false}, {5, true, false}, {2, false, true}, {0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " created " << c.created);
    ResetRunState();
    SetName(stagingName, Touch("VMZ0001.tmp"));
    SetName(archiveName, Touch("out.zip"));
    archiveCreated = c.created;
    Cleanup(c.code);
    EXPECT_FALSE(fs::exists(dir / "VMZ0001.tmp"));
    EXPECT_EQ(fs::exists(dir / "out.zip"), c.archiveSurvives);
  }
}

// Everything owned is released and forgotten, so a second clean-up finds nothing.
TEST_F(CleanupTest, ReleasesEveryOwnerOnceEvenWhenCalledTwice) {
  const std::string staging = Touch("VMZ0002.tmp");
  SetName(stagingName, staging);
  currentStream = QuickOpen(staging.c_str(), "ab", true, false);
  secondStream = QuickOpen((dir / "out.zip").string().c_str(), "wb", true, true);
  SetName(archiveName, (dir / "out.zip").string());
  archiveCreated = true;
  ASSERT_EQ(secondStream->fwrite("pending", 1, 7), 7u);  // still in the buffer
  textStore = new TextBuffers;
  textStore->AddText("name", true, true);
  uint32_t percent = 0;
  const char* text = nullptr;
  progressMeter = QuickInit("", 10, &percent, &text);
  centralEntries = static_cast<ZIPCENTENT*>(std::calloc(1, sizeof(ZIPCENTENT)));
  localEntries = static_cast<ZIPLOCENT*>(std::calloc(1, sizeof(ZIPLOCENT)));

  Cleanup(2);
  EXPECT_EQ(currentStream, nullptr);
  EXPECT_EQ(secondStream, nullptr);
  EXPECT_EQ(textStore, nullptr);
  EXPECT_EQ(progressMeter, nullptr);
  EXPECT_EQ(centralEntries, nullptr);
  EXPECT_EQ(localEntries, nullptr);
  EXPECT_EQ(FileBuffer, nullptr);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  EXPECT_NO_THROW(Cleanup(2));
}

TEST(BreakHandlerTest, OtherEventsAreLeftToTheSystem) {
  ResetRunState();
  for (DWORD event : {DWORD{2}, DWORD{5}, DWORD{6}}) {
    EXPECT_EQ(BreakHandler(event), FALSE);
  }
  EXPECT_FALSE(breakFlag.load());
  EXPECT_NO_THROW(CheckBreak());
  breakFlag.store(true);
  EXPECT_THROW(CheckBreak(), const char*);
  ResetRunState();
}

}  // namespace
