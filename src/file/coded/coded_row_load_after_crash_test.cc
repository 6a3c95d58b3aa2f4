// Copyright the libvarnelo authors.
//
// A crash of the data services that takes every lock while write-backs are
// out, after which more stripes lag than the code has parities: a row load
// or a writer's catch-up that worked from the stripes' state as it stood
// must read that state again row by row and restore, as a flush does,
// rather than fail with EIO while k stripes still agree on every row.

#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/commit_gate.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_row_load_after_crash_test {
namespace {

using testing_segments::Pattern;

// Attempts of a preparation for writing that waits for devices: enough for
// the stripes to answer again after a crash.
constexpr int32_t kAttempts = 40;

class CodedRowLoadAfterCrashTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  std::string RunInteractively(const std::function<void()>& body) {
    return testing_coded::RunInteractively(body);
  }

  // Two synced rows, then row 0 written again and written back (only data
  // stripe 0 makes that durable), then row 1 written while the write-backs
  // are held out; the data services crash with that write-back out and
  // every lock goes. The write-backs go out once every stripe answers.
  struct Crashed {
    FileSegment* front = nullptr;
    std::string synced;
    std::string written_back;
    std::string dirty;
  };
  Crashed CrashWithWritebacksOut(uint32_t seed) {
    Crashed c;
    c.front = Open("writer", true);
    CodedSegment* coded = Coded(c.front);
    c.synced = Pattern(2 * kRowBytes, seed);
    Write(c.front, 0, c.synced, /*sync=*/true);
    c.written_back = Pattern(kRowBytes, seed + 1);
    Write(c.front, 0, c.written_back);
    EXPECT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    std::optional<CommitGate::WritebacksOut> closed;
    closed.emplace(coded->commit_gate());
    c.dirty = Pattern(kRowBytes, seed + 2);
    Write(c.front, kRowBytes, c.dirty);
    cluster_.data().store(1)->SyncAll();
    cluster_.data().Crash();
    WaitUntilEveryStripeAnswers();
    closed.reset();
    return c;
  }
};

// After the crash, a synchronous patch of row 0 (which the writer no longer
// holds open) goes on, and nothing written is lost: row 0 holds the patch
// over the write-back, restored from data stripe 0, which made it durable,
// row 1 what the writer held unwritten, and the sync vouches for both.
TEST_F(CodedRowLoadAfterCrashTest, PatchOfARowNotHeldAfterTheCrashGoesOn) {
  Crashed c = CrashWithWritebacksOut(610);
  const std::string patch = Pattern(kBlock, 613);
  EXPECT_EQ("", RunInteractively(
                    [&] { Write(c.front, kBlock, patch, /*sync=*/true); }));
  EXPECT_NO_THROW(c.front->base_segment()->Sync());
  std::string over_written_back = c.written_back;
  over_written_back.replace(kBlock, kBlock, patch);
  EXPECT_TRUE(Read(c.front, 0, kRowBytes) == over_written_back)
      << "row 0 reads otherwise";
  EXPECT_TRUE(Read(c.front, kRowBytes, kRowBytes) == c.dirty)
      << "row 1 reads otherwise";
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  Coded(c.front)->ec_lease_holder()->ReleaseLease();
}

// A writer that holds none of row 1 patches it after a crash of the data
// services that took from the parity a write-back of row 0 that nothing
// had committed (the data stripes had made it durable). The patch's load
// of row 1 meets both other stripes unreadable once; reading the state
// again finds the parity short of the write-back, and a write-back that
// missed data stripe 1 meanwhile marks that one outdated as well. Every
// later pass leaves both out for their state, and the load gives up; yet
// row 1 is whole on every stripe, and read again row by row the state lets
// the restore decode every row. The write restores and goes on.
TEST_F(CodedRowLoadAfterCrashTest,
       LoadThatItsStateReadLeftShortRestoresAndGoesOn) {
  FileSegment* first = Open("first", true);
  const std::string synced = Pattern(3 * kRowBytes, 660);
  Write(first, 0, synced, /*sync=*/true);
  Coded(first)->ec_lease_holder()->ReleaseLease();
  FileSegment* front = OpenExisting("writer");
  CodedSegment* coded = Coded(front);
  const std::string written_back = Pattern(kRowBytes, 661);
  Write(front, 0, written_back);
  FlushWithoutCommit(front);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->SyncAll();
  cluster_.data().Crash();
  WaitUntilEveryStripeAnswers();

  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  for (const int64_t device : {2, 3}) {
    cluster::DataFault unreadable;
    unreadable.device = device;
    unreadable.method = "read";
    unreadable.error = pbrpc::IO_ERROR;
    unreadable.delay = std::chrono::milliseconds(300);
    unreadable.count = 1;
    cluster_.data().AddFault(unreadable);
  }
  const int64_t reads = cluster_.data().calls("read");
  const int64_t at = kRowBytes + 5 * kBlock + 10;
  const std::string patch = Pattern(100, 663);
  std::string failure;
  std::thread writer([&] {
    try {
      Write(front, at, patch);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Both reads are on their way: their answers come after this mark.
  const bool asked = testing_coded::WaitFor(
      [&] { return cluster_.data().calls("read") >= reads + 2; });
  coded->ec_state_holder()->MarkOutdated(1);
  writer.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ("", failure);

  // Both data stripes made row 0's write-back durable: it is the row, and
  // the sync vouches for it and the patch.
  EXPECT_NO_THROW(front->base_segment()->Sync());
  std::string expected = synced;
  expected.replace(at, patch.size(), patch);
  EXPECT_TRUE(Read(front, kRowBytes, 2 * kRowBytes) ==
              expected.substr(kRowBytes))
      << "rows 1 and 2 read otherwise";
  EXPECT_TRUE(Read(front, 0, kRowBytes) == written_back)
      << "row 0 reads otherwise";
  for (int64_t row = 0; row < 3; ++row) ExpectParityMatches(row);
  coded->ec_lease_holder()->ReleaseLease();
}

// A writer up the stack keeps a reference on the lease while a write
// prepares under a new one: the restore that the new lease calls for
// fails for the moment (a data stripe does not answer one read), and the
// lease cannot be given back for the next attempt to negotiate and repair
// anew. The next attempt repairs under the lease it keeps, and the write
// goes on instead of waiting for a lease that never comes.
TEST_F(CodedRowLoadAfterCrashTest,
       RestoreThatFailedForNowIsTriedAgainUnderAKeptLease) {
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  const std::string synced = Pattern(2 * kRowBytes, 670);
  Write(front, 0, synced, /*sync=*/true);
  const std::string written_back = Pattern(kRowBytes, 671);
  Write(front, 0, written_back);
  FlushWithoutCommit(front);
  // The data stripes made the write-back durable, the parity did not.
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->SyncAll();
  coded->ec_lease_holder()->ReleaseLease();
  cluster_.data().Crash();
  WaitUntilEveryStripeAnswers();

  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  cluster::DataFault unreadable;
  unreadable.device = 1;
  unreadable.method = "read";
  unreadable.error = pbrpc::IO_ERROR;
  unreadable.count = 1;
  cluster_.data().AddFault(unreadable);
  const int64_t at = kRowBytes + 10;
  const std::string patch = Pattern(100, 673);
  std::string failure;
  {
    EcLeaseReference kept(coded->ec_lease_holder());
    std::thread writer([&] {
      // Bounded, where a wait for devices would otherwise never end.
      ScopedEcRetryBudget budget(kAttempts);
      try {
        Write(front, at, patch);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    writer.join();
  }
  EXPECT_EQ("", failure);

  EXPECT_NO_THROW(front->base_segment()->Sync());
  std::string expected = synced;
  expected.replace(0, kRowBytes, written_back);
  expected.replace(at, patch.size(), patch);
  EXPECT_TRUE(Read(front, 0, 2 * kRowBytes) == expected)
      << "rows read otherwise";
  for (int64_t row = 0; row < 2; ++row) ExpectParityMatches(row);
  coded->ec_lease_holder()->ReleaseLease();
}

}  // namespace
}  // namespace coded_row_load_after_crash_test
}  // namespace varnelo
