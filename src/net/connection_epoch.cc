// Copyright the libvarnelo authors.

#include "net/connection_epoch.h"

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
  // (b) needs the sync connection's number taken at its first answer,
  // which only connections that keep `answered` do.
  return write.connection == sync.connection ||
         (sync.answered != nullptr &&
          sync.connection <= write.newest_at_send) ||
         (write.answered != nullptr &&
          sync.connection <= write.answered->load());
}

bool SameRunByPing(const ConnectionEpoch& write, int64_t endpoint,
                   int64_t run) {
  return write.endpoint != 0 && write.endpoint == endpoint && run != 0 &&
         write.run_at_send == run;
}

void RecordAnswer(std::atomic<int64_t>* answered, int64_t newest_at_send) {
  int64_t known = answered->load();
  while (known < newest_at_send &&
         !answered->compare_exchange_weak(known, newest_at_send)) {
  }
}

}  // namespace varnelo::rpc
