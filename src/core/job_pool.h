// Threads that lend a hand inside one file: a batch of independent jobs runs
// on the calling thread and on whatever workers of the pool are free at the
// time.
#pragma once

#include <cstdint>
#include <functional>

class JobPool {
 public:
  // The most threads one batch can have, the caller included.
  virtual uint32_t Size() const = 0;
  // Runs job(index, worker) for every index in [0, count) and returns when all
  // have run. At most workers threads work on the batch; each has its own worker
  // in [0, workers), the caller 0, so state kept per worker is never shared. The
  // first failure of a job is rethrown once none is running. Free threads
  // help the batch of the highest priority first (the larger file's).
  virtual void Run(uint32_t count, uint32_t workers, const std::function<void(uint32_t, uint32_t)>& job,
                   uint64_t priority = 0) = 0;

 protected:
  ~JobPool() = default;
};
