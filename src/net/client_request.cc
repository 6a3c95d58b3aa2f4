// Copyright the libvarnelo authors.

#include "net/client_request.h"

#include <utility>

#include "base/log.h"
#include "net/client_request_data.h"
#include "net/monitored_endpoint.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

constexpr int32_t kMinimumRequestTimeoutMs = 1000;
constexpr int64_t kNanosPerMilli = 1000000;

}  // namespace

ClientRequest::ClientRequest(const TargetDescriptor& target, uint32_t call_id,
                             int32_t priority, bool is_fifo,
                             std::vector<BufferView> send_buffers,
                             int32_t request_timeout_ms,
                             ClientRequestCallback* callback)
    : connection_key_{target, priority, is_fifo},
      callback_(callback),
      call_id_(call_id),
      send_buffers_(std::move(send_buffers)),
      request_timeout_ms_(request_timeout_ms) {
  VN_CHECK(request_timeout_ms_ >= kMinimumRequestTimeoutMs)
      << request_timeout_ms_;
}

void ClientRequest::RequestSent() {
  send_time_ns_ = Clock::Get()->NowSteadyNanos();
  deadline_ms_ = send_time_ns_ / kNanosPerMilli + request_timeout_ms_;
  connection_epoch_.newest_at_send = NewestConnectionNumber();
}

void ClientRequest::SetAnsweringConnection(
    const std::shared_ptr<MonitoredEndpoint>& endpoint, int64_t connection,
    std::shared_ptr<const std::atomic<int64_t>> answered) {
  connection_epoch_.endpoint = endpoint->id();
  connection_epoch_.connection = connection;
  connection_epoch_.answered = std::move(answered);
  connection_epoch_.monitored = endpoint;
}

bool ClientRequest::HasTimedOut() const {
  return !interim_response_received() &&
         deadline_ms_ < Clock::Get()->NowSteadyMillis();
}

void ClientRequest::Cancel() {
  MutexLock lock(&mu_);
  cancelled_ = true;
}

bool ClientRequest::IsCancelled() const {
  MutexLock lock(&mu_);
  return cancelled_;
}

std::string GetRPCHeaderAsString(const ClientRequest& request) {
  return GetRPCHeaderAsString(request.send_buffers());
}

}  // namespace varnelo::rpc
