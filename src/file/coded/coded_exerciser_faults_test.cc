// Copyright the libvarnelo authors.
//
// Coded segments in the states that runs of the handle exerciser left
// them in, rebuilt step by step against the test cluster's data service.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_exerciser_faults_test {
namespace {

using testing_segments::Pattern;

class CodedExerciserFaultTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {};

// Row 2 went out to every stripe and only data stripe 0 wrote it out
// before the services of data stripe 1 and the parity lost what they had
// not written out, and their locks with it (in the exerciser: a write-back
// whose step on stripe 0 failed once and was sent there again after a
// crash had taken it from the others). The writer then wrote row 1 and
// synced. Its catch-up wrote row 1 whole to the two stripes behind and
// took both back as current, the parity without row 2, which data stripe
// 0 holds above the commit: the commit failed its internal check
// ("stripe_no < num_data_stripes_ || ...") and so did every flush after
// it. The parity must stay behind until it codes row 2 again.
TEST_F(CodedExerciserFaultTest,
       ParityThatLostARowDataStripeZeroKeptIsNotTakenBackWithoutIt) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 60, &synced);
  CodedSegment* coded = Coded(writer);
  const std::string second = Pattern(kRowBytes, 61);
  Write(writer, 2 * kRowBytes, second);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->LoseUnsyncedWrites();
  cluster_.data().store(3)->LoseUnsyncedWrites();
  ASSERT_EQ(3, StoredEcState(0).object_commit_ids_size());
  ASSERT_EQ(1, StoredEcState(2).object_commit_ids_size());

  const std::string third = Pattern(kRowBytes, 62);
  Write(writer, kRowBytes, third);
  int error = 0;
  std::string message;
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      writer->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
      message = e.what();
    } catch (const VarneloException& e) {
      error = -1;
      message = e.what();
    }
  }
  // Row 2 was lost by two of its stripes, but the writer still keeps its
  // bytes (two rows written since the last sync, fewer than it may keep):
  // the sync writes it again and vouches for every row, with no internal
  // check on the way.
  EXPECT_EQ(0, error) << message;

  // The segment goes on: a flush commits, every stripe codes the rows, and
  // each row reads as last written.
  ASSERT_NO_THROW(writer->base_segment()->Flush());
  ASSERT_NO_THROW(writer->base_segment()->CatchUp({}));
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches();
  EXPECT_EQ(synced, Read(writer, 0, kRowBytes));
  EXPECT_TRUE(Read(writer, 2 * kRowBytes, kRowBytes) == second)
      << "row 2 reads otherwise";
  EXPECT_EQ(third, Read(writer, kRowBytes, kRowBytes));
}

// Row 0 holds data on data stripe 1 only (a write past a hole, as after a
// truncation), and its write-back went out uncommitted: stripe 1 and the
// parity hold it, data stripe 0 holds no object of the row (id 0), and
// the write-back's parity coded the zeros it holds. With stripe 1's
// device away, a write into a block of stripe 1 that the writer holds no
// copy of decodes it from stripe 0 and the parity (in the exerciser the
// load took the two for stripes at different write-backs, and the write
// waited for a restore that could not run: EAGAIN "Cannot repair F as
// too many stripes are unavailable").
TEST_F(CodedExerciserFaultTest,
       WriteDecodesFromAHoleThatItsOwnUncommittedWritebackCoded) {
  FileSegment* writer = Open("writer", true);
  // Segment block 3: data stripe 1, block row 1.
  const std::string first = Pattern(kBlock, 70);
  Write(writer, 3 * kBlock, first);
  FlushWithoutCommit(writer);
  ASSERT_EQ(0, Coded(writer)->ec_state_holder()->GetObjectCommitId(0, 0));
  ASSERT_LT(Coded(writer)->ec_state_holder()->GetCurrentCommitId(),
            Coded(writer)->ec_state_holder()->GetObjectCommitId(1, 0));

  cluster_.data().SetDeviceDown(2, false);
  // Into segment block 1 (stripe 1, block row 0).
  const std::string patch = Pattern(100, 71);
  const std::string failure = testing_coded::RunInteractively(
      [&] { Write(writer, kBlock + 10, patch); });
  EXPECT_EQ("", failure);
  cluster_.data().SetDeviceUp(2);

  std::string message;
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  std::string expected = std::string(3 * kBlock, '\0') + first;
  expected.replace(kBlock + 10, patch.size(), patch);
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  EXPECT_EQ(expected, Read(OpenExistingAsOtherClient("reader"), 0, 4 * kBlock));
  ExpectParityMatches();
}

}  // namespace
}  // namespace coded_exerciser_faults_test
}  // namespace varnelo
