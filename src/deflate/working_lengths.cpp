/*
 * Lays out the three working arrays either over a whole file, in one allocation, or over a span,
 * in pages kept for reuse. Span pointers are shifted back by the span's start, so both forms are
 * indexed by file position. Over a whole file, change maps note where each array may differ from
 * MatchLen, and copies and comparisons go through them; otherwise plain memory is copied and
 * compared. Begin or an attach must come first, and pointers taken earlier do not outlast it.
 */
#include "deflate/working_lengths.h"

#include <cstring>
#include <new>

#include "core/copy_block.h"
#include "core/failure.h"
#include "matchfinder/deflate_tables.h"
#include "platform/winapi.h"

uint16_t* SpanLengths::Reserve(size_t entries) {
  if (entries * sizeof(uint16_t) > bytes) {
    // The old pages go before the new ones are asked for, so the two are never held together and
    // growing loses the contents. After a failed allocation pages is null and bytes 0, so a later
    // call starts afresh.
    Free();
    pages = static_cast<uint16_t*>(AllocatePages(entries * sizeof(uint16_t)));
    if (!pages) throw MemoryShortage{"Could not allocate BestMatchLen arrays"};
    bytes = entries * sizeof(uint16_t);
  }
  return pages;
}

void SpanLengths::Free() {
  FreePages(pages, bytes);
  pages = nullptr;
  bytes = 0;
}

void WorkingLengths::Begin(const FileView& file) {
  const uint32_t size = file.fileSize;
  MatchLen = file.MatchLen;
  whole.reset();
  // For 1000 bytes this is 3001 entries, with SavedLen from 1000 and ScratchLen from 2000. The
  // extra entry keeps the request above zero for an empty file.
  whole.reset(new (std::nothrow) uint16_t[size_t{3} * size + 1]);
  if (!whole) throw MemoryShortage{"Could not allocate BestMatchLen arrays"};
  ParseLen = whole.get();
  SavedLen = ParseLen + size;
  ScratchLen = ParseLen + size_t{2} * size;
  CopyRange(ParseLen, MatchLen, 0, size);
  CopyRange(SavedLen, MatchLen, 0, size);
  if (size != 0) std::memset(ScratchLen, 0, size_t{2} * size);
  trackChanges = true;
  parseChanges.Reset(size, false);
  savedChanges.Reset(size, false);
  // ScratchLen starts as zeros rather than as a copy of MatchLen, so all of it counts as possibly
  // changed.
  scratchChanges.Reset(size, true);
}

void WorkingLengths::AttachSpan(const FileView& file, uint32_t from, uint32_t to) {
  MatchLen = file.MatchLen;
  trackChanges = false;
  const size_t length = to - from;
  // For [5000, 6000) ParseLen takes entries 0 to 999 and ScratchLen 1000 to 1999. SavedLen has
  // only the kMaxMatch entries after them, so it may be used only that far from the span's start.
  // Only ParseLen is filled.
  uint16_t* const base = span.Reserve(2 * length + kMaxMatch);
  ParseLen = base - from;
  ScratchLen = base + length - from;
  SavedLen = base + 2 * length - from;
  CopyRange(ParseLen, MatchLen, from, to);
}

void WorkingLengths::AttachParseSpan(const FileView& file, uint32_t from, uint32_t to) {
  MatchLen = file.MatchLen;
  trackChanges = false;
  uint16_t* const base = span.Reserve(to - from);
  ParseLen = ScratchLen = SavedLen = base - from;
  CopyRange(ParseLen, MatchLen, from, to);
}

void WorkingLengths::AttachParse(uint32_t from, uint32_t to) {
  trackChanges = false;
  // Nothing is copied in: the earlier lengths survive only if the pages are already large enough,
  // and they keep their positions only if from is unchanged.
  ParseLen = span.Reserve(to - from) - from;
  SavedLen = ScratchLen = nullptr;
}

void WorkingLengths::ReleaseSpan() {
  span.Free();
  ParseLen = SavedLen = ScratchLen = nullptr;
}

void WorkingLengths::Release() {
  whole.reset();
  span.Free();
  StopTrackingChanges();
  ParseLen = SavedLen = ScratchLen = nullptr;
}

void WorkingLengths::ResetWorkingLengths(uint32_t from, uint32_t to) {
  CopyLengths(ParseLen, MatchLen, from, to);
  CopyLengths(ScratchLen, MatchLen, from, to);
}

// Arrays are told apart by their start, so callers pass the array itself and the range separately;
// a pointer moved into an array would be taken for MatchLen.
ChangeMap* WorkingLengths::ChangesOf(const uint16_t* lengths) {
  if (lengths == ParseLen) return &parseChanges;
  if (lengths == ScratchLen) return &scratchChanges;
  if (lengths == SavedLen) return &savedChanges;
  return nullptr;  // MatchLen
}

void WorkingLengths::CopyLengths(uint16_t* to, const uint16_t* from, uint32_t low, uint32_t high) {
  if (trackChanges) {
    ChangeMap::Copy(to, ChangesOf(to), from, ChangesOf(from), low, high);
  } else {
    CopyRange(to, from, low, high);
  }
}

bool WorkingLengths::ParseDiffers(uint32_t low, uint32_t high) const {
  return trackChanges ? parseChanges.Differs(ParseLen, MatchLen, low, high)
                      : std::memcmp(ParseLen + low, MatchLen + low, sizeof(uint16_t) * (high - low)) != 0;
}

bool WorkingLengths::ScratchDiffers(uint32_t low, uint32_t high) const {
  return trackChanges ? scratchChanges.Differs(ScratchLen, MatchLen, low, high)
                      : std::memcmp(ScratchLen + low, MatchLen + low, sizeof(uint16_t) * (high - low)) != 0;
}

void WorkingLengths::MarkChanged(const uint16_t* lengths, uint32_t from, uint32_t to) {
  // While changes are tracked, lengths must be one of the three working arrays, as MatchLen has no
  // map to mark.
  if (trackChanges) ChangesOf(lengths)->Mark(from, to);
}

// The arrays keep their contents; from here on copies and comparisons run over the full range.
void WorkingLengths::StopTrackingChanges() {
  trackChanges = false;
  parseChanges.Release();
  scratchChanges.Release();
  savedChanges.Release();
}
