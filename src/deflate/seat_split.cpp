// Splitting on a team: the sweep's range evaluations side by side, its
// decisions in the serial order.
//
// Alone, the splitting walks each block's cut candidates in order and resets
// the working lengths after each, so every first part starts from the
// analysis's lengths and can be evaluated anywhere. A second part starts
// from them too, except over [cut, start + first.reach), where it is handed
// the first part's parse beyond the handover that came before the candidate.
// The seats evaluate every first part, then every second part from the
// analysis's lengths; the serial walk then replays the decisions and
// evaluates again, with what the serial search would have handed over, the
// rare second part whose handed-over parse differs from the analysis's.
// The encoder's own working lengths stay the analysis's throughout.

#include <algorithm>
#include <memory>
#include <new>

#include "core/copy_block.h"
#include "core/failure.h"
#include "deflate/cut_walk.h"
#include "deflate/encoder.h"
#include "model/deflate_tables.h"
#include "platform/winapi.h"

namespace {

// Positions past a range that its evaluation may read: its last match.
inline constexpr uint32_t kSpanOverrun = kMaxMatch;
inline constexpr uint32_t kTailSize = kMaxMatch;
// Working lengths per position of a pristine seat's span: the parse alone.
inline constexpr uint64_t kSpanBytesPerByte = sizeof(uint16_t);
// Candidates per batch for every thread of the team, so that the last jobs
// of a batch keep few threads waiting and the progress line moves.
inline constexpr uint32_t kCandidatesPerThread = 4;

}  // namespace

uint64_t SeatSpanAllowance(uint32_t size) {
  // Two seats on the whole file and more on smaller blocks; no more than 64
  // seats ever hold a span of the file, so a small file asks for little.
  const uint64_t cap = sizeof(void*) < 8 ? uint64_t{64} << 20 : uint64_t{512} << 20;
  const uint64_t wanted = 8 * uint64_t{size} + (uint64_t{64} << 20);
  const uint64_t used = 64 * kSpanBytesPerByte * (uint64_t{size} + kSpanOverrun);
  return std::min({wanted, used, cap});
}

// Seats for blocks of at most longest bytes: as many as the team has and
// the allowance pays for, with one span's worth kept for the replay, whose
// seat holds a scratch and saved lengths as well.
uint32_t Encoder::SeatsFor(uint32_t longest) const {
  const uint64_t span = kSpanBytesPerByte * SpanEntries(longest);
  const uint64_t affordable = SeatSpanAllowance(fileSize) / span;
  const uint32_t size = team->Size();
  if (affordable < 3) return 0;
  return affordable - 1 < size ? static_cast<uint32_t>(affordable - 1) : size;
}

// The working lengths a seat needs for a block of at most longest bytes.
uint64_t Encoder::SpanEntries(uint32_t longest) const { return uint64_t{longest} + kSpanOverrun; }

// The seats count against the allowance with what they hold, so a seat that
// held more for an earlier sweep's longer blocks lets it go, as does a seat
// beyond this sweep's count; seat 0 may hold the replay's longer lengths.
void Encoder::TrimSeats(uint32_t seatCount, uint32_t longest) {
  const uint64_t entries = SpanEntries(longest);
  for (size_t s = 0; s < seats.size(); ++s) {
    if (!seats[s]) continue;
    const uint64_t allowed = s >= seatCount ? 0 : s == 0 ? 2 * entries + kMaxMatch : entries;
    if (seats[s]->lengths.SpanCapacity() > allowed) seats[s]->ReleaseSpan();
  }
}

void Encoder::ReleaseSpan() {
  lengths.ReleaseSpan();
  spanFrom = spanTo = 0;
}

Encoder& Encoder::Seat(uint32_t seat) {
  std::unique_ptr<Encoder>& encoder = seats[seat];
  if (!encoder) encoder = std::make_unique<Encoder>(settings, seatSink);
  return *encoder;
}

void Encoder::TakeFile(const Encoder& owner) {
  file = owner.file;
  FileBuffer = owner.FileBuffer;
  FileInfo = owner.FileInfo;
  fileSize = owner.fileSize;
  encodedStart = owner.encodedStart;
  code.FinalWrite = false;
  fileNumber = owner.fileNumber;
}

void Encoder::AttachSpan(const Encoder& owner, uint32_t from, uint32_t to) {
  TakeFile(owner);
  evaluator.restoresParse = false;
  spanFrom = spanTo = 0;
  lengths.AttachSpan(file, from, to);
}

void Encoder::AttachPristineSpan(const Encoder& owner, uint32_t from, uint32_t to) {
  TakeFile(owner);
  evaluator.restoresParse = true;
  spanFrom = from;
  spanTo = to;
  lengths.AttachParseSpan(file, from, to);
}

void Encoder::RunSeatJobs(std::vector<SeatJob>& jobs, uint32_t seatCount, bool firsts) {
  // Block by block, so that a seat copies few blocks; within one the longest
  // first, so that the batch does not end on one long job.
  std::stable_sort(jobs.begin(), jobs.end(), [](const SeatJob& a, const SeatJob& b) {
    return a.blockStart != b.blockStart ? a.blockStart < b.blockStart : a.length > b.length;
  });
  if (seats.size() < seatCount) seats.resize(seatCount);
  team->Run(static_cast<uint32_t>(jobs.size()), seatCount, [&](uint32_t index, uint32_t seat) {
    const SeatJob& job = jobs[index];
    Candidate& candidate = seatCandidates[job.candidate];
    Encoder& encoder = Seat(seat);
    // A seat copies a block's span once; every evaluation leaves it as it found it.
    const uint32_t spanEnd = std::min(fileSize, job.blockEnd + kSpanOverrun);
    if (!encoder.evaluator.restoresParse || encoder.spanFrom != job.blockStart || encoder.spanTo != spanEnd) {
      encoder.AttachPristineSpan(*this, job.blockStart, spanEnd);
    }
    if (!firsts) {
      encoder.evaluator.EvaluateRange(job.start, job.length, job.start, candidate.second);
      return;
    }
    RangeEstimate& first = candidate.first;
    encoder.evaluator.EvaluateRange(job.start, job.length, job.start, first);
    const uint32_t cut = job.start + first.consumed;
    const uint32_t reachEnd = job.start + first.reach;
    if (cut < reachEnd) encoder.evaluator.BestParse(seatTails.data() + size_t{job.candidate} * kTailSize, cut, reachEnd);
  }, fileSize);
}

// The serial SplitOne over the seats' evaluations.
bool Encoder::SplitFromSeats(const BlockInfo& block, const SeatBlock& entry, uint32_t& handover) {
  const uint32_t count = entry.jHigh > entry.jLow ? entry.jHigh - entry.jLow : 0;
  Candidate* const tries = count != 0 ? seatCandidates.data() + entry.firstCandidate : nullptr;
  WalkCuts(
      block, tries, count, handover, [](uint32_t, Candidate&) {},
      [&](uint32_t k, Candidate& c, uint32_t before) {
        const uint16_t* const tail = seatTails.data() + size_t{entry.firstCandidate + k} * kTailSize;
        bool handedOverDiffers = replaySecondParts;
        for (uint32_t p = std::max(c.cut, before); p < handover && !handedOverDiffers; ++p) {
          handedOverDiffers = tail[p - c.cut] != file.MatchLen[p];
        }
        if (!handedOverDiffers) return;
        Encoder& encoder = Seat(0);
        encoder.AttachSpan(*this, c.cut, std::min(fileSize, block.end + kSpanOverrun));
        for (uint32_t p = c.cut; p < handover; ++p) encoder.lengths.ScratchLen[p] = p >= before ? tail[p - c.cut] : file.MatchLen[p];
        encoder.evaluator.EvaluateRange(c.cut, block.end - c.cut, handover, c.second);
      },
      [](const Candidate&) {});
  return AppendBestSplit(block, tries, count, handover);
}

// One sweep of the splitting stage in batches of neighbouring blocks; false,
// before anything is done, when the allowance does not pay for two seats
// and the replay's.
bool Encoder::SweepWithSeats(uint32_t n, uint32_t& done, uint32_t total, bool& changed) {
  uint32_t longest = 0;
  for (uint32_t b = 0; b < n; ++b) longest = std::max(longest, BlockList[b].end - BlockList[b].start);
  const uint32_t seatCount = SeatsFor(longest);
  if (seatCount < 2) return false;
  TrimSeats(seatCount, longest);

  const uint32_t numsplits = static_cast<uint32_t>(settings.numsplits);
  const uint32_t batchCandidates = kCandidatesPerThread * seatCount;
  uint32_t handover = 0;
  uint32_t b = 0;
  while (b < n) {
    seatBlocks.clear();
    seatCandidates.clear();
    seatJobs.clear();
    uint32_t end = b;
    for (; end < n && seatCandidates.size() < batchCandidates; ++end) {
      const BlockInfo& block = BlockList[end];
      if (IsExamined(block.start, block.end)) continue;
      SeatBlock entry{end, 0, 0, static_cast<uint32_t>(seatCandidates.size())};
      CutCandidates(block.end - block.start, numsplits, entry.jLow, entry.jHigh);
      for (uint32_t j = entry.jLow; j < entry.jHigh; ++j) {
        const uint32_t q = static_cast<uint32_t>(uint64_t{j} * (block.end - block.start) / numsplits);
        seatJobs.push_back({static_cast<uint32_t>(seatCandidates.size()), block.start, q, block.start, block.end});
        seatCandidates.push_back({});
      }
      seatBlocks.push_back(entry);
    }
    if (seatTails.size() < seatCandidates.size() * kTailSize) seatTails.resize(seatCandidates.size() * kTailSize);
    RunSeatJobs(seatJobs, seatCount, true);

    // Which second parts the serial search evaluates depends on the first parts alone.
    seatJobs.clear();
    for (const SeatBlock& entry : seatBlocks) {
      const BlockInfo& block = BlockList[entry.index];
      const uint32_t count = entry.jHigh > entry.jLow ? entry.jHigh - entry.jLow : 0;
      uint32_t ignored = 0;
      WalkCuts(
          block, count != 0 ? seatCandidates.data() + entry.firstCandidate : nullptr, count, ignored,
          [](uint32_t, Candidate&) {},
          [&](uint32_t k, Candidate& c, uint32_t) {
            seatJobs.push_back({entry.firstCandidate + k, c.cut, block.end - c.cut, block.start, block.end});
          },
          [](const Candidate&) {});
    }
    RunSeatJobs(seatJobs, seatCount, false);

    uint32_t next = 0;
    for (; b < end; ++b) {
      const BlockInfo block = BlockList[b];
      if (next < seatBlocks.size() && seatBlocks[next].index == b) {
        if (SplitFromSeats(block, seatBlocks[next], handover)) changed = true;
        RecordExamined(block.start, block.end);
        ++next;
      } else {
        Append(block);
      }
      ++done;
      progress.ShowStageFraction(done, total);
    }
  }
  return true;
}
