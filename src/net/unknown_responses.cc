// Copyright the libvarnelo authors.

#include "net/unknown_responses.h"

#include <utility>

#include "base/log.h"
#include "metrics/scalar_metrics.h"
#include "net/client_request.h"
#include "net/rpc_client_metrics.h"
#include "time/clock.h"

namespace varnelo::rpc {
namespace {

// The metric owns its note filters.
CounterMetric unknown_request_metric(
    "/rpc_client/unknown_request",
    "Response for unknown request, unknown origin",
    {new MetricUpperLimit(kLogError, 0)});

}  // namespace

void UnknownResponses::Register(uint32_t call_id, std::string receiver_name,
                                std::string receiver_details,
                                std::string response) {
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  MutexLock lock(&mu_);
  records_.push_back(Record{now, call_id, std::move(receiver_name),
                            std::move(receiver_details), std::move(response)});
}

std::vector<uint32_t> UnknownResponses::GetCallIds() const {
  std::vector<uint32_t> call_ids;
  MutexLock lock(&mu_);
  call_ids.reserve(records_.size());
  for (const Record& record : records_) call_ids.push_back(record.call_id);
  return call_ids;
}

void UnknownResponses::Found(const ClientRequest& request,
                             const std::string& sender_name,
                             const std::string& sender_details) {
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  std::vector<Record> found;
  {
    MutexLock lock(&mu_);
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->call_id != request.call_id()) {
        ++it;
        continue;
      }
      found.push_back(std::move(*it));
      it = records_.erase(it);
    }
  }
  // Counted, listed and logged outside the lock: the header text of the
  // request is parsed from its frame.
  for (const Record& record : found) {
    metrics.unknown_request_different_connection.Increment();
    metrics.unknown_request_different_connection_instances.Append(
        std::to_string(record.call_id) + ": Sent on " + sender_name +
        "; Received on " + record.receiver_name + "\n");
    VN_LOG(kLogError) << "Network Problems! Found request " << record.call_id
                      << " in connection " << sender_name << "("
                      << sender_details << ")"
                      << " for unknown response on " << record.receiver_name
                      << "(" << record.receiver_details << ")"
                      << " Response: " << record.response << "\n"
                      << "Request: " << GetRPCHeaderAsString(request);
  }
}

void UnknownResponses::DropExpired() {
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  int64_t expired = 0;
  {
    MutexLock lock(&mu_);
    while (!records_.empty() && now - records_.front().time_ns > kMaxAgeNanos) {
      records_.pop_front();
      ++expired;
    }
  }
  unknown_request_metric.IncrementBy(expired);
}

size_t UnknownResponses::size() const {
  MutexLock lock(&mu_);
  return records_.size();
}

}  // namespace varnelo::rpc
