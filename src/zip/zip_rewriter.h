// Writing an archive anew from one read with ReadZipDirectory: every byte
// is copied as it was, but the data of the members given new streams, the
// sizes and offsets that follow from them, the padding that keeps aligned
// stored members aligned and, when asked, the APK signing block.
#pragma once

#include <cstdint>
#include <span>

#include "zip/zip_reader.h"

class BigFile;

// A member's entry in newSizes that keeps its data.
inline constexpr uint64_t kKeepData = UINT64_MAX;

// newSizes has one entry per member, in central-directory order: the size of
// its new Deflate stream, or kKeepData. The new streams are read from staging
// one after another in the order of the members' data (directory.fileOrder).
// Returns the bytes written to output.
uint64_t RewriteArchive(BigFile& original, const ZipDirectory& directory, std::span<const uint64_t> newSizes,
                        BigFile& staging, bool dropSigningBlock, BigFile& output);

// Reads the rewritten archive back as readers do and checks it against the
// one it was made from: every central entry's local header where recorded,
// the same members in the same order with the same name, method, CRC-32,
// size and flags, each stored or Deflate member inflating to its recorded
// length and CRC-32, and each aligned member's data where it was modulo its
// alignment. Throws a Failure otherwise. path names archive in failures.
void VerifyRewrittenArchive(BigFile& archive, const char* path, const ZipDirectory& original);
// The same for the archive at path.
void VerifyRewrittenArchive(const char* path, const ZipDirectory& original);
