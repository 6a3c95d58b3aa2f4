// Copyright the libvarnelo authors.

#include "cache/unsynced_writes.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace unsynced_writes_test {
namespace {

using rpc::ConnectionEpoch;

// The answer of a sync on a connection of the default client, which keeps
// what its answers had read (and so is numbered by its first answer).
ConnectionEpoch SyncEpoch(int64_t endpoint, int64_t connection, int64_t newest_at_send) {
  return ConnectionEpoch{endpoint, connection, newest_at_send,
                         std::make_shared<const std::atomic<int64_t>>(newest_at_send)};
}

// Every write since the last sync must pass: one that a connection made
// after it left cannot vouch for fails the sync, wherever it stands.
TEST(UnsyncedWritesTest, ASyncCoversEveryWriteOrNone) {
  struct Case {
    const char* name;
    std::vector<ConnectionEpoch> writes;
    ConnectionEpoch sync;
    bool covered;
  };
  const Case cases[] = {
      {"no writes", {}, SyncEpoch(1, 9, 9), true},
      {"writes on the sync's connection", {ConnectionEpoch{1, 5, 4}, ConnectionEpoch{1, 5, 5}}, SyncEpoch(1, 5, 6), true},
      {"writes on two connections made before", {ConnectionEpoch{1, 5, 6}, ConnectionEpoch{1, 6, 6}}, SyncEpoch(1, 6, 8), true},
      {"the first write left before the sync's connection was made",
       {ConnectionEpoch{1, 5, 5}, ConnectionEpoch{1, 6, 6}},
       SyncEpoch(1, 6, 8),
       false},
      {"the oldest write of a connection counts", {ConnectionEpoch{1, 5, 7}, ConnectionEpoch{1, 5, 4}}, SyncEpoch(1, 7, 8), false},
      {"a write of another endpoint", {ConnectionEpoch{1, 5, 9}, ConnectionEpoch{2, 5, 9}}, SyncEpoch(1, 5, 9), false},
      {"writes whose transport tells nothing", {ConnectionEpoch{0, 0, 0}}, SyncEpoch(1, 7, 8), true},
      {"a sync whose transport tells nothing", {ConnectionEpoch{1, 5, 5}}, SyncEpoch(0, 0, 0), true},
  };
  for (const Case& c : cases) {
    UnsyncedWrites writes;
    for (const ConnectionEpoch& write : c.writes) writes.Add(write);
    EXPECT_EQ(c.covered, UnsyncedWrites::Covers(writes.Take(), c.sync)) << c.name;
  }
}

TEST(UnsyncedWritesTest, ForgettingKeepsWritesThatCameDuringTheSync) {
  UnsyncedWrites writes;
  writes.Add(ConnectionEpoch{1, 5, 5});
  const UnsyncedWrites::Snapshot before = writes.Take();
  writes.Add(ConnectionEpoch{1, 5, 3});
  writes.Forget(before);
  const UnsyncedWrites::Snapshot after = writes.Take();
  EXPECT_EQ(2, after.pending);
  EXPECT_FALSE(UnsyncedWrites::Covers(after, SyncEpoch(1, 4, 9)));
  writes.Forget(after);
  EXPECT_EQ(0, writes.Take().pending);
  EXPECT_TRUE(UnsyncedWrites::Covers(writes.Take(), SyncEpoch(1, 9, 9)));
}

// Writes over more connections than it keeps apart still fail a sync over
// a connection made after the oldest of them left, and pass one made
// before.
TEST(UnsyncedWritesTest, ManyConnectionsKeepTheOldestSend) {
  UnsyncedWrites writes;
  const int64_t n = UnsyncedWrites::kMaxConnections + 3;
  for (int64_t c = 1; c <= n; ++c) writes.Add(ConnectionEpoch{1, c, 10 + c});
  const UnsyncedWrites::Snapshot snapshot = writes.Take();
  EXPECT_LE(snapshot.connections.size(), UnsyncedWrites::kMaxConnections);
  EXPECT_EQ(n, snapshot.pending);
  // Connection 11 was made before the first write left (newest 11).
  EXPECT_TRUE(UnsyncedWrites::Covers(snapshot, SyncEpoch(1, 11, 90)));
  // Connection 12 was made after it left.
  EXPECT_FALSE(UnsyncedWrites::Covers(snapshot, SyncEpoch(1, 12, 90)));
}

}  // namespace
}  // namespace unsynced_writes_test
}  // namespace varnelo
