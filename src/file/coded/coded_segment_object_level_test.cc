// Copyright the libvarnelo authors.
//
// Coded segments with object-level striping (behind the "object_level_ec"
// switch) against the test cluster's data service: file object o lies whole
// in stripe o mod k, and every block row of a row is encoded across the k
// objects.

#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class CodedSegmentObjectLevelTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  CodedSegmentObjectLevelTest() {
    EXPECT_TRUE(SetGlobalConstantFromString("object_level_ec", "true"));
  }
  ~CodedSegmentObjectLevelTest() override {
    SetGlobalConstantFromString("object_level_ec", "false");
  }

  // The segment bytes [offset, offset + size) as the data stripes store
  // them with object-level striping.
  std::string StoredObjectLevel(int64_t offset, int64_t size) {
    std::string out;
    for (int64_t y = offset; y < offset + size;) {
      const int64_t object = y / kObject;
      const int64_t x = y % kObject;
      const int64_t run = std::min(offset + size - y, kBlock - x % kBlock);
      out += cluster_.Stored(static_cast<int>(object % kK),
                             (object / kK) * kObject + x, run);
      y += run;
    }
    return out;
  }
};

// Overwrites of a committed row read its block rows back first and keep
// their old content for the parity update; a block row that an earlier
// overwrite loaded already is neither loaded nor kept again (keeping it
// twice ended the process).
TEST_F(CodedSegmentObjectLevelTest,
       OverlappingOverwritesOfACommittedRowKeepParity) {
  FileSegment* front =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  std::string data = Pattern(kRowBytes, 1);
  Write(front, 0, data);
  front->base_segment()->Sync();
  struct Piece {
    int64_t offset;
    int64_t size;
  };
  const Piece pieces[] = {
      {100, 5000},                     // block rows 0 and 1 of stripe 0
      {kBlock + 100, 5000},            // block rows 1 and 2 of stripe 0
      {kObject + 50, 3 * kBlock},      // block rows 0 to 3 of stripe 1
      {kObject + 2 * kBlock, kBlock},  // block row 2 of stripe 1, again
  };
  uint32_t seed = 2;
  for (const Piece& piece : pieces) {
    const std::string patch = Pattern(piece.size, seed++);
    Write(front, piece.offset, patch);
    data.replace(piece.offset, patch.size(), patch);
  }
  front->base_segment()->Sync();
  EXPECT_EQ(StoredObjectLevel(0, kRowBytes), data);
  ExpectParityMatches(0);
  EXPECT_EQ(Read(front, 0, kRowBytes), data);
}

// A truncate into the row's first object leaves the parity stripe a whole
// object long: every block row of it must code what the data stripes keep
// (zeros after the cut), not only those the cut object still reaches, or
// the cut bytes of both objects come back through the parity once the file
// grows over them again and stripe 0 is read by recovery.
TEST_F(CodedSegmentObjectLevelTest,
       TruncateIntoTheFirstObjectLeavesNoOldBytesInTheParity) {
  FileSegment* front =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  std::string data = Pattern(kRowBytes, 3);
  Write(front, 0, data);
  front->base_segment()->Sync();
  const int64_t cut = kBlock + 904;
  ASSERT_NO_THROW(front->Truncate(cut, 1));
  data.resize(cut);
  data.resize(kRowBytes, '\0');
  const std::string patch = Pattern(100, 4);
  Write(front, kRowBytes - patch.size(), patch);
  data.replace(kRowBytes - patch.size(), patch.size(), patch);
  ASSERT_NO_THROW(front->base_segment()->Sync());
  EXPECT_TRUE(StoredObjectLevel(0, kRowBytes) == data);
  ExpectParityMatches(0);
  Coded(front)->Close();

  cluster_.data().SetDeviceDown(1, false);
  metadata_size_.store(kRowBytes);
  metadata_epoch_.store(1);
  FileSegment* reader =
      Open("reader", false, false, pbrpc::DistributionSchema::OBJECT_LEVEL);
  bool a = false;
  bool b = false;
  Coded(reader)->InitializeFileSize(kRowBytes, 1, false, &a, &b);
  EXPECT_TRUE(Read(reader, 0, kRowBytes) == data)
      << "stripe 0 read through the parity";
  cluster_.data().SetDeviceUp(1);
}

// A stripe whose truncate fails once is cut in the next pass. The end row
// was re-encoded and its parity written before the first pass; the stripes
// cut then carry the new commit id, so a second re-encode could not even
// load the row again.
TEST_F(CodedSegmentObjectLevelTest, TruncateRetriedOnOneStripeKeepsTheEndRow) {
  FileSegment* front =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  std::string data = Pattern(2 * kRowBytes, 5);
  Write(front, 0, data);
  front->base_segment()->Sync();
  cluster::DataFault fault;
  fault.device = 1;
  fault.method = "truncate";
  fault.count = 1;
  fault.error = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  cluster_.data().AddFault(fault);
  const int64_t cut = kRowBytes + kObject + 3000;
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(front->Truncate(cut, 1));
  data.resize(cut);
  EXPECT_TRUE(StoredObjectLevel(0, cut) == data);
  ExpectParityMatches(1);
  EXPECT_TRUE(Read(front, 0, cut) == data);
}

// With two parities a restore goes on while one stripe's device is away.
// A row whose write reached data stripe 0 and the parity only leaves data
// stripe 1 a hole there. When a commit then takes hold on stripe 1 alone
// (a crash took the other stripes' write-backs of another row), stripe 1
// is the only current stripe and its hole names no commit id for the row:
// catching the other stripes up must not take the row they share for one
// they lag on (that ended the process with "Object 1 is not up-to-date").
TEST_F(CodedSegmentObjectLevelTest,
       CatchUpOverARowOnlyTheCaughtUpStripesWrote) {
  FileSegment* writer =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  std::string data(3 * kRowBytes, '\0');
  data.replace(0, kRowBytes, Pattern(kRowBytes, 1));
  data.replace(kRowBytes, kObject, Pattern(kObject, 2));  // data stripe 0 only
  data.replace(2 * kRowBytes, kRowBytes, Pattern(kRowBytes, 3));
  Write(writer, 0, data.substr(0, kRowBytes + kObject));
  Write(writer, 2 * kRowBytes, data.substr(2 * kRowBytes));
  writer->base_segment()->Sync();
  ASSERT_EQ(0, StoredEcState(1).object_commit_ids(1));
  ASSERT_NE(0, StoredEcState(0).object_commit_ids(1));

  // Row 0 again, on data stripe 0 only: stripe 1 just takes the row's new
  // id and keeps it (synced), the others lose the write-back.
  std::string patched = data;
  const std::string patch = Pattern(kObject - 200, 4);
  patched.replace(100, patch.size(), patch);
  Write(writer, 100, patch);
  FlushWithoutCommit(writer);
  cluster_.data().store(2)->SyncAll();
  cluster_.data().Crash();

  CodedSegment* coded = Coded(writer);
  try {
    writer->base_segment()->Flush();
  } catch (const VarneloException& e) {
    ADD_FAILURE() << "flush failed: " << e.what();
  }
  ExpectEveryStripeUpToDate(coded, StoredEcState(1).commit_id());
  for (int64_t row = 0; row < 3; ++row) ExpectParityMatches(row);
  // The crash took the patch, which only stripe 0 had and had not made
  // durable, never the rows synced before it; the sync writes the lost
  // patch again from the writer's bytes.
  EXPECT_TRUE(StoredObjectLevel(0, kRowBytes + kObject) ==
              data.substr(0, kRowBytes + kObject));
  EXPECT_TRUE(StoredObjectLevel(2 * kRowBytes, kRowBytes) ==
              data.substr(2 * kRowBytes));
  EXPECT_TRUE(Read(writer, 0, 3 * kRowBytes) == data);
  EXPECT_NO_THROW(writer->base_segment()->Sync());
  EXPECT_TRUE(StoredObjectLevel(0, kRowBytes + kObject) ==
              patched.substr(0, kRowBytes + kObject));
}

class CodedSegmentObjectLevelTwoParityTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedSegmentObjectLevelTwoParityTest() {
    EXPECT_TRUE(SetGlobalConstantFromString("object_level_ec", "true"));
  }
  ~CodedSegmentObjectLevelTwoParityTest() override {
    SetGlobalConstantFromString("object_level_ec", "false");
  }
};

// The file ends 100 bytes into its second object, on data stripe 1, which
// then missed a commit while its device was away and is outdated. A
// write-back that no commit covers makes the next writer restore the
// segment: data stripe 0 and the parities hold whole objects of the row,
// which say nothing of where the file ends on stripe 1. Taken for the
// file's end, they grew the file to the row's end, the restore wrote
// stripe 1's object whole, and reads counted zeros past the end.
TEST_F(CodedSegmentObjectLevelTwoParityTest,
       RestoreWithTheLastDataStripeOutdatedKeepsTheSize) {
  FileSegment* writer =
      Open("writer", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  const int64_t size = kObject + 100;
  std::string data = Pattern(size, 1);
  Write(writer, 0, data);
  writer->base_segment()->Sync();
  // Data stripe 1 misses a commit, then every stripe a write-back's.
  cluster_.data().SetDeviceDown(2, false);
  Write(writer, 0, Pattern(10, 2));
  writer->base_segment()->Sync();
  const std::string patch = Pattern(10, 3);
  Write(writer, 0, patch);
  data.replace(0, patch.size(), patch);
  FlushWithoutCommit(writer);
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceUp(2);

  const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
  FileSegment* next =
      Open("next", false, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
  InitializeAsOpened(next);
  CodedSegment* coded = Coded(next);
  { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
  ASSERT_EQ(restored_before + 1, GetCodedMetrics().restored_segments.Get());
  EXPECT_EQ(size, coded->GetSegmentDataSize());
  int64_t count = 0;
  const std::string read = Read(next, 0, kRowBytes, &count);
  EXPECT_EQ(size, count);
  EXPECT_TRUE(read.substr(0, size) == data);
}

}  // namespace
}  // namespace varnelo
