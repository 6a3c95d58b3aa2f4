// Copyright the libvarnelo authors.
//
// DiskWork: a fixed set of threads that run the data service's requests
// which write to disk (syncs, write-outs, coded commits, truncates), so
// that an I/O thread never waits for the disk: it hands the request over
// and serves its other connections meanwhile.
//
//   DiskWork work(4);
//   work.Post([] { store->SyncFile(request); ... finish(answer); });
//
// Jobs run in the order posted, several at once on different threads.
// The destructor runs the jobs still queued, then joins the threads.
//
// Thread-safety: Post may be called from any thread, also from a job.
// mu_ guards the queue and the stop flag.

#ifndef VARNELO_TESTING_CLUSTER_DISK_WORK_H_
#define VARNELO_TESTING_CLUSTER_DISK_WORK_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace varnelo::cluster {

class DiskWork {
 public:
  explicit DiskWork(int threads);
  ~DiskWork();
  DiskWork(const DiskWork&) = delete;
  DiskWork& operator=(const DiskWork&) = delete;

  // `job` must not throw.
  void Post(std::function<void()> job);

 private:
  void ThreadMain();

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_DISK_WORK_H_
