// Copyright the libvarnelo authors.
//
// A request callback for tests that records how its request ended and
// notices every breach of the completion contract: a second completion, an
// interim response after the end, or two calls at once.
//
//   CompletionCounter done;
//   RecordingCallback callback(&done);
//   ... send a request with &callback ...
//   ASSERT_TRUE(done.WaitFor(1, kDeadline));
//   EXPECT_EQ(RecordingCallback::kFinished, callback.outcome());
//
// Thread-safety: the callback operations may run on any thread; the
// queries read atomics or take the mutex.

#ifndef VARNELO_NET_RECORDING_CALLBACK_FOR_TESTING_H_
#define VARNELO_NET_RECORDING_CALLBACK_FOR_TESTING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/client_request_callback.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

// Counts completions of many requests and lets a test wait for a number.
class CompletionCounter {
 public:
  void Add() {
    MutexLock lock(&mutex_);
    ++count_;
    changed_.NotifyAll();
  }
  int64_t count() const {
    MutexLock lock(&mutex_);
    return count_;
  }
  // True once at least `n` completions were counted; false when `timeout`
  // passed first.
  bool WaitFor(int64_t n, std::chrono::milliseconds timeout) {
    const auto deadline = ConditionVariable::MonotonicClock::now() + timeout;
    MutexLock lock(&mutex_);
    while (count_ < n) {
      if (!changed_.WaitUntil(&lock, deadline) && count_ < n) return false;
    }
    return true;
  }

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  int64_t count_ GUARDED_BY(mutex_) = 0;
};

class RecordingCallback : public ClientRequestCallback {
 public:
  enum Outcome : int32_t { kPending = 0, kFinished = 1, kFailed = 2 };

  explicit RecordingCallback(CompletionCounter* counter = nullptr)
      : counter_(counter) {}

  void Finish(const pbrpc::RPCHeader& header, BufferView message,
              std::vector<BufferView> data, bool /*run_inline*/) override {
    Enter();
    {
      MutexLock lock(&mutex_);
      header_ = header;
      message_.assign(message.memory(), static_cast<size_t>(message.size()));
      data_.clear();
      for (const BufferView& view : data) {
        data_.append(view.memory(), static_cast<size_t>(view.size()));
      }
    }
    End(kFinished);
  }

  void OnInterimResponse(const pbrpc::RPCHeader& /*header*/,
                         BufferView /*message*/,
                         std::vector<BufferView> /*data*/,
                         bool /*run_inline*/) override {
    Enter();
    if (outcome_.load() != kPending) breaches_.fetch_add(1);
    interims_.fetch_add(1);
    inside_.fetch_sub(1);
  }

  void OnFailure(const pbrpc::RPCHeader::ErrorResponse& error,
                 bool /*run_inline*/, bool from_server) override {
    Enter();
    {
      MutexLock lock(&mutex_);
      error_ = error;
      from_server_ = from_server;
    }
    End(kFailed);
  }

  Outcome outcome() const { return static_cast<Outcome>(outcome_.load()); }
  int32_t completions() const { return completions_.load(); }
  int32_t interims() const { return interims_.load(); }
  // Second completions, interim responses after the end, overlapping calls.
  int32_t breaches() const { return breaches_.load(); }
  pbrpc::RPCHeader::ErrorResponse error() const {
    MutexLock lock(&mutex_);
    return error_;
  }
  bool from_server() const {
    MutexLock lock(&mutex_);
    return from_server_;
  }
  std::string message() const {
    MutexLock lock(&mutex_);
    return message_;
  }
  std::string data() const {
    MutexLock lock(&mutex_);
    return data_;
  }
  uint32_t call_id() const {
    MutexLock lock(&mutex_);
    return header_.call_id();
  }

 private:
  void Enter() {
    if (inside_.fetch_add(1) != 0) breaches_.fetch_add(1);
  }
  // The completion count is the last member touched on the way out (but
  // for a breach): a test may destroy this object as soon as it moves.
  void End(Outcome outcome) {
    outcome_.store(outcome);
    inside_.fetch_sub(1);
    CompletionCounter* const counter = counter_;
    if (completions_.fetch_add(1) != 0) breaches_.fetch_add(1);
    if (counter != nullptr) counter->Add();
  }

  CompletionCounter* const counter_;
  std::atomic<int32_t> outcome_{kPending};
  std::atomic<int32_t> completions_{0};
  std::atomic<int32_t> interims_{0};
  std::atomic<int32_t> breaches_{0};
  std::atomic<int32_t> inside_{0};
  mutable Mutex mutex_;
  pbrpc::RPCHeader header_ GUARDED_BY(mutex_);
  pbrpc::RPCHeader::ErrorResponse error_ GUARDED_BY(mutex_);
  bool from_server_ GUARDED_BY(mutex_) = false;
  std::string message_ GUARDED_BY(mutex_);
  std::string data_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_RECORDING_CALLBACK_FOR_TESTING_H_
