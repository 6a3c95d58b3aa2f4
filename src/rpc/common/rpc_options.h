// Copyright the libvarnelo authors.
//
// The RPC settings that the channel factory copies into every channel, and
// that a call may override for itself. A field left at its "not set" value
// (0 for the retry mode, kNotSet for the numbers) does not override.
//
// Thread-safety: a plain value; copies are independent.

#ifndef VARNELO_RPC_COMMON_RPC_OPTIONS_H_
#define VARNELO_RPC_COMMON_RPC_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {

struct RPCOptions {
  static constexpr int32_t kNotSet = -2;

  // An RpcRetryMode (threads/rpc_retry_mode.h); 0 is undefined.
  int32_t retry_mode = 0;
  // 0: no limit.
  int32_t max_attempts = kNotSet;
  // The first delay of the growing back-off.
  int32_t retry_delay_s = kNotSet;
  // Used, times 1000 in milliseconds, by every call that sets no timeout.
  int32_t request_timeout_s = kNotSet;
  // Kept for the RPC layer; the option table leaves it false.
  bool reserved_flag = false;
  // Set by the channel factory when TLS is enabled.
  bool ssl_enabled = false;
  // The preferred network backend; refers to the option table's text, which
  // outlives every channel. Null when none is set.
  const std::string* net_backend = nullptr;
  // Checked from left to right by the target resolver.
  std::vector<std::string> preferred_subnets;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_COMMON_RPC_OPTIONS_H_
