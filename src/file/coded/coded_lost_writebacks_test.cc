// Copyright the libvarnelo authors.
//
// Write-backs of a coded file that the data services answered and then
// lost in a crash before a sync: the writer's sync writes the rows again
// from what it wrote since its last sync, so that another client reads
// them; what it no longer holds, the sync still reports with EIO.

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_lost_writebacks_test {
namespace {

using testing_segments::Pattern;

template <typename Fixture>
class LostWritebackTestBase : public Fixture {
 protected:
  using Fixture::Fixture;

  // Rows written in part go out after a second idle, not thirty.
  test_support::ScopedTunable idle_{"ec_max_idle_secs_before_writeback", "1"};

  // Writes `data` at `offset` and waits until its rows went out to the
  // stripes, unsynced and uncommitted.
  void WriteBack(FileSegment* writer, int64_t offset, const std::string& data) {
    this->Write(writer, offset, data);
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      return !this->Coded(writer)->coding_row_manager()->HasCodingRows();
    }));
  }

  struct Overwrite {
    const char* name;
    int64_t offset;
    int64_t size;
  };

  // Whole rows and parts of block rows (read-modify-write against what
  // the stripes went back to), in one row and over two: another client
  // reads them after the sync.
  void ExpectLostOverwritesReadByOthers() {
    const int64_t row_bytes = Fixture::kRowBytes;
    const std::vector<Overwrite> cases = {
        {"whole row", 0, row_bytes},
        {"inside a block", 5000, 1000},
        {"over block rows", 3000, 9000},
        {"two rows", row_bytes / 2, row_bytes},
    };
    uint32_t seed = 40;
    for (const Overwrite& c : cases) {
      SCOPED_TRACE(c.name);
      std::string expected;
      FileSegment* writer = this->Written(2 * row_bytes, ++seed, &expected);
      const std::string patch = Pattern(c.size, ++seed);
      WriteBack(writer, c.offset, patch);
      expected.replace(static_cast<size_t>(c.offset), patch.size(), patch);
      this->cluster_.data().Crash();
      std::string message;
      EXPECT_EQ(0, this->SyncErrno(writer, &message)) << message;
      this->Coded(writer)->ec_lease_holder()->ReleaseLease();
      FileSegment* reader =
          this->OpenExistingAsOtherClient(std::string("reader-") + c.name);
      EXPECT_EQ(expected, this->Read(reader, 0, 2 * row_bytes));
    }
  }
};

using LostWritebackTest =
    LostWritebackTestBase<testing_coded::SmallCodedSegmentFixture<2, 1>>;

class LostWritebackEncryptedTest
    : public LostWritebackTestBase<
          testing_coded::SmallCodedSegmentFixture<2, 1>> {
 protected:
  LostWritebackEncryptedTest() : LostWritebackTestBase(/*encrypted=*/true) {}
};

// More rows than the writer keeps bytes of (as many as may be open, 5).
using LostWritebackLongTest =
    LostWritebackTestBase<testing_coded::SmallCodedSegmentFixture<2, 1, 8>>;

TEST_F(LostWritebackTest, LostWritebacksAreWrittenAgainBySync) {
  ExpectLostOverwritesReadByOthers();
}

TEST_F(LostWritebackEncryptedTest, LostWritebacksAreWrittenAgainBySync) {
  ExpectLostOverwritesReadByOthers();
}

// A row written back, then written again and the rows dropped unwritten
// (DiscardUnwrittenData, after an unrecoverable error): the bytes kept
// for the row hold the dropped write as well, so the sync that finds the
// write-back lost must not send them, and reports EIO.
TEST_F(LostWritebackTest, RowsDiscardedUnwrittenAreNotSentAgain) {
  std::string synced;
  FileSegment* writer = Written(kRowBytes, 70, &synced);
  WriteBack(writer, 0, Pattern(kRowBytes, 71));
  {
    CommitGate::WritebacksOut closed(Coded(writer)->commit_gate());
    Write(writer, 0, Pattern(kBlock, 72));
    writer->base_segment()->DiscardUnwrittenData();
  }
  cluster_.data().Crash();
  std::string message;
  EXPECT_EQ(EIO, SyncErrno(writer, &message));
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  const std::string read = Read(OpenExistingAsOtherClient("reader"), 0, kBlock);
  EXPECT_FALSE(read == Pattern(kBlock, 72)) << "the dropped write came back";
}

// Eight rows written back after the sync: the writer keeps the bytes of
// the last five only. The sync that finds all of them lost writes those
// five again and reports EIO, once, for the first three; the next sync
// succeeds, and another client reads the five.
TEST_F(LostWritebackLongTest, RowsWhoseBytesWereNotKeptAreReported) {
  std::string synced;
  FileSegment* writer = Written(kLength, 60, &synced);
  const std::string second = Pattern(kLength, 61);
  {
    // The commit that follows the last row's write-back in the background
    // would make every row durable before the crash, and leave the sync
    // nothing to report: it waits at the gate until the crash took them.
    CommitGate::Owned owned(Coded(writer)->commit_gate());
    WriteBack(writer, 0, second);
    cluster_.data().Crash();
  }
  std::string message;
  EXPECT_EQ(EIO, SyncErrno(writer, &message));
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  const int64_t kept_from = 3 * kRowBytes;
  EXPECT_EQ(second.substr(kept_from), Read(OpenExistingAsOtherClient("reader"),
                                           kept_from, kLength - kept_from));
}

}  // namespace
}  // namespace coded_lost_writebacks_test
}  // namespace varnelo
