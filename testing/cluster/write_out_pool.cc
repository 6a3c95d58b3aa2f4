// Copyright the libvarnelo authors.

#include "write_out_pool.h"

#include <exception>
#include <utility>

namespace varnelo::cluster {

// One RunAll: its jobs are taken by index; the caller waits until every
// taken job has ended. Its own mutex guards the counts and the error.
struct WriteOutPool::Batch {
  Batch(size_t n, const std::function<void(size_t)>* job) : n(n), job(job) {}

  // Takes the next job's index; false when none is left.
  bool Take(size_t* index) {
    std::lock_guard<std::mutex> lock(mu);
    if (next == n) {
      return false;
    }
    *index = next++;
    return true;
  }

  void Run(size_t index) {
    std::exception_ptr error;
    try {
      (*job)(index);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu);
    if (error != nullptr && first_error == nullptr) {
      first_error = error;
    }
    if (++ended == n) {
      done.notify_all();
    }
  }

  const size_t n;
  const std::function<void(size_t)>* const job;
  std::mutex mu;
  std::condition_variable done;
  size_t next = 0;
  size_t ended = 0;
  std::exception_ptr first_error;
};

WriteOutPool::WriteOutPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ThreadMain(); });
  }
}

WriteOutPool::~WriteOutPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WriteOutPool::RunAll(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) {
    return;
  }
  if (n == 1) {
    // Nothing to share out: it runs here, without a batch to allocate
    // and lock (a coded commit writes out one object).
    job(0);
    return;
  }
  auto batch = std::make_shared<Batch>(n, &job);
  if (!threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(batch);
    }
    // The caller takes a job itself, so one thread fewer is needed.
    if (n - 1 >= threads_.size()) {
      work_.notify_all();
    } else {
      for (size_t i = 0; i + 1 < n; ++i) {
        work_.notify_one();
      }
    }
  }
  size_t index = 0;
  while (batch->Take(&index)) {
    batch->Run(index);
  }
  std::unique_lock<std::mutex> lock(batch->mu);
  batch->done.wait(lock, [&] { return batch->ended == batch->n; });
  if (batch->first_error != nullptr) {
    std::rethrow_exception(batch->first_error);
  }
}

void WriteOutPool::ThreadMain() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping, and nothing left
    }
    std::shared_ptr<Batch> batch = queue_.front();
    size_t index = 0;
    if (!batch->Take(&index)) {
      // Every job of the oldest batch is taken: it leaves the queue.
      queue_.pop_front();
      continue;
    }
    lock.unlock();
    batch->Run(index);
    lock.lock();
  }
}

}  // namespace varnelo::cluster
