// Copyright the libvarnelo authors.

#include "cache/sync_attempt_routes.h"

#include <algorithm>

namespace varnelo {

SyncAttemptRoutes::SyncAttemptRoutes(int targets)
    : targets_(std::max(1, targets)) {}

SyncAttemptRoutes::Route SyncAttemptRoutes::Next(
    const std::vector<rpc::ConnectionEpoch>& uncovered) {
  Route route;
  for (const rpc::ConnectionEpoch& write : uncovered) {
    if (write.socket_client < 0) continue;
    int& tries = tries_[write.socket_client];
    if (tries >= targets_) continue;
    route.move_to_next_target = tries > 0;
    route.socket_client_turn = write.socket_client;
    ++tries;
    return route;
  }
  // Turn 0 on every target, then turn 1 on every target, and so on.
  route.move_to_next_target = targets_ > 1;
  route.socket_client_turn = rounds_ / targets_;
  ++rounds_;
  return route;
}

}  // namespace varnelo
