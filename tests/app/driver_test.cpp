// The clean-up and the break handler's event filter. The driver itself is
// exercised end to end by the scripts under tests/e2e.
#include "app/cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"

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
    ASSERT_LT(path.size(), kPathLimit + 1);
    std::memcpy(target, path.c_str(), path.size() + 1);
  }

  fs::path dir;
  std::unique_ptr<RunFiles> files = std::make_unique<RunFiles>();
};

// The run's own files go whatever the outcome; the archive itself is never touched.
TEST_F(CleanupTest, DeletesOnlyTheFilesOfTheRun) {
  for (bool partial : {true, false}) {
    SCOPED_TRACE(testing::Message() << "partial " << partial);
    ResetRunState();
    files = std::make_unique<RunFiles>();
    SetName(files->stagingName, Touch("VMZ0001.tmp"));
    SetName(files->archiveName, Touch("out.zip"));
    if (partial) SetName(files->partialArchiveName, Touch("VMZ0002.tmp"));
    Cleanup(*files);
    EXPECT_FALSE(fs::exists(dir / "VMZ0001.tmp"));
    EXPECT_FALSE(fs::exists(dir / "VMZ0002.tmp"));
    EXPECT_TRUE(fs::exists(dir / "out.zip"));
    EXPECT_EQ(files->stagingName[0], '\0');
    EXPECT_EQ(files->partialArchiveName[0], '\0');
  }
}

// A file already gone is no failure; one that cannot be deleted is named,
// after the other has been deleted all the same.
TEST_F(CleanupTest, NamesAFileThatCouldNotBeDeleted) {
  SetName(files->stagingName, (dir / "VMZ0003.tmp").string());  // never made
  EXPECT_NO_THROW(Cleanup(*files));

  const fs::path stuck = dir / "VMZ0004.tmp";
  fs::create_directories(stuck / "inside");  // a directory is no file to delete
  SetName(files->stagingName, stuck.string());
  SetName(files->partialArchiveName, Touch("VMZ0005.tmp"));
  try {
    Cleanup(*files);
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
  SetName(files->stagingName, staging);

  Cleanup(*files);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_NO_THROW(Cleanup(*files));
}

// A run that fails with both of its files open, as the driver and the archive
// writer hold them: by the time the clean-up runs the owners have closed them
// (Windows deletes no open file), and the archive's pending bytes were never
// written.
TEST_F(CleanupTest, AFailedRunsOpenFilesAreClosedAndDeleted) {
  const std::string staging = Touch("VMZ0002.tmp");
  const std::string partial = (dir / "VMZ0003.tmp").string();
  SetName(files->stagingName, staging);
  SetName(files->partialArchiveName, partial);
  try {
    const StreamOwner stagingStream(QuickOpen(staging.c_str(), "ab", true, false));
    const StreamOwner archive(QuickOpen(partial.c_str(), "wb", true, true));
    ASSERT_EQ(archive->fwrite("pending", 1, 7), 7u);  // still in the buffer
    throw "Aborted";
  } catch (const char*) {
  }
  EXPECT_EQ(fs::file_size(partial), 0u);
  Cleanup(*files);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(partial));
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

// A break that comes once the archive is in place ends nothing: the handler
// takes it as handled, and the run goes on to its own end. (The clean-up is
// reported done before the break here, so that the handler need not wait.)
TEST(BreakHandlerTest, ABreakAfterTheRunSucceededIsHandled) {
  ResetRunState();
  ASSERT_TRUE(SetConsoleCtrlHandler(BreakHandler, TRUE));
  FinishBreak(true);
  EXPECT_EQ(BreakHandler(CTRL_C_EVENT), TRUE);
  EXPECT_TRUE(breakFlag.load());
  ResetRunState();
}

}  // namespace
