// Copyright the libvarnelo authors.

#include "net/connection_epoch.h"

#include <gtest/gtest.h>

namespace varnelo::rpc {
namespace connection_epoch_test {
namespace {

TEST(ConnectionEpochTest, NumbersGrowAndTheNewestIsTheLastHandedOut) {
  const int64_t first = NewConnectionNumber();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, NewestConnectionNumber());
  const int64_t second = NewConnectionNumber();
  EXPECT_GT(second, first);
  EXPECT_EQ(second, NewestConnectionNumber());
}

// A write answered as `write`, then a sync answered as `sync`: connection
// 5 was established before 7, and the writes read the newest number when
// they left.
TEST(ConnectionEpochTest, ASyncReachedTheWritesRunOnlyWhenItsConnectionProvesIt) {
  struct Case {
    const char* name;
    ConnectionEpoch write;
    ConnectionEpoch sync;
    bool same_run;
  };
  const Case cases[] = {
      {"same connection", {1, 5, 5}, {1, 5, 9}, true},
      {"same connection, the write queued before it was made", {1, 5, 4}, {1, 5, 9}, true},
      {"sync connection made before the write left", {1, 7, 7}, {1, 5, 9}, true},
      {"sync connection made just before the write left", {1, 5, 7}, {1, 7, 9}, true},
      // The service may have restarted between the write and the
      // connection: a restart, a dropped connection, a failover to a
      // connection that was down.
      {"sync connection made after the write left", {1, 5, 6}, {1, 7, 9}, false},
      {"another endpoint", {1, 5, 9}, {2, 5, 9}, false},
      {"write of an unknown endpoint", {0, 5, 9}, {0, 5, 9}, false},
      {"sync without a connection number", {1, 5, 9}, {1, 0, 9}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same_run, SameRun(c.write, c.sync)) << c.name;
  }
}

}  // namespace
}  // namespace connection_epoch_test
}  // namespace varnelo::rpc
