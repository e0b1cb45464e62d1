// The codes a block is coded with, and the description of a dynamic code's
// lengths that its header carries: the lengths run-length coded with the
// repeat symbols 16, 17 and 18, then a search that opens runs costing more
// than their literals under the code-length code they would be sent with,
// keeping the cheapest sequence seen. Only when a block is really written is
// the result refined further against its own code-length code.

#include "huffman/block_code.h"

#include <algorithm>
#include <cstring>

#include "core/copy_block.h"
#include "matchfinder/deflate_tables.h"

// Literal/length lengths 8, 9, 7 and 8 from symbols 0, 144, 256 and 280 on,
// and 32 distances of 5 bits.
constexpr std::array<CodeEntry, 288> FixedLitLenTable = CanonicalCode([] {
  std::array<uint8_t, 288> lengths{};
  for (uint32_t i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return lengths;
}());
constexpr std::array<CodeEntry, 32> FixedDistTable = CanonicalCode([] {
  std::array<uint8_t, 32> lengths{};
  lengths.fill(5);
  return lengths;
}());

namespace {

constexpr uint32_t kNoValue = 19;  // "no previous length"; its length is always 0
constexpr uint8_t kEndMarker = 255;
// Plans of a written header's runs, each under the code of the one before, at most.
constexpr uint32_t kRunPlanRounds = 8;

// Nothing checks the room left. A run sequence never holds more entries than there are lengths to
// describe, since opening a repeat of r gives back exactly r literals.
inline void Append(LenRun* runs, uint32_t& count, uint32_t symbol, uint32_t extra) {
  runs[count].symbol = static_cast<uint8_t>(symbol);
  runs[count].extra = static_cast<uint8_t>(extra);
  ++count;
}

inline void AppendRepeated(LenRun* runs, uint32_t& count, uint32_t value, uint32_t times) {
  for (uint32_t i = 0; i < times; ++i) Append(runs, count, value, 0);
}

// Only for the repeat symbols: 16 and 17 both count from 3, 18 from 11, so an 18 with extra 127
// stands for 138 zeros.
inline uint32_t RunLength(const LenRun& run) {
  return run.symbol == 18 ? run.extra + 11u : run.extra + 3u;
}

void CopyEntries(CodeEntry* destination, const CodeEntry* source, uint32_t count) {
  CopyBlock(destination, source, count * sizeof(CodeEntry));
}

}  // namespace

// Codes one run of r equal lengths v.
void BlockCode::CodeRun(uint32_t v, uint32_t r) {
  if (v == 0) {
    // 150 zeros become an 18 for 138 and another for the remaining 12; 140 become one 18 and two
    // literal zeros, as the rest is too short for any repeat.
    while (r >= 11) {
      const uint32_t m = r < 138 ? r : 138;
      Append(LenRuns, NumLenRuns, 18, m - 11);
      r -= m;
    }
    if (r >= 3) {
      Append(LenRuns, NumLenRuns, 17, r - 3);
      r = 0;
    }
  } else if (r >= 4) {
    // Symbol 16 repeats the length before it, so the value has to be sent once first. Nine equal
    // lengths give a literal, a 16 for six and two literals; a run of three stays literal because
    // only two would be left to repeat.
    Append(LenRuns, NumLenRuns, v, 0);
    --r;
    while (r >= 3) {
      const uint32_t m = r < 6 ? r : 6;
      Append(LenRuns, NumLenRuns, 16, m - 3);
      r -= m;
    }
  }
  AppendRepeated(LenRuns, NumLenRuns, v, r);
}

// The code-length code for the symbols of LenRuns, its lengths left in
// Lengths[0..18] and its codes in WorkEntries; sets NumCodeLen.
void BlockCode::BuildCodeLengthCode() {
  // This overwrites the start of Lengths, so the tree lengths there must already have been turned
  // into LenRuns.
  std::memset(codeLenCounts, 0, sizeof(codeLenCounts));
  for (uint32_t i = 0; i < NumLenRuns; ++i) ++codeLenCounts[LenRuns[i].symbol];
  builder.BuildLengths(codeLenCounts, 19, Lengths, kMaxCodeLenBits);
  uint32_t ignored;
  builder.AssignCodes(Lengths, 19, ignored);
  // Lengths are sent in CodeLengthOrder, so only zeros at the end of that order can be dropped,
  // and the format needs at least four to remain.
  NumCodeLen = 19;
  while (NumCodeLen > 4 && Lengths[CodeLengthOrder[NumCodeLen - 1]] == 0) --NumCodeLen;
}

void BlockCode::UseFixedCode() {
  NumLitLen = FixedLitLenCount;
  CopyEntries(LitLenTable, FixedLitLenTable.data(), 288);
  NumDist = FixedDistCount;
  CopyEntries(DistTable, FixedDistTable.data(), 32);
}

namespace {

// Lengths into a table without codes; returns 1 + the last symbol with a length (1 if none).
uint32_t SetLengths(CodeEntry* table, const uint8_t* lengths, uint32_t n) {
  uint32_t count = 1;
  for (uint32_t i = 0; i < n; ++i) {
    // Only the length is set; the entry's code is stale until AssignCodes runs.
    table[i].len = lengths[i];
    if (lengths[i] != 0) count = i + 1;
  }
  return count;
}

}  // namespace

// Without codes the lengths and the header description are still complete, which is enough to work
// out sizes but not to write the block.
void BlockCode::BuildCodeFromCounts(const uint32_t* litCountsIn, const uint32_t* distCountsIn, bool withCodes) {
  BuildAlphabetLengths(litCountsIn, distCountsIn, true, true);
  if (withCodes) AssignCodes();
  DescribeCurrentTrees();
}

// An alphabet not marked as changed keeps the lengths in its table. The description is redone
// either way, because both alphabets share one run-length sequence. No codes are assigned, so
// AssignCodes has to follow before these tables are used for writing.
void BlockCode::RebuildLengths(const uint32_t* litCountsIn, const uint32_t* distCountsIn, bool literalsChanged,
                               bool distancesChanged) {
  BuildAlphabetLengths(litCountsIn, distCountsIn, literalsChanged, distancesChanged);
  DescribeCurrentTrees();
}

void BlockCode::BuildAlphabetLengths(const uint32_t* litCountsIn, const uint32_t* distCountsIn, bool literals,
                                     bool distances) {
  if (literals) {
    builder.BuildLengths(litCountsIn, 286, Lengths, MaxLiteralBits);
    NumLitLen = SetLengths(LitLenTable, Lengths, 286);
    if (NumLitLen < 257) NumLitLen = 257;
  }
  if (distances) {
    builder.BuildLengths(distCountsIn, 30, Lengths, MaxDistanceBits);
    NumDist = SetLengths(DistTable, Lengths, 30);
  }
}

void BlockCode::DescribeCurrentTrees() {
  // The lengths are read back from the tables because Lengths served as scratch for each alphabet
  // in turn. Distances follow directly after the literals, so one run may cross from one alphabet
  // into the other.
  for (uint32_t i = 0; i < NumLitLen; ++i) Lengths[i] = static_cast<uint8_t>(LitLenTable[i].len);
  for (uint32_t i = 0; i < NumDist; ++i)
    Lengths[NumLitLen + i] = static_cast<uint8_t>(DistTable[i].len);
  DescribeTrees(NumLitLen + NumDist);
}

void BlockCode::AssignCodes() {
  uint8_t lengths[286];
  uint32_t ignored;
  // The whole alphabet is passed, unused symbols with length zero, and the returned count is
  // ignored so that NumLitLen keeps its minimum of 257.
  for (uint32_t i = 0; i < 286; ++i) lengths[i] = static_cast<uint8_t>(LitLenTable[i].len);
  builder.AssignCodes(lengths, 286, ignored);
  CopyEntries(LitLenTable, builder.WorkEntries, 286);
  for (uint32_t i = 0; i < 30; ++i) lengths[i] = static_cast<uint8_t>(DistTable[i].len);
  builder.AssignCodes(lengths, 30, ignored);
  CopyEntries(DistTable, builder.WorkEntries, 30);
}

void BlockCode::BuildBlockCode(const uint8_t* bytes, const FileInfoRecord* info, const uint16_t* parse,
                               uint32_t start, uint32_t length, const LiteralIndex* literals) {
  std::memset(litCounts, 0, sizeof(litCounts));
  std::memset(distCounts, 0, sizeof(distCounts));
  const uint32_t end = start + length;
  if (literals != nullptr) {
    CountMatchStarts(bytes, parse, start, end, *literals);
  } else {
    CountEachPosition(bytes, info, parse, start, end);
  }
  ++litCounts[kEndOfBlock];
  BuildCodeFromCounts(litCounts, distCounts);
}

void BlockCode::CountEachPosition(const uint8_t* bytes, const FileInfoRecord* info, const uint16_t* parse,
                                  uint32_t start, uint32_t end) {
  uint32_t p = start;
  while (p < end) {
    const uint32_t len = parse[p];
    if (len < kMinMatch) {
      ++litCounts[bytes[p]];
      ++p;
    } else {
      // A match counts as one length symbol and one distance symbol, and the bytes it covers are
      // skipped. One at position 100 with source 90 has distance 10.
      ++litCounts[257 + LenCode[len]];
      ++distCounts[DistCode[p - info[p].source]];
      p += len;
    }
  }
}

// Every position counted as a literal, then the bytes under each match taken
// back out; only the positions that can start a match are visited, through
// the index's records of them.
void BlockCode::CountMatchStarts(const uint8_t* bytes, const uint16_t* parse, uint32_t start, uint32_t end,
                                 const LiteralIndex& literals) {
  literals.CountBytes(start, end, litCounts);
  LiteralIndex::StartWalk walk(literals, end);
  uint32_t p = start;
  while (p < end) {
    const LiteralIndex::MatchStart* const next = walk.Next(p, [parse](uint32_t q) { __builtin_prefetch(parse + q); });
    if (next == nullptr) break;
    p = next->position;
    const uint32_t len = parse[p];
    if (len < kMinMatch) {
      ++p;
      continue;
    }
    ++litCounts[257 + LenCode[len]];
    ++distCounts[next->distanceCode];
    const uint32_t inside = p + len < end ? p + len : end;
    for (uint32_t k = p; k < inside; ++k) --litCounts[k - p < 3 ? next->head[k - p] : bytes[k]];
    p += len;
  }
}

void BlockCode::DescribeTrees(uint32_t n) {
  uint8_t sequence[kLengthsSize];
  const bool plan = FinalWrite && PlanRuns;
  if (plan) std::memcpy(sequence, Lengths, n);
  // Straight run-length coding of the n lengths.
  Lengths[n] = kEndMarker;
  NumLenRuns = 0;
  uint32_t value = Lengths[0];
  uint32_t run = 0;
  for (uint32_t i = 0; i <= n; ++i) {
    if (Lengths[i] == value) {
      ++run;
    } else {
      CodeRun(value, run);
      value = Lengths[i];
      run = 1;
    }
  }

  // Runs that cost more than their literals under the code they are sent with
  // are opened up, pass after pass, as long as that changes anything; the
  // sequence whose own pass was cheapest is kept.
  uint32_t bestCost = 0xFFFFFFFFu;
  uint32_t bestCount = 0;
  bool bestIsCurrent = false;  // the best sequence is the one in LenRuns
  for (;;) {
    BuildCodeLengthCode();
    uint8_t len[20];
    std::memcpy(len, Lengths, 19);
    len[kNoValue] = 0;

    uint32_t cost = 3 * NumCodeLen;
    uint32_t nextCount = 0;
    uint32_t lastValue = kNoValue;
    bool changed = false;
    for (uint32_t i = 0; i < NumLenRuns; ++i) {
      const LenRun entry = LenRuns[i];
      const uint32_t symbol = entry.symbol;
      if (symbol < 16) {
        Append(nextRuns, nextCount, symbol, entry.extra);
        cost += len[symbol];
        lastValue = symbol;
        continue;
      }
      const uint32_t r = RunLength(entry);
      const uint32_t expanded = symbol == 16 ? lastValue : 0;
      const uint32_t runCost = len[symbol] + (symbol == 16 ? 2u : symbol == 17 ? 3u : 7u);
      if (len[expanded] != 0 && len[expanded] * r < runCost) {
        AppendRepeated(nextRuns, nextCount, expanded, r);
        cost += r * len[expanded];
        lastValue = expanded;
        changed = true;
      } else {
        Append(nextRuns, nextCount, symbol, entry.extra);
        cost += runCost;
      }
    }

    if (cost < bestCost) {
      bestCost = cost;
      bestCount = NumLenRuns;
      bestIsCurrent = true;
    }
    if (!changed) break;
    if (bestIsCurrent) {
      CopyBlock(bestRuns, LenRuns, bestCount * sizeof(LenRun));
      bestIsCurrent = false;
    }
    CopyBlock(LenRuns, nextRuns, nextCount * sizeof(LenRun));
    NumLenRuns = nextCount;
  }

  // When the last pass was the best, its code is still in place.
  if (!bestIsCurrent) {
    CopyBlock(LenRuns, bestRuns, bestCount * sizeof(LenRun));
    NumLenRuns = bestCount;
    BuildCodeLengthCode();
  }

  if (FinalWrite) {
    RefineLenRuns();
    if (plan) PlanCheapestRuns(sequence, n);
    uint32_t ignored;
    builder.AssignCodes(Lengths, 19, ignored);
  }
  CopyEntries(CodeLenTable, builder.WorkEntries, 19);
}

namespace {

// The header bits of runs under the code-length code in lengths[0..18]
// that numCodeLen of them are sent for.
uint32_t RunsBits(const LenRun* runs, uint32_t count, const uint8_t* lengths, uint32_t numCodeLen) {
  uint32_t bits = 17 + 3 * numCodeLen;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t symbol = runs[i].symbol;
    bits += lengths[symbol] + (symbol == 16 ? 2u : symbol == 17 ? 3u : symbol == 18 ? 7u : 0u);
  }
  return bits;
}

}  // namespace

// The cheapest runs for the sequence where each code-length symbol costs
// price (a shortest path over the positions: each a length of its own, or
// the start of a repeat or a run of zeros); returns how many.
uint32_t BlockCode::CheapestRuns(const uint8_t* sequence, uint32_t n, const uint32_t* price, LenRun* runs) {
  uint32_t cost[kLengthsSize + 1];
  LenRun step[kLengthsSize + 1];
  std::fill(cost + 1, cost + n + 1, 0xFFFFFFFFu);
  cost[0] = 0;
  const auto relax = [&](uint32_t to, uint32_t bits, uint32_t symbol, uint32_t extra) {
    if (bits >= cost[to]) return;
    cost[to] = bits;
    step[to] = {static_cast<uint8_t>(symbol), static_cast<uint8_t>(extra)};
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t here = cost[i];
    const uint32_t value = sequence[i];
    relax(i + 1, here + price[value], value, 0);
    if (i > 0) {
      const uint32_t repeat = here + price[16] + 2;
      for (uint32_t r = 1; r <= 6 && i + r <= n && sequence[i + r - 1] == sequence[i - 1]; ++r) {
        if (r >= 3) relax(i + r, repeat, 16, r - 3);
      }
    }
    if (value == 0) {
      const uint32_t shortZeros = here + price[17] + 3;
      const uint32_t longZeros = here + price[18] + 7;
      for (uint32_t r = 1; r <= 138 && i + r <= n && sequence[i + r - 1] == 0; ++r) {
        if (r >= 11) {
          relax(i + r, longZeros, 18, r - 11);
        } else if (r >= 3) {
          relax(i + r, shortZeros, 17, r - 3);
        }
      }
    }
  }
  uint32_t count = 0;
  for (uint32_t at = n; at > 0; ++count) {
    runs[count] = step[at];
    at -= step[at].symbol < 16 ? 1 : RunLength(step[at]);
  }
  std::reverse(runs, runs + count);
  return count;
}

// Runs planned under the code-length code of the runs found so far, and
// then under each plan's own code in turn while that gains; the cheapest
// runs seen, with their code-length code, are kept. A code-length code of
// one symbol would not be complete: such runs are never taken.
void BlockCode::PlanCheapestRuns(const uint8_t* sequence, uint32_t n) {
  uint32_t bestBits = RunsBits(LenRuns, NumLenRuns, Lengths, NumCodeLen);
  bool improved = false;
  uint8_t lengths[19];
  std::memcpy(lengths, Lengths, sizeof lengths);
  for (uint32_t round = 0; round < kRunPlanRounds; ++round) {
    uint32_t price[19];
    for (uint32_t s = 0; s < 19; ++s) price[s] = lengths[s] != 0 ? lengths[s] : kMaxCodeLenBits;
    const uint32_t count = CheapestRuns(sequence, n, price, nextRuns);
    std::memset(codeLenCounts, 0, sizeof(codeLenCounts));
    uint32_t symbols = 0;
    for (uint32_t i = 0; i < count; ++i) symbols += codeLenCounts[nextRuns[i].symbol]++ == 0 ? 1 : 0;
    if (symbols < 2) break;
    builder.BuildLengths(codeLenCounts, 19, lengths, kMaxCodeLenBits);
    uint32_t numCodeLen = 19;
    while (numCodeLen > 4 && lengths[CodeLengthOrder[numCodeLen - 1]] == 0) --numCodeLen;
    const uint32_t bits = RunsBits(nextRuns, count, lengths, numCodeLen);
    if (bits >= bestBits) break;
    bestBits = bits;
    improved = true;
    CopyBlock(bestRuns, nextRuns, count * sizeof(LenRun));
    NumLenRuns = count;
    std::memcpy(Lengths, lengths, sizeof lengths);
    NumCodeLen = numCodeLen;
  }
  if (improved) CopyBlock(LenRuns, bestRuns, NumLenRuns * sizeof(LenRun));
}

void BlockCode::RefineLenRuns() {
  uint8_t* len = Lengths;
  for (;;) {
    // The counts are taken from the sequence this pass puts out, so the swaps and the rebuild
    // below judge the new sequence.
    std::memset(codeLenCounts, 0, sizeof(codeLenCounts));
    uint32_t* count = codeLenCounts;
    bool changed = false;
    uint32_t prev = kNoValue;
    uint32_t nextCount = 0;

    for (uint32_t i = 0; i < NumLenRuns; ++i) {
      const LenRun entry = LenRuns[i];
      const uint32_t symbol = entry.symbol;
      const uint32_t r = symbol < 16 ? 1 : RunLength(entry);
      if (symbol < 16) {
        ++count[symbol];
        Append(nextRuns, nextCount, symbol, entry.extra);
        prev = symbol;
      } else if (symbol == 18) {
        if (len[0] != 0 && len[0] * r < len[18] + 7u) {
          AppendRepeated(nextRuns, nextCount, 0, r);
          count[0] += r;
          changed = true;
        } else {
          Append(nextRuns, nextCount, 18, entry.extra);
          ++count[18];
        }
        // Unlike in DescribeTrees, prev follows runs of zeros too, since a 16 may now repeat a
        // zero.
        prev = 0;
      } else if (symbol == 17) {
        if (prev == 0 && entry.extra <= 3 && len[16] != 0 && len[16] <= len[17]) {
          // Up to six zeros after a zero: the repeat code can carry them.
          changed = true;
          if (len[0] != 0 && len[0] * r < len[16] + 2u) {
            AppendRepeated(nextRuns, nextCount, 0, r);
            count[0] += r;
          } else {
            // Both symbols store the repeat less 3, so the extra value carries over unchanged:
            // five zeros are extra 2 either way, but 16 spends two extra bits where 17 spends
            // three.
            Append(nextRuns, nextCount, 16, entry.extra);
            ++count[16];
          }
        } else if (len[0] != 0 && len[0] * r < len[17] + 3u) {
          AppendRepeated(nextRuns, nextCount, 0, r);
          count[0] += r;
          changed = true;
        } else {
          Append(nextRuns, nextCount, 17, entry.extra);
          ++count[17];
        }
        prev = 0;
      } else {
        if (prev != kNoValue && len[prev] != 0 && len[prev] * r < len[16] + 2u) {
          AppendRepeated(nextRuns, nextCount, prev, r);
          count[prev] += r;
          changed = true;
        } else {
          Append(nextRuns, nextCount, 16, entry.extra);
          ++count[16];
        }
      }
    }
    if (changed) {
      CopyBlock(LenRuns, nextRuns, nextCount * sizeof(LenRun));
      NumLenRuns = nextCount;
    }

    // Shorter codes to the more frequent symbols.
    for (uint32_t s = 0; s < 18; ++s) {
      if (len[s] == 0) continue;
      for (uint32_t t = s + 1; t < 19; ++t) {
        if (len[t] == 0) continue;
        // Swapping two nonzero lengths keeps the set of lengths, so the code stays valid. Symbols
        // seen 5 and 2 times with lengths 3 and 2 cost 19 bits before the swap and 16 after. Equal
        // counts are left alone, as swapping them gains nothing.
        if ((len[t] < len[s] && count[t] < count[s]) || (len[t] > len[s] && count[t] > count[s])) {
          const uint8_t swap = len[s];
          len[s] = len[t];
          len[t] = swap;
          changed = true;
        }
      }
    }

    bool rebuild = false;
    // Only the repeat symbols can drop out, because a pass never removes a literal. A rebuild then
    // gives their code space to the symbols still in use.
    for (uint32_t s = 16; s < 19; ++s) {
      if (count[s] == 0 && len[s] != 0) {
        len[s] = 0;
        rebuild = true;
      }
    }

    if (rebuild) {
      // New lengths can change which runs are worth opening, so another pass follows; the loop
      // ends at a pass that changes nothing.
      builder.BuildLengths(codeLenCounts, 19, Lengths, kMaxCodeLenBits);
    } else if (!changed) {
      return;
    }
  }
}

uint32_t BlockCode::TreeCost() const {
  // This reads what the last DescribeTrees left behind, so it is valid only after the lengths have
  // been described. It adds the extra bits of each repeat to its code but leaves out the block's
  // own symbols.
  uint32_t cost = 17 + 3 * NumCodeLen;
  for (uint32_t i = 0; i < NumLenRuns; ++i) {
    const uint32_t symbol = LenRuns[i].symbol;
    cost += CodeLenTable[symbol].len;
    if (symbol == 16) cost += 2;
    else if (symbol == 17) cost += 3;
    else if (symbol == 18) cost += 7;
  }
  return cost;
}
