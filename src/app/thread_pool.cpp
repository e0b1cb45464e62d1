/*
 * Runs queued jobs and shared batches on one set of threads, with one mutex guarding the queue,
 * the open batches and their counters. Run keeps its Batch on its own stack, lists it in open for
 * helpers, works on it as worker 0 and waits on batchChanged until none of its jobs is running.
 * Workers sleep on workChanged and prefer a queued job to helping a batch. The mutex is released
 * while a job runs, so jobs may call back into the pool.
 */
#include "app/thread_pool.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace {

// The pool whose worker this thread is, if any, and whether it ends after
// the job it runs.
thread_local const ThreadPool* workingFor = nullptr;
thread_local bool endAfterJob = false;

}  // namespace

ThreadPool::ThreadPool(uint32_t workers) {
  // A thread the system cannot give (a limit on threads, no memory for its
  // stack) is a worker fewer.
  try {
    threads.reserve(workers);
    for (uint32_t t = 0; t < workers; ++t) threads.emplace_back(&ThreadPool::WorkerLoop, this);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  workerCount = static_cast<uint32_t>(threads.size());
  // Workers already run by now, so the guarded count is set under the lock.
  std::lock_guard<std::mutex> lock(mutex);
  liveWorkers = workerCount;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // WorkerLoop looks at the queue before it gives up, so jobs still queued run before the joins
    // return.
    stopping = true;
    workChanged.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
}

void ThreadPool::Add(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex);
  queue.push_back(std::move(job));
  workChanged.notify_one();
}

bool ThreadPool::EndWorkerAfterJob() {
  if (workingFor != this) return false;
  std::lock_guard<std::mutex> lock(mutex);
  // A second call within the same job must not count the worker off twice. With two live workers,
  // the first to ask leaves and the other is refused.
  if (!endAfterJob && liveWorkers > 1) {
    --liveWorkers;
    endAfterJob = true;
  }
  return endAfterJob;
}

uint32_t ThreadPool::Size() const { return workerCount + (workingFor == this ? 0 : 1); }

void ThreadPool::Close(Batch& batch) {
  // Leaves no index to take. The batch may already be out of open, as after its last index was
  // taken, hence the search.
  batch.next = batch.count;
  const auto at = std::find(open.begin(), open.end(), &batch);
  if (at != open.end()) open.erase(at);
}

void ThreadPool::WorkOn(Batch& batch, uint32_t worker, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.count) {
    const uint32_t index = batch.next++;
    if (batch.next == batch.count) Close(batch);
    // Counted before the lock is released: Run waits for this count, which keeps the Batch alive
    // while helpers use it.
    ++batch.running;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*batch.job)(index, worker);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --batch.running;
    if (failure) {
      // Only the first failure is kept; closing the batch drops the indexes not yet taken.
      if (!batch.failure) batch.failure = failure;
      Close(batch);
    }
  }
  if (batch.running == 0) batchChanged.notify_all();
}

void ThreadPool::Run(uint32_t count, uint32_t workers, const std::function<void(uint32_t, uint32_t)>& job,
                     uint64_t priority) {
  if (count == 0) return;
  Batch batch;
  batch.priority = priority;
  batch.job = &job;
  batch.count = count;
  batch.workers = workers < 1 ? 1 : workers;
  std::unique_lock<std::mutex> lock(mutex);
  if (batch.workers > 1 && count > 1 && workerCount != 0) {
    open.push_back(&batch);
    workChanged.notify_all();
  }
  WorkOn(batch, 0, lock);
  batchChanged.wait(lock, [&] { return batch.running == 0; });
  if (batch.failure) std::rethrow_exception(batch.failure);
}

ThreadPool::Batch* ThreadPool::BatchToHelp() const {
  Batch* best = nullptr;
  for (Batch* candidate : open) {
    // On equal priority the strict comparison keeps the batch opened first.
    if (candidate->workersJoined < candidate->workers && (best == nullptr || candidate->priority > best->priority)) {
      best = candidate;
    }
  }
  return best;
}

void ThreadPool::WorkerLoop() {
  workingFor = this;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    Batch* batch = nullptr;
    workChanged.wait(lock, [&] {
      if (!queue.empty() || stopping) return true;
      batch = BatchToHelp();
      return batch != nullptr;
    });
    if (!queue.empty()) {
      // A job before any help: a file started keeps a core busy until it
      // ends, where a batch has its caller.
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job();
      // Destroys what the job captured before the lock is taken again.
      job = nullptr;
      lock.lock();
      if (endAfterJob) return;
    } else if (batch != nullptr) {
      // Helpers are numbered from 1, since the count starts with the caller.
      const uint32_t worker = batch->workersJoined++;
      WorkOn(*batch, worker, lock);
    } else {
      return;
    }
  }
}
