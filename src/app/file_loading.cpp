// Loading one input file for its analysis: the file system's work and the
// archive's (size, DOS time, CRC-32), kept out of the match finder.
#include "app/file_loading.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/content_source.h"
#include "core/dos_time.h"
#include "core/failure.h"
#include "core/file_entry.h"
#include "core/progress_sink.h"
#include "io/big_file.h"
#include "platform/winapi.h"

uint32_t LargeFileLimit() {
  // Test hook: VELMORZE_TEST_PART_BYTES sets a smaller limit, so that the
  // tests cut a small file into many parts.
  static const uint32_t limit = [] {
    const char* text = std::getenv("VELMORZE_TEST_PART_BYTES");
    const long long value = text != nullptr ? std::atoll(text) : 0;
    return value >= 1024 && value < kMaxFileSize ? static_cast<uint32_t>(value) : kMaxFileSize;
  }();
  return limit;
}

void TakeTimeStamp(FileEntry& entry, HANDLE handle, uint64_t latestTime) {
  FILETIME lastWrite{};
  const bool known = GetFileTime(handle, nullptr, nullptr, &lastWrite) != FALSE;
  TakeDosTime(entry, known ? &lastWrite : nullptr, latestTime);
}

namespace {

[[noreturn]] void FailTooLarge(const char* path) {
  throw Failure("File too large: \"" + std::string(path) + "\" is over 64 MiB; -l compresses it in parts");
}

// The most a file may hold here, and what holding more throws.
struct ReadLimit {
  uint32_t bytes;
  bool large;
  [[noreturn]] void Fail(const char* path) const {
    if (!large) FailTooLarge(path);
    throw FileGrewLarge(PathFailure("File changed while it was read", path, "it grew past 64 MiB").what());
  }
};

// Reads up to limit bytes at the stream's position, as many as there are
// before the end; throws, naming the file, when the system fails.
uint32_t ReadUpTo(BigFile& stream, const char* path, uint8_t* out, uint32_t limit) {
  DWORD got = 0;
  if (limit != 0 && !ReadFile(stream.GetHandle(), out, limit, &got, nullptr)) {
    throw PathFailure("BigFile::fread(): Failed to read the desired number of bytes", path, LastErrorText());
  }
  return got;
}

// The file's content, read to its end whatever size the file system gave:
// a pseudo-file (/proc/self/status) tells 0 and holds more, one of /sys less
// than it tells, and a file may grow or shrink while it is read. The member
// then holds what was read, its CRC-32 and size with it.
void ReadWholeFile(BigFile& stream, FileAnalysis& file, FileEntry& entry, uint32_t toldSize, const ReadLimit& limit) {
  file.Allocate(toldSize);
  const uint32_t got = ReadUpTo(stream, entry.fullPath, file.FileBuffer, toldSize);
  std::vector<uint8_t> content;
  if (got == toldSize) {
    constexpr uint32_t kChunk = 65536;
    std::vector<uint8_t> more;
    for (;;) {
      const size_t had = more.size();
      // One byte past the limit tells a file that is too large.
      const uint32_t room = limit.bytes + 1 - toldSize - static_cast<uint32_t>(had);
      more.resize(had + (room < kChunk ? room : kChunk));
      const uint32_t read = ReadUpTo(stream, entry.fullPath, more.data() + had, static_cast<uint32_t>(more.size() - had));
      more.resize(had + read);
      if (read == 0 || toldSize + more.size() > limit.bytes) break;
    }
    if (more.empty()) {
      entry.size = toldSize;
      return;
    }
    if (toldSize + more.size() > limit.bytes) limit.Fail(entry.fullPath);
    content.assign(file.FileBuffer, file.FileBuffer + toldSize);
    content.insert(content.end(), more.begin(), more.end());
  } else {
    content.assign(file.FileBuffer, file.FileBuffer + got);
  }
  const uint32_t size = static_cast<uint32_t>(content.size());
  entry.size = size;
  file.Allocate(size);
  if (!content.empty()) std::memcpy(file.FileBuffer, content.data(), content.size());
}

}  // namespace

void AnalyseFile(MatchAnalyser& analyser, FileAnalysis& file, FileEntry& entry, ProgressSink& sink,
                 uint64_t latestTime, bool large) {
  sink.BeginFile(entry.fullPath);

  if (entry.content != nullptr) {
    // The member's size and time are its records'.
    if (entry.size > kMaxFileSize) FailTooLarge(entry.fullPath);
    file.Allocate(static_cast<uint32_t>(entry.size));
    entry.content->ReadContent(entry, file.FileBuffer);
  } else {
    std::unique_ptr<BigFile> stream(QuickOpen(entry.fullPath, "rb", true, false));
    TakeTimeStamp(entry, stream->GetHandle(), latestTime);
    const ReadLimit limit{large ? LargeFileLimit() : kMaxFileSize, large};
    const uint64_t size64 = stream->fsize();
    if (size64 > limit.bytes) limit.Fail(entry.fullPath);
    ReadWholeFile(*stream, file, entry, static_cast<uint32_t>(size64), limit);
    stream->fclose();
  }
  // The bytes as loaded: the member is made from them, whatever the file holds by then.
  entry.crc32 = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), file.FileBuffer, file.fileSize));
  analyser.AnalyseBytes(file, sink);
}
