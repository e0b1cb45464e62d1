// One member of the run: where its file lies, its stored name and the fields
// its ZIP records carry.
#pragma once

#include <cstdint>

class ContentSource;

struct FileEntry {
  const char* fullPath;    // for opening: full directory path with "/" and the listed name
  const char* storedName;  // name in the archive, relative to the directory named on the command line
  uint16_t dosDate;
  uint16_t dosTime;
  uint16_t flags;          // ZIP general purpose flags (bit 11 marks a UTF-8 name)
  uint16_t method;
  uint64_t size;
  uint64_t compressedSize;
  uint32_t attributes;     // ZIP external attributes: the POSIX mode above, the DOS bits below
  uint32_t crc32;
  bool utf8Name;           // storedName kept as UTF-8; the ZIP records set flag bit 11
  // Null, or the UTF-8 name for the records' Unicode Path extra field: a
  // storedName outside ASCII in the OEM code page.
  const char* unicodePath = nullptr;
  // Null for a file at fullPath; else where its size bytes are read from,
  // contentIndex telling the source which of its members this is, and
  // fullPath only names it on the console (an empty directory's entry reads
  // no bytes from its source).
  const ContentSource* content = nullptr;
  uint32_t contentIndex = 0;
};
