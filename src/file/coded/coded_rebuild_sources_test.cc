// Copyright the libvarnelo authors.
//
// The stripes a coded restore or a degraded read takes as its sources:
// a data stripe that missed a row's write-back is no source for that row,
// and where too few sound sources are left the operation fails with EIO
// instead of coding bytes that no write held.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_rebuild_sources_test {
namespace {

using testing_segments::Pattern;

// One parity stripe: an outdated data stripe is kept among the sources,
// since leaving it out leaves nothing to outvote the rest.
class CodedRebuildSourcesTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  // Empties stripe `stripe` for a rebuild, as a catch-up does before it
  // writes the stripe's rows again; no lease is held.
  void ResetForRebuild(int stripe) {
    osd::StorageServiceRequest reset;
    reset.set_storage_file_id(StorageFile(stripe));
    reset.set_device_id(stripe + 1);
    reset.mutable_on_disk_format()->set_object_size_bytes(kObject);
    reset.mutable_on_disk_format()->set_block_size_bytes(kBlock);
    reset.mutable_reset_ec_file_request()->set_truncate_epoch(0);
    cluster_.data().store(stripe + 1)->ResetEcFile(reset);
  }

  // After a crash of the data services: waits until a reader sees
  // `healthy` stripes answer again.
  void WaitUntilStripesAnswer(int healthy) {
    CodedSegment* probe = Coded(OpenExisting("probe", false));
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      probe->UpdateEcState();
      return probe->ec_state_holder()->CountHealthyOrUninitializedStripes() ==
             healthy;
    }));
  }
};

// Rows 0 and 1 are synced on every stripe. A second write of row 1 went
// out unsynced, and the data services crashed: data stripe 1 kept it, the
// parity the synced write. Then data stripe 0 was emptied for a rebuild
// whose writes never reached it: it is outdated and holds no object of
// either row. No two stripes agree on row 1 and no decode works: stripe
// 0's part of row 1 is stored nowhere, and neither write can be rebuilt.
// The row must not come back with zeros in that part under a parity
// encoded over them.
TEST_F(CodedRebuildSourcesTest, DataStripeThatMissedTheRowIsNoSourceForIt) {
  const std::string synced = Pattern(2 * kRowBytes, 80);
  const std::string second = Pattern(kRowBytes, 81);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  const int64_t synced_id = StoredEcState(2).object_commit_ids(1);
  Write(writer, kRowBytes, second);
  FlushWithoutCommit(writer);
  cluster_.data().store(2)->SyncAll();
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().Crash();
  ResetForRebuild(0);
  ASSERT_EQ(0, StoredEcState(0).object_commit_ids_size());
  ASSERT_GT(StoredEcState(1).object_commit_ids(1), synced_id);
  ASSERT_EQ(synced_id, StoredEcState(2).object_commit_ids(1));
  WaitUntilStripesAnswer(kK + kM - 1);

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  int error = 0;
  std::string message;
  std::string read;
  try {
    { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
    read = Read(next, kRowBytes, kRowBytes);
  } catch (const PosixErrorException& e) {
    error = e.posix_errno();
    message = e.what();
  }
  // Row 1 is on no k stripes: data stripe 1 holds the second write, the
  // parity (which lost that write-back) the synced one, and stripe 0,
  // rebuilt empty, neither. Taking stripe 0 as a source would decode its
  // part as zeros; the read fails instead.
  EXPECT_EQ(EIO, error) << message;
  EXPECT_EQ("", read);
  // Row 0 decodes from the other stripes.
  FileSegment* reader = OpenExistingAsOtherClient("reader");
  EXPECT_EQ(synced.substr(0, kRowBytes), Read(reader, 0, kRowBytes));
}

// Two parity stripes, plain or encrypted: an extension that one stripe
// missed, read with data stripe 0's device away.
class CodedExtensionReadTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2>,
      public ::testing::WithParamInterface<bool> {
 protected:
  CodedExtensionReadTest()
      : SmallCodedSegmentFixture(/*encrypted=*/GetParam()) {}

  struct Extension {
    const char* name;
    int64_t synced;  // bytes synced before it
    int64_t size;
  };

  // A reader decodes data stripe 0's part from the stripes that hold the
  // extension and reads `expected`.
  void ExpectReadThroughTheParity(const std::string& name,
                                  const std::string& expected) {
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* reader = OpenExisting("reader " + name);
    try {
      const std::string read =
          Read(reader, 0, static_cast<int64_t>(expected.size()));
      EXPECT_TRUE(read == expected) << "other bytes read back";
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
    }
    cluster_.data().SetDeviceUp(1);
  }
};

// The extension went out to every stripe unsynced, and the data services
// crashed: three stripes had written it out, the fourth lost it.
TEST_P(CodedExtensionReadTest, ExtensionThreeStripesKeptInACrash) {
  const Extension e = {"within the row", kBlock + 500, 3 * kBlock};
  uint32_t seed = 90;
  for (const int missed : {1, 2, 3}) {
    const std::string name = "stripe " + std::to_string(missed) + " lost it";
    SCOPED_TRACE(name);
    const std::string synced = Pattern(e.synced, ++seed);
    const std::string extension = Pattern(e.size, ++seed);
    FileSegment* writer = OpenCaseSegment("writer " + name);
    Write(writer, 0, synced);
    writer->base_segment()->Sync();
    Write(writer, e.synced, extension);
    FlushWithoutCommit(writer);
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (stripe != missed) cluster_.data().store(stripe + 1)->SyncAll();
    }
    cluster_.data().Crash();
    ASSERT_LT(StoredEcState(missed).object_commit_ids(0),
              StoredEcState(missed == 1 ? 0 : 1).object_commit_ids(0));
    WaitUntilEveryStripeAnswers();
    ExpectReadThroughTheParity(name, synced + extension);
  }
}

// The extension was written and synced while the fourth stripe's device
// was away: three stripes hold it and its commit, the fourth is outdated.
TEST_P(CodedExtensionReadTest, ExtensionThreeStripesTookWhileTheFourthWasAway) {
  const Extension extensions[] = {
      {"within the row", kBlock + 500, 3 * kBlock},
      {"a block of a new row", kRowBytes, kBlock},
      {"a new row", kRowBytes, kRowBytes},
  };
  uint32_t seed = 100;
  for (const Extension& e : extensions) {
    for (const int missed : {1, 2, 3}) {
      const std::string name =
          std::string(e.name) + ", stripe " + std::to_string(missed) + " away";
      SCOPED_TRACE(name);
      const std::string synced = Pattern(e.synced, ++seed);
      const std::string extension = Pattern(e.size, ++seed);
      FileSegment* writer = OpenCaseSegment("writer " + name);
      Write(writer, 0, synced);
      writer->base_segment()->Sync();
      cluster_.data().SetDeviceDown(missed + 1, false);
      Write(writer, e.synced, extension);
      writer->base_segment()->Sync();
      Coded(writer)->ec_lease_holder()->ReleaseLease();
      cluster_.data().SetDeviceUp(missed + 1);
      ExpectReadThroughTheParity(name, synced + extension);
    }
  }
}

// As in the crash above (the last parity lost the extension), read by a
// reader opened read-only whose retries are answered at once. Its stripes
// hold write-backs that no commit covers and that differ, and a read-only
// reader cannot restore; but the k stripes that answer besides the last
// parity agree on the row, data stripe 1 among them: the reader decodes
// data stripe 0's part from them, plain and encrypted alike.
TEST_P(CodedExtensionReadTest,
       ReadOnlyReaderDecodesAnExtensionThreeStripesKept) {
  const std::string synced = Pattern(kBlock + 500, 110);
  const std::string extension = Pattern(3 * kBlock, 111);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  Write(writer, kBlock + 500, extension);
  FlushWithoutCommit(writer);
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  for (const int device : {1, 2, 3}) cluster_.data().store(device)->SyncAll();
  cluster_.data().Crash();
  WaitUntilEveryStripeAnswers();

  cluster_.data().SetDeviceDown(1, false);
  FileSegment* reader = OpenExisting("reader", false);
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    EXPECT_TRUE(Read(reader, 0, kBlock + 500 + 3 * kBlock) ==
                synced + extension)
        << "other bytes read back";
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
  }
  cluster_.data().SetDeviceUp(1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, CodedExtensionReadTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Encrypted"
                                                         : "Plain");
                         });

}  // namespace
}  // namespace coded_rebuild_sources_test
}  // namespace varnelo
