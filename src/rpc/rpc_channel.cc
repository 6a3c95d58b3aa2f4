// Copyright the libvarnelo authors.

#include "rpc/rpc_channel.h"

#include <atomic>

namespace varnelo::rpc {

uint32_t NextCallId() {
  // Starts at 1 so that 0 never names a call; wraps at 2^32.
  static std::atomic<uint32_t> next_call_id{1};
  return next_call_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace varnelo::rpc
