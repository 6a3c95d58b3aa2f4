// Copyright the libvarnelo authors.

#include "cache/common/prefetch_operation.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

using State = PrefetchOperation::SubOperationState;

int64_t NowNanos() { return Clock::Get()->NowSteadyNanos(); }

}  // namespace

const char* PrefetchOperation::StateName(SubOperationState state) {
  switch (state) {
    case State::kCreated:
      return "created";
    case State::kNoop:
      return "noop";
    case State::kQueued:
      return "queued";
    case State::kSent:
      return "sent";
    case State::kDone:
      return "done";
    case State::kFailed:
      return "failed";
    case State::kEvicted:
      return "evicted";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os,
                         const PrefetchOperation::SubOperation& sub) {
  return os << "PrefetchOperation::SubOperation{state="
            << PrefetchOperation::StateName(sub.state)
            << ", error=" << sub.error << ", started=" << sub.started
            << ", sent=" << sub.sent << ", ended=" << sub.ended << "}";
}

PrefetchOperation::PrefetchOperation(int64_t begin, int64_t size)
    : absolute_range_(begin, size) {
  sub_operations_.reserve(10);
}

PrefetchOperation::Range PrefetchOperation::CreateRange() {
  const ::varnelo::Range range = GetAbsoluteRange();
  // weak_from_this() would hand out an empty reference when no shared
  // owner exists; shared_from_this() says so with std::bad_weak_ptr.
  std::weak_ptr<PrefetchOperation> self = shared_from_this();
  return Range(range.Begin(), range.size(), range.Begin(), range.size(),
               std::move(self));
}

int32_t PrefetchOperation::AddSubOperation(::varnelo::Range range) {
  MutexLock lock(&mutex_);
  SubOperation sub;
  sub.range = range;
  sub.started = NowNanos();
  sub_operations_.push_back(std::move(sub));
  return issued_operations_++;
}

void PrefetchOperation::MaybeUpdateAbsoluteRange(int64_t begin, int64_t size) {
  const ::varnelo::Range range(begin, size);
  VN_CHECK(range.Begin() >= 0) << range;
  MutexLock lock(&mutex_);
  const int64_t new_begin = std::min(absolute_range_.Begin(), range.Begin());
  const int64_t new_end = std::max(absolute_range_.End(), range.End());
  absolute_range_ = ::varnelo::Range(new_begin, new_end - new_begin);
}

::varnelo::Range PrefetchOperation::GetAbsoluteRange() const {
  MutexLock lock(&mutex_);
  return absolute_range_;
}

bool PrefetchOperation::IsDispatched() const {
  MutexLock lock(&mutex_);
  return std::none_of(
      sub_operations_.begin(), sub_operations_.end(),
      [](const SubOperation& s) { return s.state == State::kCreated; });
}

bool PrefetchOperation::IsFinished() const {
  MutexLock lock(&mutex_);
  return std::all_of(sub_operations_.begin(), sub_operations_.end(),
                     [](const SubOperation& s) {
                       return s.state == State::kNoop ||
                              s.state == State::kDone ||
                              s.state == State::kFailed ||
                              s.state == State::kEvicted;
                     });
}

bool PrefetchOperation::IsSuccessful() const {
  MutexLock lock(&mutex_);
  return std::all_of(sub_operations_.begin(), sub_operations_.end(),
                     [](const SubOperation& s) {
                       return s.state == State::kNoop ||
                              s.state == State::kDone ||
                              s.state == State::kEvicted;
                     });
}

int64_t PrefetchOperation::GetAverageLatency() const {
  MutexLock lock(&mutex_);
  int64_t sum = 0;
  int64_t count = 0;
  for (const SubOperation& s : sub_operations_) {
    if ((s.state == State::kDone || s.state == State::kEvicted) &&
        s.ended != s.sent) {
      sum += s.ended - s.sent;
      ++count;
    }
  }
  return sum / std::max<int64_t>(count, 1);
}

void PrefetchOperation::MarkSubOperationEvicted(int32_t index) {
  if (index < 0) return;
  MutexLock lock(&mutex_);
  EvictUnmutexed(index);
}

void PrefetchOperation::EvictUnmutexed(int32_t index) {
  VN_CHECK(index < static_cast<int32_t>(sub_operations_.size()))
      << "sub-operation " << index << " of " << sub_operations_.size();
  State& state = sub_operations_[index].state;
  switch (state) {
    case State::kCreated:
      state = State::kNoop;
      break;
    case State::kQueued:
    case State::kSent:
    case State::kDone:
      state = State::kEvicted;
      break;
    default:
      break;
  }
}

void PrefetchOperation::SetState(int32_t index, SubOperationState state,
                                 const std::string* error) {
  MutexLock lock(&mutex_);
  VN_CHECK(index >= 0 && index < static_cast<int32_t>(sub_operations_.size()))
      << "sub-operation " << index << " of " << sub_operations_.size();
  SubOperation& sub = sub_operations_[index];
  sub.state = state;
  if (state == State::kSent) sub.sent = NowNanos();
  if (state == State::kDone || state == State::kFailed) sub.ended = NowNanos();
  if (error != nullptr) sub.error = *error;
}

std::vector<PrefetchOperation::SubOperation>
PrefetchOperation::GetSubOperations() const {
  MutexLock lock(&mutex_);
  return sub_operations_;
}

int32_t PrefetchOperation::issued_operations() const {
  MutexLock lock(&mutex_);
  return issued_operations_;
}

std::ostream& operator<<(std::ostream& os, const PrefetchOperation& operation) {
  MutexLock lock(&operation.mutex_);
  os << "PrefetchOperation{absolute_range=" << operation.absolute_range_
     << ", issued_operations=" << operation.issued_operations_
     << ", operations=[\n";
  for (size_t i = 0; i < operation.sub_operations_.size(); ++i) {
    if (i > 0) os << ",\n";
    os << "\t" << operation.sub_operations_[i];
  }
  return os << "]}";
}

// --- PrefetchOperation::Range ------------------------------------------------

PrefetchOperation::Range::Range(int64_t absolute_begin, int64_t absolute_size,
                                int64_t relative_begin, int64_t relative_size,
                                std::weak_ptr<PrefetchOperation> operation)
    : absolute_range_(absolute_begin, absolute_size),
      relative_range_(relative_begin, relative_size),
      operation_(std::move(operation)) {
  if (std::shared_ptr<PrefetchOperation> op = operation_.lock()) {
    id_ = op->AddSubOperation(absolute_range_);
  }
}

PrefetchOperation::Range::~Range() { Release(); }

PrefetchOperation::Range::Range(Range&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      absolute_range_(other.absolute_range_),
      relative_range_(other.relative_range_),
      operation_(std::move(other.operation_)) {
  other.operation_.reset();
}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(
    Range&& other) noexcept {
  if (this != &other) {
    // The handle given up ends here, as if destroyed.
    Release();
    id_ = std::exchange(other.id_, -1);
    absolute_range_ = other.absolute_range_;
    relative_range_ = other.relative_range_;
    operation_ = std::move(other.operation_);
    other.operation_.reset();
  }
  return *this;
}

void PrefetchOperation::Range::Release() {
  if (id_ < 0) return;
  if (std::shared_ptr<PrefetchOperation> op = operation_.lock()) {
    op->MarkSubOperationEvicted(id_);
  }
  id_ = -1;
  operation_.reset();
}

Expected<PrefetchOperation::Range> PrefetchOperation::Range::CreateSubRange(
    int64_t relative_begin, int64_t size) const {
  if (size > absolute_range_.size()) {
    return Unexpected("sub_range is bigger than the absolute range");
  }
  ::varnelo::Range absolute = absolute_range_;
  if (InStep()) {
    absolute = ::varnelo::Range(
        relative_begin - relative_range_.Begin() + absolute_range_.Begin(),
        size);
  }
  return Range(absolute.Begin(), absolute.size(), relative_begin, size,
               operation_);
}

Expected<PrefetchOperation::Range> PrefetchOperation::Range::CreateSubRange(
    int64_t relative_begin, int64_t size, int64_t outer_begin,
    int64_t outer_size) const {
  if (size > outer_size) {
    return Unexpected("sub_range is bigger than sub_range_in_this_range");
  }
  if (size > absolute_range_.size()) {
    return Unexpected("sub_range is bigger than the absolute range");
  }
  ::varnelo::Range absolute = absolute_range_;
  if (InStep()) {
    absolute = ::varnelo::Range(
        outer_begin - relative_range_.Begin() + absolute_range_.Begin(),
        outer_size);
  }
  return Range(absolute.Begin(), absolute.size(), relative_begin, size,
               operation_);
}

bool PrefetchOperation::Range::AlignToBlocks(int64_t block_size) {
  VN_CHECK(block_size > 0) << "block size " << block_size;
  if (!InStep()) return false;
  const int64_t r = relative_range_.Begin();
  const int64_t e = relative_range_.End();
  const int64_t aligned_begin = block_size * (r / block_size);
  const int64_t aligned_end = block_size * ((e + block_size - 1) / block_size);
  const ::varnelo::Range absolute(absolute_range_.Begin() - r % block_size,
                                  aligned_end - aligned_begin);
  // Widening must not reach before the start of the file; such a piece is
  // refused like one out of step.
  if (r < 0 || absolute.Begin() < 0) return false;
  relative_range_ =
      ::varnelo::Range(aligned_begin, aligned_end - aligned_begin);
  absolute_range_ = absolute;
  if (std::shared_ptr<PrefetchOperation> op = operation_.lock()) {
    op->MaybeUpdateAbsoluteRange(absolute_range_.Begin(),
                                 absolute_range_.size());
  }
  return true;
}

void PrefetchOperation::Range::MarkQueued() {
  if (id_ < 0) return;
  if (auto op = operation_.lock()) op->SetState(id_, State::kQueued, nullptr);
}

void PrefetchOperation::Range::MarkSent() {
  if (id_ < 0) return;
  if (auto op = operation_.lock()) op->SetState(id_, State::kSent, nullptr);
}

void PrefetchOperation::Range::MarkDone() {
  if (id_ < 0) return;
  if (auto op = operation_.lock()) op->SetState(id_, State::kDone, nullptr);
}

void PrefetchOperation::Range::MarkFailed(const std::string& error) {
  if (id_ < 0) return;
  if (auto op = operation_.lock()) op->SetState(id_, State::kFailed, &error);
}

std::ostream& operator<<(std::ostream& os,
                         const PrefetchOperation::Range& range) {
  return os << "PrefetchRange{id=" << range.id_
            << ", absolute=" << range.absolute_range_
            << ", relative=" << range.relative_range_ << "}";
}

}  // namespace varnelo
