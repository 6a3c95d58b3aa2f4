// Copyright the libvarnelo authors.

#include "net/connection_epoch.h"

#include <atomic>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace varnelo::rpc {
namespace connection_epoch_test {
namespace {

std::shared_ptr<const std::atomic<int64_t>> Answered(int64_t newest) {
  return std::make_shared<const std::atomic<int64_t>>(newest);
}

TEST(ConnectionEpochTest, NumbersGrowAndTheNewestIsTheLastHandedOut) {
  const int64_t first = NewConnectionNumber();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, NewestConnectionNumber());
  const int64_t second = NewConnectionNumber();
  EXPECT_GT(second, first);
  EXPECT_EQ(second, NewestConnectionNumber());
}

TEST(ConnectionEpochTest, RecordAnswerKeepsTheLargest) {
  std::atomic<int64_t> answered{0};
  RecordAnswer(&answered, 7);
  RecordAnswer(&answered, 5);
  EXPECT_EQ(7, answered.load());
  RecordAnswer(&answered, 9);
  EXPECT_EQ(9, answered.load());
}

// A write answered as `write`, then a sync answered as `sync`: connection
// 5 first answered before 7, and the writes read the newest number when
// they left.
TEST(ConnectionEpochTest,
     ASyncReachedTheWritesRunOnlyWhenItsConnectionProvesIt) {
  struct Case {
    const char* name;
    ConnectionEpoch write;
    ConnectionEpoch sync;
    bool same_run;
  };
  const Case cases[] = {
      {"same connection", ConnectionEpoch{1, 5, 5}, ConnectionEpoch{1, 5, 9},
       true},
      {"same connection, the write queued before it was made",
       ConnectionEpoch{1, 5, 4}, ConnectionEpoch{1, 5, 9}, true},
      {"sync connection answered before the write left",
       ConnectionEpoch{1, 7, 7}, ConnectionEpoch{1, 5, 9, Answered(9)}, true},
      {"sync connection answered just before the write left",
       ConnectionEpoch{1, 5, 7}, ConnectionEpoch{1, 7, 9, Answered(9)}, true},
      // A connection numbered when it was established (the multi-core
      // client's) may have been taken by a later run than the one it was
      // established under: only its own answers count.
      {"established-numbered sync connection older than the write",
       ConnectionEpoch{1, 7, 7}, ConnectionEpoch{1, 5, 9}, false},
      // The service may have restarted between the write and the
      // connection: a restart, a dropped connection, a failover to a
      // connection that was down.
      {"sync connection answered first after the write left",
       ConnectionEpoch{1, 5, 6}, ConnectionEpoch{1, 7, 9, Answered(9)}, false},
      {"another endpoint", ConnectionEpoch{1, 5, 9}, ConnectionEpoch{2, 5, 9},
       false},
      // The write's connection answered later calls: one that left after
      // connection 7 was made shows that one run served both.
      {"the write's connection answered a call after",
       ConnectionEpoch{1, 5, 6, Answered(7)},
       ConnectionEpoch{1, 7, 9, Answered(9)}, true},
      {"the write's connection answered none after",
       ConnectionEpoch{1, 5, 6, Answered(6)},
       ConnectionEpoch{1, 7, 9, Answered(9)}, false},
      {"write of an unknown endpoint", ConnectionEpoch{0, 5, 9},
       ConnectionEpoch{0, 5, 9}, false},
      {"sync without a connection number", ConnectionEpoch{1, 5, 9},
       ConnectionEpoch{1, 0, 9}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same_run, SameRun(c.write, c.sync)) << c.name;
  }
}

}  // namespace
}  // namespace connection_epoch_test
}  // namespace varnelo::rpc
