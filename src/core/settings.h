// The option values, set once from the command line and read-only afterwards.
#pragma once

#include <cstdint>

enum class CopyRoutine : uint8_t { Standard, Athlon };

struct Settings {
  int32_t numsplits;        // -s: equal fractions at which splitting tries its cuts, 3..8192
  CopyRoutine copyroutine;  // -a: the routine behind CopyBlock
  uint32_t runthreshold;    // -f: run threshold of the match analysis, 2..258
  uint32_t window;          // -d: largest match distance
  uint32_t stagecount;      // number of the last progress stage of a file
  bool noprepartition;      // -n: skip the equal-partition search
  bool optimal;             // -o: each dynamic block's parse also from a shortest-path search
  uint32_t xvalue;          // -x: bit 0 read by block costing, bit 1 by the match analysis
  uint32_t threads;         // -t: workers at most, 1..256; 0 for one per processor
  bool recurse;             // -r
  bool verbose;             // -v
  bool yes;                 // -y
  bool recompress;          // -z: the arguments are archives to recompress in place
  bool update;              // -u: unchanged files keep their members of the existing archive
  // SOURCE_DATE_EPOCH in FILETIME units (100 ns since 1601, UTC): no member
  // is dated later than this; 0 when it is not set.
  uint64_t latesttime;
};

extern Settings settings;

void SetDefaultSettings();
