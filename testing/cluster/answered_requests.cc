// Copyright the libvarnelo authors.

#include "answered_requests.h"

#include <utility>

namespace varnelo::cluster {

RequestKey RequestKeyOf(const Call& call) {
  return RequestKey{call.header.request_header().request_id(),
                    call.interface_id(), call.proc_id()};
}

AnsweredRequests::AnsweredRequests(AnsweredRequestsOptions options)
    : options_(options) {}

std::optional<Reply> AnsweredRequests::Find(const RequestKey& key,
                                            std::string_view request,
                                            TimePoint now) {
  DropExpired(now);
  const auto it = answers_.find(key);
  if (it == answers_.end() || it->second.request != request) {
    return std::nullopt;
  }
  return Reply::Raw(it->second.message);
}

void AnsweredRequests::Remember(const RequestKey& key, std::string_view request,
                                const Reply& reply, TimePoint now) {
  if (key.request_id == 0 || reply.kind() != Reply::Kind::kSuccess ||
      reply.data_size() != 0 ||
      request.size() + reply.message().size() > options_.max_bytes) {
    return;
  }
  // A request id names one call: a second answer for it cannot come, since
  // Find answers the retries; keep the first should it anyway.
  if (answers_.count(key) != 0) return;
  const Answer& answer =
      answers_.emplace(key, Answer{std::string(request), reply.message(), now})
          .first->second;
  order_.push_back(key);
  bytes_ += answer.bytes();
  DropExpired(now);
  while (answers_.size() > options_.max_entries ||
         bytes_ > options_.max_bytes) {
    DropOldest();
  }
}

void AnsweredRequests::DropExpired(TimePoint now) {
  while (!order_.empty() &&
         now - answers_.at(order_.front()).at > options_.max_age) {
    DropOldest();
  }
}

void AnsweredRequests::DropOldest() {
  const auto it = answers_.find(order_.front());
  bytes_ -= it->second.bytes();
  answers_.erase(it);
  order_.pop_front();
}

}  // namespace varnelo::cluster
