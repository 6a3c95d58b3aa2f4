// Copyright the libvarnelo authors.
//
// Test-only: a connection whose peer is the test itself, and the factory
// that makes them, for the pool and repository logic above connections.
// A ScriptedConnection keeps the requests it is given until the test
// answers, fails or closes them; its close completes at once or when the
// test says so (from any thread), and it records what the pool asked of it.
// Every request is completed through its callback exactly once, outside
// the connection's own lock.

#ifndef VARNELO_NET_SCRIPTED_CONNECTION_FOR_TESTING_H_
#define VARNELO_NET_SCRIPTED_CONNECTION_FOR_TESTING_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "net/client_request.h"
#include "net/target_connection.h"
#include "net/target_connection_factory.h"
#include "threads/mutex.h"

namespace varnelo::rpc::connection_testing {

class ScriptedConnection : public TargetConnection {
 public:
  static constexpr size_t kBusyAt = 100;

  ScriptedConnection(TargetDescriptor target, std::function<void()> on_close,
                     bool close_completes_at_once)
      : target_(std::move(target)),
        on_close_(std::move(on_close)),
        close_completes_at_once_(close_completes_at_once) {}

  void Close(pbrpc::ErrorType error, const std::string& reason) override {
    std::map<uint32_t, std::shared_ptr<ClientRequest>> failed;
    bool complete_now;
    {
      MutexLock lock(&mutex_);
      if (closing_) return;
      closing_ = true;
      close_reason_ = reason;
      failed.swap(requests_);
      complete_now = close_completes_at_once_;
    }
    for (auto& [call_id, request] : failed) Fail(*request, error, reason);
    if (complete_now) CompleteClose();
  }

  // From now on a close completes at once; one already begun completes
  // now.
  void CompleteClosesAtOnce() {
    {
      MutexLock lock(&mutex_);
      close_completes_at_once_ = true;
    }
    CompleteClose();
  }

  // Ends a close that was begun: the state turns CLOSED and the close
  // callback runs, once.
  void CompleteClose() {
    {
      MutexLock lock(&mutex_);
      if (!closing_ || closed_) return;
      closed_ = true;
    }
    on_close_();
  }

  void SendRequest(const std::shared_ptr<ClientRequest>& request) override {
    {
      MutexLock lock(&mutex_);
      if (!closing_) {
        requests_.emplace(request->call_id(), request);
        max_in_flight_ = std::max(max_in_flight_, requests_.size());
        ++sent_;
        return;
      }
    }
    Fail(*request, pbrpc::NETWORK_ERROR, "closed");
  }

  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_debug,
                          const std::string& response) override {
    std::shared_ptr<ClientRequest> request;
    {
      MutexLock lock(&mutex_);
      auto it = requests_.find(call_id);
      if (it == requests_.end()) return false;
      request = std::move(it->second);
      requests_.erase(it);
    }
    Fail(*request, pbrpc::NETWORK_ERROR, "answered on " + received_on);
    return true;
  }

  bool IsBusy() override {
    MutexLock lock(&mutex_);
    return requests_.size() >= kBusyAt;
  }
  std::string GetTargetString() override { return target_.HostAndPort(); }
  bool IsIdleSince(int64_t steady_ns) override {
    MutexLock lock(&mutex_);
    return idle_ && requests_.empty();
  }
  void CloseInactive() override {
    Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
  }
  bool IsClosed() override {
    MutexLock lock(&mutex_);
    return closed_;
  }
  void CheckKeepAlive() override { ++keep_alive_checks_; }
  void CheckTimeouts() override {
    std::vector<std::shared_ptr<ClientRequest>> expired;
    {
      MutexLock lock(&mutex_);
      expired.swap(expire_at_next_check_);
    }
    ++timeout_checks_;
    for (auto& request : expired) {
      Fail(*request, pbrpc::NETWORK_ERROR, "timed out");
    }
  }

  // Test controls.
  void SetIdle(bool idle) {
    MutexLock lock(&mutex_);
    idle_ = idle;
  }
  // Answers the oldest held request with success; false when none is held.
  bool AnswerOne() {
    std::shared_ptr<ClientRequest> request;
    {
      MutexLock lock(&mutex_);
      if (requests_.empty()) return false;
      request = std::move(requests_.begin()->second);
      requests_.erase(requests_.begin());
    }
    pbrpc::RPCHeader header;
    header.set_call_id(request->call_id());
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    request->callback()->Finish(header, BufferView(), {}, true);
    return true;
  }
  // The next CheckTimeouts fails every request held now.
  void ExpireAllAtNextCheck() {
    MutexLock lock(&mutex_);
    for (auto& [call_id, request] : requests_) {
      expire_at_next_check_.push_back(std::move(request));
    }
    requests_.clear();
  }
  size_t held() {
    MutexLock lock(&mutex_);
    return requests_.size();
  }
  size_t max_in_flight() {
    MutexLock lock(&mutex_);
    return max_in_flight_;
  }
  int64_t sent() {
    MutexLock lock(&mutex_);
    return sent_;
  }
  std::string close_reason() {
    MutexLock lock(&mutex_);
    return close_reason_;
  }
  bool closing() {
    MutexLock lock(&mutex_);
    return closing_;
  }
  int keep_alive_checks() const { return keep_alive_checks_.load(); }
  int timeout_checks() const { return timeout_checks_.load(); }
  const TargetDescriptor& target() const { return target_; }

 private:
  static void Fail(const ClientRequest& request, pbrpc::ErrorType error,
                   const std::string& reason) {
    pbrpc::RPCHeader::ErrorResponse response;
    response.set_error_type(error);
    response.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
    response.set_error_message(reason);
    request.callback()->OnFailure(response, true, false);
  }

  const TargetDescriptor target_;
  const std::function<void()> on_close_;
  Mutex mutex_;
  bool close_completes_at_once_ GUARDED_BY(mutex_);
  std::map<uint32_t, std::shared_ptr<ClientRequest>> requests_
      GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ClientRequest>> expire_at_next_check_
      GUARDED_BY(mutex_);
  bool idle_ GUARDED_BY(mutex_) = false;
  bool closing_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::string close_reason_ GUARDED_BY(mutex_);
  size_t max_in_flight_ GUARDED_BY(mutex_) = 0;
  int64_t sent_ GUARDED_BY(mutex_) = 0;
  std::atomic<int> keep_alive_checks_{0};
  std::atomic<int> timeout_checks_{0};
};

class ScriptedConnectionFactory : public TargetConnectionFactory {
 public:
  explicit ScriptedConnectionFactory(bool has_tls = false,
                                     bool closes_complete_at_once = true)
      : has_tls_(has_tls), closes_complete_at_once_(closes_complete_at_once) {}

  std::shared_ptr<TargetConnection> CreateConnection(
      const TargetDescriptor& target, std::function<void()> on_close) override {
    auto connection = std::make_shared<ScriptedConnection>(
        target, std::move(on_close), closes_complete_at_once_);
    MutexLock lock(&mutex_);
    made_.push_back(connection);
    return connection;
  }
  bool HasTlsSetup() override { return has_tls_; }

  // The connections made so far that are still alive. The factory holds
  // them weakly: a pool drops only connections nobody else holds, so a
  // test lets go of these before a periodic check that should drop one.
  std::vector<std::shared_ptr<ScriptedConnection>> made() {
    std::vector<std::shared_ptr<ScriptedConnection>> alive;
    MutexLock lock(&mutex_);
    for (const auto& weak : made_) {
      if (auto connection = weak.lock()) alive.push_back(connection);
    }
    return alive;
  }
  int made_count() {
    MutexLock lock(&mutex_);
    return static_cast<int>(made_.size());
  }

 private:
  const bool has_tls_;
  const bool closes_complete_at_once_;
  Mutex mutex_;
  std::vector<std::weak_ptr<ScriptedConnection>> made_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::rpc::connection_testing

#endif  // VARNELO_NET_SCRIPTED_CONNECTION_FOR_TESTING_H_
