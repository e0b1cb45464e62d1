// The optimal parsers of one file's work, one per thread of its pool:
// parse jobs go to the pool, each job on the parser of the thread it runs
// on, so no parser is ever shared. What a job finds depends on its index
// alone, so the result is the same on any pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/job_pool.h"
#include "core/progress_sink.h"
#include "deflate/optimal_parser.h"

class ParserPool {
 public:
  using Job = std::function<void(uint32_t index, OptimalParser& parser)>;
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

  // Without a pool, every job runs on the calling thread's parser.
  ParserPool(JobPool* jobPool, ProgressSink& progress);
  // The file every parser works on until the next.
  void BeginFile(const OptimalFile& file, bool vectorSteps);
  // Lets every parser but the calling thread's go.
  void EndFile();
  uint32_t Size() const { return jobPool != nullptr ? jobPool->Size() : 1; }
  // The calling thread's parser.
  OptimalParser& Own() { return Parser(0); }
  // Runs job(index, parser) for every index in [0, count), on at most
  // limit threads of the pool.
  void Run(uint32_t count, uint32_t limit, const Job& job);
  // The parsers that exist, for letting their memory go.
  template <typename Visit>
  void ForEachParser(Visit&& visit) {
    for (uint32_t i = 0; i < parsers.size(); ++i) {
      if (parsers[i]) visit(i, *parsers[i]);
    }
  }
  // Runs job serially on parser, stopping where the run is to stop: the
  // jobs a job on a helper thread hands on.
  void RunOn(OptimalParser& parser, uint32_t count, const Job& job);

 private:
  OptimalParser& Parser(uint32_t worker);

  JobPool* const jobPool;
  ProgressSink& progress;
  OptimalFile file;
  bool vectorSteps = true;
  std::vector<std::unique_ptr<OptimalParser>> parsers;
};
