// Reading an existing archive: its central directory, each member's local
// header and data descriptor, and the member data inflated and checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BigFile;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kFlagEncrypted = 1u << 0;

// Where a size or offset that rewriting changes is kept inside a record held
// in memory: from the record's first byte, 4 or 8 bytes wide; width 0 when
// the record carries no such field to change.
struct FieldSpot {
  uint32_t at = 0;
  uint32_t width = 0;
};

struct ZipMember {
  std::string name;  // the central entry's name bytes
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t modTime = 0;  // DOS time and date, as the central entry has them
  uint16_t modDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localStart = 0;        // file position of its local header
  uint32_t localHeaderSize = 0;   // fixed part, name and extra field
  uint32_t descriptorSize = 0;    // 0 when no data descriptor follows the data
  uint32_t localPadding = 0;      // an aligner's padding in its local extra field
  bool localAlignmentField = false;  // that padding is in the aligner's own field
  uint32_t centralStart = 0;      // its entry within ZipDirectory::central
  uint32_t centralSize = 0;
  FieldSpot centralCompressed;    // within the central entry
  FieldSpot centralOffset;        // within the central entry
  FieldSpot localCompressed;      // within the local header
  FieldSpot descriptorCompressed; // within the data descriptor

  uint64_t DataStart() const { return localStart + localHeaderSize; }
  // Where its local header, data and descriptor end.
  uint64_t End() const { return DataStart() + compressedSize + descriptorSize; }
};

// An archive as found: every offset here is a file position. Recorded
// offsets are these less offsetBase, which is not 0 only where data was put in
// front of an archive without its offsets being moved.
struct ZipDirectory {
  uint64_t fileSize = 0;
  uint64_t offsetBase = 0;
  std::vector<ZipMember> members;   // in central-directory order
  std::vector<uint32_t> fileOrder;  // the members by the position of their data
  uint64_t centralStart = 0;
  std::vector<uint8_t> central;     // the central directory's bytes
  // Everything from the central directory's end to the file's end: the ZIP64
  // records, the end record, the comment and whatever follows them.
  std::vector<uint8_t> trailer;
  FieldSpot trailerZip64CentralSize;    // within the trailer
  FieldSpot trailerZip64CentralOffset;
  FieldSpot trailerZip64EndOffset;      // the locator's pointer to the ZIP64 end record
  uint64_t zip64EndInTrailer = 0;       // where that record is, when the locator is there
  FieldSpot trailerCentralSize;         // the end record's, unless it defers to ZIP64
  FieldSpot trailerCentralOffset;
  // An APK signing block just before the central directory; size 0 when none.
  uint64_t signingBlockStart = 0;
  uint64_t signingBlockSize = 0;

  uint64_t CentralEnd() const { return centralStart + central.size(); }
};

// Reads the directory of the archive open in archive, whose name path is for
// failures. Throws a Failure for a file that is no archive, is damaged or
// laid out in a way that rewriting cannot keep.
ZipDirectory ReadZipDirectory(BigFile& archive, const char* path);

// Whether the file may be a ZIP archive: whether it ends in what may be an
// end record, with its comment. A file that cannot be read counts as one,
// so that reading it fails with the reason.
bool EndsInEndRecord(BigFile& file, const char* path);

// Inflates a stored or Deflate member into out (room for its uncompressed
// size), or with out null only checks it, and compares its length and
// CRC-32 with the records. Throws a Failure naming the member when they
// differ or the data does not inflate.
void ReadMemberContent(BigFile& archive, const char* path, const ZipMember& member, uint8_t* out);
// The count bytes of the member's content from offset on into out, inflated
// from its start; only what was read is checked, not the CRC-32.
void ReadMemberRange(BigFile& archive, const char* path, const ZipMember& member, uint64_t offset, uint32_t count,
                     uint8_t* out);
