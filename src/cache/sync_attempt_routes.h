// Copyright the libvarnelo authors.
//
// SyncAttemptRoutes: where a stripe's sync goes when its answers so far
// vouch for not every unsynced write (unsynced_writes.h). Only the run of
// the data service that answered a write can vouch for it, and the surest
// way there is the connection that answered it: the network client keeps
// one connection per socket client and target (replica), and an answer
// tells its socket client (ConnectionEpoch::socket_client).
//
// So the attempts after the first go, one socket client at a time, to the
// socket client of the first write no answer vouches for: first on the
// channel's current target, then once on each other target (the caller
// moves the channel to its next target first), as the write may have gone
// to another replica than the one a failover left the channel on. After
// a socket client has had one attempt per target, and for writes whose
// socket client no answer told (another transport, entries merged past
// UnsyncedWrites::kMaxConnections, which rule (b) of
// net/connection_epoch.h may still pass), the attempts go through every
// socket client on every target in turn: turn 0 on each target, then
// turn 1 on each, and so on.
//
//   SyncAttemptRoutes routes(channel->GetTargetCount());
//   ... first attempt by call id ...
//   const SyncAttemptRoutes::Route route =
//       routes.Next(UnsyncedWrites::Uncovered(snapshot, answers));
//   if (route.move_to_next_target) channel->MoveToNextTarget();
//   control.SetSocketClientTurn(route.socket_client_turn);
//
// Thread-safety: none; one sync uses it on its own thread.

#ifndef VARNELO_CACHE_SYNC_ATTEMPT_ROUTES_H_
#define VARNELO_CACHE_SYNC_ATTEMPT_ROUTES_H_

#include <cstdint>
#include <map>
#include <vector>

#include "net/connection_epoch.h"

namespace varnelo {

class SyncAttemptRoutes {
 public:
  struct Route {
    // Move the channel to its next target before the attempt.
    bool move_to_next_target = false;
    // RpcControl::SetSocketClientTurn of the attempt.
    int64_t socket_client_turn = 0;
  };

  // `targets`: the channel's target count (at least one is assumed).
  explicit SyncAttemptRoutes(int targets);

  // The route of the next attempt, given the writes that no answer so far
  // vouches for (not empty).
  Route Next(const std::vector<rpc::ConnectionEpoch>& uncovered);

 private:
  const int targets_;
  // Attempts sent to each socket client of a write so far.
  std::map<int64_t, int> tries_;
  // Attempts that went through every socket client in turn so far.
  int64_t rounds_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_SYNC_ATTEMPT_ROUTES_H_
