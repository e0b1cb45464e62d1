// Writing an archive anew.
//
// The output is the original, read strictly forward: the bytes before the
// first member, each member in the order of its data with whatever lay
// between members, the central directory and everything after it. What
// changes is patched into copies of the records held in memory: a member
// with a new stream gets its compressed size in the local header (where it
// was written there), in the data descriptor and in the central entry, the
// ZIP64 field where the record defers to it; every later offset moves by the
// bytes saved before it. A stored member of an aligned archive gets the
// padding in its local header that keeps its data where it was modulo its
// alignment. Nothing lies later than it did, so every new value fits the
// field the old one was in.

#include "zip/zip_rewriter.h"

#include <memory>
#include <vector>

#include "core/break_check.h"
#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "zip/zip_alignment.h"
#include "zip/zip_bytes.h"

namespace {

constexpr uint32_t kCopyChunk = 262144;

class Writer {
 public:
  explicit Writer(BigFile& output) : out(output), buffer(kCopyChunk) {}

  void Write(const uint8_t* bytes, uint64_t n) {
    while (n != 0) {
      const uint32_t piece = n < kCopyChunk ? static_cast<uint32_t>(n) : kCopyChunk;
      written += out.fwrite(bytes, 1, piece);
      bytes += piece;
      n -= piece;
    }
  }

  // n bytes from source's present position.
  void CopyFrom(BigFile& source, uint64_t n) {
    while (n != 0) {
      CheckBreak();
      const uint32_t piece = n < kCopyChunk ? static_cast<uint32_t>(n) : kCopyChunk;
      if (source.fread(buffer.data(), 1, piece) != piece) throw "Archive changed while it was recompressed";
      Write(buffer.data(), piece);
      n -= piece;
    }
  }

  void CopyRange(BigFile& source, uint64_t start, uint64_t end) {
    if (end <= start) return;
    source.fseek(static_cast<int64_t>(start), 0);
    CopyFrom(source, end - start);
  }

  uint64_t Position() const { return written; }

 private:
  BigFile& out;
  std::vector<uint8_t> buffer;
  uint64_t written = 0;
};

void Patch(std::vector<uint8_t>& record, uint64_t recordStart, const FieldSpot& spot, uint64_t value) {
  if (spot.width == 0) return;
  if (spot.width < 8 && value >> (8 * spot.width) != 0) throw "Recompressed archive needs a wider field";
  StoreField(record.data() + recordStart + spot.at, value, spot.width);
}

std::vector<uint8_t> ReadBytes(BigFile& source, uint64_t start, uint32_t n) {
  std::vector<uint8_t> bytes(n);
  source.fseek(static_cast<int64_t>(start), 0);
  if (n != 0 && source.fread(bytes.data(), 1, n) != n) throw "Archive changed while it was recompressed";
  return bytes;
}

}  // namespace

uint64_t RewriteArchive(BigFile& original, const ZipDirectory& directory, std::span<const uint64_t> newSizes,
                        BigFile& staging, bool dropSigningBlock, BigFile& output) {
  Writer writer(output);
  std::vector<uint8_t> central = directory.central;
  const uint64_t base = directory.offsetBase;
  const auto recorded = [&](uint64_t position) {
    if (position < base) throw "Recompressed archive moved a record before its offsets' origin";
    return position - base;
  };

  const std::vector<uint32_t> alignments = KeptAlignments(directory);
  uint64_t cursor = 0;  // where the original has been copied up to
  for (const uint32_t index : directory.fileOrder) {
    const ZipMember& member = directory.members[index];
    writer.CopyRange(original, cursor, member.localStart);
    Patch(central, member.centralStart, member.centralOffset, recorded(writer.Position()));
    const uint64_t newSize = newSizes[index];
    if (newSize == kKeepData && alignments[index] > 1) {
      const std::vector<uint8_t> local = AlignedLocalHeader(
          ReadBytes(original, member.localStart, member.localHeaderSize), member, writer.Position(), alignments[index]);
      writer.Write(local.data(), local.size());
      writer.CopyRange(original, member.DataStart(), member.End());
    } else if (newSize == kKeepData) {
      writer.CopyRange(original, member.localStart, member.End());
    } else {
      std::vector<uint8_t> local = ReadBytes(original, member.localStart, member.localHeaderSize);
      Patch(local, 0, member.localCompressed, newSize);
      writer.Write(local.data(), local.size());
      writer.CopyFrom(staging, newSize);
      std::vector<uint8_t> descriptor =
          ReadBytes(original, member.DataStart() + member.compressedSize, member.descriptorSize);
      Patch(descriptor, 0, member.descriptorCompressed, newSize);
      writer.Write(descriptor.data(), descriptor.size());
      Patch(central, member.centralStart, member.centralCompressed, newSize);
    }
    cursor = member.End();
  }
  if (dropSigningBlock && directory.signingBlockSize != 0) {
    writer.CopyRange(original, cursor, directory.signingBlockStart);
  } else {
    writer.CopyRange(original, cursor, directory.centralStart);
  }

  const uint64_t centralStart = writer.Position();
  CheckBreak();
  writer.Write(central.data(), central.size());

  std::vector<uint8_t> trailer = directory.trailer;
  const uint64_t centralSize = central.size();
  Patch(trailer, 0, directory.trailerZip64CentralSize, centralSize);
  Patch(trailer, 0, directory.trailerZip64CentralOffset, recorded(centralStart));
  Patch(trailer, 0, directory.trailerZip64EndOffset, recorded(centralStart + centralSize + directory.zip64EndInTrailer));
  Patch(trailer, 0, directory.trailerCentralSize, centralSize);
  Patch(trailer, 0, directory.trailerCentralOffset, recorded(centralStart));
  writer.Write(trailer.data(), trailer.size());
  return writer.Position();
}

void VerifyRewrittenArchive(BigFile& archive, const char* path, const ZipDirectory& original) {
  const ZipDirectory rewritten = ReadZipDirectory(archive, path);
  if (rewritten.members.size() != original.members.size()) {
    throw PathFailure("Recompressed archive failed its check", path, "the members differ");
  }
  const std::vector<uint32_t> alignments = KeptAlignments(original);
  for (size_t i = 0; i < rewritten.members.size(); ++i) {
    CheckBreak();
    const ZipMember& now = rewritten.members[i];
    const ZipMember& before = original.members[i];
    if (now.name != before.name || now.method != before.method || now.crc32 != before.crc32 ||
        now.uncompressedSize != before.uncompressedSize || now.flags != before.flags) {
      throw PathFailure("Recompressed archive failed its check", path, ("member \"" + before.name + "\" differs").c_str());
    }
    if (now.DataStart() % alignments[i] != before.DataStart() % alignments[i]) {
      throw PathFailure("Recompressed archive failed its check", path,
                        ("member \"" + before.name + "\" lost its alignment").c_str());
    }
    if ((now.flags & kFlagEncrypted) != 0) continue;
    if (now.method != kMethodStored && now.method != kMethodDeflated) continue;
    ReadMemberContent(archive, path, now, nullptr);
  }
}

void VerifyRewrittenArchive(const char* path, const ZipDirectory& original) {
  const StreamOwner stream(QuickOpen(path, "rb", true, false));
  VerifyRewrittenArchive(*stream, path, original);
}
