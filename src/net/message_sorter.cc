// Copyright the libvarnelo authors.

#include "net/message_sorter.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/log.h"

namespace varnelo {

namespace {

// Orders the pending vector as a min-heap: the smallest number on top.
bool LaterPart(const std::shared_ptr<MessageSorter::Message>& a,
               const std::shared_ptr<MessageSorter::Message>& b) {
  return a->sequence > b->sequence;
}

void LogDuplicate(int64_t sequence, int32_t complete_up_to) {
  VN_LOG(kLogError) << "Received duplicate response. Got " << sequence
                    << " was already complete up to " << complete_up_to;
}

}  // namespace

MessageSorter::MessageSorter() : state_(State::IDLE), complete_up_to_(0) {}

MessageSorter::~MessageSorter() {
  MutexLock lock(&mutex_);
  VN_CHECK(state_ == State::IDLE);
}

void MessageSorter::Reset() {
  std::vector<std::shared_ptr<Message>> dropped;
  {
    MutexLock lock(&mutex_);
    VN_CHECK(state_ == State::IDLE);
    complete_up_to_ = 0;
    dropped.swap(pending_messages_);
  }
  // The dropped actions' captures are released without the lock.
}

void MessageSorter::AddResponse(int64_t sequence,
                                const std::function<void()>& action) {
  MutexLock lock(&mutex_);
  if (sequence <= complete_up_to_) {
    LogDuplicate(sequence, complete_up_to_);
    return;
  }
  if (sequence > std::numeric_limits<int32_t>::max()) {
    // It could never become due: the count of handed-out parts stops at
    // the 32-bit limit. Keeping it would only hold memory a peer chose.
    VN_LOG(kLogError) << "Received out-of-range response. Got " << sequence
                      << " beyond the last part a stream can have, "
                      << std::numeric_limits<int32_t>::max();
    return;
  }
  auto message = std::make_shared<Message>(Message{sequence, action});
  const int64_t next = static_cast<int64_t>(complete_up_to_) + 1;
  if (sequence != next || state_ != State::IDLE) {
    pending_messages_.push_back(std::move(message));
    std::push_heap(pending_messages_.begin(), pending_messages_.end(),
                   LaterPart);
    return;
  }

  Batch batch;
  Batch dropped;
  batch.push_back(std::move(message));
  ++complete_up_to_;
  CollectDueUnmutexed(&batch, &dropped);
  state_ = State::DELIVERING;
  std::exception_ptr first_error;
  while (!batch.empty()) {
    lock.Unlock();
    for (const std::shared_ptr<Message>& part : batch) {
      try {
        part->action();
      } catch (...) {
        // Later parts still run, so that one failing action neither stalls
        // the stream nor leaves it DELIVERING with nobody delivering.
        if (!first_error) first_error = std::current_exception();
      }
    }
    // Releases the parts' captures without the lock.
    batch.clear();
    dropped.clear();
    lock.Lock();
    CollectDueUnmutexed(&batch, &dropped);
  }
  state_ = State::IDLE;
  lock.Unlock();
  dropped.clear();
  if (first_error) std::rethrow_exception(first_error);
}

void MessageSorter::CollectDueUnmutexed(Batch* batch, Batch* dropped) {
  while (!pending_messages_.empty()) {
    const int64_t top = pending_messages_.front()->sequence;
    const int64_t next = static_cast<int64_t>(complete_up_to_) + 1;
    if (top > next) return;
    std::pop_heap(pending_messages_.begin(), pending_messages_.end(),
                  LaterPart);
    std::shared_ptr<Message> part = std::move(pending_messages_.back());
    pending_messages_.pop_back();
    if (top < next) {
      // A second copy filed while the first was still waiting.
      LogDuplicate(top, complete_up_to_);
      dropped->push_back(std::move(part));
      continue;
    }
    batch->push_back(std::move(part));
    ++complete_up_to_;
  }
}

}  // namespace varnelo
