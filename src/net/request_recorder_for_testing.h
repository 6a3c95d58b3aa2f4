// Copyright the libvarnelo authors.
//
// Test-only: request callbacks that count how each request ended, so that
// tests can check every request was completed exactly once, and a helper
// that makes requests for them.

#ifndef VARNELO_NET_REQUEST_RECORDER_FOR_TESTING_H_
#define VARNELO_NET_REQUEST_RECORDER_FOR_TESTING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "threads/mutex.h"

namespace varnelo::rpc::connection_testing {

// Thread-safety: may be completed from any thread.
class EndRecordingCallback : public ClientRequestCallback {
 public:
  void Finish(const pbrpc::RPCHeader& header, BufferView message,
              std::vector<BufferView> data, bool run_inline) override {
    finished_.fetch_add(1);
    Ended();
  }
  void OnInterimResponse(const pbrpc::RPCHeader& header, BufferView message,
                         std::vector<BufferView> data,
                         bool run_inline) override {
    interim_.fetch_add(1);
  }
  void OnFailure(const pbrpc::RPCHeader::ErrorResponse& error, bool run_inline,
                 bool from_server) override {
    {
      MutexLock lock(&mutex_);
      error_ = error;
      from_server_ = from_server;
      run_inline_ = run_inline;
    }
    failed_.fetch_add(1);
    std::function<void()> hook;
    {
      MutexLock lock(&mutex_);
      hook = std::move(on_failure_);
      on_failure_ = nullptr;
    }
    if (hook) hook();
    Ended();
  }

  // Runs once, on the thread of the first failure, with no lock held.
  void SetOnFailure(std::function<void()> hook) {
    MutexLock lock(&mutex_);
    on_failure_ = std::move(hook);
  }

  int finished() const { return finished_.load(); }
  int failed() const { return failed_.load(); }
  int interim() const { return interim_.load(); }
  int ended() const { return finished() + failed(); }
  pbrpc::RPCHeader::ErrorResponse error() {
    MutexLock lock(&mutex_);
    return error_;
  }
  bool from_server() {
    MutexLock lock(&mutex_);
    return from_server_;
  }
  bool run_inline() {
    MutexLock lock(&mutex_);
    return run_inline_;
  }

  // Blocks until the request has ended or `timeout_ms` passed; returns
  // whether it ended.
  bool WaitUntilEnded(int64_t timeout_ms) {
    MutexLock lock(&mutex_);
    const auto deadline = ConditionVariable::MonotonicClock::now() +
                          std::chrono::milliseconds(timeout_ms);
    while (ended() == 0) {
      if (!ended_changed_.WaitUntil(&lock, deadline)) return ended() != 0;
    }
    return true;
  }

 private:
  void Ended() {
    MutexLock lock(&mutex_);
    ended_changed_.NotifyAll();
  }

  std::atomic<int> finished_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> interim_{0};
  Mutex mutex_;
  ConditionVariable ended_changed_;
  pbrpc::RPCHeader::ErrorResponse error_ GUARDED_BY(mutex_);
  bool from_server_ GUARDED_BY(mutex_) = false;
  bool run_inline_ GUARDED_BY(mutex_) = false;
  std::function<void()> on_failure_ GUARDED_BY(mutex_);
};

inline std::shared_ptr<ClientRequest> MakeTestRequest(
    const TargetDescriptor& target, uint32_t call_id, int32_t priority,
    ClientRequestCallback* callback, int32_t timeout_ms = 30000) {
  return std::make_shared<ClientRequest>(
      target, call_id, priority,
      /*is_fifo=*/false, std::vector<BufferView>{}, timeout_ms, callback);
}

}  // namespace varnelo::rpc::connection_testing

#endif  // VARNELO_NET_REQUEST_RECORDER_FOR_TESTING_H_
