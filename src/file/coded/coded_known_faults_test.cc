// Copyright the libvarnelo authors.
//
// Faults of coded segments that are known and not fixed yet, one test
// each against the test cluster's data service. A test that asserts the
// sound behaviour and fails for as long as the fault stands is disabled
// (ctest does not run it); run one with
//
//   build/test/src/file_coded_tests --gtest_also_run_disabled_tests
//     --gtest_filter='CodedKnownFault*.DISABLED_<name>'
//
// Once a fix makes one pass, it loses its DISABLED_ prefix; so does a
// simple form of a fault that passes without bringing the fault back.

#include <cerrno>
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

class CodedKnownFaultTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  // Writes `data` at `offset` and waits until its rows went out to the
  // stripes, unsynced and uncommitted.
  void WriteBack(FileSegment* writer, int64_t offset, const std::string& data) {
    Write(writer, offset, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  }
};

// Wide enough for a write-back or a truncation without one stripe.
class CodedKnownFaultWideTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {};

class CodedKnownFaultEncryptedTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedKnownFaultEncryptedTest()
      : SmallCodedSegmentFixture(/*encrypted=*/true) {}
};

// A write-back that every stripe took and no sync made durable is lost by
// a crash of the data services. The writer still holds what it wrote into
// the row and sends it again: the next sync succeeds (it reported EIO).
TEST_F(CodedKnownFaultTest, LostWriteBackIsNotSentAgain) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 1, &synced);
  const std::string second = Pattern(kRowBytes, 2);
  WriteBack(writer, 0, second);
  cluster_.data().Crash();
  std::string message;
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  EXPECT_EQ(second, Read(writer, 0, kRowBytes));
}

// A writer wrote a third row back and went away without a commit; a crash
// of the data services kept it on data stripe 0 alone. The next writer's
// restore cuts that stripe back to the length the others hold, of an
// encrypted file too (the cut at the stripe's own truncate epoch; more
// cases in coded_encrypted_restore_test.cc).
TEST_F(CodedKnownFaultEncryptedTest,
       RestoreCutsAnEncryptedStripeBackToOneSize) {
  const std::string data = Pattern(2 * kRowBytes, 15);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, data);
  writer->base_segment()->Sync();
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
    EcLeaseReference lease = coded->preparation()->EnsureWriteable();
  } catch (const VarneloException& e) {
    ADD_FAILURE() << "restore failed: " << e.what();
  }
  EXPECT_EQ(2 * kObject, cluster_.StoredSize(0).size_in_bytes());
  EXPECT_EQ(data, Read(next, 0, data.size()));
  coded->ec_lease_holder()->ReleaseLease();
}

// The simplest form of truncations passing a stripe, then a crash (the
// exerciser's sequence is in coded_truncate_restore_test.cc). A
// truncation cut the file inside row 1 while data stripe 1's device was
// away, the other stripes wrote their cuts out, and the data services
// crashed. The next writer restores the segment and grows the file over
// the cut range again: that range must read as zeros, never as the bytes
// cut before.
TEST_F(CodedKnownFaultWideTest, CutPastAStripeAwayStaysCutAfterACrash) {
  std::string data;
  FileSegment* writer = Written(2 * kRowBytes, 20, &data);
  const int64_t cut = kRowBytes + 1000;
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    cluster_.data().SetDeviceDown(2, false);
    ASSERT_NO_THROW(writer->Truncate(cut, 1));
    cluster_.data().SetDeviceUp(2);
  }
  metadata_size_.store(cut);
  metadata_epoch_.store(1);
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  // The others wrote their cuts out; the stripe that was away holds its
  // old bytes.
  for (const int device : {1, 3, 4, 5, 6})
    cluster_.data().store(device)->SyncAll();
  cluster_.data().Crash();

  FileSegment* next = OpenExisting("next");
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(next->Truncate(2 * kRowBytes, 2));
  metadata_size_.store(2 * kRowBytes);
  metadata_epoch_.store(2);
  try {
    EXPECT_EQ(std::string(2 * kRowBytes - cut, '\0'),
              Read(next, cut, 2 * kRowBytes - cut));
    EXPECT_EQ(data.substr(0, cut), Read(next, 0, cut));
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
  }
}

// Data stripe 0's device was away while row 0 was written back; the other
// data stripes wrote the write-back out, the parities had not when the
// data services crashed. Three stripes are behind, more than the two
// parities, and three hold the write-back: fewer than k agree on the row,
// and no restore decodes it. The writer wrote all of the row since its
// last sync: it writes the row whole from its copy instead of failing
// its next write of it with EIO.
TEST_F(CodedKnownFaultWideTest, WriteAfterMoreStripesThanParitiesFellBehind) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 30, &synced);
  const std::string second = Pattern(kRowBytes, 31);
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    cluster_.data().SetDeviceDown(1, false);
    Write(writer, 0, second);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().SetDeviceUp(1);
  }
  for (const int device : {2, 3, 4}) cluster_.data().store(device)->SyncAll();
  cluster_.data().Crash();
  WaitUntilEveryStripeAnswers();

  const std::string third = Pattern(kRowBytes, 32);
  std::string message;
  int error = 0;
  try {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    Write(writer, 0, third);
  } catch (const PosixErrorException& e) {
    error = e.posix_errno();
    message = e.what();
  }
  EXPECT_EQ(0, error) << message;
  if (error == 0) {
    EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
    EXPECT_EQ(third, Read(writer, 0, kRowBytes));
  }
}

}  // namespace
}  // namespace coded_known_faults_test
}  // namespace varnelo
