// Copyright the libvarnelo authors.

#include "cache/unsynced_writes.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace unsynced_writes_test {
namespace {

using rpc::ConnectionEpoch;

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
      {"no writes", {}, {1, 9, 9}, true},
      {"writes on the sync's connection", {{1, 5, 4}, {1, 5, 5}}, {1, 5, 6}, true},
      {"writes on two connections made before", {{1, 5, 6}, {1, 6, 6}}, {1, 6, 8}, true},
      {"the first write left before the sync's connection was made",
       {{1, 5, 5}, {1, 6, 6}},
       {1, 6, 8},
       false},
      {"the oldest write of a connection counts", {{1, 5, 7}, {1, 5, 4}}, {1, 7, 8}, false},
      {"a write of another endpoint", {{1, 5, 9}, {2, 5, 9}}, {1, 5, 9}, false},
      {"writes whose transport tells nothing", {{0, 0, 0}}, {1, 7, 8}, true},
      {"a sync whose transport tells nothing", {{1, 5, 5}}, {0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    UnsyncedWrites writes;
    for (const ConnectionEpoch& write : c.writes) writes.Add(write);
    EXPECT_EQ(c.covered, UnsyncedWrites::Covers(writes.Take(), c.sync)) << c.name;
  }
}

TEST(UnsyncedWritesTest, ForgettingKeepsWritesThatCameDuringTheSync) {
  UnsyncedWrites writes;
  writes.Add({1, 5, 5});
  const UnsyncedWrites::Snapshot before = writes.Take();
  writes.Add({1, 5, 3});
  writes.Forget(before);
  const UnsyncedWrites::Snapshot after = writes.Take();
  EXPECT_EQ(2, after.pending);
  EXPECT_FALSE(UnsyncedWrites::Covers(after, {1, 4, 9}));
  writes.Forget(after);
  EXPECT_EQ(0, writes.Take().pending);
  EXPECT_TRUE(UnsyncedWrites::Covers(writes.Take(), {1, 9, 9}));
}

// Writes over more connections than it keeps apart still fail a sync over
// a connection made after the oldest of them left, and pass one made
// before.
TEST(UnsyncedWritesTest, ManyConnectionsKeepTheOldestSend) {
  UnsyncedWrites writes;
  const int64_t n = UnsyncedWrites::kMaxConnections + 3;
  for (int64_t c = 1; c <= n; ++c) writes.Add({1, c, 10 + c});
  const UnsyncedWrites::Snapshot snapshot = writes.Take();
  EXPECT_LE(snapshot.connections.size(), UnsyncedWrites::kMaxConnections);
  EXPECT_EQ(n, snapshot.pending);
  // Connection 11 was made before the first write left (newest 11).
  EXPECT_TRUE(UnsyncedWrites::Covers(snapshot, {1, 11, 90}));
  // Connection 12 was made after it left.
  EXPECT_FALSE(UnsyncedWrites::Covers(snapshot, {1, 12, 90}));
}

}  // namespace
}  // namespace unsynced_writes_test
}  // namespace varnelo
