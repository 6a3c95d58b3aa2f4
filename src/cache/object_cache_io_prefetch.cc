// Copyright the libvarnelo authors.
//
// Prefetches of a stripe: one object at once on the caller's thread, or a
// queue of planned pieces that handler tasks on the pool "prefetch" load
// while the cache has memory to spare.

#include <algorithm>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/expected.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_metrics.h"
#include "cache/object_cache_io.h"
#include "tasks/task_group.h"
#include "threads/call_on_destruct.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// A queue that was refused memory pauses this long before it tries again.
constexpr int64_t kRefusedPrefetchPauseNs = 5 * 1000 * 1000;

}  // namespace

int64_t ObjectCacheIO::Prefetch(int64_t object_no,
                                std::optional<int64_t> planned) {
  object_no = AdjustObjectNumber(object_no);
  const int64_t plan = planned.value_or(PlanPrefetch());
  StartCachedOperation(object_no);
  CallOnDestruct end_cached([&] { EndCachedOperation(object_no); });
  ReadMostlyReaderLock io_lock(&io_mutex_);
  bool absent;
  {
    // The stream went past the object while the prefetch waited to run:
    // loading it now would bring back what the stream let go.
    MutexLock lock(&cache_mutex_);
    absent = cache_.find(object_no) == cache_.end();
    if (absent && LetGoSinceUnmutexed(object_no, plan)) return 0;
  }
  CachedObject* object;
  if (is_ec_file_) {
    object =
        GetOrCreateEcObject(object_no, false, object_size_, false, false, false,
                            std::nullopt, AccessPattern::kSequential);
  } else {
    object = GetOrCreateObject(object_no, 0, object_size_, false, false, false,
                               std::nullopt, AccessPattern::kSequential);
    VN_CHECK(object->allocated_memory() == object_size_)
        << "object->allocated_memory() == object_size_ "
        << object->allocated_memory() << " " << object_size_;
  }
  // An object found in the table may be the stream's current one, which
  // only its own end lets go.
  CallOnDestruct release([&] {
    ReleasePrefetchedObject(
        object, absent ? std::optional<int64_t>(plan) : std::nullopt);
  });
  return PrefetchIntoObject(object, PrefetchOperation::Range());
}

int64_t ObjectCacheIO::PrefetchIntoObject(CachedObject* object,
                                          PrefetchOperation::Range range) {
  GetCacheMetrics().prefetch_operations.Increment();
  if (!range.IsExpired()) range.MarkSent();
  int64_t read;
  try {
    read = object->Read(Range(0, object_size_), nullptr, true, nullptr);
  } catch (const VarneloException& e) {
    if (!range.IsExpired()) range.Fail(e.what());
    throw;
  }
  if (range.IsExpired()) return read;
  range.MarkDone();
  MutexLock object_lock(object->mutex());
  object->AttachPrefetchRangeUnmutexed(std::move(range));
  return read;
}

CachedObject* ObjectCacheIO::GetOrCreateObjectForPrefetch(int64_t object_no) {
  bool present;
  {
    MutexLock lock(&cache_mutex_);
    present = cache_.find(object_no) != cache_.end();
  }
  if (!present && !MakeRoomForObject()) return nullptr;
  CachedObject* object;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, false, false, std::nullopt,
                                  AccessPattern::kSequential);
  }
  current_cache_size_allocated_bytes_.fetch_add(
      object->ReserveMemory(Range(0, object_size_)));
  return object;
}

void ObjectCacheIO::QueuePrefetchRange(const PrefetchOperation::Range& range) {
  const Range relative = range.GetRelativeRange();
  const int64_t end = relative.End();
  for (int64_t b = relative.Begin(); b < end; b += object_size_) {
    Expected<PrefetchOperation::Range> piece =
        range.CreateSubRange(b, std::min(object_size_, end - b));
    if (!piece.has_value()) {
      // The handle is const for the caller; marking its sub-operation
      // failed changes the shared operation, not the handle.
      const_cast<PrefetchOperation::Range&>(range).Fail(piece.error());
      return;
    }
    StartAsyncPrefetch(std::move(*piece));
  }
}

void ObjectCacheIO::StartAsyncPrefetch(PrefetchOperation::Range range) {
  MutexLock lock(&prefetch_queue_mutex_);
  if (!range.IsExpired()) range.MarkQueued();
  prefetch_queue_.push_back(std::move(range));
  starting_prefetch_handlers_.fetch_add(1);
  prefetch_tasks_->Add(
      "ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)",
      [this] { HandlePrefetchQueue(); });
}

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  MutexLock lock(&prefetch_queue_mutex_);
  if (prefetch_queue_.empty()) return;
  const int64_t allocated = current_cache_size_allocated_bytes_.load();
  if (allocated > 0 && MemoryLimit() < allocated + object_size_) return;
  if (starting_prefetch_handlers_.load() >=
      static_cast<int64_t>(prefetch_queue_.size())) {
    return;
  }
  starting_prefetch_handlers_.fetch_add(1);
  prefetch_tasks_->Add(
      "ObjectCacheIO::HandlePrefetchQueue (from StartAsyncPrefetch)",
      [this] { HandlePrefetchQueue(); });
}

void ObjectCacheIO::HandlePrefetchQueue() {
  ScopedRpcRetryMode retry_mode(kRpcRetryModeOnlyRedirect, true);
  int64_t handled = 0;
  // Each run lowers the count of starting handlers exactly once: when its
  // first step takes a range, or when it stops without one.
  auto note_started = [&] {
    if (handled == 0) starting_prefetch_handlers_.fetch_sub(1);
  };
  while (true) {
    ReadMostlyReaderLock io_lock(&io_mutex_);
    PrefetchOperation::Range range;
    {
      MutexLock queue_lock(&prefetch_queue_mutex_);
      if (Clock::Get()->SteadyCoarseNanos() - last_refused_prefetch_ns_ <
          kRefusedPrefetchPauseNs) {
        note_started();
        return;
      }
      while (!prefetch_queue_.empty() && prefetch_queue_.front().IsExpired()) {
        prefetch_queue_.pop_front();
      }
      if (prefetch_queue_.empty()) {
        note_started();
        return;
      }
      // Taken out before the cache mutex is needed: a drop that makes room
      // looks at this queue under the cache mutex.
      range = std::move(prefetch_queue_.front());
      prefetch_queue_.pop_front();
    }
    const int64_t object_no = range.GetRelativeRange().Begin() / object_size_ +
                              static_cast<int>(has_object_offset_);
    StartCachedOperation(object_no);
    CallOnDestruct end_cached([&] { EndCachedOperation(object_no); });
    CachedObject* object = nullptr;
    try {
      object = GetOrCreateObjectForPrefetch(object_no);
    } catch (const VarneloException& e) {
      // Making room wrote back another object, and that failed: the write
      // path reports it; this piece is given up.
      VN_LOG(kLogWarning) << "Exception caught during prefetch: " << e.what();
      if (!range.IsExpired()) range.Fail(e.what());
      note_started();
      return;
    }
    if (object == nullptr) {
      // No room: the piece goes back to the front and the queue pauses.
      MutexLock queue_lock(&prefetch_queue_mutex_);
      prefetch_queue_.push_front(std::move(range));
      last_refused_prefetch_ns_ = Clock::Get()->SteadyCoarseNanos();
      note_started();
      return;
    }
    CallOnDestruct release(
        [object, this] { ReleasePrefetchedObject(object, std::nullopt); });
    note_started();
    ++handled;
    if (range.IsExpired()) continue;
    try {
      PrefetchIntoObject(object, std::move(range));
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Exception caught during prefetch: " << e.what();
    }
  }
}

}  // namespace varnelo
