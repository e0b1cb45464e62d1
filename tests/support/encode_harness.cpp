/*
 * Drives the analysis and the encoder in-process over one shared TestFile, so settings,
 * per-position arrays and block list carry over from one call to the next. A run goes through
 * PrepareRun, AnalyseFile and BeginFile, then PrePartition and CompressFile, with stdout captured
 * around the steps that print. After success the arrays stay in place for the test to inspect
 * until FreeAnalysisArrays. After a thrown message or Failure they are released and the text is
 * rethrown as std::runtime_error. The remaining functions prepare temporary files and compare or
 * print results.
 */
#include "support/encode_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/cleanup.h"
#include "app/file_table.h"
#include "app/options.h"
#include "app/progress.h"
#include "core/copy_block.h"
#include "core/failure.h"
#include "huffman/block_code.h"
#include "io/big_file.h"
#include "matchfinder/analysis.h"
#include "matchfinder/deflate_tables.h"
#include "platform/winapi.h"
#include "app/file_loading.h"

namespace {

// The option words as the program's own parser reads them.
Settings ParsedSettings(const std::vector<std::string>& options) {
  // The parser expects a program name at index 0, so word i of options becomes argv[i + 1].
  std::vector<const char*> argv{"velmorze"};
  for (const std::string& word : options) argv.push_back(word.c_str());
  const int argc = static_cast<int>(argv.size());
  try {
    const ParsedOptions parsed = ParseOptions(argc, argv.data());
    // firstName equals argc when every word was taken as an option. With {"-n", "x"} argc is 3,
    // and a firstName of 2 reports options[1], "x". The failure is recorded without stopping, so
    // the settings are still returned.
    if (parsed.firstName != argc) {
      ADD_FAILURE() << "not an option: " << options[static_cast<size_t>(parsed.firstName) - 1];
    }
    return parsed.settings;
  } catch (const char* message) {
    // The parser throws bare C strings, which a handler for std::exception would not catch.
    throw std::runtime_error(message);
  }
}

// What the driver's clean-up would release after a failure; a meter left
// running goes when the console line begins the next file.
void ReleaseAfterFailure() { FreeAnalysisArrays(); }

}  // namespace

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmorze-test-XXXXXX").string();
#ifdef _WIN32
  // No mkdtemp there: _mktemp finds a free name and the directory claims it.
  if (!_mktemp(pattern.data()) || !std::filesystem::create_directory(pattern)) {
    throw std::runtime_error("mkdtemp failed");
  }
#else
  // mkdtemp replaces the six X characters in place, so pattern itself ends up holding the new
  // directory's name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
#endif
  return pattern;
}

void RemoveTree(const std::string& path) {
  // The error_code overload does not throw for a failed removal, so a tear-down can call this
  // whatever state the tree is in.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators deliver raw bytes and skip no white space. A file that cannot be
  // opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void SetModificationTime(const std::string& path, std::chrono::sys_seconds time) {
#ifdef _WIN32
  // The 32-bit runtime's own setter counts in 32-bit seconds and wraps after 2038.
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  // FILETIME counts 100 ns steps from 1601, so Unix second 0 becomes 116444736000000000. The sum
  // is done in 64 bits before it is split into two halves.
  const uint64_t ticks = static_cast<uint64_t>(time.time_since_epoch().count() + kSecondsFrom1601To1970) * 10000000u;
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The null arguments leave the creation and access times as they were.
  const bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &written);
  // The handle is closed before the throw, so a failed SetFileTime does not leak it.
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!set) throw std::runtime_error("SetFileTime failed");
#else
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(time));
#endif
}

// Members are built in declaration order: settings exists before the other constructors take it,
// and console before encoder does.
TestFile::TestFile() : console(true, settings), analyser(settings), encoder(settings, console) {}

TestFile& Current() {
  // Created on first use and never deleted, so references to it hold until the process ends and no
  // destructor runs at exit.
  static TestFile* const current = new TestFile;
  return *current;
}

void FreeAnalysisArrays() { Current().file.Release(); }

const Settings& PrepareRun(const std::vector<std::string>& options) {
  Settings& settings = Current().settings;
  // Assigned into the existing object, and only after parsing succeeded: a throw leaves the
  // previous settings untouched.
  settings = ParsedSettings(options);
  SelectCopyRoutine(settings.copyroutine);
  return settings;
}

FileEntry AnalyseForTest(const std::string& path, const std::vector<std::string>& options) {
  PrepareRun(options);
  FileEntry entry{};
  entry.fullPath = path.c_str();
  entry.storedName = path.c_str();
  // GoogleTest allows one stdout capture at a time, so each handler below ends this one before it
  // throws.
  testing::internal::CaptureStdout();
  try {
    AnalyseFile(Current().analyser, Current().file, entry, Current().console, Current().settings.latesttime);
    Current().encoder.BeginFile(Current().file);
  } catch (const char* message) {
    testing::internal::GetCapturedStdout();
    ReleaseAfterFailure();
    throw std::runtime_error(message);
  } catch (const Failure& failure) {
    testing::internal::GetCapturedStdout();
    ReleaseAfterFailure();
    throw std::runtime_error(failure.what());
  }
  testing::internal::GetCapturedStdout();
  // Both pointers borrow path's characters, which may be gone once the caller's expression ends,
  // so the returned entry must not carry them.
  entry.fullPath = entry.storedName = nullptr;
  return entry;
}

std::vector<BlockInfo> PartitionForTest(const std::string& path, const std::vector<std::string>& options) {
  AnalyseForTest(path, options);
  testing::internal::CaptureStdout();
  const uint32_t n = Current().encoder.PrePartition();
  testing::internal::GetCapturedStdout();
  const std::vector<BlockInfo>& list = Current().encoder.BlockList;
  // Only the first n elements belong to this plan. The result is a copy, so later runs do not
  // change it.
  return std::vector<BlockInfo>(list.begin(), list.begin() + n);
}

EncodedMember EncodeFile(const std::string& path, const std::vector<std::string>& options,
                         const std::function<void()>& afterAnalysis) {
  PrepareRun(options);

  FileEntry entry{};
  entry.fullPath = path.c_str();
  entry.storedName = path.c_str();

  EncodedMember member;
  testing::internal::CaptureStdout();
  uint32_t n = 0;
  Encoder& encoder = Current().encoder;
  try {
    AnalyseFile(Current().analyser, Current().file, entry, Current().console, Current().settings.latesttime);
    encoder.BeginFile(Current().file);
    // By now BeginFile has set up the working lengths, so the callback can inspect or alter them
    // before partitioning. An empty std::function tests false and is skipped.
    if (afterAnalysis) afterAnalysis();
    const uint32_t planned = encoder.PrePartition();
    n = encoder.CompressFile(entry, planned, member.data);
    // Under -o the list may be that of the second stream, which can be shorter.
    const size_t written = std::min<size_t>(planned, encoder.BlockList.size());
    // With 7 blocks planned and 5 left in the list, 5 are copied. This uses the planned count, not
    // n, so blocks are kept even for a member that ends up stored.
    member.written.assign(encoder.BlockList.begin(), encoder.BlockList.begin() + written);
  } catch (const char* message) {
    testing::internal::GetCapturedStdout();
    ReleaseAfterFailure();
    throw std::runtime_error(message);
  } catch (const Failure& failure) {
    testing::internal::GetCapturedStdout();
    ReleaseAfterFailure();
    throw std::runtime_error(failure.what());
  }
  member.output = testing::internal::GetCapturedStdout();

  member.method = entry.method;
  member.flags = entry.flags;
  member.size = static_cast<uint32_t>(entry.size);
  member.crc32 = entry.crc32;
  // A non-fatal check: the member is still returned when the sizes differ.
  EXPECT_EQ(member.data.size(), entry.compressedSize);
  member.blocks.assign(encoder.BlockList.begin(), encoder.BlockList.begin() + n);
  return member;
}

std::string DescribeBlocks(const std::vector<BlockInfo>& blocks) {
  std::string text;
  for (const BlockInfo& b : blocks) {
    if (!text.empty()) text += ';';
    // A block of type 2 with 3 passes, from 100 to 350, taking 900 bits, reads "2/3/100/250/900".
    // The fourth number is a length, not the end.
    text += std::to_string(b.type) + '/' + std::to_string(b.passes) + '/' + std::to_string(b.start) +
            '/' + std::to_string(b.end - b.start) + '/' + std::to_string(b.bits);
  }
  return text;
}

bool WorkingLengthsEqualMatchLen() {
  Encoder& encoder = Current().encoder;
  const uint32_t size = encoder.View().fileSize;
  const uint16_t* const analysed = encoder.View().MatchLen;
  // An empty file counts as equal without touching the arrays. Entries are 16-bit, so 1000
  // positions compare 2000 bytes in each array.
  return size == 0 || (std::memcmp(encoder.Lengths().ParseLen, analysed, size_t{2} * size) == 0 &&
                       std::memcmp(encoder.Lengths().ScratchLen, analysed, size_t{2} * size) == 0);
}
