// Alignment of stored members.
//
// The padding is found where aligners put it (zip_padding.h). Its new
// length is the fewest bytes that bring the data back to its old place
// modulo the alignment, so it may shrink as well as grow; since members
// before it only shrink, the data never lies later than before, and every
// offset still fits the field it was in.

#include "zip/zip_alignment.h"

#include <algorithm>
#include <string>

#include "core/failure.h"
#include "zip/zip_bytes.h"
#include "zip/zip_padding.h"

namespace {

constexpr uint32_t kLocalFixedSize = 30;
constexpr uint32_t kMaxExtraSize = 65535;

bool IsStored(const ZipMember& member) { return member.method == kMethodStored; }

bool IsNativeLibrary(const ZipMember& member) {
  const std::string& name = member.name;
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
}

// The largest page size that every page-aligned library's data start is a
// multiple of; 0 when there is no such library.
uint32_t SharedPageAlignment(const ZipDirectory& directory) {
  uint32_t page = 0;
  for (const ZipMember& member : directory.members) {
    if (!IsStored(member) || !IsNativeLibrary(member) || member.DataStart() % kPageAlignment != 0) continue;
    uint32_t largest = kLargestPageAlignment;
    while (member.DataStart() % largest != 0) largest /= 2;
    page = page == 0 ? largest : std::min(page, largest);
  }
  return page;
}

// An archive was aligned when every stored member with data starts at a
// multiple of 4 and something shows that this was meant: an aligner's
// padding in a stored member's local header, or the archive being an APK.
// A plain archive whose one stored file fell on such a place by chance
// gets no padding.
bool WasAligned(const ZipDirectory& directory) {
  bool anyWithData = false;
  bool meant = false;
  for (const ZipMember& member : directory.members) {
    if (member.name == "AndroidManifest.xml") meant = true;
    if (!IsStored(member)) continue;
    if (member.localPadding != 0 || member.localAlignmentField) meant = true;
    if (member.compressedSize == 0) continue;
    if (member.DataStart() % kWordAlignment != 0) return false;
    anyWithData = true;
  }
  return anyWithData && meant;
}

}  // namespace

std::vector<uint32_t> KeptAlignments(const ZipDirectory& directory) {
  std::vector<uint32_t> alignments(directory.members.size(), 1);
  if (!WasAligned(directory)) return alignments;
  const uint32_t page = SharedPageAlignment(directory);
  for (size_t i = 0; i < alignments.size(); ++i) {
    const ZipMember& member = directory.members[i];
    if (!IsStored(member)) continue;
    if (page != 0 && IsNativeLibrary(member) && member.DataStart() % page == 0) {
      alignments[i] = page;
    } else if (member.DataStart() % kWordAlignment == 0) {
      alignments[i] = kWordAlignment;
    }
  }
  return alignments;
}

std::vector<uint8_t> AlignedLocalHeader(const std::vector<uint8_t>& header, const ZipMember& member,
                                        uint64_t position, uint32_t alignment) {
  if (alignment <= 1) return header;
  const uint32_t extraAt = kLocalFixedSize + Load16(header.data() + 26);
  const uint32_t extraSize = Load16(header.data() + 28);
  const ExtraPadding padding = FindExtraPadding(header.data() + extraAt, extraSize);
  const uint32_t padded = padding.Size();
  const uint64_t unpaddedEnd = position + header.size() - padded;
  const uint32_t wanted = static_cast<uint32_t>(member.DataStart() % alignment);
  const uint32_t pad = static_cast<uint32_t>((wanted + alignment - unpaddedEnd % alignment) % alignment);
  if (extraSize - padded + pad > kMaxExtraSize) {
    throw Failure("Recompressed archive cannot keep member \"" + member.name + "\" aligned: its extra field is full");
  }

  std::vector<uint8_t> aligned(header.begin(), header.begin() + extraAt + padding.start);
  aligned.insert(aligned.end(), pad, 0);
  aligned.insert(aligned.end(), header.begin() + extraAt + padding.end, header.end());
  StoreField(aligned.data() + 28, extraSize - padded + pad, 2);
  if (padding.inField) StoreField(aligned.data() + extraAt + padding.fieldAt + 2, 2 + pad, 2);
  return aligned;
}
