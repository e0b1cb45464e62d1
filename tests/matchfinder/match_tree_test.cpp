#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "matchfinder/match_tree.h"
#include "support/encode_harness.h"

namespace {

// A tree that holds every position from the file's start gives each later
// position the search path of a tree begun one window before it: -o's
// sources of a range depend on its bytes alone, however its tree began.
TEST(MatchTree, SearchPathsDoNotDependOnWhereTheTreeBegan) {
  const std::string dir = MakeTempDir();
  // Few symbols and many repeats, so that the trees run deep.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes;
  const std::vector<std::string> words = {"ab", "aab", "abab", "ba", "bba", "aaaaaaaa", "abba"};
  while (bytes.size() < 200000) {
    if (rng() % 50 == 0 && bytes.size() > 1000) {
      const size_t from = rng() % (bytes.size() - 600);
      bytes.insert(bytes.end(), bytes.begin() + from, bytes.begin() + from + 300 + rng() % 300);
    } else {
      const std::string& word = words[rng() % words.size()];
      bytes.insert(bytes.end(), word.begin(), word.end());
    }
  }
  WriteFileBytes(dir + "/input", bytes);
  AnalyseForTest(dir + "/input", {});
  const FileAnalysis& file = Current().file;
  const uint32_t size = file.fileSize;
  const uint32_t window = 32768;

  MatchTree early;
  early.Begin(file.FileBuffer, file.FileInfo, size, window, 0);
  MatchTree late;
  std::vector<TreeMatch> pathEarly(4096);
  std::vector<TreeMatch> pathLate(4096);
  uint32_t next = 0;
  for (const uint32_t start : {40000u, 97001u, 150000u, size - 300}) {
    for (; next < start; ++next) early.Insert(next);
    late.Begin(file.FileBuffer, file.FileInfo, size, window, start - window);
    for (uint32_t p = start - window; p < start; ++p) late.Insert(p);
    for (uint32_t p = start; p < start + 300; ++p) {
      uint32_t countEarly = 0;
      uint32_t countLate = 0;
      const TreeMatch a = early.Insert(p, pathEarly.data(), &countEarly, 4096);
      const TreeMatch b = late.Insert(p, pathLate.data(), &countLate, 4096);
      ASSERT_EQ(countEarly, countLate) << "at " << p;
      ASSERT_EQ(a.length, b.length) << "at " << p;
      ASSERT_EQ(a.source, b.source) << "at " << p;
      for (uint32_t k = 0; k < countEarly; ++k) {
        ASSERT_EQ(pathEarly[k].length, pathLate[k].length) << "at " << p;
        ASSERT_EQ(pathEarly[k].source, pathLate[k].source) << "at " << p;
      }
    }
    next = start + 300;
  }
  FreeAnalysisArrays();
  RemoveTree(dir);
}

}  // namespace
