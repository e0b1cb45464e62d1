/*
 * Runs batches of indexed jobs on the calling thread, with helper threads joining in while free
 * cores allow. Run opens a batch on its own stack, takes seat 0 and works through the indexes;
 * waiting helpers take further seats, and Run returns once no job is running. One mutex guards all
 * batch and core counts and is released only around a job.
 */
#include "app/helper_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

HelperPool::HelperPool(uint32_t helpers, uint32_t initialFreeCores) : freeCores(initialFreeCores) {
  // A thread the system cannot give (a limit on threads, no memory for its
  // stack) is a helper fewer.
  try {
    threads.reserve(helpers);
    for (uint32_t t = 0; t < helpers; ++t) threads.emplace_back(&HelperPool::HelperLoop, this);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  helperCount = static_cast<uint32_t>(threads.size());
}

HelperPool::~HelperPool() { Stop(); }

void HelperPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Helpers look at this only between batches, so one at work finishes its batch before the join
    // returns.
    stopping = true;
    workChanged.notify_all();
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

void HelperPool::AddFreeCore() {
  std::lock_guard<std::mutex> lock(mutex);
  ++freeCores;
  workChanged.notify_all();
}

void HelperPool::Close(Batch& batch) {
  batch.next = batch.count;
  const auto at = std::find(open.begin(), open.end(), &batch);
  if (at != open.end()) open.erase(at);
}

void HelperPool::WorkOn(Batch& batch, uint32_t seat, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.count) {
    const uint32_t index = batch.next++;
    // Closing with the last index handed out keeps helpers from picking up a batch that Run may
    // soon destroy.
    if (batch.next == batch.count) Close(batch);
    ++batch.running;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*batch.job)(index, seat);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --batch.running;
    if (failure) {
      if (!batch.failure) batch.failure = failure;
      // Indexes not yet handed out are dropped: with count 10 and next at 5, jobs 5 to 9 never
      // run.
      Close(batch);
    }
  }
  if (batch.running == 0) batchChanged.notify_all();
}

void HelperPool::Run(uint32_t count, uint32_t seats, const std::function<void(uint32_t, uint32_t)>& job,
                     uint64_t priority) {
  if (count == 0) return;
  Batch batch;
  batch.priority = priority;
  batch.job = &job;
  batch.count = count;
  batch.seats = seats < 1 ? 1 : seats;
  std::unique_lock<std::mutex> lock(mutex);
  if (batch.seats > 1 && count > 1) {
    open.push_back(&batch);
    workChanged.notify_all();
  }
  WorkOn(batch, 0, lock);
  batchChanged.wait(lock, [&] { return batch.running == 0; });
  if (batch.failure) std::rethrow_exception(batch.failure);
}

void HelperPool::HelperLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    Batch* batch = nullptr;
    workChanged.wait(lock, [&] {
      if (stopping) return true;
      if (busyHelpers >= freeCores) return false;
      for (Batch* candidate : open) {
        // On equal priority the batch opened first wins.
        if (candidate->seatsTaken < candidate->seats && (batch == nullptr || candidate->priority > batch->priority)) {
          batch = candidate;
        }
      }
      return batch != nullptr;
    });
    if (stopping) return;
    const uint32_t seat = batch->seatsTaken++;
    ++busyHelpers;
    WorkOn(*batch, seat, lock);
    --busyHelpers;
  }
}
