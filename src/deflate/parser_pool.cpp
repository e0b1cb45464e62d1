/*
 * Runs indexed parse jobs either serially on the parser in slot 0 or as a batch on the pool, where
 * each worker number picks its own slot. BeginFile stores the file that Run attaches parsers to,
 * so it comes first.
 */
#include "deflate/parser_pool.h"

#include <algorithm>

ParserPool::ParserPool(JobPool* pool, ProgressSink& sink) : jobPool(pool), progress(sink), parsers(1) {}

void ParserPool::BeginFile(const OptimalFile& next, bool vectors) {
  file = next;
  vectorSteps = vectors;
  Own().Attach(file, vectorSteps);
}

void ParserPool::EndFile() {
  if (parsers.size() > 1) parsers.resize(1);
}

OptimalParser& ParserPool::Parser(uint32_t worker) {
  std::unique_ptr<OptimalParser>& parser = parsers[worker];
  if (!parser) parser = std::make_unique<OptimalParser>();
  return *parser;
}

void ParserPool::RunOn(OptimalParser& parser, uint32_t count, const Job& job) {
  for (uint32_t index = 0; index < count; ++index) {
    progress.CheckStop();
    job(index, parser);
  }
}

void ParserPool::Run(uint32_t count, uint32_t limit, const Job& job) {
  // With 8 threads, 3 jobs and a limit of 4, 3 workers run; a count of 0 gives 0 workers, and the
  // serial path then runs nothing.
  const uint32_t workers = jobPool != nullptr ? std::min({jobPool->Size(), count, limit}) : 1;
  if (parsers.size() < std::max(workers, 1u)) parsers.resize(std::max(workers, 1u));
  if (workers <= 1) {
    RunOn(Own(), count, job);
    return;
  }
  // Every worker's parser exists before the batch: the vector is not grown inside it.
  for (uint32_t worker = 0; worker < workers; ++worker) Parser(worker);
  jobPool->Run(
      count, workers,
      [&](uint32_t index, uint32_t worker) {
        OptimalParser& parser = *parsers[worker];
        // BeginFile attached slot 0 alone, so the other parsers get the file here.
        parser.Attach(file, vectorSteps);
        job(index, parser);
      },
      file.size);
  progress.CheckStop();
}
