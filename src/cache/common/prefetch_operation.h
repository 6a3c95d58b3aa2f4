// Copyright the libvarnelo authors.
//
// PrefetchOperation: the bookkeeping of one read-ahead of a file range.
//
// The access-pattern logic describes a read-ahead as one operation over an
// absolute (file) range. The layers below cut it into pieces, each held as
// a PrefetchOperation::Range handle with a sub-operation of its own in the
// operation: the object cache marks the sub-operation queued, sent, done
// or failed as the piece's read goes on, and destroying the handle before
// the data was used marks it noop (nothing happened yet) or evicted. The
// owners read back whether everything was dispatched, finished or
// succeeded, and the average read latency.
//
//   auto op = std::make_shared<PrefetchOperation>(begin, size);
//   PrefetchOperation::Range range = op->CreateRange();
//   Expected<PrefetchOperation::Range> piece = range.CreateSubRange(0, 4096);
//
// Ownership: the operation lives while a shared owner keeps it; handles
// hold only a weak reference, and every handle step on a vanished
// operation does nothing.
//
// Thread-safety: a PrefetchOperation may be used from any thread; mutex_
// guards all its fields, also the marks applied through handles. A handle
// is used by one thread at a time; it reaches its operation by promoting
// its weak reference for one step, so the operation cannot vanish during
// that step.

#ifndef VARNELO_CACHE_COMMON_PREFETCH_OPERATION_H_
#define VARNELO_CACHE_COMMON_PREFETCH_OPERATION_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class PrefetchOperation
    : public std::enable_shared_from_this<PrefetchOperation> {
 public:
  enum class SubOperationState : int32_t {
    kCreated = 0,
    kNoop = 1,
    kQueued = 2,
    kSent = 3,
    kDone = 4,
    kFailed = 5,
    kEvicted = 6,
  };
  // "created", "noop", "queued", "sent", "done", "failed", "evicted", or
  // "unknown" for any other value.
  static const char* StateName(SubOperationState state);

  // One piece of the operation. Times are steady-clock nanoseconds; sent
  // and ended are 0 until the read was sent and completed.
  struct SubOperation {
    ::varnelo::Range range;
    SubOperationState state = SubOperationState::kCreated;
    std::string error;
    int64_t started = 0;
    int64_t sent = 0;
    int64_t ended = 0;
  };

  // A handle on one sub-operation. Movable, not copyable. Its absolute
  // range is the part of the file it stands for; its relative range the
  // same part in the holder's coordinates (a segment, an object). The two
  // are "in step" when their sizes are equal.
  class Range {
   public:
    // No operation, id -1, empty ranges.
    Range() = default;
    // Registers a sub-operation over the absolute range when `operation`
    // is alive; id -1 otherwise.
    Range(int64_t absolute_begin, int64_t absolute_size, int64_t relative_begin,
          int64_t relative_size, std::weak_ptr<PrefetchOperation> operation);
    // A sub-operation still created becomes noop; one queued, sent or done
    // becomes evicted: its data will not be used through this handle.
    ~Range();

    Range(Range&& other) noexcept;
    Range& operator=(Range&& other) noexcept;
    Range(const Range&) = delete;
    Range& operator=(const Range&) = delete;

    bool IsValid() const { return id_ >= 0; }
    // No operation, or the operation is gone.
    bool IsExpired() const { return operation_.expired(); }
    int32_t id() const { return id_; }
    ::varnelo::Range GetAbsoluteRange() const { return absolute_range_; }
    ::varnelo::Range GetRelativeRange() const { return relative_range_; }

    // A new handle with its own sub-operation for (relative_begin, size) of
    // this one. Fails with "sub_range is bigger than the absolute range"
    // when `size` exceeds this handle's absolute size.
    Expected<Range> CreateSubRange(int64_t relative_begin, int64_t size) const;
    // As above, for a piece of the outer range (outer_begin, outer_size)
    // that the caller cut out of this handle: the new absolute range is the
    // whole outer range. Fails first with "sub_range is bigger than
    // sub_range_in_this_range" when size > outer_size.
    Expected<Range> CreateSubRange(int64_t relative_begin, int64_t size,
                                   int64_t outer_begin,
                                   int64_t outer_size) const;

    // Widens both ranges to whole blocks of `block_size` (> 0) by the same
    // amounts and widens the operation's absolute range to match. Refused
    // (false, nothing changed) when the ranges are not in step.
    bool AlignToBlocks(int64_t block_size);

    // State marks of the object cache; each sets the state whatever it was.
    // Nothing happens for a handle without sub-operation or operation.
    void MarkQueued();
    void MarkSent();
    void MarkDone();
    void MarkFailed(const std::string& error);
    void Fail(const std::string& error) { MarkFailed(error); }

    // "PrefetchRange{id=<id>, absolute=Range{b,s}, relative=Range{b,s}}"
    friend std::ostream& operator<<(std::ostream& os, const Range& range);

   private:
    bool InStep() const {
      return absolute_range_.size() == relative_range_.size();
    }
    void Release();

    int32_t id_ = -1;
    ::varnelo::Range absolute_range_;
    ::varnelo::Range relative_range_;
    std::weak_ptr<PrefetchOperation> operation_;
  };

  PrefetchOperation(int64_t begin, int64_t size);

  PrefetchOperation(const PrefetchOperation&) = delete;
  PrefetchOperation& operator=(const PrefetchOperation&) = delete;

  // A handle over the whole absolute range (relative = absolute). Throws
  // std::bad_weak_ptr when no shared owner holds the operation.
  Range CreateRange();
  // Appends a created sub-operation over `range`; returns its index.
  int32_t AddSubOperation(::varnelo::Range range) EXCLUDES(mutex_);
  // Widens the absolute range to cover (begin, size); begin >= 0
  // (internal check).
  void MaybeUpdateAbsoluteRange(int64_t begin, int64_t size) EXCLUDES(mutex_);
  ::varnelo::Range GetAbsoluteRange() const EXCLUDES(mutex_);

  // No sub-operation is still created.
  bool IsDispatched() const EXCLUDES(mutex_);
  // Every sub-operation is noop, done, failed or evicted.
  bool IsFinished() const EXCLUDES(mutex_);
  // Every sub-operation is noop, done or evicted.
  bool IsSuccessful() const EXCLUDES(mutex_);
  // Mean of (ended - sent) in nanoseconds over the done or evicted
  // sub-operations whose two times differ; 0 when there is none.
  int64_t GetAverageLatency() const EXCLUDES(mutex_);
  // As destroying the handle of sub-operation `index`; nothing for a
  // negative index.
  void MarkSubOperationEvicted(int32_t index) EXCLUDES(mutex_);

  // A copy of the sub-operations, in index order.
  std::vector<SubOperation> GetSubOperations() const EXCLUDES(mutex_);
  int32_t issued_operations() const EXCLUDES(mutex_);

  friend std::ostream& operator<<(std::ostream& os,
                                  const PrefetchOperation& operation);

 private:
  void SetState(int32_t index, SubOperationState state,
                const std::string* error) EXCLUDES(mutex_);
  void EvictUnmutexed(int32_t index) REQUIRES(mutex_);

  mutable Mutex mutex_;
  int32_t issued_operations_ GUARDED_BY(mutex_) = 0;
  std::vector<SubOperation> sub_operations_ GUARDED_BY(mutex_);
  ::varnelo::Range absolute_range_ GUARDED_BY(mutex_);
};

// "PrefetchOperation::SubOperation{state=<name>, error=<text>,
// started=<ns>, sent=<ns>, ended=<ns>}"
std::ostream& operator<<(std::ostream& os,
                         const PrefetchOperation::SubOperation& sub);

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_PREFETCH_OPERATION_H_
