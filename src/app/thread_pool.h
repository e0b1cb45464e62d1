// The threads of a run: one pool of workers. Jobs added to it (the files of
// a run) are taken in the order added by the first free worker; a worker
// with no job to take helps the batch of the highest priority in work (the
// largest file's), so that every thread of the run works on something while
// there is work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/job_pool.h"

class ThreadPool final : public JobPool {
 public:
  // Up to workers threads, as many as the system gives.
  explicit ThreadPool(uint32_t workers);
  // Runs the jobs still queued, then joins every worker.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers started.
  uint32_t Workers() const { return workerCount; }
  // Queues job for a worker. A job catches its own failures.
  void Add(std::function<void()> job);
  // From inside a job: the worker running it ends once it returns, unless
  // it is the last one left. True when it ends.
  bool EndWorkerAfterJob();

  // The workers, and the caller where it is not one of them.
  uint32_t Size() const override;
  void Run(uint32_t count, uint32_t workers, const std::function<void(uint32_t, uint32_t)>& job,
           uint64_t priority = 0) override;

 private:
  struct Batch {
    const std::function<void(uint32_t, uint32_t)>* job = nullptr;
    uint32_t count = 0;
    uint32_t workers = 1;
    uint32_t next = 0;         // the next job to take
    uint32_t running = 0;      // jobs taken and not finished
    uint32_t workersJoined = 1;   // the caller's
    uint64_t priority = 0;
    std::exception_ptr failure;
  };

  void WorkerLoop();
  Batch* BatchToHelp() const;
  // Runs the batch's jobs from worker on until none is left; called and
  // returning with the lock held.
  void WorkOn(Batch& batch, uint32_t worker, std::unique_lock<std::mutex>& lock);
  void Close(Batch& batch);

  uint32_t workerCount = 0;  // the threads started
  std::mutex mutex;
  std::condition_variable workChanged;
  std::condition_variable batchChanged;
  // Guarded by mutex:
  std::deque<std::function<void()>> queue;
  std::deque<Batch*> open;  // batches with jobs not yet taken, oldest first
  uint32_t liveWorkers = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};
