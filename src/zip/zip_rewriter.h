// Writing an archive anew from one read with ReadZipDirectory: every byte
// is copied as it was, but the data of the members given new streams, the
// sizes and offsets that follow from them and, when asked, the APK signing
// block.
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

// Reads the archive at path back and checks it against the one it was made
// from: the same members under the same names, each stored or Deflate member
// inflating to its recorded length and CRC-32. Throws a Failure otherwise.
void VerifyRewrittenArchive(const char* path, const ZipDirectory& original);
