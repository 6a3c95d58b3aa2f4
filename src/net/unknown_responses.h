// Copyright the libvarnelo authors.
//
// rpc::UnknownResponses: the multi-client's record of responses that
// arrived on a connection that had no request under their call id. When
// such a response really answers a request that went out on another
// connection, something mixed connections up and that request would wait
// for ever. Every socket client shows the recorded call ids to each of its
// connections at its periodic check; a connection holding one of them
// reports it (Found), which is counted, listed and logged, and then resets.
// Records nobody claims for a minute are counted as of unknown origin.
//
//   records.Register(call_id, connection_name, details, header_text);
//   for (uint32_t id : records.GetCallIds()) ...
//   records.Found(*request, connection_name, details);
//   records.DropExpired();  // from the periodic metric refresh
//
// Thread-safety: every method may be called from any thread; mu_ guards
// the records and is never held while calling out of this class.

#ifndef VARNELO_NET_UNKNOWN_RESPONSES_H_
#define VARNELO_NET_UNKNOWN_RESPONSES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

class ClientRequest;

class UnknownResponses {
 public:
  // How long a record waits to be claimed.
  static constexpr int64_t kMaxAgeNanos = 60 * int64_t{1000000000};

  UnknownResponses() = default;
  UnknownResponses(const UnknownResponses&) = delete;
  UnknownResponses& operator=(const UnknownResponses&) = delete;

  // Records a response for `call_id` that the connection `receiver_name`
  // (`receiver_details`: its TCP information) did not know; `response` is
  // the response header as text, free of secrets.
  void Register(uint32_t call_id, std::string receiver_name,
                std::string receiver_details, std::string response)
      EXCLUDES(mu_);

  // The call ids of all records, oldest first, duplicates kept.
  std::vector<uint32_t> GetCallIds() const EXCLUDES(mu_);

  // The connection `sender_name` holds `request`, whose call id was among
  // GetCallIds(): every record of that call id is counted, listed, logged
  // and removed.
  void Found(const ClientRequest& request, const std::string& sender_name,
             const std::string& sender_details) EXCLUDES(mu_);

  // Counts and removes the records older than kMaxAgeNanos.
  void DropExpired() EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);

 private:
  struct Record {
    int64_t time_ns;
    uint32_t call_id;
    std::string receiver_name;
    std::string receiver_details;
    std::string response;
  };

  mutable Mutex mu_;
  std::deque<Record> records_ GUARDED_BY(mu_);
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_UNKNOWN_RESPONSES_H_
