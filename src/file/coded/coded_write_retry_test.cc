// Copyright the libvarnelo authors.
//
// Writes of a coded segment that wait for room behind open rows whose
// background write-back gave up, against the test cluster's data service.
// A background write-back tries a bounded number of times; a writer whose
// caller is not interactive then writes the rows back itself, with as
// many attempts of its own, instead of failing with the background's
// error. (A failure that outlasts those too still fails the write:
// CodedStateEveryStripeTest.WriterWaitingForRoomFailsWhenTheWriteBackGivesUp.)

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_write_retry_test {
namespace {

using testing_segments::Pattern;

// More refused writes than a background write-back's attempts (six).
constexpr int64_t kRefusedWrites = 8;

// Eight rows: more than the five a segment of the fixture keeps open.
class CodedWriteRetryTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1, 8> {
 protected:
  // Data stripe 0's service refuses its next `count` writes with IO_ERROR,
  // a failure that retrying heals.
  void RefuseWritesOfStripeZero(int64_t count) {
    cluster::DataFault refuse;
    refuse.device = 1;
    refuse.method = "write";
    refuse.error = pbrpc::IO_ERROR;
    refuse.count = count;
    cluster_.data().AddFault(refuse);
  }

  // Where `got` first differs from `want`, or "same".
  static std::string FirstDifference(const std::string& want,
                                     const std::string& got) {
    if (want == got) return "same";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    return "differs at " + std::to_string(i) + " of " +
           std::to_string(want.size()) + " (read " +
           std::to_string(got.size()) + ")";
  }

  // The write's errno, 0 when it succeeded.
  int WriteErrno(FileSegment* writer, int64_t offset, const std::string& data,
                 bool sync, std::string* message) {
    try {
      Write(writer, offset, data, sync);
      return 0;
    } catch (const PosixErrorException& e) {
      *message = e.what();
      return e.posix_errno();
    }
  }
};

// Row 0 holds unwritten data; a synchronous write into row 1 waits until
// it is written back, while data stripe 0 refuses more writes than a
// background write-back tries. The write succeeds (it did before the
// writer flushed for room as well), and both rows read back as written.
TEST_F(CodedWriteRetryTest,
       SynchronousWriteWaitingForRoomOutlastsRefusedWrites) {
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  std::string synced;
  FileSegment* writer = Written(2 * kRowBytes, 1, &synced);
  const std::string first = Pattern(kRowBytes, 2);
  Write(writer, 0, first);
  RefuseWritesOfStripeZero(kRefusedWrites);
  const std::string second = Pattern(kRowBytes, 3);
  std::string message;
  EXPECT_EQ(0, WriteErrno(writer, kRowBytes, second, /*sync=*/true, &message))
      << message;
  cluster_.data().ClearFaults();
  writer->base_segment()->Sync();
  EXPECT_EQ("same",
            FirstDifference(first + second, Read(OpenExisting("reader", false),
                                                 0, 2 * kRowBytes)));
}

// The same for a write that waits for room behind the open rows' bound:
// the rows that filled the table are written back by the writer.
TEST_F(CodedWriteRetryTest,
       WriteWaitingForAFreeRowOutlastsABackgroundWritebackThatGaveUp) {
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  std::string synced;
  FileSegment* writer = Written(kLength, 4, &synced);
  std::string expected = synced;
  // Rows 0 to 4 fill the fixture's table of five open rows.
  for (int64_t row = 0; row < 5; ++row) {
    const std::string data = Pattern(kObject, static_cast<uint32_t>(10 + row));
    Write(writer, row * kRowBytes, data);
    expected.replace(row * kRowBytes, data.size(), data);
  }
  RefuseWritesOfStripeZero(kRefusedWrites);
  const std::string sixth = Pattern(kObject, 20);
  std::string message;
  EXPECT_EQ(0,
            WriteErrno(writer, 5 * kRowBytes, sixth, /*sync=*/false, &message))
      << message;
  expected.replace(5 * kRowBytes, sixth.size(), sixth);
  cluster_.data().ClearFaults();
  writer->base_segment()->Sync();
  EXPECT_EQ("same",
            FirstDifference(expected,
                            Read(OpenExisting("reader", false), 0, kLength)));
}

// An interactive caller does not wait: the write gives up with the
// background write-back's failure, and its rows keep their data for the
// sync after the fault.
TEST_F(CodedWriteRetryTest, InteractiveWriteGivesUpWithTheBackgroundWriteback) {
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  std::string synced;
  FileSegment* writer = Written(2 * kRowBytes, 5, &synced);
  const std::string first = Pattern(kRowBytes, 6);
  Write(writer, 0, first);
  RefuseWritesOfStripeZero(1000);
  std::string message;
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    EXPECT_EQ(EIO, WriteErrno(writer, kRowBytes, Pattern(kRowBytes, 7),
                              /*sync=*/true, &message));
  }
  cluster_.data().ClearFaults();
  writer->base_segment()->Sync();
  EXPECT_EQ("same", FirstDifference(first, Read(OpenExisting("reader", false),
                                                0, kRowBytes)));
}

}  // namespace
}  // namespace coded_write_retry_test
}  // namespace varnelo
