// Copyright the libvarnelo authors.
//
// Helpers that the files of rpc::ClientConnection (client_connection.h)
// share: included by those files only.

#ifndef VARNELO_NET_CLIENT_CONNECTION_INTERNAL_H_
#define VARNELO_NET_CLIENT_CONNECTION_INTERNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "time/clock.h"

namespace varnelo::rpc::client_connection_internal {

inline int64_t NowCoarseNanos() { return Clock::Get()->SteadyCoarseNanos(); }

// "1,2,3".
inline std::string JoinCallIds(const std::vector<uint32_t>& call_ids) {
  std::string text;
  for (size_t i = 0; i < call_ids.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(call_ids[i]);
  }
  return text;
}

}  // namespace varnelo::rpc::client_connection_internal

#endif  // VARNELO_NET_CLIENT_CONNECTION_INTERNAL_H_
