// -z: existing archives recompressed in place.
//
// Each archive is read through its central directory and every member that
// can be read is inflated and checked against its CRC-32 before any work, so
// that a damaged archive costs nothing and stays as it is. The Deflate
// members then go through the same pipeline as files, each one a file of its
// own, their bytes inflated once more from the archive by the worker that
// takes them; a new stream is kept only when it is smaller than the old one,
// and waits in the run's staging file. An archive with no smaller member is
// left alone. Otherwise the new archive is written beside the old one, read
// back and checked, given the old one's owner, permissions and time stamps
// and only then put in its place in one step, unless the old one changed
// meanwhile. The archive is read only through the handle opened at the start,
// by every worker at once.

#include "app/recompress.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/console_text.h"
#include "app/file_table.h"
#include "app/large_file.h"
#include "app/progress.h"
#include "app/replace.h"
#include "app/result_lines.h"
#include "core/break_check.h"
#include "core/content_source.h"
#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "matchfinder/analysis.h"
#include "platform/winapi.h"
#include "zip/zip_reader.h"
#include "zip/zip_rewriter.h"

namespace {

struct RunTotals {
  uint32_t archives = 0;
  uint32_t failed = 0;
  uint64_t before = 0;
  uint64_t after = 0;
};

// An archive argument: the name it was given by, for the lines, and the file
// that name reaches through links, which is what gets replaced.
struct ArchiveName {
  std::string shown;
  std::string target;
};

// The members of one archive, inflated from the archive itself by whichever
// worker takes them, each through a stream of its own over the one handle.
class ArchiveContent final : public ContentSource {
 public:
  ArchiveContent(HANDLE archiveHandle, const char* archivePath, const ZipDirectory& archiveDirectory)
      : handle(archiveHandle), path(archivePath), directory(archiveDirectory) {}

  void ReadContent(const FileEntry& entry, uint8_t* out) const override {
    const StreamOwner stream(QuickOpenOver(handle, path, "rb", true, false));
    ReadMemberContent(*stream, path, directory.members[entry.contentIndex], out);
    stream->fclose();
  }
  void ReadContentRange(const FileEntry& entry, uint64_t offset, uint32_t count, uint8_t* out) const override {
    const StreamOwner stream(QuickOpenOver(handle, path, "rb", true, false));
    ReadMemberRange(*stream, path, directory.members[entry.contentIndex], offset, count, out);
    stream->fclose();
  }

 private:
  HANDLE handle;
  const char* path;
  const ZipDirectory& directory;
};

// Why a member keeps its data without being compressed; null for one that
// goes to the encoder.
const char* KeptUnread(const ZipMember& member, bool large) {
  if ((member.flags & kFlagEncrypted) != 0) return "encrypted";
  if (member.method == kMethodStored) return "stored";
  if (member.method != kMethodDeflated) return "compression method";
  if (member.uncompressedSize > kMaxFileSize && !large) return "larger than 64 MiB";
  return nullptr;
}

bool Readable(const ZipMember& member) {
  return (member.flags & kFlagEncrypted) == 0 && (member.method == kMethodStored || member.method == kMethodDeflated);
}

void FlushOutput() {
  std::fflush(stdout);
  if (std::ferror(stdout)) throw "Could not write to standard output";
}

void PrintKeptLine(const ZipMember& member, bool large) {
  // A directory shows its own name, not the empty one after its slash.
  std::string shown = member.name;
  while (!shown.empty() && IsPathSeparator(shown.back())) shown.pop_back();
  std::string why = std::string(": ") + KeptUnread(member, large);
  if (member.method != kMethodStored && member.method != kMethodDeflated) why += " " + std::to_string(member.method);
  std::printf("%s\n", KeptResultLine(shown.c_str(), member.compressedSize, member.uncompressedSize, why.c_str()).c_str());
}

// A directory argument stands for the files in it, of which only the ZIP
// archives are meant; a file named by itself, or by a pattern, is meant
// whatever it holds.
bool NamesDirectory(const char* argument) {
  if (std::strpbrk(argument, "*?") != nullptr) return false;
  const DWORD attributes = GetFileAttributesA(argument);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsZipBased(const char* path) {
  const StreamOwner stream(QuickOpen(path, "rb", false, false));
  if (!stream->IsOpen()) return true;  // its failure is told when it is read
  return EndsInEndRecord(*stream, path);
}

// Every file that the arguments name, each once whatever names reach it.
std::vector<ArchiveName> CollectArchives(const Settings& settings, std::span<char* const> arguments,
                                         const RunFiles& run) {
  FileState staging{};
  const bool stagingKnown = run.stagingHandle != nullptr && GetOpenFileState(run.stagingHandle, &staging);
  std::set<FileIdentity> seen;
  std::vector<ArchiveName> archives;
  std::vector<const char*> unmatched;
  std::set<FileIdentity> skipped;  // files of directories that are no archives
  uint32_t skippedUnknown = 0;     // such files whose identity could not be had
  for (const char* argument : arguments) {
    CheckBreak();
    if (std::strlen(argument) > kHostPathLimit) throw "File specification too long";
    const bool directory = NamesDirectory(argument);
    FileTable table(settings);
    if (stagingKnown) table.ExcludeFromCollection(staging.identity, "the run's staging file");
    if (table.AddFileSpec(argument) == 0) unmatched.push_back(argument);
    for (const FileEntry& entry : table.entries()) {
      FileIdentity identity;
      const bool known = GetFileIdentity(entry.fullPath, &identity);
      if (known && seen.count(identity) != 0) continue;
      if (directory && !IsZipBased(entry.fullPath)) {
        if (known) {
          skipped.insert(identity);
        } else {
          ++skippedUnknown;
        }
        continue;
      }
      if (known) seen.insert(identity);
      archives.push_back(ArchiveName{entry.fullPath, ResolveFileLinks(entry.fullPath)});
    }
  }
  const auto skippedFiles = static_cast<unsigned>(skipped.size() + skippedUnknown);
  if (skippedFiles == 1) std::printf("Skipped 1 file that is not a ZIP archive.\n");
  if (skippedFiles > 1) std::printf("Skipped %u files that are not ZIP archives.\n", skippedFiles);
  const auto warn = [&] {
    for (const char* spec : unmatched) std::printf("WARNING: No files found for \"%s\".\n", ShownText(spec).c_str());
  };
  if (archives.empty()) {
    if (skippedFiles != 0) throw "No ZIP archives found";
    if (unmatched.size() > 1) warn();
    throw NoFilesFound(unmatched, "", settings.recurse);
  }
  warn();
  return archives;
}

// Only a plain file of one name that may be written is replaced. Returns it
// open for reading, and for writing as the check that it may be written,
// which leaves it as it is.
HandleOwner OpenArchiveFile(const ArchiveName& archive, const Settings& settings) {
  constexpr uint32_t kModeType = 0170000;
  constexpr uint32_t kModeRegular = 0100000;
  const char* path = archive.target.c_str();
  const char* shown = archive.shown.c_str();
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) throw PathFailure("Could not open the archive", shown, LastErrorText());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw PathFailure("Archive name is a directory", shown, "");
  uint32_t mode = 0;
  if (GetFileMode(path, &mode) && (mode & kModeType) != kModeRegular) {
    throw PathFailure("Archive name is not a regular file", shown, "");
  }
  // Root could write it all the same; the owner's choice counts.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !settings.yes) throw PathFailure("Archive is read-only", shown, "");
  // With -y a read-only archive is replaced as its directory allows.
  const DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HandleOwner file(CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    throw PathFailure("BigFile::fopen(): CreateFile() failed", shown, LastErrorText());
  }
  CheckSingleName(file.get(), shown);
  return file;
}

// The new archive is made in the old one's directory, so that a rename can
// put it in place; before any work, so that a directory that cannot be
// written costs nothing.
void CreateStagingBeside(RunFiles& run, const ArchiveName& archive) {
  const std::string directory = DirectoryOf(archive.target.c_str());
  HANDLE partial = CreateTempFile(directory.c_str(), "VMZ", run.partialArchiveName);
  if (partial == INVALID_HANDLE_VALUE) {
    run.partialArchiveName[0] = '\0';
    throw PathFailure("Could not create the staging file beside the archive", directory.c_str(), LastErrorText());
  }
  run.partialArchiveHandle = partial;
}

// The archive must still be the file that was read, as it was read: else
// what another program wrote to it meanwhile would be lost.
void CheckUnchanged(const ArchiveName& archive, HANDLE file, const FileState& before) {
  FileState now;
  FileIdentity named;
  const bool same = GetOpenFileState(file, &now) && GetFileIdentity(archive.target.c_str(), &named) &&
                    named == before.identity && now.identity == before.identity && now.size == before.size &&
                    now.lastWrite == before.lastWrite;
  if (!same) throw PathFailure("Archive changed while it was recompressed", archive.shown.c_str(), "");
}

void PutInPlace(RunFiles& run, const ArchiveName& archive, HandleOwner& file, const FileState& before) {
  FinishReplacement(run, file.get(), archive.shown.c_str(), &before);
  CheckUnchanged(archive, file.get(), before);
  PutArchiveInPlace(run, archive.shown.c_str(), archive.target, file);
}

void PrintSizes(uint64_t before, uint64_t after) {
  std::printf("Old size: %s bytes, new size: %s bytes, saved %s bytes (%.1f%%).\n\n", FormatNumber(before),
              FormatNumber(after), FormatNumber(before - after), SavedPercent(after, before));
}

// The archive's directory, refused when signed (unless -y), and every
// member that can be read checked against its CRC-32 before any work.
ZipDirectory ReadCheckedDirectory(BigFile& original, const char* path, const Settings& settings) {
  ZipDirectory directory = ReadZipDirectory(original, path);
  if (directory.signingBlockSize != 0 && !settings.yes) {
    throw PathFailure("Archive has an APK signing block", path,
                      "recompressing would break that signature; -y drops the block, and the APK must then be signed "
                      "again");
  }
  for (const uint32_t index : directory.fileOrder) {
    CheckBreak();
    if (Readable(directory.members[index])) ReadMemberContent(original, path, directory.members[index], nullptr);
  }
  return directory;
}

// An entry for each member the encoder takes, in the order of the data,
// each with its place in directory.fileOrder in orderOf.
std::vector<FileEntry> MemberEntries(const ZipDirectory& directory, const ArchiveContent& content,
                                     const Settings& settings, std::vector<size_t>& orderOf) {
  std::vector<FileEntry> entries;
  for (size_t k = 0; k < directory.fileOrder.size(); ++k) {
    const uint32_t index = directory.fileOrder[k];
    const ZipMember& member = directory.members[index];
    if (KeptUnread(member, settings.large) != nullptr) continue;
    FileEntry& entry = entries.emplace_back();
    entry.fullPath = member.name.c_str();
    entry.storedName = member.name.c_str();
    entry.size = member.uncompressedSize;
    entry.content = &content;
    entry.contentIndex = index;
    orderOf.push_back(k);
  }
  return entries;
}

// The staging file as the members' new data goes in, each only when it is
// smaller; the lines of kept members come out between those of compressed
// ones, never while a progress line is drawn.
class NewDataStaging {
 public:
  NewDataStaging(BigFile& stagingFile, const ZipDirectory& archiveDirectory, std::vector<FileEntry>& memberEntries,
                 const std::vector<size_t>& entryOrder, ConsoleProgressLine& consoleLine, const Settings& options)
      : newSizes(archiveDirectory.members.size(), kKeepData),
        staging(stagingFile),
        directory(archiveDirectory),
        entries(memberEntries),
        orderOf(entryOrder),
        console(consoleLine),
        settings(options) {}

  void ShowKeptBefore(size_t stop) {
    for (; shown < stop; ++shown) PrintKeptLine(directory.members[directory.fileOrder[shown]], settings.large);
  }
  size_t NextCompressed(size_t i) const { return i < orderOf.size() ? orderOf[i] : directory.fileOrder.size(); }
  void Stage(const uint8_t* bytes, size_t count) {
    staging.fwrite(bytes, 1, static_cast<uint32_t>(count));
    stagedBytes += count;
  }
  // Gives up what was staged since stagedBefore.
  void Unstage(uint64_t stagedBefore) {
    staging.fseek(static_cast<int64_t>(stagedBefore), SEEK_SET);
    stagedBytes = stagedBefore;
  }
  // After a member's new data, staged when it is smaller: its line and report.
  void Finish(uint32_t i, uint64_t newSize, const std::vector<BlockInfo>& blocks) {
    const FileEntry& entry = entries[i];
    const ZipMember& member = directory.members[entry.contentIndex];
    const bool smaller = entry.method == kMethodDeflated && newSize < member.compressedSize;
    if (smaller) {
      newSizes[entry.contentIndex] = newSize;
      anySmaller = true;
    }
    CheckBreak();
    const uint64_t size = smaller ? newSize : member.compressedSize;
    std::string line = ResultLine(entry.fullPath, size, member.uncompressedSize);
    line += smaller ? std::string("  was ") + FormatNumber(member.compressedSize) : std::string("  kept: not smaller");
    console.EndLine(line);
    if (settings.verbose) PrintBlockReport(blocks);
    shown = orderOf[i] + 1;
    ShowKeptBefore(NextCompressed(i + 1));
    FlushOutput();
  }

  std::vector<uint64_t> newSizes;  // per member: its new data's size, or kKeepData
  uint64_t stagedBytes = 0;
  bool anySmaller = false;

 private:
  BigFile& staging;
  const ZipDirectory& directory;
  std::vector<FileEntry>& entries;
  const std::vector<size_t>& orderOf;
  ConsoleProgressLine& console;
  const Settings& settings;
  size_t shown = 0;  // members of fileOrder whose line is out
};

// Compresses every entry, staging the new data that is smaller.
void StageNewData(const Settings& settings, const ZipDirectory& directory, std::vector<FileEntry>& entries,
                  NewDataStaging& staged, const char* path, const WorkerPlan& plan, ConsoleProgressLine& console) {
  const CommitFile commit = [&](uint32_t i, FileResult& result) {
    const FileEntry& entry = entries[i];
    const ZipMember& member = directory.members[entry.contentIndex];
    if (entry.method == kMethodDeflated && result.member.size() < member.compressedSize) {
      staged.Stage(result.member.data(), result.member.size());
    }
    staged.Finish(i, result.member.size(), result.blocks);
  };
  // A large member's data is staged as its parts are joined, and given up
  // again when it comes out no smaller.
  const auto compressLarge = [&](uint32_t i) {
    FileEntry& entry = entries[i];
    const ZipMember& member = directory.members[entry.contentIndex];
    const uint64_t stagedBefore = staged.stagedBytes;
    std::vector<BlockInfo> blocks;
    const MemberWriter stage = [&](const uint8_t* bytes, size_t count) { staged.Stage(bytes, count); };
    CompressLargeFile(settings, entry, plan, console, stage, blocks);
    if (entry.crc32 != member.crc32) throw PathFailure("Archive changed while it was recompressed", path, "");
    if (entry.compressedSize >= member.compressedSize) staged.Unstage(stagedBefore);
    staged.Finish(i, entry.compressedSize, blocks);
  };
  staged.ShowKeptBefore(staged.NextCompressed(0));
  FlushOutput();
  CompressFilesWithLarge(settings, entries, plan, console, commit, compressLarge);
  staged.ShowKeptBefore(directory.fileOrder.size());
}

// Writes the new archive from the original and the staged data, reads it
// back and puts it in the original's place; returns its size.
uint64_t ReplaceArchive(RunFiles& run, const ArchiveName& archive, HandleOwner& file, const FileState& before,
                        StreamOwner& original, const ZipDirectory& directory, std::span<const uint64_t> newSizes) {
  const bool signedApk = directory.signingBlockSize != 0;
  uint64_t newSize = 0;
  const StreamOwner staging(QuickOpenOver(run.stagingHandle, run.stagingName, "rb", true, false));
  {
    const StreamOwner output(QuickOpenOver(run.partialArchiveHandle, run.partialArchiveName, "wb", true, true));
    newSize = RewriteArchive(*original, directory, newSizes, *staging, signedApk, *output);
    output->fclose();
  }
  staging->fclose();
  original->fclose();
  original.reset();
  {
    const StreamOwner written(QuickOpenOver(run.partialArchiveHandle, run.partialArchiveName, "rb", true, false));
    VerifyRewrittenArchive(*written, run.partialArchiveName, directory);
    written->fclose();
  }
  PutInPlace(run, archive, file, before);
  const char* path = archive.shown.c_str();
  if (signedApk) std::printf("NOTE: The APK signing block was dropped: sign \"%s\" again.\n", ShownText(path).c_str());
  return newSize;
}

void RecompressArchive(const Settings& settings, const ArchiveName& archive, RunFiles& run, const WorkerPlan& plan,
                       ConsoleProgressLine& console, RunTotals& totals) {
  const char* path = archive.shown.c_str();
  std::printf("Recompressing: %s\n", ShownText(path).c_str());
  FlushOutput();
  HandleOwner file = OpenArchiveFile(archive, settings);
  // Before the first read, which may set the access time to now.
  FileState before;
  if (!GetOpenFileState(file.get(), &before)) throw PathFailure("Could not open the archive", path, LastErrorText());
  CreateStagingBeside(run, archive);
  StreamOwner original(QuickOpenOver(file.get(), path, "rb", true, false));
  const ZipDirectory directory = ReadCheckedDirectory(*original, path, settings);

  const ArchiveContent content(file.get(), path, directory);
  std::vector<size_t> orderOf;  // each entry's place in directory.fileOrder
  std::vector<FileEntry> entries = MemberEntries(directory, content, settings, orderOf);
  StreamOwner staging(QuickOpenOver(run.stagingHandle, run.stagingName, "wb", true, false));
  NewDataStaging staged(*staging, directory, entries, orderOf, console, settings);
  StageNewData(settings, directory, entries, staged, path, plan, console);
  staging->fclose();
  staging.reset();

  uint64_t newSize = directory.fileSize;
  if (staged.anySmaller) {
    newSize = ReplaceArchive(run, archive, file, before, original, directory, staged.newSizes);
  } else {
    original->fclose();
    original.reset();
    DeletePartialArchive(run);
    std::printf("No member got smaller: the archive stays as it was.\n");
  }
  PrintSizes(directory.fileSize, newSize);
  FlushOutput();
  totals.before += directory.fileSize;
  totals.after += newSize;
}

}  // namespace

uint32_t RecompressArchives(const Settings& settings, std::span<char* const> arguments, RunFiles& run,
                            const WorkerPlan& plan, ConsoleProgressLine& console) {
  if (arguments.empty()) throw "No archives specified for -z";
  if (settings.recurse) throw "Option -r cannot be used with -z";
  if (settings.update) throw "Option -u cannot be used with -z";
  const std::vector<ArchiveName> archives = CollectArchives(settings, arguments, run);
  const uint64_t startCycles = ReadTimeStampCounter();
  RunTotals totals;
  for (const ArchiveName& archive : archives) {
    const char* failure = nullptr;
    std::string text;
    try {
      RecompressArchive(settings, archive, run, plan, console, totals);
    } catch (const char* message) {
      if (breakFlag.load()) throw;
      text = message;
      failure = text.c_str();
    } catch (const Failure& caught) {
      if (breakFlag.load()) throw;
      text = caught.what();
      failure = text.c_str();
    } catch (const MemoryShortage& shortage) {
      if (breakFlag.load()) throw;
      text = shortage.text;
      failure = text.c_str();
    }
    if (failure != nullptr) {
      std::printf("\n\nERROR: %s.\n\n", ShownText(failure).c_str());
      ++totals.failed;
      DeletePartialArchive(run);
    }
    ++totals.archives;
  }
  const uint64_t cycles = ReadTimeStampCounter() - startCycles;
  std::printf("Recompressed %u of %u archives: %s -> %s bytes, saved %s bytes (%.1f%%). %s cycles. Done!\n\n",
              totals.archives - totals.failed, totals.archives, FormatNumber(totals.before), FormatNumber(totals.after),
              FormatNumber(totals.before - totals.after), SavedPercent(totals.after, totals.before),
              FormatNumber(cycles));
  FlushOutput();
  return totals.failed;
}
