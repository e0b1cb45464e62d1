// The helper threads of a run: they take jobs of the files in work while
// cores are free, and only then, so that a run never has more threads busy
// than it was given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/job_team.h"

class HelperPool final : public JobTeam {
 public:
  // Up to helpers threads, as many as the system gives, of which freeCores
  // may work at once to begin with.
  HelperPool(uint32_t helpers, uint32_t freeCores);
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  uint32_t Size() const override { return helperCount + 1; }
  void Run(uint32_t count, uint32_t seats, const std::function<void(uint32_t, uint32_t)>& job,
           uint64_t priority = 0) override;
  // A thread of the run has ended its own work; one more helper may work.
  void AddFreeCore();

 private:
  struct Batch {
    const std::function<void(uint32_t, uint32_t)>* job = nullptr;
    uint32_t count = 0;
    uint32_t seats = 1;
    uint32_t next = 0;         // the next job to take
    uint32_t running = 0;      // jobs taken and not finished
    uint32_t seatsTaken = 1;   // the caller's
    uint64_t priority = 0;
    std::exception_ptr failure;
  };

  void HelperLoop();
  // Runs the batch's jobs from seat on until none is left; called and
  // returning with the lock held.
  void WorkOn(Batch& batch, uint32_t seat, std::unique_lock<std::mutex>& lock);
  void Close(Batch& batch);
  void Stop();

  uint32_t helperCount = 0;  // the threads started
  std::mutex mutex;
  std::condition_variable workChanged;
  std::condition_variable batchChanged;
  std::deque<Batch*> open;  // batches with jobs not yet taken, oldest first
  uint32_t freeCores;
  uint32_t busyHelpers = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};
