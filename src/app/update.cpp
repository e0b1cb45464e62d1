// -u: keeping the members of files that did not change.
//
// A member is kept only where a plain run would have written the same
// records around it: the file has the member's stored name, size and DOS
// time, its bytes the member's CRC-32, and the member is stored or deflated
// with no flag that a plain run never sets. Everything else about the
// records (attributes, name fields, order) comes from the files as in any
// run, so an update over an archive made with the same options is that run's
// archive byte for byte. The comparison reads a file only when its name,
// size and time already agree; a file that changed costs nothing more than
// its compression.

#include "app/update.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "core/break_check.h"
#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "platform/winapi.h"
#include "zip/zip_records.h"
#include "app/file_loading.h"

namespace {

constexpr uint32_t kChunk = 262144;
// The flags that a plain run's member may carry: the Deflate option bits; a
// data descriptor and the UTF-8 name bit belong to the records, which are
// written anew.
constexpr uint16_t kKeptFlags = 0x0006;
constexpr uint16_t kRecordFlags = kFlagDataDescriptor | kFlagUtf8Name;

// Of any size: a member over 64 MiB is kept as a smaller one is, with or
// without -l, its records (ZIP64 where its sizes need it) written anew.
bool KeepableMember(const ZipMember& member) {
  if (member.method != kMethodStored && member.method != kMethodDeflated) return false;
  return (member.flags & ~(kKeptFlags | kRecordFlags)) == 0;
}

// Whether the file has the member's DOS time and, read to its end, its size
// and CRC-32.
bool FileMatchesMember(const FileEntry& entry, const ZipMember& member, uint64_t latestTime) {
  const StreamOwner stream(QuickOpen(entry.fullPath, "rb", true, false));
  FileEntry stamped = entry;
  TakeTimeStamp(stamped, stream->GetHandle(), latestTime);
  if (stamped.dosTime != member.modTime || stamped.dosDate != member.modDate) return false;
  if (stream->fsize() != member.uncompressedSize) return false;
  // Read to the end whatever size was told: a file may have grown since.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  for (;;) {
    CheckBreak();
    DWORD got = 0;
    if (!ReadFile(stream->GetHandle(), buffer.get(), kChunk, &got, nullptr)) {
      throw PathFailure("BigFile::fread(): Failed to read the desired number of bytes", entry.fullPath,
                        LastErrorText());
    }
    if (got == 0) break;
    total += got;
    if (total > member.uncompressedSize) return false;
    crc = crc32(crc, buffer.get(), got);
  }
  stream->fclose();
  return total == member.uncompressedSize && static_cast<uint32_t>(crc) == member.crc32;
}

}  // namespace

ArchiveUpdate::ArchiveUpdate(BigFile& oldArchive, const char* archivePath)
    : archive(oldArchive), path(archivePath), directory(ReadZipDirectory(oldArchive, archivePath)) {}

void ArchiveUpdate::MatchFiles(std::span<FileEntry> files, uint64_t latestTime) {
  // The first member of a name stands for it, as readers take it.
  std::map<std::string, uint32_t> memberByName;
  for (uint32_t m = 0; m < directory.members.size(); ++m) memberByName.emplace(directory.members[m].name, m);

  keptMember.assign(files.size(), kNotKept);
  std::vector<bool> named(directory.members.size(), false);
  for (uint32_t i = 0; i < files.size(); ++i) {
    CheckBreak();
    FileEntry& entry = files[i];
    const auto found = memberByName.find(entry.storedName);
    if (found == memberByName.end()) continue;
    named[found->second] = true;
    // No file to hold against the member: an empty directory's entry, made anew.
    if (entry.content != nullptr) continue;
    const ZipMember& member = directory.members[found->second];
    if (!KeepableMember(member) || !FileMatchesMember(entry, member, latestTime)) continue;
    ReadMemberContent(archive, path, member, nullptr);
    keptMember[i] = found->second;
    entry.dosTime = member.modTime;
    entry.dosDate = member.modDate;
    entry.size = member.uncompressedSize;
    entry.crc32 = member.crc32;
    entry.method = member.method;
    entry.flags = static_cast<uint16_t>(member.flags & kKeptFlags);
    entry.compressedSize = member.compressedSize;
    ++kept;
  }
  for (uint32_t m = 0; m < directory.members.size(); ++m) {
    if (!named[m] && memberByName.at(directory.members[m].name) == m) ++dropped;
  }
  // Further members of a name that a file has are dropped as well.
  dropped += static_cast<uint32_t>(directory.members.size() - memberByName.size());
}

void ArchiveUpdate::CopyKeptData(uint32_t file, BigFile& out) {
  const ZipMember& member = directory.members[keptMember[file]];
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  archive.fseek(static_cast<int64_t>(member.DataStart()), 0);
  uint64_t left = member.compressedSize;
  while (left != 0) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, kChunk));
    if (archive.fread(buffer.get(), 1, piece) != piece) {
      throw PathFailure("Damaged archive", path, "it ended while being read");
    }
    out.fwrite(buffer.get(), 1, piece);
    left -= piece;
  }
}

void PrintUpdateSummary(uint32_t kept, uint32_t compressed, uint32_t dropped) {
  std::printf("Kept %u member%s, compressed %u, dropped %u.\n", kept, kept == 1 ? "" : "s", compressed, dropped);
}
