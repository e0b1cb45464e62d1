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

#include "core/failure.h"
#include "io/big_file.h"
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

// The run's own files go whatever the outcome; the archive itself is never touched.
TEST_F(CleanupTest, DeletesOnlyTheFilesOfTheRun) {
  for (int code : {0, 2, 5}) {
    for (bool partial : {true, false}) {
      SCOPED_TRACE(testing::Message() << "code " << code << " partial " << partial);
      ResetRunState();
      SetName(stagingName, Touch("VMZ0001.tmp"));
      SetName(archiveName, Touch("out.zip"));
      if (partial) SetName(partialArchiveName, Touch("VMZ0002.tmp"));
      Cleanup(code);
      EXPECT_FALSE(fs::exists(dir / "VMZ0001.tmp"));
      EXPECT_FALSE(fs::exists(dir / "VMZ0002.tmp"));
      EXPECT_TRUE(fs::exists(dir / "out.zip"));
      EXPECT_EQ(stagingName[0], '\0');
      EXPECT_EQ(partialArchiveName[0], '\0');
    }
  }
}

// A file already gone is no failure; one that cannot be deleted is named,
// after the other has been deleted all the same.
TEST_F(CleanupTest, NamesAFileThatCouldNotBeDeleted) {
  SetName(stagingName, (dir / "VMZ0003.tmp").string());  // never made
  EXPECT_NO_THROW(Cleanup(0));

  const fs::path stuck = dir / "VMZ0004.tmp";
  fs::create_directories(stuck / "inside");  // a directory is no file to delete
  SetName(stagingName, stuck.string());
  SetName(partialArchiveName, Touch("VMZ0005.tmp"));
  try {
    Cleanup(2);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    const std::string text = failure.what();
    EXPECT_EQ(text.rfind("Could not delete the temporary file: \"" + stuck.string() + "\": ", 0), 0u) << text;
  }
  EXPECT_FALSE(fs::exists(dir / "VMZ0005.tmp"));
}

// Everything owned is released and forgotten, so a second clean-up finds nothing.
TEST_F(CleanupTest, ReleasesEveryOwnerOnceEvenWhenCalledTwice) {
  const std::string staging = Touch("VMZ0002.tmp");
  SetName(stagingName, staging);
  currentStream = QuickOpen(staging.c_str(), "ab", true, false);
  secondStream = QuickOpen((dir / "VMZ0003.tmp").string().c_str(), "wb", true, true);
  SetName(partialArchiveName, (dir / "VMZ0003.tmp").string());
  ASSERT_EQ(secondStream->fwrite("pending", 1, 7), 7u);  // still in the buffer
  centralEntries = static_cast<ZIPCENTENT*>(std::calloc(1, sizeof(ZIPCENTENT)));
  localEntries = static_cast<ZIPLOCENT*>(std::calloc(1, sizeof(ZIPLOCENT)));

  Cleanup(2);
  EXPECT_EQ(currentStream, nullptr);
  EXPECT_EQ(secondStream, nullptr);
  EXPECT_EQ(centralEntries, nullptr);
  EXPECT_EQ(localEntries, nullptr);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dir / "VMZ0003.tmp"));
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
