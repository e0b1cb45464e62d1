// The analysis compared with a plain, unoptimised rendering of its four
// passes (no word-wise compares, no remembered candidates), on inputs that
// exercise the chain walks and the repeated cutting of matches.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "matchfinder/analysis.h"
#include "support/encode_harness.h"

namespace {

// Marks "no earlier position". No input here is large enough for it to be a real index.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One entry for each input position: the match length, 0 for none, and the absolute position it
// copies from. A source can stay set after its length has become 0, and the comparison includes
// it.
struct Reference {
  std::vector<uint32_t> length;
  std::vector<uint32_t> source;
};

Reference Analyse(const std::vector<uint8_t>& b, uint32_t window, uint32_t runThreshold, bool strict) {
  const uint32_t size = static_cast<uint32_t>(b.size());
  std::vector<uint32_t> chain(size, kNone);
  Reference r{std::vector<uint32_t>(size, 0), std::vector<uint32_t>(size, kNone)};
  std::vector<uint32_t>& len = r.length;
  std::vector<uint32_t>& src = r.source;
  std::map<uint32_t, uint32_t> last;
  // First pass: each position is linked to the latest earlier one with the same three bytes. A
  // link longer than the window is left out, which also ends every later walk through that
  // position.
  for (uint32_t i = 0; i + 2 < size; ++i) {
    const uint32_t key = b[i] | b[i + 1] << 8 | b[i + 2] << 16;
    auto found = last.find(key);
    if (found != last.end() && i - found->second <= window) {
      chain[i] = src[i] = found->second;
      len[i] = 3;
    }
    last[key] = i;
  }
  for (uint32_t p = 0; p < size;) {
    if (len[p] < 3) {
      ++p;
      continue;
    }
    uint32_t n = 1;
    while (p + n < size && b[p + n] == b[p]) ++n;
    // Inside a run each position copies from the one before it. In a run of 10 at p, p + 1 gets
    // length 9 and p + 7 gets 3; the last two are too short and keep what they had.
    for (uint32_t j = 1; j + 3 <= n; ++j) {
      len[p + j] = std::min(n - j, 258u);
      src[p + j] = p + j - 1;
    }
    if (n > runThreshold && p - src[p] >= 65) len[p] = 0;
    p += n;
  }
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t l = len[i];
    if (l == 258 || src[i] == kNone) continue;
    for (uint32_t x = src[i]; x != kNone && i - x <= window; x = chain[x]) {
      bool pass = true;
      if (i + l < size) {
        if (x + l < 3) {
          pass = false;
        } else {
          // For l of 3 or more, the last byte compared is the one that a longer match needs, so
          // this skips only candidates that cannot win. When the run pass has set l to 0, the four
          // bytes are i - 3 to i, and the test then influences the result.
          for (uint32_t k = 0; k < 4; ++k) pass = pass && b[i + l - 3 + k] == b[x + l - 3 + k];
        }
      }
      if (!pass) continue;
      uint32_t m = 3;
      while (m < std::min(258u, size - i) && b[i + m] == b[x + m]) ++m;
      if (m > l) {
        src[i] = x;
        len[i] = l = m;
        // Position x has finished its own walk. An earlier string sharing more than m bytes with i
        // would share at least m with x, which is more than x found, so going on is not
        // worthwhile.
        if (m == 258 || m > len[x]) break;
      }
    }
  }
  // The last pass goes backwards, so the length at i has already been cut by all later positions
  // when it is used. Earlier matches that reach past i are cut to end there unless they are
  // longer, or equally long under strict. For a longer match at i = 15, one of 8 at q = 10 becomes
  // 5; one at q = 13 would become 0.
  for (uint32_t i = size; i-- > 0;) {
    const uint32_t l = len[i];
    if (l < 3) continue;
    for (uint32_t q = i > 257 ? i - 257 : 0; q < i; ++q) {
      const uint32_t m = len[q];
      if (m < 3 || q + m <= i || (strict ? m >= l : m > l)) continue;
      const uint32_t n = i - q < 3 ? 0 : i - q;
      len[q] = n;
      if (n == 0) continue;
      // A shortened match may also occur nearer. The chain runs from the nearest candidate
      // backwards and guarantees the first three bytes, so the comparison starts at 3 and stops
      // before the old source.
      for (uint32_t x = chain[q]; x != kNone && x > src[q]; x = chain[x]) {
        bool equal = b[q + n - 1] == b[x + n - 1];
        for (uint32_t k = 3; equal && k < n - 1; ++k) equal = b[q + k] == b[x + k];
        if (equal) {
          src[q] = x;
          break;
        }
      }
    }
  }
  return r;
}

std::vector<uint8_t> Input(int kind, uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    switch (kind) {
      case 0:  // runs of zeros, each ended by one other byte
        bytes.insert(bytes.end(), 100, 0);
        bytes.push_back(static_cast<uint8_t>(1 + rng() % 255));
        break;
      case 1:  // a few symbols with long repeats
        // Index 2 picks the zero byte, so the input has three symbols.
        bytes.push_back(static_cast<uint8_t>("ab\0"[rng() % 3]));
        break;
      case 2: {  // text-like words
        const char* words[] = {"deflate ", "the ", "block ", "of ", "a ", "data\n", "  "};
        for (const char* c = words[rng() % 7]; *c; ++c) bytes.push_back(static_cast<uint8_t>(*c));
        break;
      }
      case 4:  // a bitmap: runs of two values, of every length, and a stray byte now and then
        bytes.insert(bytes.end(), 1 + rng() % (rng() % 4 == 0 ? 700 : 40), (rng() & 1) ? 0xFF : 0x00);
        if (rng() % 16 == 0) bytes.push_back(static_cast<uint8_t>(rng()));
        break;
      case 5: {  // stretches of period 2, 3 and 8
        static const uint32_t kPeriods[] = {2, 3, 8};
        const uint32_t period = kPeriods[rng() % 3];
        uint8_t pattern[8];
        for (uint8_t& b : pattern) b = static_cast<uint8_t>("xyz"[rng() % 3]);
        const uint32_t count = 3 + static_cast<uint32_t>(rng() % 500);
        for (uint32_t k = 0; k < count; ++k) bytes.push_back(pattern[k % period]);
        break;
      }
      case 6:  // runs longer than the window between short ones
        if (rng() % 5 == 0) {
          bytes.insert(bytes.end(), 33000 + rng() % 40000, 0);
        } else {
          bytes.insert(bytes.end(), 1 + rng() % 300, 0);
        }
        bytes.push_back(static_cast<uint8_t>(1 + rng() % 2));
        break;
      default:  // random islands, runs and copies
        // Kind 3 comes here, since no case names it. The copy length is limited to the bytes
        // present before copying, so it never reads what it appends.
        if (rng() % 3 == 0 && bytes.size() > 10) {
          const size_t from = rng() % bytes.size();
          const size_t count = std::min<size_t>(3 + rng() % 300, bytes.size() - from);
          for (size_t k = 0; k < count; ++k) bytes.push_back(bytes[from + k]);
        } else {
          bytes.insert(bytes.end(), 1 + rng() % 40, static_cast<uint8_t>(rng()));
        }
        break;
    }
  }
  bytes.resize(size);
  return bytes;
}

TEST(AnalysisReference, FastPassesGiveThePlainPassesResult) {
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/input";
  struct Options {
    std::vector<std::string> words;
    uint32_t window;
    uint32_t runThreshold;
    bool strict;
  };
  const Options optionSets[] = {{{}, 32768, 258, false},
                                {{"-f2", "-x2"}, 32768, 2, true},
                                {{"-d", "9"}, 2048, 258, false}};
  for (int kind = 0; kind < 7; ++kind) {
    for (const Options& options : optionSets) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " window " + std::to_string(options.window));
      // Kind 6 has runs of up to 72999 bytes, so 12000 bytes could lie within a single one.
      const uint32_t size = kind == 6 ? 400000 : 12000;
      const std::vector<uint8_t> bytes = Input(kind, size, 40u + static_cast<uint32_t>(kind));
      WriteFileBytes(path, bytes);
      AnalyseForTest(path, options.words);
      const Reference expected = Analyse(bytes, options.window, options.runThreshold, options.strict);
      for (uint32_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(Current().file.MatchLen[i], expected.length[i]) << i;
        ASSERT_EQ(Current().file.FileInfo[i].source, expected.source[i]) << i;
      }
    }
  }
  FreeAnalysisArrays();
  RemoveTree(dir);
}

// The file-sized prefix table must give the full table's chains. Random bytes
// of 32 symbols fill it with strings that often share two of their three
// bytes, all within the window; random bytes of 256 symbols fill it as far as
// it gets, on both sides of the size where one table gives way to the other.
TEST(AnalysisReference, ChainsAreTheSameWithEitherPrefixTable) {
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/input";
  struct Case {
    uint32_t size;
    uint32_t symbols;
  };
  std::vector<uint32_t> latest(kPrevTableEntries);
  for (const Case c : {Case{32768, 32}, Case{kSizedPrefixTableLimit, 256}, Case{kSizedPrefixTableLimit + 1, 256}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes of " + std::to_string(c.symbols) + " symbols");
    std::mt19937 rng(97);
    std::vector<uint8_t> bytes(c.size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng() % c.symbols);
    WriteFileBytes(path, bytes);
    AnalyseForTest(path, {});
    // The table is indexed by the whole 24-bit key and shared by the cases, so positions from the
    // previous input have to be cleared.
    std::fill(latest.begin(), latest.end(), kNone);
    for (uint32_t i = 0; i + 2 < c.size; ++i) {
      const uint32_t key = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16;
      // A distance of exactly 32768 still counts. The loop leaves out the last two positions,
      // where no three bytes begin.
      const uint32_t expected = latest[key] != kNone && i - latest[key] <= 32768 ? latest[key] : kNone;
      ASSERT_EQ(Current().file.FileInfo[i].chain, expected) << i;
      latest[key] = i;
    }
  }
  FreeAnalysisArrays();
  RemoveTree(dir);
}

}  // namespace
