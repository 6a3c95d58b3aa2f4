// Copyright the libvarnelo authors.
//
// Joins the completions of the pieces of one asynchronous transfer into
// one completion for the caller.
//
//   auto* collector = AsyncIoResponseCollector::Create(io_callback);
//   for (piece : pieces) StartPiece(piece, collector->GetPieceCallback());
//   collector->set_operations_in_flight(pieces.size());
//
// Each piece reports its value (bytes, or a negative error) once; the
// announcement says how many pieces to expect and may come before or
// after them. Whichever call leaves the count of outstanding pieces at
// exactly zero calls the callback once with the sum of the values and
// deletes the collector. A negative announcement takes announced pieces
// back (pieces that were never started).
//
// Thread-safety: every method may be called from any thread; after the
// call that completes it the collector is gone.

#ifndef VARNELO_ASYNC_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_
#define VARNELO_ASYNC_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_

#include <cstdint>
#include <functional>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class AsyncIoResponseCollector {
 public:
  // `io_callback` must be set (internal check "io_callback_").
  static AsyncIoResponseCollector* Create(
      std::function<void(int64_t)> io_callback);

  AsyncIoResponseCollector(const AsyncIoResponseCollector&) = delete;
  AsyncIoResponseCollector& operator=(const AsyncIoResponseCollector&) = delete;

  // One piece is done with `value`.
  void OperationCompleted(int64_t value) EXCLUDES(mutex_);
  // Expects `count` more pieces (fewer when negative).
  void set_operations_in_flight(int64_t count) EXCLUDES(mutex_);
  // A callback that reports one piece to this collector.
  std::function<void(int64_t)> GetPieceCallback();

 private:
  explicit AsyncIoResponseCollector(std::function<void(int64_t)> io_callback);
  ~AsyncIoResponseCollector() = default;

  // Applies the change; completes and deletes the collector at zero.
  void Update(int64_t count_change, int64_t value) EXCLUDES(mutex_);

  const std::function<void(int64_t)> io_callback_;
  Mutex mutex_;
  int64_t outstanding_ GUARDED_BY(mutex_) = 0;
  int64_t total_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_ASYNC_IO_ASYNC_IO_RESPONSE_COLLECTOR_H_
