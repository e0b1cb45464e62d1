// The option values of one run, read from the command line (app/options) and
// read-only afterwards: whatever reads them is given them.
#pragma once

#include <cstdint>

enum class CopyRoutine : uint8_t { Standard, Athlon };

// The two switches that -x packs into xvalue.
inline constexpr uint32_t kXDropFirstOnly = 1;    // block costing drops a dear match's first position only
inline constexpr uint32_t kXCutStrictlyShorter = 2;  // the cut-back pass takes strictly shorter earlier matches

struct Settings {
  int32_t numsplits = 120;                          // -s: equal fractions at which splitting tries its cuts, 3..8192
  CopyRoutine copyroutine = CopyRoutine::Standard;  // -a: the routine behind CopyBlock
  uint32_t runthreshold = 258;                      // -f: run threshold of the match analysis, 2..258
  uint32_t window = 32768;                          // -d: largest match distance
  uint32_t stagecount = 8;                          // number of the last progress stage of a file
  bool noprepartition = false;                      // -n: skip the equal-partition search
  bool optimal = false;                             // -o: each dynamic block's parse also from a shortest-path search
  uint32_t xvalue = 0;                              // -x: kXDropFirstOnly | kXCutStrictlyShorter
  uint32_t threads = 0;                             // -t: workers at most, 1..256; 0 for one per processor
  bool large = false;                               // -l: files over 64 MiB are compressed in parts
  bool recurse = false;                             // -r
  bool verbose = false;                             // -v
  bool yes = false;                                 // -y
  bool recompress = false;                          // -z: the arguments are archives to recompress in place
  bool update = false;                              // -u: unchanged files keep their members of the existing archive
  // SOURCE_DATE_EPOCH in FILETIME units (100 ns since 1601, UTC): no member
  // is dated later than this; 0 when it is not set.
  uint64_t latesttime = 0;

  // With a match dearer than its literals, block costing turns only its
  // first position into a literal, not all of them.
  bool DropsFirstPositionOnly() const { return (xvalue & kXDropFirstOnly) != 0; }
  // The cut-back pass moves a match onto an earlier one only when that one is
  // strictly shorter, not also when it is as long.
  bool CutsStrictlyShorter() const { return (xvalue & kXCutStrictlyShorter) != 0; }
};

// The settings of a run given no options.
inline constexpr Settings kDefaultSettings{};
