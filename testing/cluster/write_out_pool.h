// Copyright the libvarnelo authors.
//
// WriteOutPool: a fixed set of threads that a sync's write-out spreads its
// objects over. Writing a file's pending objects to disk one after the
// other on the connection's thread made a sync of a few megabytes last
// longer than receiving them; the objects go to files of their own, so
// they can go out side by side while the sync waits for all of them.
//
//   WriteOutPool pool(3);
//   pool.RunAll(objects.size(), [&](size_t i) { WriteObject(objects[i]); });
//
// RunAll runs job(0) ... job(n - 1), each exactly once, on the pool's
// threads and the calling thread together, and returns when all have
// ended; it rethrows the first exception a job threw, after the others
// ended. With no threads (or one job) the caller runs them all itself.
//
// Thread-safety: RunAll may be called from any number of threads at once;
// the jobs of one call may run concurrently with each other and with those
// of other calls. mu_ guards the queue and the stop flag.

#ifndef VARNELO_TESTING_CLUSTER_WRITE_OUT_POOL_H_
#define VARNELO_TESTING_CLUSTER_WRITE_OUT_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace varnelo::cluster {

class WriteOutPool {
 public:
  explicit WriteOutPool(int threads);
  // Joins the threads; no RunAll may be running.
  ~WriteOutPool();
  WriteOutPool(const WriteOutPool&) = delete;
  WriteOutPool& operator=(const WriteOutPool&) = delete;

  void RunAll(size_t n, const std::function<void(size_t)>& job);

 private:
  struct Batch;

  void ThreadMain();

  std::mutex mu_;
  std::condition_variable work_;
  // Batches with jobs not yet taken, oldest first.
  std::deque<std::shared_ptr<Batch>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_WRITE_OUT_POOL_H_
