// Runs the analysis and the encoder on one file in-process, as the driver
// does, and returns the member data the staging file received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/file_table.h"
#include "app/progress.h"
#include "deflate/encoder.h"
#include "matchfinder/analysis.h"

struct EncodedMember {
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t size = 0;
  uint32_t crc32 = 0;
  std::vector<uint8_t> data;       // raw Deflate stream, or the file itself when stored
  std::vector<BlockInfo> blocks;   // the block list as the verbose report shows it (empty when stored)
  std::vector<BlockInfo> written;  // every block written, also when the member was then stored
  std::string output;              // what the run printed
};

// options: the program's own option words, e.g. {"-n", "-s3"}; afterAnalysis,
// when given, runs once the file has been read and analysed, before any block
// is written.
EncodedMember EncodeFile(const std::string& path, const std::vector<std::string>& options,
                         const std::function<void()>& afterAnalysis = {});

// The harness's one file in work: its analysis, and the analyser and encoder
// that worked on it, all reporting to the harness's own console line.
struct TestFile {
  Settings settings;  // as PrepareRun last set them
  ConsoleProgressLine console;
  FileAnalysis file;
  MatchAnalyser analyser;
  Encoder encoder;
  TestFile();
};
TestFile& Current();

// Releases the current file's analysis and working lengths.
void FreeAnalysisArrays();

// Sets Current()'s settings from the option words, as the driver's parser
// reads them, and the copy routine as the driver does at start-up.
const Settings& PrepareRun(const std::vector<std::string>& options);

// Analyses one file into Current() and leaves the per-position arrays in
// place (free them with FreeAnalysisArrays), the encoder's working lengths
// set up from them; returns the file's entry as the analysis filled it.
FileEntry AnalyseForTest(const std::string& path, const std::vector<std::string>& options);

// Analyses and partitions one file (pre-partitioning, splitting, merging) and
// returns the block list; the arrays stay in place.
std::vector<BlockInfo> PartitionForTest(const std::string& path, const std::vector<std::string>& options);

// The block list as "type/passes/offset/length/bits" joined by ";".
std::string DescribeBlocks(const std::vector<BlockInfo>& blocks);

// True when the encoder's ParseLen and ScratchLen equal MatchLen over the whole current file.
bool WorkingLengthsEqualMatchLen();

// A fresh directory under the temporary directory, removed with RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Sets a file's modification time, also beyond 2038 on 32-bit hosts.
void SetModificationTime(const std::string& path, std::chrono::sys_seconds time);
