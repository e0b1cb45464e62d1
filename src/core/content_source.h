// Where the bytes of a member come from when they are not a file of their
// own: the member of an archive being recompressed, for one.
#pragma once

#include <cstdint>

struct FileEntry;

class ContentSource {
 public:
  // Fills out with the entry's size bytes, or throws. Called by several
  // workers at once.
  virtual void ReadContent(const FileEntry& entry, uint8_t* out) const = 0;
  // Fills out with the count bytes of the entry's content from offset on,
  // or throws; for a content that -l compresses in parts.
  virtual void ReadContentRange(const FileEntry& entry, uint64_t offset, uint32_t count, uint8_t* out) const = 0;

 protected:
  ~ContentSource() = default;
};
