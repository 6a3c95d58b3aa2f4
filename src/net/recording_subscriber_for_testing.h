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
  explicit RecordingSubscriber(Expected<uint16_t> local_port)
      : local_port_(std::move(local_port)) {}

  void OnEndpointStateChange(bool alive, bool restarted) noexcept override {
    std::string text = endpoint_ != nullptr ? endpoint_->ToString(-1) : "";
    MutexLock lock(&mutex_);
    notifications_.push_back({alive, restarted});
    texts_.push_back(std::move(text));
  }
  Expected<uint16_t> GetLocalPort() override { return local_port_; }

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
  const Expected<uint16_t> local_port_;
  rpc::MonitoredEndpoint* endpoint_ = nullptr;
  Mutex mutex_;
  std::vector<Notification> notifications_ GUARDED_BY(mutex_);
  std::vector<std::string> texts_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::test_support

#endif  // VARNELO_NET_RECORDING_SUBSCRIBER_FOR_TESTING_H_
