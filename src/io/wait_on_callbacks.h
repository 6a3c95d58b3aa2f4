// Copyright the libvarnelo authors.
//
// WaitOnCallbacks<T>: joins the completions of one asynchronous operation
// that was cut into pieces. The operation holds one shared reference and
// hands one to each piece's completion; each completion adds its result.
// When the last reference goes, the final callback runs once with all
// results, so it runs after the operation issued every piece and every
// issued piece completed, on the thread that drops the last reference.
//
//   auto collector = WaitOnCallbacks<long>::Create(
//       [cb](std::vector<long> results) { cb(Sum(results)); });
//   for (...) Issue(piece, [collector](long r) { collector->Add(r); });
//   collector.reset();  // the caller's reference
//
// Thread-safety: Add may run on any thread; mutex_ guards the results.

#ifndef VARNELO_IO_WAIT_ON_CALLBACKS_H_
#define VARNELO_IO_WAIT_ON_CALLBACKS_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

template <typename T>
class WaitOnCallbacks {
 public:
  using FinalCallback = std::function<void(std::vector<T>)>;

  static std::shared_ptr<WaitOnCallbacks> Create(FinalCallback final_callback) {
    return std::shared_ptr<WaitOnCallbacks>(
        new WaitOnCallbacks(std::move(final_callback)));
  }

  // Runs the final callback with every added result (the last reference
  // is gone, so nobody adds any more).
  ~WaitOnCallbacks() {
    std::vector<T> results;
    {
      MutexLock lock(&mutex_);
      results = results_;
    }
    if (final_callback_) final_callback_(std::move(results));
  }

  WaitOnCallbacks(const WaitOnCallbacks&) = delete;
  WaitOnCallbacks& operator=(const WaitOnCallbacks&) = delete;

  void Add(T result) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    results_.push_back(std::move(result));
  }

 private:
  explicit WaitOnCallbacks(FinalCallback final_callback)
      : final_callback_(std::move(final_callback)) {}

  const FinalCallback final_callback_;
  Mutex mutex_;
  std::vector<T> results_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_IO_WAIT_ON_CALLBACKS_H_
