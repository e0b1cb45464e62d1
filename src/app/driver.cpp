// The run driver: one run of the program, from the banner to the clean-up.
//
// It is the one place that knows every subsystem. A run prints the banner,
// reads the options, settles the archive name, asks before replacing an
// existing archive, has the input files collected, creates the partial
// archive next to the archive, runs every file through analysis and the
// encoder into the staging file, has the partial archive written from the
// staging file and only then lets it replace the archive. Every failure is a
// thrown text that ends up here as one error line; the clean-up then releases
// everything and removes whatever files the run made, and an archive that was
// there before stays as it was. With -z the run recompresses existing
// archives instead, each in place (app/recompress).

#include "app/driver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/cleanup.h"
#include "app/console_text.h"
#include "app/file_table.h"
#include "app/options.h"
#include "app/large_file.h"
#include "app/progress.h"
#include "app/recompress.h"
#include "app/replace.h"
#include "app/result_lines.h"
#include "app/update.h"
#include "core/copy_block.h"
#include "core/failure.h"
#include "app/file_workers.h"
#include "huffman/block_code.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "matchfinder/deflate_tables.h"
#include "platform/winapi.h"
#include "zip/archive.h"

namespace {

// "VMZ", four hex digits and ".tmp" behind the temporary directory.
constexpr size_t kStagingSuffixLength = 11;
// Whatever the host takes for a path.
constexpr size_t kStagingNameLimit = kHostPathLimit;
constexpr size_t kTempDirectoryLimit = kHostPathLimit;

constexpr char kBannerTop[] = "***              Velmorze V1.54              ***";
constexpr char kBannerBuiltOn[] = "***    Built on ";
constexpr char kBannerBuiltOnEnd[] = "     ***";
constexpr char kBannerBottom[] = "***     Deflate squeezed to the last bit     ***";
constexpr size_t kTimestampLength = 24;

static_assert(sizeof(kBannerTop) - 1 == 48 && sizeof(kBannerBottom) - 1 == 48 &&
                  sizeof(kBannerBuiltOn) - 1 + kTimestampLength + sizeof(kBannerBuiltOnEnd) - 1 == 48,
              "the banner's framed lines are 48 characters wide");

constexpr char kUsage[] =
    "Parameters:\n"
    "\n"
    "  [options] <zipname> [<files to compress> [<files to compress> ...]]\n"
    "\n"
    "Notes:\n"
    "\n"
    "- Option -a: Use Athlon optimised code. May also be best on Pentium III and up.\n"
    "- Option -e<pattern>: Exclude files whose path matches the pattern (may be given more than once).\n"
    "- Option -l: Large files: compress files over 64 MiB in parts of 64 MiB.\n"
    "- Option -n: No pre-partitioning. This is slower, but sometimes better.\n"
    "- Option -o: Optimal parsing. Slower, and smaller than without it.\n"
    "- Option -r: Recursively go through all subdirectories.\n"
    "- Option -s<numsplits>: Number of splits. Default: 120. Allowed: 3-8192.\n"
    "- Option -t<threads>: Number of threads. Default: one per processor. Allowed: 1-256.\n"
    "- Option -u: Update the archive: files unchanged since it was made keep their compressed data.\n"
    "- Option -v: Verbose output.\n"
    "- Option -y: Answer \"yes\" to every question (forces overwrite).\n"
    "- Option -z: Recompress the given ZIP archives in place; keeps a member unless it gets smaller.\n"
    "\n"
    "- If <zipname> has no extension, \".zip\" is used.\n"
    "- Wildcards * and ? for filenames are allowed.\n"
    "- If <files to compress> is not specified, * is assumed.\n"
    "- If <files to compress> is a directory, all files in that directory are added.\n"
    "- This program is MEMORY HUNGRY; do not even attempt to zip without having\n"
    "  more RAM than 64 MB plus 20 times the size of the largest file to compress!\n"
    "  Files are compressed side by side only while the ones in work (about 20\n"
    "  times their size each) fit in half of the RAM.\n"
    "- The archives it makes open in every common ZIP program and are usually\n"
    "  smaller than the ones those programs make themselves.\n"
    "\n";

// The build's date and time as "Www Mmm dd hh:mm:ss yyyy", from the compiler's
// "Mmm dd yyyy" and "hh:mm:ss".
void BuildTimestamp(char* out) {
  const char* date = __DATE__;
  const char* time = __TIME__;
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const char kDays[] = "SunMonTueWedThuFriSat";
  int month = 1;
  for (int m = 0; m < 12; ++m) {
    if (std::memcmp(date, kMonths + 3 * m, 3) == 0) month = m + 1;
  }
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  int year = 0;
  for (int k = 7; k < 11; ++k) year = year * 10 + (date[k] - '0');

  // Day of the week in the proleptic Gregorian calendar, 0 for Sunday.
  static const int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const int y = month < 3 ? year - 1 : year;
  const int weekday = (y + y / 4 - y / 100 + y / 400 + kMonthOffset[month - 1] + day) % 7;

  std::memcpy(out, kDays + 3 * weekday, 3);
  out[3] = ' ';
  std::memcpy(out + 4, date, 6);  // "Mmm dd"
  out[10] = ' ';
  std::memcpy(out + 11, time, 8);
  out[19] = ' ';
  std::memcpy(out + 20, date + 7, 4);
  out[kTimestampLength] = '\0';
}

void PrintBanner() {
  char timestamp[kTimestampLength + 1];
  BuildTimestamp(timestamp);
  std::printf("\n%s\n%s%s%s\n%s\n\n\n", kBannerTop, kBannerBuiltOn, timestamp, kBannerBuiltOnEnd,
              kBannerBottom);
}

// SOURCE_DATE_EPOCH, decimal seconds since 1970 UTC, as FILETIME units; 0
// when it is not set or empty. A value that is no such number fails the run:
// a build that asked for fixed times must not get the files' own unnoticed.
uint64_t LatestTimeFromEnvironment() {
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr uint64_t kSecondsFrom1601To1970 = uint64_t{134774} * 86400;
  // Far past the last date a member can record, and far from overflowing.
  constexpr uint64_t kSecondsLimit = uint64_t{1} << 36;
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return 0;
  uint64_t seconds = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') {
      throw Failure("Invalid SOURCE_DATE_EPOCH \"" + std::string(text) + "\": decimal seconds since 1970 expected");
    }
    if (seconds < kSecondsLimit) seconds = seconds * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (seconds > kSecondsLimit) seconds = kSecondsLimit;
  return (seconds + kSecondsFrom1601To1970) * kTicksPerSecond;
}

// Where the last component of a path begins.
const char* FinalComponent(const char* name) {
  const char* component = name;
  for (const char* p = name; *p; ++p) {
    if (IsPathSeparator(*p) || (kHostHasDriveLetters && *p == ':')) component = p + 1;
  }
  return component;
}

// The archive name, with ".zip" added when its last component has no dot.
void TakeArchiveName(RunFiles& run, const char* name) {
  const char* component = FinalComponent(name);
  // Else ".zip" alone would become the name of a hidden file.
  if (*component == '\0') throw PathFailure("Archive name has no file name", name, "");
  const bool hasDot = std::strchr(component, '.') != nullptr;
  const size_t length = std::strlen(name);
  if (length + (hasDot ? 0 : 4) > kPathLimit) throw "Archive name too long";
  std::memcpy(run.archiveName, name, length + 1);
  if (!hasDot) std::memcpy(run.archiveName + length, ".zip", 5);
}

// True for yes. Esc, end of input and a pending break all answer no. The
// question and its answer go to standard error, the console, so that they
// are seen when standard output goes to a file.
bool AskOverwrite(const RunFiles& run) {
  std::fflush(stdout);
  std::fprintf(stderr, "File \"%s\" already exists. Overwrite (Y/N)?", ShownText(run.archiveName).c_str());
  std::fflush(stderr);
  bool yes = false;
  for (;;) {
    int key = _getch();
    if (key == 0 || key == 224) {
      key = _getch();
      if (key == 'Y') yes = true;
      if (key == 'Y' || key == 'N') break;
      continue;
    }
    if (key == 27 || key == 'N' || key == 'n') break;
    if (key == 'y' || key == 'Y') {
      yes = true;
      break;
    }
  }
  std::fprintf(stderr, "%c\n\n", yes ? 'Y' : 'N');
  std::fflush(stderr);
  return yes;
}

constexpr char kCreateFailed[] = "BigFile::fopen(): CreateFile() failed";

// Only a plain file of one name that may be written can be replaced by the
// finished archive; anything else fails before the question and before any
// work. Returns the existing archive open, for what its replacement keeps of
// it, or null when there is none. It is only opened, which leaves it as it is.
HandleOwner OpenReplacedArchive(const RunFiles& run, const Settings& settings) {
  constexpr uint32_t kModeType = 0170000;
  constexpr uint32_t kModeRegular = 0100000;
  // By its attributes: a file that may be written but not read exists all
  // the same.
  const DWORD attributes = GetFileAttributesA(run.archiveName);
  if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw PathFailure("Archive name is a directory", run.archiveName, "");
  uint32_t mode = 0;
  if (GetFileMode(run.archiveName, &mode) && (mode & kModeType) != kModeRegular) {
    throw PathFailure("Archive name is not a regular file", run.archiveName, "");
  }
  // Root could write it all the same; the owner's choice counts.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !settings.yes) throw PathFailure("Archive is read-only", run.archiveName, "");
  // A read-only archive is replaced, with -y, as its directory allows.
  // An update reads the members it keeps from it.
  const DWORD access = (readOnly ? 0 : GENERIC_WRITE) | (readOnly || settings.update ? GENERIC_READ : 0);
  HandleOwner archive(CreateFileA(run.archiveName, access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (archive.get() == INVALID_HANDLE_VALUE) {
    archive.release();
    throw PathFailure(kCreateFailed, run.archiveName, LastErrorText());
  }
  CheckSingleName(archive.get(), run.archiveName);
  return archive;
}

// Workers: as many as asked for, else one per processor.
uint32_t ThreadCount(const Settings& settings) {
  if (settings.threads != 0) return settings.threads;
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors == 0) return 1;
  return processors < 256 ? processors : 256;
}

// What the files in work may hold together: half the machine's memory, and
// within each limit on the process less a quarter of it (at most 1 GiB) kept
// for the program itself and less what the run's threads take from it. The
// threads' share comes per thread, averaged over as many as the run may
// start (the pool's workers): with fewer, the budget planned is never more
// than what they leave.
WorkerPlan PlanWorkers(const Settings& settings) {
  constexpr int64_t kUnknownMemory = int64_t{2} << 30;
  constexpr int64_t kProgramReserve = int64_t{1} << 30;
  constexpr int64_t kBeyondAnyLimit = INT64_MAX / 4;
  const uint32_t threads = ThreadCount(settings);
  const int64_t started = threads > 1 ? int64_t{threads} : 0;
  const uint64_t physical = PhysicalMemoryBytes();
  const int64_t half = physical != 0 ? static_cast<int64_t>(std::min<uint64_t>(physical, kBeyondAnyLimit)) / 2
                                     : kUnknownMemory / 2;
  // Below 0 where the threads would take more than the limit holds: the
  // share per thread is then still the binding limit's own.
  int64_t alone = half;     // with no thread started
  int64_t crowded = half;   // with every thread started
  for (const MemoryLimit& limit : ProcessMemoryLimits()) {
    const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(limit.bytes, kBeyondAnyLimit));
    const int64_t perThread = static_cast<int64_t>(std::min<uint64_t>(limit.perThread, uint64_t{1} << 40));
    const int64_t usable = bytes - std::min(bytes / 4, kProgramReserve);
    alone = std::min(alone, usable);
    crowded = std::min(crowded, usable - started * perThread);
  }
  const int64_t threadBytes = started != 0 ? (alone - crowded + started - 1) / started : 0;
  return WorkerPlan{threads, static_cast<uint64_t>(alone), static_cast<uint64_t>(threadBytes)};
}

void CreateStagingFile(RunFiles& run) {
  char given[kTempDirectoryLimit + 1];
  const DWORD length = GetTempPathA(kTempDirectoryLimit, given);
  if (length == 0) throw "GetTempPath() failed";
  // A directory that did not fit the buffer comes back as the size it needs.
  if (length >= kTempDirectoryLimit) throw "Temporary directory name too long";
  // Collection changes the current directory: a relative name would then
  // point elsewhere, and the clean-up could not find the file.
  char tempDirectory[kTempDirectoryLimit + 1];
  const DWORD fullLength = GetFullPathNameA(given, kTempDirectoryLimit, tempDirectory, nullptr);
  if (fullLength == 0) throw PathFailure("GetTempPath() failed", given, LastErrorText());
  if (fullLength >= kTempDirectoryLimit || std::strlen(tempDirectory) + kStagingSuffixLength > kStagingNameLimit) {
    throw "Temporary directory name too long";
  }
  HANDLE staging = CreateTempFile(tempDirectory, "VMZ", run.stagingName);
  if (staging == INVALID_HANDLE_VALUE) {
    run.stagingName[0] = '\0';
    throw PathFailure("GetTempFileName() failed", tempDirectory, LastErrorText());
  }
  run.stagingHandle = staging;
}

// The archive and the staging file are never packed into themselves,
// whatever spelling of them an argument reaches.
void ExcludeRunFiles(const RunFiles& run, FileTable& table) {
  FileIdentity identity;
  if (GetFileIdentity(run.archiveName, &identity)) table.ExcludeFromCollection(identity, "the archive being written");
  FileState staging;
  if (run.stagingHandle != nullptr && GetOpenFileState(run.stagingHandle, &staging)) {
    table.ExcludeFromCollection(staging.identity, "the run's staging file");
  }
}

void WarnOfUnmatched(const std::vector<const char*>& unmatched) {
  for (const char* spec : unmatched) std::printf("WARNING: No files found for \"%s\".\n", ShownText(spec).c_str());
}

void CollectFiles(FileTable& table, const Settings& settings, int first, int argc, char** argv) {
  std::vector<const char*> unmatched;
  if (first >= argc) {
    if (table.AddFileSpec("*") == 0) unmatched.push_back("*");
  } else {
    for (int i = first; i < argc; ++i) {
      CheckBreak();
      if (std::strlen(argv[i]) > kHostPathLimit) throw "File specification too long";
      if (table.AddFileSpec(argv[i]) == 0) unmatched.push_back(argv[i]);
    }
  }
  if (table.count() == 0) {
    // One argument to blame is named in the error; several, each in its line.
    if (unmatched.size() > 1) WarnOfUnmatched(unmatched);
    throw NoFilesFound(unmatched, table.passedOver(), settings.recurse);
  }
  WarnOfUnmatched(unmatched);
}

// Creates the partial archive, a new file in the directory of the file that
// the archive name reaches (so that it can take that file's place by a
// rename), before any work is done, so that a name that cannot be written
// fails at once.
void CreatePartialArchive(RunFiles& run, const std::string& target, bool exists) {
  CheckBreak();
  std::printf("Creating zip: %s\n", ShownText(run.archiveName).c_str());
  std::fflush(stdout);
  const std::string directory = DirectoryOf(target.c_str());
  HANDLE partial = CreateTempFile(directory.c_str(), "VMZ", run.partialArchiveName);
  if (partial == INVALID_HANDLE_VALUE) {
    run.partialArchiveName[0] = '\0';
    // An archive that could be written is not what failed: its directory is.
    if (exists) throw PathFailure("GetTempFileName() failed", directory.c_str(), LastErrorText());
    throw PathFailure(kCreateFailed, run.archiveName, LastErrorText());
  }
  run.partialArchiveHandle = partial;
}

// The staging file as the members go in: each compressed file's member and,
// under -u, the kept members between them, each as soon as the compressed
// file before it is in; every member with its line on the console.
class MemberStaging {
 public:
  MemberStaging(BigFile& stagingFile, std::span<FileEntry> tableFiles, std::span<FileEntry> workFiles,
                const std::vector<uint32_t>& workFileIndex, ArchiveUpdate* archiveUpdate,
                ConsoleProgressLine& consoleLine, const Settings& options)
      : staging(stagingFile),
        files(tableFiles),
        work(workFiles),
        fileOfWork(workFileIndex),
        update(archiveUpdate),
        console(consoleLine),
        settings(options) {}

  // The kept members up to the one that the work's file workIndex is, or all.
  void StageKeptBefore(size_t workIndex) {
    const size_t stop = workIndex < fileOfWork.size() ? fileOfWork[workIndex] : files.size();
    for (; nextFile < stop; ++nextFile) {
      if (!update->Kept(nextFile)) continue;
      const FileEntry& entry = files[nextFile];
      update->CopyKeptData(nextFile, staging);
      StageMember(entry);
      console.EndLine(KeptResultLine(entry.fullPath, entry.compressedSize, entry.size));
    }
    ++nextFile;  // past the compressed one
  }
  void Write(const uint8_t* bytes, size_t count) { staging.fwrite(bytes, 1, static_cast<uint32_t>(count)); }
  // What follows a file's member in the staging file: its line and report.
  void Staged(uint32_t workIndex, const std::vector<BlockInfo>& blocks) {
    const uint32_t index = update ? fileOfWork[workIndex] : workIndex;
    if (update) files[index] = work[workIndex];
    const FileEntry& entry = files[index];
    StageMember(entry);
    console.EndLine(ResultLine(entry.fullPath, entry.compressedSize, entry.size));
    if (settings.verbose) maxPasses = std::max(maxPasses, PrintBlockReport(blocks));
    if (update) StageKeptBefore(workIndex + 1);
    std::fflush(stdout);
    if (std::ferror(stdout)) throw "Could not write to standard output";
  }

  uint64_t totalInput = 0;
  uint32_t maxPasses = 0;

 private:
  void StageMember(const FileEntry& entry) {
    totalInput += entry.size;
    CheckBreak();
  }

  BigFile& staging;
  std::span<FileEntry> files;
  std::span<FileEntry> work;
  const std::vector<uint32_t>& fileOfWork;
  ArchiveUpdate* update;
  ConsoleProgressLine& console;
  const Settings& settings;
  uint32_t nextFile = 0;
};

// The files of an update that keep no member, each with its place in files.
std::vector<FileEntry> ChangedFiles(ArchiveUpdate& update, std::span<FileEntry> files, uint64_t latestTime,
                                    std::vector<uint32_t>& fileOfWork) {
  std::vector<FileEntry> changed;
  update.MatchFiles(files, latestTime);
  for (uint32_t i = 0; i < files.size(); ++i) {
    if (update.Kept(i)) continue;
    changed.push_back(files[i]);
    fileOfWork.push_back(i);
  }
  return changed;
}

// Compresses the work into the staging file, the kept members between.
void StageMembers(const Settings& settings, std::span<FileEntry> work, MemberStaging& staged,
                  ConsoleProgressLine& console, bool update) {
  const CommitFile commit = [&](uint32_t workIndex, FileResult& result) {
    staged.Write(result.member.data(), result.member.size());
    staged.Staged(workIndex, result.blocks);
  };
  const WorkerPlan plan = PlanWorkers(settings);
  const auto compressLarge = [&](uint32_t workIndex) {
    std::vector<BlockInfo> blocks;
    const MemberWriter write = [&](const uint8_t* bytes, size_t count) { staged.Write(bytes, count); };
    CompressLargeFile(settings, work[workIndex], plan, console, write, blocks);
    staged.Staged(workIndex, blocks);
  };
  if (update) staged.StageKeptBefore(0);
  CompressFilesWithLarge(settings, work, plan, console, commit, compressLarge);
}

// Writes the archive from the staging file into the partial archive and
// puts it in the place of the archive's name; returns its size.
uint64_t WriteAndReplace(RunFiles& run, StreamOwner& staging, std::span<const FileEntry> members,
                         StreamOwner& oldArchive, HandleOwner& replaced, const std::string& target) {
  staging.reset(QuickOpenOver(run.stagingHandle, run.stagingName, "rb", true, false));
  uint64_t archiveSize = 0;
  {
    const StreamOwner archive(QuickOpenOver(run.partialArchiveHandle, run.partialArchiveName, "wb", true, true));
    archiveSize = WriteArchive(*archive, *staging, members);
  }
  staging->fclose();
  staging.reset();
  // The stream over the old archive goes before its handle.
  if (oldArchive) {
    oldArchive->fclose();
    oldArchive.reset();
  }
  FinishReplacement(run, replaced.get(), run.archiveName, nullptr);
  PutArchiveInPlace(run, run.archiveName, target, replaced);
  // Else the clean-up tries again and names it.
  DeleteStagingFile(run);
  return archiveSize;
}

// The file table and the console line are the run's own: they go with it
// however it ends, before the clean-up. False when an archive of -z failed.
bool Run(int argc, char** argv, RunFiles& run, bool& handlerInstalled) {
  if (!SetConsoleCtrlHandler(BreakHandler, TRUE)) throw "Could not set Ctrl-handler";
  handlerInstalled = true;
  CreateStagingFile(run);

  ParsedOptions options = ParseOptions(argc, argv);
  const int nameIndex = options.firstName;
  SelectCopyRoutine(options.settings.copyroutine);
  ConsoleProgressLine console(StandardOutputIsTerminal(), options.settings);
  if (options.settings.recompress) {
    // Leaving a member out would lose it from the archive it came from.
    if (!options.excludes.empty()) throw "Option -e cannot be used with -z";
    const std::span<char* const> archives(argv + nameIndex, static_cast<size_t>(argc - nameIndex));
    return RecompressArchives(options.settings, archives, run, PlanWorkers(options.settings), console) == 0;
  }
  if (nameIndex >= argc) throw "No <dst zip> specified";
  options.settings.latesttime = LatestTimeFromEnvironment();
  const Settings& settings = options.settings;
  FileTable table(settings);
  TakeArchiveName(run, argv[nameIndex]);
  // A link is followed: the file it leads to is what gets replaced.
  const std::string target = ResolveFileLinks(run.archiveName);
  HandleOwner replaced = OpenReplacedArchive(run, settings);

  // An update replaces the archive with what it already holds and more.
  if (!settings.yes && !settings.update && replaced != nullptr && !AskOverwrite(run)) throw "Aborted";
  StreamOwner oldArchive;
  std::optional<ArchiveUpdate> update;
  if (settings.update && replaced != nullptr) {
    oldArchive.reset(QuickOpenOver(replaced.get(), run.archiveName, "rb", true, false));
    update.emplace(*oldArchive, run.archiveName);
  }

  ExcludeRunFiles(run, table);
  table.ExcludeNamesMatching(options.excludes);
  CollectFiles(table, settings, nameIndex + 1, argc, argv);
  const std::span<FileEntry> files = table.entries();
  const std::span<const FileEntry> members = files;
  // A name that the records cannot hold fails here, before any work.
  ArchiveOverheadBytes(members);
  // The files to compress: all of them, or those of an update that keep no member.
  std::vector<uint32_t> fileOfWork;
  std::vector<FileEntry> changedFiles;
  if (update) changedFiles = ChangedFiles(*update, files, settings.latesttime, fileOfWork);
  const std::span<FileEntry> work = update ? std::span<FileEntry>(changedFiles) : files;

  CreatePartialArchive(run, target, replaced != nullptr);

  const uint64_t startCycles = ReadTimeStampCounter();
  StreamOwner staging(QuickOpenOver(run.stagingHandle, run.stagingName, "ab", true, false));
  MemberStaging staged(*staging, files, work, fileOfWork, update ? &*update : nullptr, console, settings);
  StageMembers(settings, work, staged, console, update.has_value());
  staging->fclose();
  const uint64_t archiveSize = WriteAndReplace(run, staging, members, oldArchive, replaced, target);

  const uint64_t cycles = ReadTimeStampCounter() - startCycles;
  if (update) PrintUpdateSummary(update->keptCount(), static_cast<uint32_t>(work.size()), update->droppedCount());
  std::printf("%s / %s bytes (%.0f%%). %s cycles. Done!\n", FormatNumber(archiveSize),
              FormatNumber(staged.totalInput), SavedPercent(archiveSize, staged.totalInput), FormatNumber(cycles));
  if (settings.verbose) std::printf("Maximum number of passes: %u\n", staged.maxPasses);
  std::printf("\n");
  return true;
}

}  // namespace

int RunVelmorze(int argc, char** argv) {
  PrintBanner();
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return 1;
  }

  ResetRunState();
  const std::unique_ptr<RunFiles> run = std::make_unique<RunFiles>();
  bool handlerInstalled = false;
  int code = 0;
  try {
    if (!Run(argc, argv, *run, handlerInstalled)) code = 2;
  } catch (const char* message) {
    if (!breakFlag.load()) std::printf("\n\nERROR: %s.\n", ShownText(message).c_str());
    code = 2;
  } catch (const Failure& failure) {
    if (!breakFlag.load()) std::printf("\n\nERROR: %s.\n", ShownText(failure.what()).c_str());
    code = 2;
  } catch (const MemoryShortage& shortage) {
    if (!breakFlag.load()) std::printf("\n\nERROR: %s.\n", shortage.text);
    code = 2;
  } catch (const std::bad_alloc&) {
    if (!breakFlag.load()) std::printf("\n\nERROR: %s.\n", kMemoryShortageText);
    code = 2;
  } catch (...) {
    if (!breakFlag.load()) {
      std::printf("\n\nERROR: Something somewhere threw an exception. Sorry, can't be more specific.\n");
    }
    code = 3;
  }
  try {
    Cleanup(*run);
  } catch (const Failure& failure) {
    // A file left behind is worth a line even after a break.
    std::printf("\n\nERROR: %s.\n", ShownText(failure.what()).c_str());
    code = 4;
  } catch (...) {
    if (!breakFlag.load()) std::printf("\n\nERROR: Exception during cleanup.\n");
    code = 4;
  }
  std::fflush(stdout);

  // A break ends the process from its handler, once the clean-up above is
  // done; but a run that got past its last CheckBreak, the one before the
  // rename, has succeeded and ends as such.
  if (handlerInstalled && !breakFlag.load()) SetConsoleCtrlHandler(BreakHandler, FALSE);
  if (breakFlag.load()) FinishBreak(code == 0);
  return code;
}
