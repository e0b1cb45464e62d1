// The largest file the program takes must fit a 32-bit process: its
// per-position arrays and, during the first pass, the 64 MiB prefix table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

#include "matchfinder/analysis.h"
#include "support/encode_harness.h"

namespace {

void WriteSeededFile(const std::string& path, uint32_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::mt19937 random(20240611u);
  std::string chunk(1u << 20, '\0');
  for (uint32_t done = 0; done < size; done += static_cast<uint32_t>(chunk.size())) {
    for (char& c : chunk) c = static_cast<char>(random() >> 24);
    ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), file), chunk.size());
  }
  ASSERT_EQ(std::fclose(file), 0);
}

class AddressSpace : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override {
    FreeAnalysisArrays();
    RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(AddressSpace, LargestAllowedFileGetsEveryAnalysisArray) {
  const std::string path = dir_ + "/largest.bin";
  WriteSeededFile(path, kMaxFileSize);

  // Random bytes keep the chains short, so the passes themselves are quick;
  // what is tested is that every allocation succeeds (a failure is thrown).
  std::string failure;
  FileEntry entry{};
  try {
    entry = AnalyseForTest(path, {});
  } catch (const std::runtime_error& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(entry.size, kMaxFileSize);
  EXPECT_EQ(Current().file.fileSize, kMaxFileSize);
  ASSERT_NE(Current().file.FileBuffer, nullptr);
  ASSERT_NE(Current().file.FileInfo, nullptr);
  ASSERT_NE(Current().file.MatchLen, nullptr);
  ASSERT_NE(Current().encoder.Lengths().ScratchLen, nullptr);
  // The ends of the arrays are really there.
  Current().file.FileBuffer[kMaxFileSize] = 1;
  Current().file.FileInfo[kMaxFileSize - 1].chain = 0;
  Current().file.MatchLen[kMaxFileSize - 1] = 0;
  Current().encoder.Lengths().ScratchLen[kMaxFileSize - 1] = 0;
}

}  // namespace
