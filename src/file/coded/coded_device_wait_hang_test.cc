// Copyright the libvarnelo authors.
//
// Write-backs of a coded segment whose stripes another owner locks while
// the segment's lease stands, against the test cluster's data service: the
// data services hand two stripes' locks to an owner that keeps them (as a
// second writer's holder does that went on renewing locks it got while it
// gave its lease back). The write-backs are refused there for the lock,
// the renewals find the locks with another owner, and each pass asks for
// them again in vain. Every device is up: the flush ends when the locks
// come free, and with EIO once the passes that wait only for them run
// out, however the thread retries; it never waits for them for ever. A
// flush that goes on to read the state again and restore, and a writer's
// preparation that restores, meet the locks in the restore's writes and
// end the same way. So do the write-backs and the catch-up that write a
// row whole to a stripe behind whose lock its data service forgot and
// will not give again.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "data/STORAGESERVICE.pb.h"
#include "data_service.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_device_wait_hang_test {
namespace {

using testing_segments::Pattern;

// Past this a flush is taken for one that waits for ever. Each case's
// flush ends after a few seconds of pauses when sound, but its passes are
// real round trips: on two busy cores under the sanitizers one took 17 s.
constexpr auto kFlushDeadline = std::chrono::seconds(60);

// `operation` on a thread of its own, in the retry mode that waits
// without limit: its errno (0 when it succeeded), or -1 when it was still
// going at the deadline (it is then interrupted and `at_deadline` runs,
// which may let an operation end that pauses uninterruptibly, before
// the case ends). `meanwhile` runs on the test's thread while the
// operation goes on.
template <typename Operation, typename Meanwhile>
int OperationErrno(Operation operation, std::string* message,
                   Meanwhile meanwhile,
                   const std::function<void()>& at_deadline) {
  OperationContext context;
  std::future<int> done = std::async(std::launch::async, [&] {
    ScopedOperationContext scope(&context);
    ScopedRpcRetryMode forever(kRpcRetryModeForever, true);
    try {
      operation();
      return 0;
    } catch (const PosixErrorException& e) {
      *message = e.what();
      return e.posix_errno();
    }
  });
  meanwhile();
  if (done.wait_for(kFlushDeadline) == std::future_status::ready)
    return done.get();
  context.SetInterrupted(true);
  at_deadline();
  done.get();
  return -1;
}

class CodedDeviceWaitHangTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  // The lease lock of `stripe`'s storage file held by `owner`.
  osd::StorageServiceRequest LeaseRequest(int stripe,
                                          const std::string& owner) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(StorageFile(stripe));
    request.set_device_id(stripe + 1);
    request.mutable_on_disk_format()->set_object_size_bytes(
        geometry_.object_size);
    request.mutable_on_disk_format()->set_block_size_bytes(
        geometry_.block_size);
    osd::Lock lock;
    lock.set_owner_id(owner);
    lock.set_offset(0);
    lock.set_length(-1);
    lock.set_lock_namespace(osd::Lock::EC_LEASE);
    lock.set_exclusive(true);
    *request.mutable_set_lock_request()->add_lock() = lock;
    *request.mutable_unlock_request()->mutable_lock() = lock;
    return request;
  }

  // The data service of `stripe` drops `from`'s lease lock and grants it
  // to `to` (for the service's whole lease timeout, longer than a test).
  void HandLockOver(int stripe, const std::string& from,
                    const std::string& to) {
    cluster_.data().store(stripe + 1)->Unlock(LeaseRequest(stripe, from));
    cluster_.data().store(stripe + 1)->SetLock(LeaseRequest(stripe, to));
  }

  void FreeLock(int stripe, const std::string& owner) {
    cluster_.data().store(stripe + 1)->Unlock(LeaseRequest(stripe, owner));
  }

  // The writer's flush (see OperationErrno).
  template <typename Meanwhile>
  static int FlushErrno(FileSegment* writer, std::string* message,
                        Meanwhile meanwhile) {
    return OperationErrno([writer] { writer->base_segment()->Flush(); },
                          message, meanwhile, [] {});
  }

  // A writer that holds the lease with row 0 written over and unwritten.
  FileSegment* WriterWithUnwrittenRow() {
    FileSegment* writer = Open("writer", true);
    Write(writer, 0, Pattern(kRowBytes, 1));
    writer->base_segment()->Sync();
    Write(writer, 0, Pattern(kRowBytes, 2));
    EXPECT_TRUE(Coded(writer)->ec_lease_holder()->HasValidLease());
    return writer;
  }
};

// Two parity stripes' locks go to another owner, which keeps them: the
// four data stripes take the row, one stripe short of the five a write-back
// needs. The flush fails with EIO after a bounded number of passes (a
// few seconds with these pauses) instead of waiting in its retry loop for
// locks that nothing gives back, with every device up.
TEST_F(CodedDeviceWaitHangTest, FlushWhoseStripesAnotherOwnerKeepsEndsWithEio) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = WriterWithUnwrittenRow();
  const std::string owner = Coded(writer)->ec_lease_holder()->GetLockOwnerId();
  for (const int stripe : {kK, kK + 1})
    HandLockOver(stripe, owner, "other-writer");
  std::string message;
  EXPECT_EQ(EIO, FlushErrno(writer, &message, [] {}))
      << "the flush waited for the other owner's locks: " << message;
}

// The same, but the other owner gives the locks up while the flush waits:
// the next pass takes them again, and the flush goes through with the row.
TEST_F(CodedDeviceWaitHangTest,
       FlushGoesThroughOnceTheOtherOwnerFreesTheLocks) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = WriterWithUnwrittenRow();
  const std::string owner = Coded(writer)->ec_lease_holder()->GetLockOwnerId();
  for (const int stripe : {kK, kK + 1})
    HandLockOver(stripe, owner, "other-writer");
  const int64_t skipped = skipping_clock_.clock().SkippedNanos();
  std::string message;
  EXPECT_EQ(0, FlushErrno(writer, &message,
                          [&] {
                            // The other owner lets go once a pass met its locks
                            // and the flush pauses for the next one (the pause
                            // skips time).
                            EXPECT_TRUE(testing_segments::WaitFor([&] {
                              return skipping_clock_.clock().SkippedNanos() >
                                     skipped;
                            }));
                            for (const int stripe : {kK, kK + 1})
                              FreeLock(stripe, "other-writer");
                          }))
      << message;
  writer->base_segment()->Sync();
  EXPECT_EQ(Pattern(kRowBytes, 2),
            Read(OpenExisting("reader", false), 0, kRowBytes));
  ExpectParityMatches(0);
}

// A truncation meets the same: its stripes' cuts are refused on the two
// parity stripes for the lock, and its own passes ask for the locks again
// in vain. It fails with EIO after a bounded number of passes (its pauses
// are not interruptible: at the deadline the locks are freed so that the
// case ends), and leaves the file readable as it was.
TEST_F(CodedDeviceWaitHangTest,
       TruncateWhoseStripesAnotherOwnerKeepsEndsWithEio) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(2 * kRowBytes, 3));
  writer->base_segment()->Sync();
  Write(writer, kRowBytes, Pattern(kBlock, 4));
  ASSERT_TRUE(Coded(writer)->ec_lease_holder()->HasValidLease());
  const std::string owner = Coded(writer)->ec_lease_holder()->GetLockOwnerId();
  for (const int stripe : {kK, kK + 1})
    HandLockOver(stripe, owner, "other-writer");
  const int64_t cut = kRowBytes + kBlock;
  std::string message;
  EXPECT_EQ(EIO, OperationErrno(
                     [&] {
                       metadata_size_.store(cut);
                       metadata_epoch_.store(1);
                       writer->Truncate(start_ + cut, 1);
                     },
                     &message, [] {},
                     [&] {
                       for (const int stripe : {kK, kK + 1})
                         FreeLock(stripe, "other-writer");
                     }))
      << "the truncation waited for the other owner's locks: " << message;
}

// The row went out to every stripe but its commit did not, and then a
// renewal found the two parity locks with the other owner (as when the
// periodic renewal runs before the flush): the commit needs them, their
// catch-up fails for the moment, and the flush reads the state again and
// restores. The restore is refused there for the lock, pass after pass of
// the preparation for writing; those passes end as well, and the flush
// with EIO.
TEST_F(CodedDeviceWaitHangTest,
       FlushWhoseRestoreAnotherOwnerBlocksEndsWithEio) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = WriterWithUnwrittenRow();
  FlushWithoutCommit(writer);
  EcLeaseHolder* lease = Coded(writer)->ec_lease_holder();
  ASSERT_TRUE(lease->HasValidLease());
  for (const int stripe : {kK, kK + 1}) {
    HandLockOver(stripe, lease->GetLockOwnerId(), "other-writer");
    lease->RenewLeaseForStripeNow(stripe);
  }
  ASSERT_TRUE(testing_segments::WaitFor([lease] {
    return lease->AsksLockAgain(kK) && lease->AsksLockAgain(kK + 1);
  })) << lease->Description();
  std::string message;
  EXPECT_EQ(EIO, FlushErrno(writer, &message, [] {}))
      << "the flush waited for the other owner's locks: " << message;
}

// The same rows restored by the next writer, after the first gave its
// lease back and the other owner took the two parity locks: each pass of
// its preparation takes a new lease without them, which the failed
// restore gives back at once. That lease learnt from its own negotiation
// that another owner keeps the locks; the passes end with EIO.
TEST_F(CodedDeviceWaitHangTest,
       PreparationWhoseRestoreAnotherOwnerBlocksEndsWithEio) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = WriterWithUnwrittenRow();
  FlushWithoutCommit(writer);
  EcLeaseHolder* lease = Coded(writer)->ec_lease_holder();
  lease->ReleaseLease();
  ASSERT_FALSE(lease->HasValidLease());
  for (const int stripe : {kK, kK + 1})
    HandLockOver(stripe, lease->GetLockOwnerId(), "other-writer");
  CodedSegment* next = Coded(OpenExisting("next"));
  std::string message;
  EXPECT_EQ(EIO, OperationErrno(
                     [next] {
                       EcLeaseReference held =
                           next->preparation()->EnsureWriteable();
                     },
                     &message, [] {}, [] {}))
      << "the preparation waited for the other owner's locks: " << message;
}

// A segment with one parity stripe: while it lags, no write-back can do
// without it.
class CodedOneParityWaitHangTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {};

// The writer holds row 0 written over and unwritten while the parity lags
// since the last commit (as after a write-back it missed), and the
// parity's data service has forgotten the writer's lock: it answers each
// write with LOCK_EXPECTED and each lock request (the renewal, the
// reacquisition after it) with LOST_LOCK. The flush's write-back cannot
// do without the parity and writes the row whole to it as well, and so
// does the catch-up under the standing lease that follows; both hold the
// lease, and nothing locks the stripe again meanwhile. The flush ends with
// an error after a bounded number of passes instead of waiting for ever,
// with every device up. Once the service answers again, the next flush
// takes the lock anew and the row goes through.
TEST_F(CodedOneParityWaitHangTest,
       FlushWhoseLaggingStripeLostItsLockEndsAndGoesThroughOnceLockedAgain) {
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.5");
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 1));
  writer->base_segment()->Sync();
  const std::string again = Pattern(kRowBytes, 2);
  Write(writer, 0, again);
  CodedSegment* coded = Coded(writer);
  ASSERT_TRUE(coded->ec_lease_holder()->HasValidLease());
  coded->ec_state_holder()->MarkOutdated(kK);
  for (const char* words : {"device=3 method=write error=LOCK_EXPECTED",
                            "device=3 method=setLock error=LOST_LOCK"}) {
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(words, &fault, &error)) << error;
    cluster_.data().AddFault(fault);
  }
  std::string message;
  const int flushed = OperationErrno(
      [writer] { writer->base_segment()->Flush(); }, &message, [] {}, [] {});
  EXPECT_NE(-1, flushed) << "the flush waited for the lock: " << message;
  EXPECT_EQ(EIO, flushed);

  cluster_.data().ClearFaults();
  EXPECT_EQ(0, OperationErrno([writer] { writer->base_segment()->Flush(); },
                              &message, [] {}, [] {}))
      << message;
  writer->base_segment()->Sync();
  EXPECT_EQ(again, Read(OpenExisting("reader", false), 0, kRowBytes));
  ExpectParityMatches(0);
}

}  // namespace
}  // namespace coded_device_wait_hang_test
}  // namespace varnelo
