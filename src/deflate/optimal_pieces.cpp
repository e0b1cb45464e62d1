#include "deflate/optimal_pieces.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "matchfinder/deflate_tables.h"

namespace {

// Random restarts tried side by side from the same best, at most.
inline constexpr uint32_t kRestartWidth = 8;

}  // namespace

// On a pool, a few restarts of a piece are tried side by side from the same
// best, and those after the first that gains are tried again from the new
// best: the result is that of one restart after another, on any pool.
struct PieceParsing::Restarts {
  uint32_t tries = 0;
  uint32_t width = 1;
  // Tries of each piece in the current batch: only as many as the pieces
  // still trying leave parsers idle, since a try after one that gains is
  // work thrown away.
  uint32_t ahead = 1;
  // Each try's seed, as one generator running through the tries gives it.
  std::vector<std::vector<uint32_t>> seeds;
  std::vector<uint32_t> next;  // each piece's next try
  // The parse of each piece's latest gain, kept to be written: a try keeps
  // its parse only where it gains, and tries times the file's length is at
  // most kRestartBytes, so all that is kept stays below a few times that.
  std::vector<std::vector<uint32_t>> gainedParse;
  std::vector<OptimalBlock> trials;  // width for each piece
  std::vector<std::vector<uint32_t>> trialParses;
  std::vector<std::pair<uint32_t, uint32_t>> batch;  // (piece, try)
  // The earliest gaining try of each piece in the batch: later ones start
  // from a best that is no longer the best, so those not begun are let go.
  std::unique_ptr<std::atomic<uint32_t>[]> gainedAt;
};

void TakeParse(OptimalBlock& block, const OptimalParse& parse) {
  block.counts = parse.counts;
  --block.counts.literals[kEndOfBlock];
  block.parsedBits = block.bits = parse.bits;
  block.parsedType = block.type = parse.type;
  block.evaluated = true;
  const uint32_t length = block.end - block.start;
  if (length <= kMaxStoredBytes && StoredBits(length) < parse.bits) {
    block.bits = StoredBits(length);
    block.type = kStoredBlock;
  }
}

void PieceParsing::Reparse(std::vector<OptimalBlock>& pieces, std::vector<uint32_t>& chosen, bool toWrite,
                           bool restarts) {
  pool = &pieces;
  which = &chosen;
  write = toWrite;
  // The longest first, so that the batch does not end on one long piece.
  std::stable_sort(chosen.begin(), chosen.end(), [&](uint32_t a, uint32_t b) {
    return pieces[a].end - pieces[a].start > pieces[b].end - pieces[b].start;
  });
  PlanMemory();
  // Pieces only compared, parsed for the first time, run the one chain that
  // is most often the cheapest; pieces to be written run all four, the
  // screening one again, so that whichever is the cheapest has its parse
  // at hand and every chain runs side by side.
  const uint32_t count = static_cast<uint32_t>(chosen.size());
  std::vector<uint32_t> members;
  for (uint32_t k = 0; k < count; ++k) {
    if (write ? !restarts : !Piece(k).evaluated) members.push_back(k);
  }
  if (write) {
    RunChains(members, {ParseChain::kBlockCode, ParseChain::kFileCode, ParseChain::kSymbolShares,
                        ParseChain::kFixedCode});
  } else {
    RunChains(members, {ParseChain::kSymbolShares});
  }
  if (restarts) {
    RandomRestarts(RestartCount(parse.size));
    PolishWritten();
  }
}

// The dynamic pieces, once chosen for good, parsed again under the codes
// they are to be written with; a piece written smaller takes the parse.
void PieceParsing::PolishWritten() {
  std::vector<uint32_t> members;
  for (uint32_t k = 0; k < which->size(); ++k) {
    if (Piece(k).type == kDynamicBlock && Piece(k).parsedType == kDynamicBlock) members.push_back(k);
  }
  std::vector<OptimalParse> results(members.size());
  InGroups(members, [&](uint32_t from, uint32_t to) {
    parserPool.Run(to - from, memory.parsers, [&](uint32_t index, OptimalParser& parser) {
      const uint32_t m = from + index;
      const OptimalBlock& piece = Piece(members[m]);
      results[m] = parser.PolishWritten({piece.start, piece.end, SourcesOf(m)}, piece.counts);
    });
    for (uint32_t m = from; m < to; ++m) {
      if (results[m].steps.empty()) continue;
      OptimalBlock& piece = Piece(members[m]);
      WriteSteps(parse, piece.start, piece.end, results[m].steps.data());
      TakeParse(piece, results[m]);
      results[m] = OptimalParse{};
    }
  });
}

// A pool shares each piece's sources: a parser holds its steps and best
// parse for the longest piece, and the tree while it finds sources. Steps
// held for longer pieces, or by parsers past the limit, go back, as do the
// parsers' own sources.
void PieceParsing::PlanMemory() {
  parallel = parserPool.Size() > 1;
  const uint64_t longest = which->empty() ? 1 : Piece(0).end - Piece(0).start;
  memory = PlanPieceMemory(longest, parallel ? parserPool.Size() : 1);
  if (!parallel) return;
  parserPool.ForEachParser([&](uint32_t i, OptimalParser& parser) {
    parser.ReleaseSources();
    if (i >= memory.parsers || parser.StepEntries() > longest + 1 + kStepSlack) parser.ReleaseSteps();
  });
}

// The pieces go in groups, each group's jobs done before the next, so that
// their sources are found once: one parser alone keeps one piece's; a pool
// finds each piece's once for all its parsers, as many pieces at a time as
// the sources' allowance holds. With the file's sources, a group is as
// long as the parses kept for the pieces to be written allow.
template <typename Group>
void PieceParsing::InGroups(const std::vector<uint32_t>& members, Group&& group) {
  const auto span = [&](uint32_t m) { return uint64_t{Piece(members[m]).end - Piece(members[m]).start}; };
  for (uint32_t from = 0; from < members.size();) {
    uint32_t to = from + 1;
    if (fileSources != nullptr) {
      uint64_t kept = span(from);
      for (; to < members.size() && (!write || kept + span(to) <= kKeptParseSpan); ++to) kept += span(to);
    } else if (parallel) {
      uint64_t held = kSourceBytesPerByte * span(from);
      for (; to < members.size(); ++to) {
        held += kSourceBytesPerByte * span(to);
        if (held > memory.stores) break;
      }
      stores.assign(to - from, SourceStore{});
      parserPool.Run(to - from, memory.parsers, [&](uint32_t index, OptimalParser& parser) {
        const OptimalBlock& piece = Piece(members[from + index]);
        parser.GatherSources(stores[index], piece.start, piece.end, piece.end);
      });
    }
    groupFirst = from;
    group(from, to);
    stores.clear();
    from = to;
  }
}

const SourceStore* PieceParsing::SourcesOf(uint32_t member) const {
  return stores.empty() ? fileSources : &stores[member - groupFirst];
}

// The chains of the members side by side, the first of the cheapest taken
// in the chains' order. With write, the chains of a group keep their
// parses, and the cheapest is written at once.
void PieceParsing::RunChains(const std::vector<uint32_t>& members, const std::vector<ParseChain>& chains) {
  if (members.empty()) return;
  const size_t width = chains.size();
  std::vector<OptimalBlock> trials(members.size() * width);
  std::vector<std::vector<uint32_t>> parses(write ? trials.size() : 0);
  InGroups(members, [&](uint32_t from, uint32_t to) {
    parserPool.Run(static_cast<uint32_t>((to - from) * width), memory.parsers, [&](uint32_t index, OptimalParser& parser) {
      const uint32_t m = from + static_cast<uint32_t>(index / width);
      const size_t slot = m * width + index % width;
      OptimalBlock& trial = trials[slot];
      trial = Piece(members[m]);
      OptimalParse result =
          parser.ParseChainOf(chains[index % width], {trial.start, trial.end, SourcesOf(m)}, trial.model, fileCounts, write);
      TakeParse(trial, result);
      if (write) parses[slot] = std::move(result.steps);
    });
    KeepCheapestChains(members, from, to, trials, parses, width);
  });
}

void PieceParsing::KeepCheapestChains(const std::vector<uint32_t>& members, uint32_t from, uint32_t to,
                                      std::vector<OptimalBlock>& trials, std::vector<std::vector<uint32_t>>& parses,
                                      size_t width) {
  for (uint32_t m = from; m < to; ++m) {
    OptimalBlock& piece = Piece(members[m]);
    size_t best = m * width;
    for (size_t slot = best + 1; slot < (m + 1) * width; ++slot) {
      if (trials[slot].parsedBits < trials[best].parsedBits) best = slot;
    }
    piece = trials[best];
    if (!write) continue;
    WriteSteps(parse, piece.start, piece.end, parses[best].data());
    for (size_t i = 0; i < width; ++i) parses[m * width + i] = {};
  }
}

void PieceParsing::RandomRestarts(uint32_t tries) {
  if (tries == 0) return;
  const uint32_t count = static_cast<uint32_t>(which->size());
  std::vector<uint32_t> members(count);
  for (uint32_t k = 0; k < count; ++k) members[k] = k;
  Restarts restarts;
  restarts.tries = tries;
  restarts.seeds.resize(count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t seed = Piece(k).start * 2654435761u ^ Piece(k).end;
    uint32_t scratchLiterals[288] = {};
    uint32_t scratchDistances[32] = {};
    for (uint32_t t = 0; t < tries; ++t) {
      restarts.seeds[k].push_back(seed);
      seed = PerturbCounts(scratchLiterals, scratchDistances, seed);
    }
  }
  restarts.next.assign(count, 0);
  restarts.gainedParse.resize(count);
  restarts.width = std::min(kRestartWidth, parserPool.Size());
  restarts.trials.resize(size_t{count} * restarts.width);
  restarts.trialParses.resize(size_t{count} * restarts.width);
  restarts.gainedAt.reset(new std::atomic<uint32_t>[count]);
  InGroups(members, [&](uint32_t from, uint32_t to) {
    while (NextRestartBatch(restarts, from, to)) {
      RunRestartBatch(restarts);
      KeepRestartGains(restarts, from, to);
    }
    for (uint32_t k = from; k < to; ++k) {
      if (write && !restarts.gainedParse[k].empty()) {
        WriteSteps(parse, Piece(k).start, Piece(k).end, restarts.gainedParse[k].data());
      }
      restarts.gainedParse[k] = {};
    }
  });
}

// Each piece's next try first, then the next ones, so that tries a gain
// makes useless are the last to begin; false when none is left.
bool PieceParsing::NextRestartBatch(Restarts& restarts, uint32_t from, uint32_t to) {
  restarts.batch.clear();
  uint32_t trying = 0;
  for (uint32_t k = from; k < to; ++k) trying += restarts.next[k] < restarts.tries ? 1 : 0;
  if (trying == 0) return false;
  const uint32_t parsers = std::min(parserPool.Size(), memory.parsers);
  restarts.ahead = std::clamp((parsers + trying - 1) / trying, 1u, restarts.width);
  for (uint32_t ahead = 0; ahead < restarts.ahead; ++ahead) {
    for (uint32_t k = from; k < to; ++k) {
      if (restarts.next[k] + ahead < restarts.tries) restarts.batch.emplace_back(k, restarts.next[k] + ahead);
    }
  }
  if (restarts.batch.empty()) return false;
  for (uint32_t k = from; k < to; ++k) restarts.gainedAt[k].store(restarts.tries, std::memory_order_relaxed);
  return true;
}

void PieceParsing::RunRestartBatch(Restarts& restarts) {
  const uint32_t count = static_cast<uint32_t>(restarts.batch.size());
  parserPool.Run(count, memory.parsers, [&](uint32_t index, OptimalParser& parser) {
    const uint32_t k = restarts.batch[index].first;
    const uint32_t t = restarts.batch[index].second;
    const size_t slot = size_t{k} * restarts.width + (t - restarts.next[k]);
    OptimalBlock& trial = restarts.trials[slot];
    trial = Piece(k);  // a try let go gains nothing
    std::atomic<uint32_t>& gainedAt = restarts.gainedAt[k];
    if (t > gainedAt.load(std::memory_order_relaxed)) return;
    OptimalParse result = parser.RandomRestart({trial.start, trial.end, SourcesOf(k)}, trial.counts,
                                               trial.parsedBits, trial.parsedType, restarts.seeds[k][t], true);
    if (result.bits >= trial.parsedBits) return;
    TakeParse(trial, result);
    restarts.trialParses[slot] = std::move(result.steps);
    uint32_t earliest = gainedAt.load(std::memory_order_relaxed);
    while (t < earliest && !gainedAt.compare_exchange_weak(earliest, t, std::memory_order_relaxed)) {
    }
  });
}

// Each piece takes the first try of the batch that gains, and goes on
// after it; the tries after it go again from the new best.
void PieceParsing::KeepRestartGains(Restarts& restarts, uint32_t from, uint32_t to) {
  for (uint32_t k = from; k < to; ++k) {
    OptimalBlock& block = Piece(k);
    const uint32_t start = restarts.next[k];
    const uint32_t end = std::min(restarts.tries, start + restarts.ahead);
    restarts.next[k] = end;
    for (uint32_t t = start; t < end; ++t) {
      const size_t slot = size_t{k} * restarts.width + (t - start);
      if (restarts.trials[slot].parsedBits >= block.parsedBits) continue;
      block = restarts.trials[slot];
      restarts.gainedParse[k].swap(restarts.trialParses[slot]);
      restarts.next[k] = t + 1;
      break;
    }
    for (uint32_t t = start; t < end; ++t) restarts.trialParses[size_t{k} * restarts.width + (t - start)] = {};
  }
}
