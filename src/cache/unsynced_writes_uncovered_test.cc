// Copyright the libvarnelo authors.
//
// What the answers of a sync sent more than once leave unvouched for
// (UnsyncedWrites::Uncovered): each write needs one answer of its run,
// not one answer for all of them.

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cache/unsynced_writes.h"

namespace varnelo {
namespace unsynced_writes_uncovered_test {
namespace {

using rpc::ConnectionEpoch;

// A write answered on `connection` of endpoint 1 through `socket_client`;
// its connection has answered nothing that left later.
ConnectionEpoch WriteOn(int64_t connection, int64_t newest_at_send,
                        int64_t socket_client) {
  ConnectionEpoch epoch{
      1, connection, newest_at_send,
      std::make_shared<const std::atomic<int64_t>>(newest_at_send)};
  epoch.socket_client = socket_client;
  return epoch;
}

// A sync's answer on a connection of endpoint `endpoint` of the default
// client.
ConnectionEpoch SyncOn(int64_t connection, int64_t newest_at_send,
                       int64_t endpoint = 1) {
  return ConnectionEpoch{
      endpoint, connection, newest_at_send,
      std::make_shared<const std::atomic<int64_t>>(newest_at_send)};
}

TEST(UnsyncedWritesUncoveredTest, EachWriteNeedsOneAnswerOfItsRun) {
  // Two writes that left before connections 5 and 7 had their numbers,
  // answered one on each: no connection but its own vouches for either.
  const std::vector<ConnectionEpoch> writes = {WriteOn(5, 4, 0),
                                               WriteOn(7, 4, 2)};
  struct Case {
    const char* name;
    std::vector<ConnectionEpoch> syncs;
    std::vector<int64_t> uncovered;
  };
  const Case cases[] = {
      {"no answer yet", {}, {5, 7}},
      {"one answer on a connection made after both", {SyncOn(8, 7)}, {5, 7}},
      {"an answer on the first write's connection", {SyncOn(5, 7)}, {7}},
      {"answers on both connections",
       {SyncOn(8, 7), SyncOn(7, 8), SyncOn(5, 8)},
       {}},
      {"an answer of another endpoint",
       {SyncOn(5, 8, 2), SyncOn(7, 8, 2)},
       {5, 7}},
      {"an answer whose transport tells nothing", {ConnectionEpoch{}}, {}},
  };
  for (const Case& c : cases) {
    UnsyncedWrites unsynced;
    for (const ConnectionEpoch& write : writes) unsynced.Add(write);
    std::vector<int64_t> uncovered;
    for (const ConnectionEpoch& write :
         UnsyncedWrites::Uncovered(unsynced.Take(), c.syncs)) {
      uncovered.push_back(write.connection);
      EXPECT_EQ(write.connection == 5 ? 0 : 2, write.socket_client) << c.name;
    }
    EXPECT_EQ(c.uncovered, uncovered) << c.name;
  }
}

TEST(UnsyncedWritesUncoveredTest, NothingIsLeftWithoutWrites) {
  UnsyncedWrites unsynced;
  EXPECT_TRUE(UnsyncedWrites::Uncovered(unsynced.Take(), {}).empty());
}

}  // namespace
}  // namespace unsynced_writes_uncovered_test
}  // namespace varnelo
