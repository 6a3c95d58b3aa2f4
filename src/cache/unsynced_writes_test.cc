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
ConnectionEpoch SyncEpoch(int64_t endpoint, int64_t connection,
                          int64_t newest_at_send) {
  return ConnectionEpoch{
      endpoint, connection, newest_at_send,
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
      {"writes on the sync's connection",
       {ConnectionEpoch{1, 5, 4}, ConnectionEpoch{1, 5, 5}},
       SyncEpoch(1, 5, 6),
       true},
      {"writes on two connections made before",
       {ConnectionEpoch{1, 5, 6}, ConnectionEpoch{1, 6, 6}},
       SyncEpoch(1, 6, 8),
       true},
      {"the first write left before the sync's connection was made",
       {ConnectionEpoch{1, 5, 5}, ConnectionEpoch{1, 6, 6}},
       SyncEpoch(1, 6, 8),
       false},
      {"the oldest write of a connection counts",
       {ConnectionEpoch{1, 5, 7}, ConnectionEpoch{1, 5, 4}},
       SyncEpoch(1, 7, 8),
       false},
      {"a write of another endpoint",
       {ConnectionEpoch{1, 5, 9}, ConnectionEpoch{2, 5, 9}},
       SyncEpoch(1, 5, 9),
       false},
      {"writes whose transport tells nothing",
       {ConnectionEpoch{0, 0, 0}},
       SyncEpoch(1, 7, 8),
       true},
      {"a sync whose transport tells nothing",
       {ConnectionEpoch{1, 5, 5}},
       SyncEpoch(0, 0, 0),
       true},
  };
  for (const Case& c : cases) {
    UnsyncedWrites writes;
    for (const ConnectionEpoch& write : c.writes) writes.Add(write);
    EXPECT_EQ(c.covered, UnsyncedWrites::Covers(writes.Take(), c.sync))
        << c.name;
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

// A write left under run `run` of endpoint 1 on `connection`.
ConnectionEpoch WriteUnder(int64_t connection, int64_t run) {
  ConnectionEpoch epoch{1, connection, connection};
  epoch.run_at_send = run;
  return epoch;
}

// Where no connection vouches (each write's connection was replaced), a
// run that a ping after the sync found alive covers the writes that left
// under that same run, and only those: a later run may have lost them,
// and a write that left before any ping answered names no run. Where a
// probe names another run of the endpoint than a write left under, that
// write's run may be gone (LeftUnderOtherRuns).
TEST(UnsyncedWritesTest, AProbedRunCoversTheWritesThatLeftUnderIt) {
  struct Case {
    const char* name;
    std::vector<ConnectionEpoch> writes;
    std::vector<UnsyncedWrites::ProbedRun> runs;
    size_t uncovered;
    bool other_run;
  };
  const Case cases[] = {
      {"no run probed", {WriteUnder(5, 100)}, {}, 1, false},
      {"the same run",
       {WriteUnder(5, 100), WriteUnder(6, 100)},
       {{1, 100}},
       0,
       false},
      {"a later run (a restart since)",
       {WriteUnder(5, 100)},
       {{1, 200}},
       1,
       true},
      {"a write that left before the run was known",
       {WriteUnder(5, 0)},
       {{1, 100}},
       1,
       false},
      {"the run of another endpoint",
       {WriteUnder(5, 100)},
       {{2, 100}},
       1,
       false},
      {"one connection's writes under two runs",
       {WriteUnder(5, 100), WriteUnder(5, 200)},
       {{1, 200}},
       1,
       false},
      {"two connections, one under the probed run",
       {WriteUnder(5, 100), WriteUnder(6, 200)},
       {{1, 200}},
       1,
       true},
      {"either of two probes",
       {WriteUnder(5, 100), WriteUnder(6, 200)},
       {{1, 100}, {1, 200}},
       0,
       false},
  };
  for (const Case& c : cases) {
    UnsyncedWrites writes;
    for (const ConnectionEpoch& write : c.writes) writes.Add(write);
    // A sync over a connection made after every write: no connection rule
    // passes any of them.
    const std::vector<ConnectionEpoch> by_connection =
        UnsyncedWrites::Uncovered(writes.Take(), {SyncEpoch(1, 50, 60)});
    const std::vector<ConnectionEpoch> uncovered =
        UnsyncedWrites::UncoveredByRuns(by_connection, c.runs);
    EXPECT_EQ(c.uncovered, uncovered.size()) << c.name;
    EXPECT_EQ(c.other_run,
              UnsyncedWrites::LeftUnderOtherRuns(uncovered, c.runs))
        << c.name;
  }
}

// The writes merged past kMaxConnections keep a run only where all of
// them left under it.
// Writes left uncovered only by answers of other endpoints than theirs:
// their replica was never reached, so more attempts there may vouch.
TEST(UnsyncedWritesTest, ReachedNoneOfTheirEndpoints) {
  struct Case {
    const char* name;
    std::vector<int64_t> write_endpoints;
    std::vector<int64_t> answer_endpoints;
    bool reached_none;
  };
  const Case cases[] = {
      {"no writes left", {}, {2}, false},
      {"answers elsewhere only", {1}, {2, 3, 2}, true},
      {"two writes' replicas, both unreached", {1, 4}, {2}, true},
      {"one write's replica answered", {1, 2}, {2}, false},
      {"the write's replica answered", {1}, {2, 1}, false},
      {"a write of an unknown endpoint", {0}, {2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConnectionEpoch> uncovered;
    for (const int64_t endpoint : c.write_endpoints) {
      uncovered.push_back(SyncEpoch(endpoint, 5, 5));
    }
    std::vector<ConnectionEpoch> answers;
    for (const int64_t endpoint : c.answer_endpoints) {
      answers.push_back(SyncEpoch(endpoint, 9, 9));
    }
    EXPECT_EQ(c.reached_none,
              UnsyncedWrites::ReachedNoneOfTheirEndpoints(uncovered, answers));
  }
}

TEST(UnsyncedWritesTest, MergedWritesKeepACommonRunOnly) {
  for (const bool mixed : {false, true}) {
    UnsyncedWrites writes;
    const int64_t n = UnsyncedWrites::kMaxConnections + 3;
    for (int64_t c = 1; c <= n; ++c)
      writes.Add(WriteUnder(c, mixed && c == n ? 200 : 100));
    const std::vector<ConnectionEpoch> by_connection =
        UnsyncedWrites::Uncovered(writes.Take(), {SyncEpoch(1, 50, 60)});
    ASSERT_FALSE(by_connection.empty());
    EXPECT_EQ(
        mixed,
        !UnsyncedWrites::UncoveredByRuns(by_connection, {{1, 100}}).empty())
        << (mixed ? "mixed runs" : "one run");
  }
}

}  // namespace
}  // namespace unsynced_writes_test
}  // namespace varnelo
