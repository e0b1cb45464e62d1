/*
 * Hands indexed jobs to a team of threads, or runs them in order on the caller when there is no
 * team or just one seat. Parsers are made on first use, stay in their seat's slot between batches,
 * and are dropped by EndFile except the first.
 */
#include "deflate/parser_team.h"

#include <algorithm>

// One empty slot from the start lets Own() index slot 0 before any Run.
ParserTeam::ParserTeam(JobTeam* jobTeam, ProgressSink& sink) : team(jobTeam), progress(sink), parsers(1) {}

void ParserTeam::BeginFile(const OptimalFile& next, bool vectors) {
  file = next;
  vectorSteps = vectors;
  Own().Attach(file, vectorSteps);
}

void ParserTeam::EndFile() {
  if (parsers.size() > 1) parsers.resize(1);
}

OptimalParser& ParserTeam::Parser(uint32_t seat) {
  std::unique_ptr<OptimalParser>& parser = parsers[seat];
  if (!parser) parser = std::make_unique<OptimalParser>();
  return *parser;
}

void ParserTeam::RunOn(OptimalParser& parser, uint32_t count, const Job& job) {
  for (uint32_t index = 0; index < count; ++index) {
    progress.CheckStop();
    job(index, parser);
  }
}

void ParserTeam::Run(uint32_t count, uint32_t limit, const Job& job) {
  const uint32_t seats = team != nullptr ? std::min({team->Size(), count, limit}) : 1;
  // Grows but never shrinks, so 2 seats after a batch of 6 keep all 6 parsers.
  if (parsers.size() < std::max(seats, 1u)) parsers.resize(std::max(seats, 1u));
  if (seats <= 1) {
    RunOn(Own(), count, job);
    return;
  }
  // Every seat's parser exists before the batch: the vector is not grown inside it.
  for (uint32_t seat = 0; seat < seats; ++seat) Parser(seat);
  team->Run(
      count, seats,
      [&](uint32_t index, uint32_t seat) {
        OptimalParser& parser = *parsers[seat];
        parser.Attach(file, vectorSteps);
        job(index, parser);
      },
      file.size);
  progress.CheckStop();
}
