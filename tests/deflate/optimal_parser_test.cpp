// The optimal parser and its pool: a parse is a valid one whose counts and
// bits are its own, and what a parser or a pool finds depends on its input
// alone, never on what the parser did before nor on the thread it ran on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/job_pool.h"
#include "deflate/optimal_parser.h"
#include "deflate/optimal_parsing.h"
#include "matchfinder/analysis.h"
#include "support/encode_harness.h"
#include "support/random.h"

namespace {

std::string Fixture(const char* name) { return std::string(VELMORZE_SOURCE_DIR) + "/tests/fixtures/corpus/" + name; }

// Jobs on threads of their own, every worker a thread.
class ThreadJobPool final : public JobPool {
 public:
  explicit ThreadJobPool(uint32_t count) : threads(count) {}
  uint32_t Size() const override { return threads; }
  void Run(uint32_t count, uint32_t workers, const std::function<void(uint32_t, uint32_t)>& job, uint64_t) override {
    std::atomic<uint32_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&](uint32_t worker) {
      for (uint32_t index; (index = next.fetch_add(1)) < count;) {
        try {
          job(index, worker);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(failureMutex);
          if (!failure) failure = std::current_exception();
        }
      }
    };
    std::vector<std::thread> helpers;
    for (uint32_t worker = 1; worker < workers; ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  const uint32_t threads;
};

class OptimalParserTest : public testing::Test {
 protected:
  void TearDown() override { FreeAnalysisArrays(); }
  // The analysed file as a parser takes it.
  OptimalFile Analyse(const char* name, uint32_t number) {
    AnalyseForTest(Fixture(name), {});
    const FileAnalysis& file = Current().file;
    return {file.FileBuffer, file.FileInfo, file.fileSize, kMaxWindow, number};
  }
};

// Every step of a parse is a literal or a match of the file's own bytes
// within the window; the counts are the steps' symbols and the end of
// block, and a dynamic parse's bits those of the cheapest code for them
// (its header's runs planned, but for the default stream's blocks).
void ExpectValidParse(const OptimalFile& file, const ParseRange& range, const OptimalParse& parse,
                      bool plannedRuns = true) {
  ASSERT_EQ(parse.steps.size(), size_t{range.stop - range.start} + 1 + kStepSlack);
  SymbolCounts counts{};
  for (uint32_t r = range.stop - range.start; r > 0;) {
    const uint32_t length = parse.steps[r] & kLengthMask;
    const uint32_t distance = parse.steps[r] >> kLengthBits;
    ASSERT_TRUE(length == 1 || (length >= kMinMatch && length <= kMaxMatch && length <= r)) << r;
    r -= length;
    const uint32_t p = range.start + r;
    if (length == 1) {
      ++counts.literals[file.bytes[p]];
      continue;
    }
    ASSERT_TRUE(distance >= 1 && distance <= file.window && distance <= p) << p;
    ASSERT_EQ(std::memcmp(file.bytes + p, file.bytes + p - distance, length), 0) << p;
    ++counts.literals[257 + LenCode[length]];
    ++counts.distances[DistCode[distance]];
  }
  ++counts.literals[kEndOfBlock];
  EXPECT_EQ(std::memcmp(&counts, &parse.counts, sizeof counts), 0);
  if (parse.type == kDynamicBlock) {
    BlockCode code;
    code.FinalWrite = true;
    code.PlanRuns = plannedRuns;
    EXPECT_EQ(BuildCheapestCode(code, counts.literals, counts.distances), parse.bits);
  }
}

// A written block's code searches further than a pass's: never dearer, at
// times cheaper, and its bits those of the code it leaves, which is
// complete, has a code for every symbol counted and leaves later builds'
// limits as they were.
TEST(CostModelTest, WrittenCodesAreNeverDearerThanThePassesCodes) {
  Random random(7411u);
  uint32_t cheaper = 0;
  for (uint32_t round = 0; round < 300; ++round) {
    SymbolCounts counts{};
    const uint32_t used = 20 + random() % 200;
    for (uint32_t i = 0; i < used; ++i) counts.literals[random() % 256] += 1 + (random() % 4 == 0 ? random() % 5000 : random() % 20);
    for (uint32_t i = 0; i < 10 + random() % 40; ++i) {
      counts.literals[257 + random() % 29] += 1 + random() % 300;
      counts.distances[random() % 30] += 1 + random() % 300;
    }
    counts.literals[kEndOfBlock] = 1;
    BlockCode code;
    code.FinalWrite = true;
    const uint32_t pass = BuildCheapestCode(code, counts.literals, counts.distances);
    code.PlanRuns = true;
    const uint32_t written = BuildWrittenCode(code, counts.literals, counts.distances);
    ASSERT_LE(written, pass) << "round " << round;
    ASSERT_EQ(CountedBits(code, counts.literals, counts.distances, kDynamicBlock), written) << "round " << round;
    for (uint32_t s = 0; s < 286; ++s) ASSERT_TRUE(counts.literals[s] == 0 || code.LitLenTable[s].len != 0) << s;
    for (uint32_t k = 0; k < 30; ++k) ASSERT_TRUE(counts.distances[k] == 0 || code.DistTable[k].len != 0) << k;
    for (const bool literal : {true, false}) {
      uint64_t kraft = 0;
      for (uint32_t s = 0; s < (literal ? 286u : 30u); ++s) {
        const uint32_t len = literal ? code.LitLenTable[s].len : code.DistTable[s].len;
        if (len != 0) kraft += uint64_t{1} << (kMaxCodeBits - len);
      }
      ASSERT_EQ(kraft, uint64_t{1} << kMaxCodeBits) << "round " << round << (literal ? " literals" : " distances");
    }
    ASSERT_EQ(code.MaxLiteralBits, kMaxCodeBits);
    ASSERT_EQ(code.MaxDistanceBits, kMaxCodeBits);
    if (written < pass) ++cheaper;
  }
  EXPECT_GT(cheaper, 30u);
}

// The same bits, symbols and steps over the range (entries past it are scratch).
bool SameParse(const ParseRange& range, const OptimalParse& a, const OptimalParse& b) {
  const size_t n = range.stop - range.start;
  return a.bits == b.bits && a.type == b.type && std::memcmp(&a.counts, &b.counts, sizeof a.counts) == 0 &&
         a.steps.size() > n && b.steps.size() > n &&
         std::equal(a.steps.begin() + 1, a.steps.begin() + static_cast<std::ptrdiff_t>(n) + 1, b.steps.begin() + 1);
}

TEST_F(OptimalParserTest, EveryChainGivesAValidParseOfItsOwn) {
  const OptimalFile file = Analyse("fields.c", 1);
  const ParseRange range{1000, file.size - 500};
  SymbolCounts model{};
  for (uint32_t p = range.start; p < range.stop; ++p) ++model.literals[file.bytes[p]];
  for (const ParseChain chain :
       {ParseChain::kBlockCode, ParseChain::kFileCode, ParseChain::kSymbolShares, ParseChain::kFixedCode}) {
    OptimalParser parser;
    parser.Attach(file, true);
    const OptimalParse parse = parser.ParseChainOf(chain, range, model, model, true);
    SCOPED_TRACE(static_cast<int>(chain));
    ExpectValidParse(file, range, parse);
    EXPECT_LT(parse.bits, 8 * (range.stop - range.start));
  }
}

// Polished under the code it is to be written with, a parse comes back
// only where that writes it smaller, as a valid parse whose bits are
// those of its own written code.
TEST_F(OptimalParserTest, PolishingGivesOnlyParsesWrittenSmaller) {
  uint32_t polished = 0;
  uint32_t number = 1;
  for (const char* name : {"fields.c", "grammar.lsp", "xargs.1", "cp.html", "paper4", "paper5", "obj1"}) {
    const OptimalFile file = Analyse(name, number++);
    const ParseRange range{0, file.size};
    SymbolCounts model{};
    for (uint32_t p = range.start; p < range.stop; ++p) ++model.literals[file.bytes[p]];
    OptimalParser parser;
    parser.Attach(file, true);
    const OptimalParse parse = parser.ParseChainOf(ParseChain::kBlockCode, range, model, model, true);
    SymbolCounts counts = parse.counts;
    --counts.literals[kEndOfBlock];
    const OptimalParse result = parser.PolishWritten(range, counts);
    SCOPED_TRACE(name);
    BlockCode code;
    code.FinalWrite = true;
    code.PlanRuns = true;
    const uint32_t before = BuildWrittenCode(code, parse.counts.literals, parse.counts.distances);
    if (!result.steps.empty()) {
      ++polished;
      const SymbolCounts after = result.counts;
      ASSERT_LT(result.bits, before);
      ASSERT_EQ(BuildWrittenCode(code, after.literals, after.distances), result.bits);
      OptimalParse asPass = result;
      asPass.type = kFixedBlock;  // its bits are checked above
      ExpectValidParse(file, range, asPass);
    }
    FreeAnalysisArrays();
  }
  EXPECT_GT(polished, 0u);
}

// A parser reused from range to range and file to file (its match tree and
// sources kept), or reading sources found for the whole file, parses a
// range as a fresh one does.
TEST_F(OptimalParserTest, WhatAParserDidBeforeChangesNoParse) {
  OptimalParser used;
  const OptimalFile other = Analyse("grammar.lsp", 1);
  used.Attach(other, true);
  used.ParseFromCode(nullptr, true, {0, other.size}, kInfiniteBits);

  const OptimalFile file = Analyse("fields.c", 2);
  used.Attach(file, true);
  used.ParseFromCode(nullptr, true, {100, 4000}, kInfiniteBits);
  SymbolCounts bytes{};
  for (uint32_t p = 100; p < 4000; ++p) ++bytes.literals[file.bytes[p]];
  used.RandomRestart({100, 4000}, bytes, kInfiniteBits, kDynamicBlock, 1, false);
  SourceStore whole;
  used.GatherSources(whole, 0, file.size, file.size);
  ASSERT_TRUE(whole.Holds(0, file.size));

  for (const ParseRange range : {ParseRange{4000, 9000}, ParseRange{200, 3000}, ParseRange{file.size - 300, file.size}}) {
    OptimalParser fresh;
    fresh.Attach(file, true);
    const OptimalParse expected = fresh.ParseFromCode(nullptr, true, range, kInfiniteBits);
    ExpectValidParse(file, range, expected, false);
    EXPECT_TRUE(SameParse(range, used.ParseFromCode(nullptr, true, range, kInfiniteBits), expected)) << range.start;
    const ParseRange sharedRange{range.start, range.stop, &whole};
    EXPECT_TRUE(SameParse(range, used.ParseFromCode(nullptr, true, sharedRange, kInfiniteBits), expected)) << range.start;
  }
}

// The file's sources found in parts, each by a parser of its own within one
// budget, are those one gather finds; a budget too small for them all
// leaves a part without a store and says so.
TEST_F(OptimalParserTest, SourcesFoundInPartsWithinABudgetAreThoseOfOneGather) {
  const OptimalFile file = Analyse("fields.c", 1);
  OptimalParser one;
  one.Attach(file, true);
  SourceStore whole;
  one.GatherSources(whole, 0, file.size, file.size);
  ASSERT_TRUE(whole.Holds(0, file.size));
  const auto sourcesAt = [](const SourceStore& store, uint32_t p) {
    std::vector<uint32_t> found;
    for (uint32_t k = store.firstSource[p - store.start]; k < store.firstSource[p - store.start + 1]; ++k) {
      found.push_back(uint32_t{store.sources[k].distance} << 16 | store.sources[k].packed);
    }
    return found;
  };
  const uint32_t cuts[] = {0, 2500, 7000, file.size};
  SourceBudget budget{whole.sources.size()};
  for (uint32_t part = 0; part + 1 < std::size(cuts); ++part) {
    OptimalParser parser;
    parser.Attach(file, true);
    SourceStore store;
    parser.GatherSources(store, cuts[part], cuts[part + 1], file.size, &budget);
    ASSERT_TRUE(store.Holds(cuts[part], cuts[part + 1]));
    for (uint32_t p = cuts[part]; p < cuts[part + 1]; ++p) ASSERT_EQ(sourcesAt(store, p), sourcesAt(whole, p)) << p;
  }
  EXPECT_FALSE(budget.Passed());

  SourceBudget small{whole.sources.size() - 1};
  SourceStore store;
  one.GatherSources(store, 0, file.size, file.size, &small);
  EXPECT_TRUE(small.Passed());
  EXPECT_FALSE(store.Holds(0, 1));
  // The parser goes on as one that never had a budget.
  SourceStore again;
  one.GatherSources(again, 0, file.size, file.size);
  EXPECT_EQ(again.sources.size(), whole.sources.size());
}

// The block search hands its parse jobs to the pool: the blocks it chooses
// and the parse it leaves are the same on a pool as alone (on this file the
// random restarts of several blocks gain, some in one batch).
TEST_F(OptimalParserTest, TheBlockSearchChoosesAsAloneInAPool) {
  const OptimalFile file = Analyse("obj1", 1);
  const FileAnalysis& analysis = Current().file;
  struct Result {
    std::vector<OptimalBlock> blocks;
    std::vector<uint16_t> lengths;
  };
  const auto choose = [&](JobPool* jobPool) {
    SilentProgress progress;
    std::vector<uint16_t> lengths(analysis.MatchLen, analysis.MatchLen + file.size);
    std::vector<FileInfoRecord> info(analysis.FileInfo, analysis.FileInfo + file.size);
    OptimalParsing optimal(jobPool, progress);
    optimal.BeginFile({file.bytes, info.data(), file.size, file.window, file.number}, true);
    optimal.ShareFileSources();
    Result result{optimal.ChooseBlocks({file.bytes, lengths.data(), info.data(), file.size}), {}};
    result.lengths = std::move(lengths);
    optimal.EndFile();
    return result;
  };
  const Result alone = choose(nullptr);
  ThreadJobPool jobPool(4);
  const Result together = choose(&jobPool);
  ASSERT_FALSE(alone.blocks.empty());
  ASSERT_EQ(together.blocks.size(), alone.blocks.size());
  for (size_t i = 0; i < alone.blocks.size(); ++i) {
    EXPECT_EQ(together.blocks[i].start, alone.blocks[i].start);
    EXPECT_EQ(together.blocks[i].end, alone.blocks[i].end);
    EXPECT_EQ(together.blocks[i].bits, alone.blocks[i].bits);
    EXPECT_EQ(together.blocks[i].type, alone.blocks[i].type);
  }
  EXPECT_EQ(alone.blocks.back().end, file.size);
  EXPECT_TRUE(together.lengths == alone.lengths);
}

}  // namespace
