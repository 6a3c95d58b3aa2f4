// Copyright the libvarnelo authors.

#include "net/connection_epoch.h"

#include <atomic>

namespace varnelo::rpc {

namespace {

std::atomic<int64_t>& NewestConnection() {
  static std::atomic<int64_t> newest{0};
  return newest;
}

}  // namespace

int64_t NewConnectionNumber() { return NewestConnection().fetch_add(1) + 1; }

int64_t NewestConnectionNumber() { return NewestConnection().load(); }

bool SameRun(const ConnectionEpoch& write, const ConnectionEpoch& sync) {
  if (write.endpoint == 0 || write.endpoint != sync.endpoint ||
      sync.connection == 0) {
    return false;
  }
  return write.connection == sync.connection ||
         sync.connection <= write.newest_at_send;
}

}  // namespace varnelo::rpc
