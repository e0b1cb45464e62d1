// Where stored members' data must stay when the bytes before it move.
//
// An aligned archive (an APK, most of all) has each stored member's data at
// a multiple of 4 from the file's start, and native libraries at a multiple
// of the page size, so that a reader can map the data in place. A rewrite
// that shrinks the members before them keeps that by setting the padding in
// their local headers' extra fields.
#pragma once

#include <cstdint>
#include <vector>

#include "zip/zip_reader.h"

inline constexpr uint32_t kWordAlignment = 4;
inline constexpr uint32_t kPageAlignment = 4096;
inline constexpr uint32_t kLargestPageAlignment = 65536;

// Each member's alignment, in central-directory order: 1 where its data
// may go anywhere. Only an archive whose stored members with data all start
// at a multiple of 4, and that shows it was meant (an aligner's padding in a
// stored member's local header, or an APK's manifest), is taken as aligned;
// in it, every stored member whose data starts at such a multiple keeps it,
// and a native library (".so") at a page boundary keeps the largest page
// size, up to 64 KiB, that the archive's page-aligned libraries share.
std::vector<uint32_t> KeptAlignments(const ZipDirectory& directory);

// header is the member's local header as read (member.localHeaderSize
// bytes). Returns it with its extra field's padding set to the fewest bytes
// that put the data, with the header written at position, at the member's
// present data start modulo alignment: the aligner's field resized where the
// header has one, else the zeros at its end. Throws a Failure when the
// extra field cannot take the padding.
std::vector<uint8_t> AlignedLocalHeader(const std::vector<uint8_t>& header, const ZipMember& member,
                                        uint64_t position, uint32_t alignment);
