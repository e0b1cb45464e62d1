// What the records of one member and of the archive's end hold.
#pragma once

#include <cstdint>
#include <vector>

#include "core/file_entry.h"
#include "zip/zip_records.h"

class BigFile;

// Fills the local header and the central entry of the member whose local
// header goes at localOffset. A size or the offset that does not fit 32 bits
// goes to a ZIP64 extra field, and the member then needs version 4.5; a name
// that readers elsewhere cannot decode carries a Unicode Path field. The
// records refer to localExtra and centralExtra, which must outlive them.
// Throws when the extra fields would not fit their 16-bit length.
void FillMemberRecords(const FileEntry& entry, uint64_t localOffset, ZIPLOCENT& local,
                       std::vector<uint8_t>& localExtra, ZIPCENTENT& central, std::vector<uint8_t>& centralExtra);

// Writes what follows the central directory of entries entries, which
// started at centralOffset and ends at counter: the end record, after a ZIP64
// end record and its locator when the count, the size or the offset does not
// fit it.
void WriteEndRecords(RecordWriter& records, uint64_t& counter, BigFile& archive, uint64_t entries,
                     uint64_t centralOffset);
