// Copyright the libvarnelo authors.
//
// Test-only: a subscriber that records what its endpoint tells it.

#ifndef VARNELO_NET_RECORDING_SUBSCRIBER_FOR_TESTING_H_
#define VARNELO_NET_RECORDING_SUBSCRIBER_FOR_TESTING_H_

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "net/endpoint_subscriber.h"
#include "net/monitored_endpoint.h"
#include "threads/mutex.h"

namespace varnelo::test_support {

struct Notification {
  bool alive;
  bool restarted;
  bool operator==(const Notification&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notification& n) {
  return os << "(" << n.alive << "," << n.restarted << ")";
}

// A connection as the endpoint sees it. It reads the endpoint back while
// being notified, which deadlocks if a notification runs under the
// endpoint's mutex.
class RecordingSubscriber : public rpc::EndpointSubscriber {
 public:
  // A port or an error text rather than an Expected: g++'s
  // uninitialised-use analysis misreads the copy of one under TSan and -O3.
  explicit RecordingSubscriber(uint16_t local_port)
      : has_port_(true), port_(local_port) {}
  explicit RecordingSubscriber(tl::unexpected<std::string> no_port)
      : has_port_(false), port_(0), port_error_(std::move(no_port.value())) {}

  void OnEndpointStateChange(bool alive, bool restarted) noexcept override {
    std::string text = endpoint_ != nullptr ? endpoint_->ToString(-1) : "";
    MutexLock lock(&mutex_);
    notifications_.push_back({alive, restarted});
    texts_.push_back(std::move(text));
  }
  Expected<uint16_t> GetLocalPort() override {
    if (has_port_) return port_;
    return Unexpected(port_error_);
  }

  void Watch(rpc::MonitoredEndpoint* endpoint) { endpoint_ = endpoint; }
  std::vector<Notification> TakeNotifications() {
    MutexLock lock(&mutex_);
    return std::exchange(notifications_, {});
  }
  size_t notification_count() {
    MutexLock lock(&mutex_);
    return notifications_.size();
  }
  std::vector<std::string> texts() {
    MutexLock lock(&mutex_);
    return texts_;
  }

 private:
  const bool has_port_;
  const uint16_t port_;
  const std::string port_error_;
  rpc::MonitoredEndpoint* endpoint_ = nullptr;
  Mutex mutex_;
  std::vector<Notification> notifications_ GUARDED_BY(mutex_);
  std::vector<std::string> texts_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::test_support

#endif  // VARNELO_NET_RECORDING_SUBSCRIBER_FOR_TESTING_H_
