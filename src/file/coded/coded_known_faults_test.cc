// Copyright the libvarnelo authors.
//
// Faults of coded segments that are known and not fixed yet, one test
// each against the test cluster's data service. Each is disabled (ctest
// does not run it) and asserts the sound behaviour, so that it fails for
// as long as the fault stands; run one with
//
//   build/test/src/file_coded_tests --gtest_also_run_disabled_tests
//     --gtest_filter='CodedKnownFault*.DISABLED_<name>'
//
// Once a fix makes one pass, it loses its DISABLED_ prefix.

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_known_faults_test {
namespace {

using testing_segments::Pattern;

class CodedKnownFaultTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  // Writes `data` at `offset` and waits until its rows went out to the
  // stripes, unsynced and uncommitted.
  void WriteBack(FileSegment* writer, int64_t offset, const std::string& data) {
    Write(writer, offset, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  }

  // The sync's errno, 0 when it succeeded; an interactive sync gives up
  // after a few attempts instead of waiting for good.
  static int SyncErrno(FileSegment* segment, std::string* message) {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      segment->Sync();
      return 0;
    } catch (const PosixErrorException& e) {
      *message = e.what();
      return e.posix_errno();
    }
  }
};

class CodedKnownFaultEncryptedTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedKnownFaultEncryptedTest() : SmallCodedSegmentFixture(/*encrypted=*/true) {}
};

// A write-back that every stripe took and no sync made durable is lost by
// a crash of the data services. The writer still holds the row and could
// send it again; it does not, and the next sync reports EIO.
TEST_F(CodedKnownFaultTest, DISABLED_LostWriteBackIsNotSentAgain) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 1, &synced);
  const std::string second = Pattern(kRowBytes, 2);
  WriteBack(writer, 0, second);
  cluster_.data().Crash();
  std::string message;
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  EXPECT_EQ(second, Read(writer, 0, kRowBytes));
}

// With "ec-initial-retry-delay" well below its default of one second, the
// retries of an operation right after a restart of the data services come
// at once: the connections' reconnect wait of a second outlasts them, and
// an interactive read of a file that every stripe holds fails with EIO.
TEST_F(CodedKnownFaultTest, DISABLED_ReadRightAfterARestartWithAShortRetryDelay) {
  std::string data;
  Written(kRowBytes, 3, &data);
  cluster_.data().Crash();
  test_support::ScopedTunable quick("ec-initial-retry-delay", "0.1");
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* reader = OpenExisting("reader", false);
  try {
    EXPECT_EQ(data, Read(reader, 0, kRowBytes));
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
  }
}

// A writer wrote a third row back and went away without a commit; a crash
// of the data services kept it on data stripe 0 alone. The next writer's
// restore cuts that stripe back to the length the others hold; of an
// encrypted file, the cut fails with EPERM and so does the restore.
TEST_F(CodedKnownFaultEncryptedTest, DISABLED_RestoreCutsAnEncryptedStripeBackToOneSize) {
  const std::string data = Pattern(2 * kRowBytes, 15);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, data);
  writer->Sync();
  Write(writer, 2 * kRowBytes, Pattern(kRowBytes, 16));
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().store(1)->SyncAll();
  cluster_.data().Crash();
  metadata_size_.store(2 * kRowBytes);
  ASSERT_EQ(3 * kObject, cluster_.StoredSize(0).size_in_bytes());
  ASSERT_EQ(2 * kObject, cluster_.StoredSize(1).size_in_bytes());
  WaitUntilEveryStripeAnswers();

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  try {
    EcLeaseReference lease = coded->EnsureWriteableLocked();
  } catch (const VarneloException& e) {
    ADD_FAILURE() << "restore failed: " << e.what();
  }
  EXPECT_EQ(2 * kObject, cluster_.StoredSize(0).size_in_bytes());
  EXPECT_EQ(data, Read(next, 0, data.size()));
  coded->ec_lease_holder()->ReleaseLease();
}

}  // namespace
}  // namespace coded_known_faults_test
}  // namespace varnelo
