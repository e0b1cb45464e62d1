// Any bytes as an archive to recompress. The reader either refuses them with
// text that names the archive, or returns a directory whose records lie
// inside the file, each where the rewriter will patch it, and whose members
// all read and check (or are refused by name). An accepted archive rewritten
// with every member kept is its own size and reads back as the same members.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.h"
#include "io/big_file.h"
#include "io/stream_owner.h"
#include "memory_file.h"
#include "zip/zip_reader.h"
#include "zip/zip_rewriter.h"

namespace {

void Require(bool holds, const std::string& what) {
  if (!holds) Fault(what);
}

// A field the rewriter patches lies wholly inside the record it is found in.
bool SpotInside(const FieldSpot& spot, uint64_t recordSize) {
  if (spot.width == 0) return true;
  return (spot.width == 4 || spot.width == 8) && uint64_t{spot.at} + spot.width <= recordSize;
}

void CheckLayout(const ZipDirectory& directory, uint64_t fileSize) {
  Require(directory.fileSize == fileSize, "file size differs from the input's");
  Require(directory.centralStart <= fileSize && directory.central.size() <= fileSize - directory.centralStart,
          "central directory outside the file");
  Require(directory.CentralEnd() + directory.trailer.size() == fileSize, "trailer does not reach the file's end");

  const std::vector<ZipMember>& members = directory.members;
  for (const ZipMember& member : members) {
    const std::string name = "member \"" + member.name + "\": ";
    Require(uint64_t{member.centralStart} + member.centralSize <= directory.central.size(),
            name + "central entry outside the central directory");
    Require(member.centralSize >= 46 + member.name.size() &&
                std::memcmp(directory.central.data() + member.centralStart + 46, member.name.data(),
                            member.name.size()) == 0,
            name + "name not the central entry's");
    Require(SpotInside(member.centralCompressed, member.centralSize) &&
                SpotInside(member.centralOffset, member.centralSize),
            name + "central field outside its entry");
    Require(SpotInside(member.localCompressed, member.localHeaderSize), name + "local field outside its header");
    Require(SpotInside(member.descriptorCompressed, member.descriptorSize), name + "field outside its descriptor");
    Require(member.localStart >= directory.offsetBase, name + "local header before the offsets' origin");
    Require(member.localStart <= directory.centralStart && member.localHeaderSize <= directory.centralStart &&
                member.compressedSize <= directory.centralStart && member.End() <= directory.centralStart,
            name + "data runs into the central directory");
  }

  Require(directory.fileOrder.size() == members.size(), "file order is not one entry per member");
  std::vector<bool> seen(members.size());
  uint64_t reached = 0;
  for (const uint32_t index : directory.fileOrder) {
    Require(index < members.size() && !seen[index], "file order is not a permutation");
    seen[index] = true;
    Require(members[index].localStart >= reached, "members overlap");
    reached = members[index].End();
  }

  Require(SpotInside(directory.trailerZip64CentralSize, directory.trailer.size()) &&
              SpotInside(directory.trailerZip64CentralOffset, directory.trailer.size()) &&
              SpotInside(directory.trailerZip64EndOffset, directory.trailer.size()) &&
              SpotInside(directory.trailerCentralSize, directory.trailer.size()) &&
              SpotInside(directory.trailerCentralOffset, directory.trailer.size()),
          "trailer field outside the trailer");
  if (directory.signingBlockSize != 0) {
    Require(directory.signingBlockStart >= reached &&
                directory.signingBlockStart + directory.signingBlockSize == directory.centralStart,
            "signing block not between the last member and the central directory");
  }
}

// A refusal says what is wrong and, when it can, names the archive. Member
// names in it are the archive's bytes, which the console shows escaped.
void CheckRefusal(const std::string& text, const std::string& path, bool named) {
  const size_t fixedEnd = named ? text.find(": \"" + path + '"') : text.size();
  Require(fixedEnd != std::string::npos && fixedEnd != 0, "refusal does not name the archive: " + text);
  for (size_t i = 0; i < fixedEnd; ++i) {
    Require(static_cast<unsigned char>(text[i]) >= 0x20, "refusal's own text holds a control character: " + text);
  }
}

bool Readable(const ZipMember& member) {
  return (member.flags & kFlagEncrypted) == 0 && (member.method == kMethodStored || member.method == kMethodDeflated);
}

// Every member kept: the same bytes go out, the same size, and the result
// must read as the archive it came from.
void CheckKeptRewrite(BigFile& archive, const ZipDirectory& directory, MemoryFile& staging, MemoryFile& output) {
  staging.Assign(nullptr, 0);
  const std::vector<uint64_t> keep(directory.members.size(), kKeepData);
  try {
    const StreamOwner staged(QuickOpen(staging.Path().c_str(), "rb", true, false));
    StreamOwner written(QuickOpen(output.Path().c_str(), "wb", true, true));
    const uint64_t size = RewriteArchive(archive, directory, keep, *staged, false, *written);
    written->fclose();
    Require(size == directory.fileSize, "rewrite with every member kept changed the size");
    VerifyRewrittenArchive(output.Path().c_str(), directory);
  } catch (const Failure& failure) {
    Fault(std::string("rewrite with every member kept failed: ") + failure.what());
  } catch (const char* text) {
    Fault(std::string("rewrite with every member kept failed: ") + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile input("velmorze-fuzz-archive");
  static MemoryFile staging("velmorze-fuzz-staging");
  static MemoryFile output("velmorze-fuzz-output");
  input.Assign(data, size);
  const std::string& path = input.Path();

  const StreamOwner archive(QuickOpen(path.c_str(), "rb", true, false));
  ZipDirectory directory;
  try {
    directory = ReadZipDirectory(*archive, path.c_str());
  } catch (const Failure& failure) {
    CheckRefusal(failure.what(), path, true);
    return 0;
  } catch (const char* text) {
    CheckRefusal(text, path, false);
    return 0;
  }
  CheckLayout(directory, size);

  for (const ZipMember& member : directory.members) {
    if (!Readable(member)) continue;
    try {
      ReadMemberContent(*archive, path.c_str(), member, nullptr);
    } catch (const Failure& failure) {
      // A member that does not check fails the run, which says so.
      CheckRefusal(failure.what(), path, true);
      return 0;
    } catch (const char* text) {
      CheckRefusal(text, path, false);
      return 0;
    }
  }
  CheckKeptRewrite(*archive, directory, staging, output);
  return 0;
}
