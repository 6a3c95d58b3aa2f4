// Copyright the libvarnelo authors.
//
// AnsweredRequests: the successful answers of mutating metadata calls,
// by the request id that the client keeps over all attempts of a call
// (each attempt has a call id of its own). An attempt whose answer was
// late or lost with its connection took effect; the client's next attempt
// of the same call then gets that answer again instead of running the call
// a second time (a rename or an unlink would find its entry gone, a
// truncation would start yet another epoch).
//
// A request id is a mix of the client's clock, an address and a call id,
// which two calls may share by chance: an answer is given again only for
// the same request bytes. A retry whose request the client changed (a
// renewed capability) therefore runs again, as it would without memory.
//
// Bounded: at most `max_entries` answers, of `max_bytes` in all with their
// requests, none older than `max_age`; the oldest go first. Request id 0 (a
// client that sets none) is never remembered. Error answers are not remembered:
// they changed nothing, and a retryable one is to be tried again.
//
//   AnsweredRequests answered(AnsweredRequestsOptions{});
//   const RequestKey key = RequestKeyOf(call);
//   if (auto reply = answered.Find(key, call.message, now)) return *reply;
//   Reply reply = Run(call);
//   answered.Remember(key, call.message, reply, now);
//
// Thread-safety: none; the metadata service calls it under its own mutex,
// in the same critical section as the call, so that two attempts of one
// call never both run.

#ifndef VARNELO_TESTING_CLUSTER_ANSWERED_REQUESTS_H_
#define VARNELO_TESTING_CLUSTER_ANSWERED_REQUESTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "call.h"

namespace varnelo::cluster {

struct RequestKey {
  int64_t request_id = 0;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;

  friend bool operator<(const RequestKey& a, const RequestKey& b) {
    return std::tie(a.request_id, a.interface_id, a.proc_id) <
           std::tie(b.request_id, b.interface_id, b.proc_id);
  }
  friend bool operator==(const RequestKey& a, const RequestKey& b) {
    return !(a < b) && !(b < a);
  }
};

RequestKey RequestKeyOf(const Call& call);

struct AnsweredRequestsOptions {
  size_t max_entries = 4096;
  size_t max_bytes = size_t{16} << 20;
  std::chrono::steady_clock::duration max_age = std::chrono::minutes(10);
};

class AnsweredRequests {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit AnsweredRequests(AnsweredRequestsOptions options);

  // The answer remembered for `key` and the same `request` message, if it
  // is still kept at `now`.
  std::optional<Reply> Find(const RequestKey& key, std::string_view request,
                            TimePoint now);
  // Keeps a successful `reply` to `request` for `key` (others are
  // ignored), and drops what no longer fits the bounds at `now`.
  void Remember(const RequestKey& key, std::string_view request,
                const Reply& reply, TimePoint now);

  size_t size() const { return answers_.size(); }

 private:
  struct Answer {
    std::string request;
    std::string message;
    TimePoint at;

    size_t bytes() const { return request.size() + message.size(); }
  };

  void DropExpired(TimePoint now);
  void DropOldest();

  const AnsweredRequestsOptions options_;
  std::map<RequestKey, Answer> answers_;
  // The keys of `answers_` by age, oldest first.
  std::deque<RequestKey> order_;
  size_t bytes_ = 0;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_ANSWERED_REQUESTS_H_
