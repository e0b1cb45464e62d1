// Loading and analysing one input file: the per-position arrays that the
// whole encoder reads.
#pragma once

#include <cstdint>
#include <memory>

#include "core/settings.h"
#include "matchfinder/file_info.h"
#include "matchfinder/literal_index.h"
#include "matchfinder/match_tree.h"
#include "platform/winapi.h"

struct FileEntry;
class JobPool;
class ProgressSink;

inline constexpr uint32_t kMaxFileSize = 67108864;
inline constexpr uint32_t kPrevTableEntries = 1u << 24;
// Largest file whose prefix table is sized to it; its slots stay below the
// full table's, so no file's first pass needs more memory than the full table.
inline constexpr uint32_t kSizedPrefixTableLimit = 1u << 22;
static_assert(2 * kSizedPrefixTableLimit < kPrevTableEntries);

// One file's bytes and, for every position, the chain, the source and the
// longest-match length the analysis found. Built by MatchAnalyser; from then
// on the block search only reads it, and the writing of the file's blocks
// alone moves sources. One per file in work.
class FileAnalysis {
 public:
  FileAnalysis() = default;
  ~FileAnalysis() { Release(); }
  FileAnalysis(const FileAnalysis&) = delete;
  FileAnalysis& operator=(const FileAnalysis&) = delete;

  // Room for a file of size bytes, every record none and every length 0.
  void Allocate(uint32_t size);
  void Release();

  uint8_t* FileBuffer = nullptr;       // size + 1 bytes
  FileInfoRecord* FileInfo = nullptr;  // size records
  uint16_t* MatchLen = nullptr;        // the analysed lengths, kept unchanged by the encoder
  LiteralIndex literals;               // of FileBuffer and MatchLen, built once they are final
  uint32_t fileSize = 0;
  // The leading bytes that are the tail of what comes before a part of a
  // larger file: later positions match into them, the encoder writes none.
  uint32_t history = 0;
};

// Slots of the prefix table for a file of size bytes: 2^24 for the full
// table, else a power of two of at least twice the file's positions.
uint32_t PrefixTableSlots(uint32_t size);
// The most memory the analysis of a file of size bytes holds at once.
uint64_t AnalysisPeakBytes(uint32_t size);

inline constexpr uint32_t kCutSlots = 258;

// The cut-back pass's candidates for one match.
struct CutSlot {
  uint32_t owner;  // the position whose match the candidates belong to
  uint32_t count;
  uint32_t position[258];
  uint16_t agreed[258];
};

// The run counts of passes 3 and 4.
struct AnalysisRuns {
  std::unique_ptr<uint16_t[]> counts;  // ahead and behind
  std::unique_ptr<uint32_t[]> longer;
};

// The analysis's working memory, reused from file to file by one thread.
class MatchAnalyser {
 public:
  // With a pool, pass 3 runs in parts side by side on large files.
  // settings must outlive the analyser.
  explicit MatchAnalyser(const Settings& runSettings, JobPool* pool = nullptr)
      : settings(runSettings), jobPool(pool) {}

  // Analyses the bytes already in file (allocated to its size and filled),
  // its history included.
  void AnalyseBytes(FileAnalysis& file, ProgressSink& progress);

 private:
  template <typename Table>
  void LinkChains(const Table& table, uint32_t size, uint32_t window);
  void ChainPass(uint32_t size, uint32_t window);
  void RunPass(uint32_t size);
  AnalysisRuns CountRuns(uint32_t size);
  // From the end of a run of three or more (its last position with three of
  // its bytes ahead), the end of the nearest run of the same byte, this one
  // or earlier, that is at least wanted long.
  uint32_t RunReaching(uint32_t end, uint32_t wanted) const;
  // From a candidate x in a run of the walk's byte that cannot help, the next
  // one that might: the first in x's run, or in an earlier run, whose run
  // left is wanted long; none once the walk would go below lowest.
  uint32_t NextRunCandidate(uint32_t x, uint32_t wanted, uint32_t lowest) const;
  void WalkLongestMatch(uint32_t i, uint32_t size, uint32_t window);
  void LongestMatchPass(uint32_t size, uint32_t window);
  void TreeInParts(uint32_t size, uint32_t window, uint32_t parts);
  void TakeTreeMatch(uint32_t i, const TreeMatch& found);
  void FindNearerSource(uint32_t q, uint32_t n);
  void CutBackPass(uint32_t size);
  void BeginStage(uint64_t total);
  void EndStage();
  void AdvanceMeter();

  // The file in work.
  uint8_t* FileBuffer = nullptr;
  FileInfoRecord* FileInfo = nullptr;
  uint16_t* ParseLen = nullptr;  // the lengths being found: the file's MatchLen
  // Equal bytes from each position on and up to it, counted to a limit;
  // during passes 3 and 4 only.
  uint16_t* ahead = nullptr;
  uint16_t* behind = nullptr;
  uint32_t* longerRun = nullptr;  // at a run's end: the end of the nearest earlier, longer run of its byte
  ProgressSink* progress = nullptr;
  uint32_t stagePercent = 0;
  const char* stageText = nullptr;

  CutSlot cutCandidates[kCutSlots];
  MatchTree tree;
  const Settings& settings;
  JobPool* const jobPool;
};
