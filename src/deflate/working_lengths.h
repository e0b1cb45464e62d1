// The working lengths of the block search: the parse being costed
// (ParseLen), the state handed from one range to the next (ScratchLen) and
// a copy to restore from (SavedLen), over the whole file or, on a worker of
// the pool, over a span of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deflate/change_map.h"
#include "deflate/file_view.h"

// Working lengths in pages of their own: let go, they go back to the
// system, so what the workers hold is what the allowance counts, whichever
// thread used them.
class SpanLengths {
 public:
  SpanLengths() = default;
  ~SpanLengths() { Free(); }
  SpanLengths(const SpanLengths&) = delete;
  SpanLengths& operator=(const SpanLengths&) = delete;
  // At least entries lengths, kept from the last call when they are enough.
  uint16_t* Reserve(size_t entries);
  void Free();
  size_t Capacity() const { return bytes / sizeof(uint16_t); }

 private:
  uint16_t* pages = nullptr;
  size_t bytes = 0;
};

class WorkingLengths {
 public:
  // Over the whole file: ParseLen and SavedLen the analysis's, ScratchLen
  // zero; each array's changes tracked.
  void Begin(const FileView& file);
  // A worker's: the three arrays over [from, to) only, indexed by file
  // position, ParseLen the analysis's; nothing tracked.
  void AttachSpan(const FileView& file, uint32_t from, uint32_t to);
  // The same with ParseLen alone, for a worker that restores the analysis's
  // parse after each evaluation: the other two names are ParseLen, since
  // they are only ever copied over empty ranges.
  void AttachParseSpan(const FileView& file, uint32_t from, uint32_t to);
  // ParseLen alone over [from, to), as it was; no other array.
  void AttachParse(uint32_t from, uint32_t to);
  void ReleaseSpan();
  void Release();
  size_t SpanCapacity() const { return span.Capacity(); }

  // Copies MatchLen over [from, to) into ParseLen and ScratchLen.
  void ResetWorkingLengths(uint32_t from, uint32_t to);
  // to = from over [low, high) between the working lengths and MatchLen.
  void CopyLengths(uint16_t* to, const uint16_t* from, uint32_t low, uint32_t high);
  // True when ParseLen differs from MatchLen somewhere in [low, high).
  bool ParseDiffers(uint32_t low, uint32_t high) const;
  // The same for ScratchLen.
  bool ScratchDiffers(uint32_t low, uint32_t high) const;
  void MarkParse(uint32_t from, uint32_t to) {
    if (trackChanges) parseChanges.Mark(from, to);
  }
  // Marks [from, to) of a working array as possibly changed, where tracked.
  void MarkChanged(const uint16_t* lengths, uint32_t from, uint32_t to);
  // The writing moves matches; nothing tracks its changes.
  void StopTrackingChanges();
  bool Tracking() const { return trackChanges; }

  uint16_t* ParseLen = nullptr;  // the working parse
  uint16_t* SavedLen = nullptr;
  uint16_t* ScratchLen = nullptr;

 private:
  ChangeMap* ChangesOf(const uint16_t* lengths);

  const uint16_t* MatchLen = nullptr;
  std::unique_ptr<uint16_t[]> whole;  // ParseLen, SavedLen and ScratchLen over the file
  SpanLengths span;                   // a worker's, over its span only
  // While the block search works on the file's own working lengths, where
  // each of them may differ from MatchLen; a worker's lengths go untracked.
  bool trackChanges = false;
  ChangeMap parseChanges;
  ChangeMap scratchChanges;
  ChangeMap savedChanges;
};
