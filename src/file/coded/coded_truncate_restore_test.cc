// Copyright the libvarnelo authors.
//
// Restores of coded segments whose stripes missed a truncation, against
// the test cluster's data service: a stripe that was away while the file
// was cut holds the bytes cut, and a restore after a crash of the data
// services must neither bring them back nor encode the parity from them.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_truncate_restore_test {
namespace {

using testing_segments::Pattern;

class CodedTruncateRestoreTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  static constexpr int kAwayStripe = 3;
  static constexpr int64_t kCut = 1000;

  // Two synced rows, then, while data stripe kAwayStripe's device is away
  // (it stays down), a cut to kCut and a growth back to two rows: the
  // stripe holds the rows' old bytes at truncate epoch 0, the others the
  // cut at epoch 2. Returns the writer.
  FileSegment* CutPastTheAwayStripe(std::string* data) {
    FileSegment* writer = Written(2 * kRowBytes, 41, data);
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    cluster_.data().SetDeviceDown(kAwayStripe + 1, false);
    EXPECT_NO_THROW(writer->Truncate(start_ + kCut, 1));
    metadata_size_.store(kCut);
    metadata_epoch_.store(1);
    EXPECT_NO_THROW(writer->Truncate(start_ + 2 * kRowBytes, 2));
    metadata_size_.store(2 * kRowBytes);
    metadata_epoch_.store(2);
    data->resize(kCut);
    data->resize(2 * kRowBytes, '\0');
    return writer;
  }
};

// The exerciser's case (coded-4+2-blocks, direct, seed 2, 442 operations).
// After the cut and the growth, a write into row 0's first two blocks went
// out to data stripes 0 and 1 and the parities without a commit, and the
// data services crashed with it written out on data stripe 0 alone. The
// writer locks its stripes again, finds stripes 1, 4 and 5 behind what it
// recorded, and restores: row 0's current stripes are too few to agree on
// a write. Kept as data and encoded into the parity, the stripe that
// missed the cut brought its old bytes back where the file holds zeros,
// read from it and decoded through the parity alike. The range reads as
// zeros, or the read fails with EIO.
TEST_F(CodedTruncateRestoreTest,
       RestoreAfterACrashKeepsTheOldBytesOfAStripeThatMissedACut) {
  std::string data;
  FileSegment* writer = CutPastTheAwayStripe(&data);
  const std::string unsynced = Pattern(2 * kBlock, 42);
  Write(writer, 0, unsynced);
  FlushWithoutCommit(writer);
  cluster_.data().SetDeviceUp(kAwayStripe + 1);
  cluster_.data().Crash();
  ASSERT_EQ(0, cluster_.StoredSize(kAwayStripe).truncate_epoch());
  ASSERT_EQ(2, cluster_.StoredSize(0).truncate_epoch());

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    writer->base_segment()->Sync();
  } catch (const PosixErrorException& e) {
    // A crash came after a write sent unsynced.
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  const std::string tail = data.substr(unsynced.size());
  try {
    EXPECT_EQ(tail, Read(writer, unsynced.size(), tail.size()));
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  // Decoded through the parity, with the stripe that missed the cut away.
  cluster_.data().SetDeviceDown(kAwayStripe + 1, false);
  try {
    EXPECT_EQ(tail, Read(OpenExisting("reader", false), unsynced.size(),
                         tail.size()));
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  cluster_.data().SetDeviceUp(kAwayStripe + 1);
}

}  // namespace
}  // namespace coded_truncate_restore_test
}  // namespace varnelo
