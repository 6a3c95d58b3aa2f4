// Copyright the libvarnelo authors.
//
// Where the attempts of a sync go after its first (SyncAttemptRoutes), over
// a channel of several targets and a network client of several socket
// clients: which (target, socket client) connections they reach.

#include "cache/sync_attempt_routes.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace sync_attempt_routes_test {
namespace {

constexpr int64_t kSocketClients = 4;
// The attempts after the first of ObjectCacheIO's sixteen.
constexpr int kLaterAttempts = 15;

// A channel of `targets` targets, on target `current`, that never fails
// over by itself.
struct Channel {
  int targets;
  int current;

  // The connection the attempt of `route` reaches: (target, socket client).
  std::pair<int, int64_t> Send(const SyncAttemptRoutes::Route& route) {
    if (route.move_to_next_target) current = (current + 1) % targets;
    return {current, route.socket_client_turn % kSocketClients};
  }
};

rpc::ConnectionEpoch WriteThrough(int64_t socket_client) {
  rpc::ConnectionEpoch epoch{1, 5, 4};
  epoch.socket_client = socket_client;
  return epoch;
}

// A write's own connection, on any target through any socket client, is
// reached within one attempt per target, from whichever target the
// channel is on.
TEST(SyncAttemptRoutesTest, ReachTheWritesConnectionWithinOneAttemptPerTarget) {
  for (int targets = 1; targets <= 3; ++targets) {
    for (int start = 0; start < targets; ++start) {
      for (int write_target = 0; write_target < targets; ++write_target) {
        for (int64_t client = 0; client < kSocketClients; ++client) {
          SCOPED_TRACE(::testing::Message()
                       << targets << " targets, on " << start << ", write on "
                       << write_target << " through " << client);
          Channel channel{targets, start};
          SyncAttemptRoutes routes(targets);
          int attempts = 0;
          bool reached = false;
          while (!reached && attempts < targets) {
            ++attempts;
            reached = channel.Send(routes.Next({WriteThrough(client)})) ==
                      std::make_pair(write_target, client);
          }
          EXPECT_TRUE(reached);
        }
      }
    }
  }
}

// Writes of unknown socket client (or whose own connection is gone): the
// attempts reach every socket client on every target, on two and on three
// replicas, before the sync gives up. The turns must not move in step
// with the targets.
TEST(SyncAttemptRoutesTest,
     WithoutTheWritesSocketClientEveryConnectionIsReached) {
  const std::vector<std::vector<rpc::ConnectionEpoch>> uncovered = {
      {rpc::ConnectionEpoch{1, -1, 4}},
      {WriteThrough(1)},
  };
  for (int targets = 2; targets <= 3; ++targets) {
    for (const std::vector<rpc::ConnectionEpoch>& writes : uncovered) {
      SCOPED_TRACE(::testing::Message() << targets << " targets, socket client "
                                        << writes.front().socket_client);
      Channel channel{targets, 0};
      SyncAttemptRoutes routes(targets);
      std::set<std::pair<int, int64_t>> reached;
      for (int attempt = 0; attempt < kLaterAttempts; ++attempt) {
        reached.insert(channel.Send(routes.Next(writes)));
      }
      EXPECT_EQ(static_cast<size_t>(targets * kSocketClients), reached.size());
    }
  }
}

}  // namespace
}  // namespace sync_attempt_routes_test
}  // namespace varnelo
