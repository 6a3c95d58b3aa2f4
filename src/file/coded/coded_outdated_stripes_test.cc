// Copyright the libvarnelo authors.
//
// Coded segments with more stripes counted outdated than they have
// parities, where every write-back needs every stripe, while the stripes
// still agree on their rows: the writes go on, and the data is what was
// written.

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/commit_gate.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_outdated_stripes_test {
namespace {

using testing_segments::Pattern;

// Three stripes, and a commit needs every one of them.
class CodedOutdatedStripesTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  // Runs `body` interactively and clears the data services' faults once
  // it ended (or WaitFor gave up): the text of its failure, empty when it
  // went through.
  std::string RunInteractively(const std::function<void()>& body) {
    return testing_coded::RunInteractively(
        body, [this] { cluster_.data().ClearFaults(); });
  }

  // Every stripe of `coded` is current and rows 0 and 1 are coded right.
  void ExpectTwoRowsCoded(CodedSegment* coded) {
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
  }
};

// A row's write-back is refused once by two of the three stripes, which
// this client then counts outdated: too many for a catch-up to read from
// the one left current. The row still holds its unwritten data, and the
// stripes lag only since the last commit: the catch-up writes the row to
// them whole, and the synchronous write after it goes on.
TEST_F(CodedOutdatedStripesTest,
       WriteAfterMoreStripesThanParitiesRefusedAWriteBackGoesOn) {
  struct Case {
    const char* name;
    int refusing[2];
  };
  const Case cases[] = {{"both data stripes refuse", {1, 2}},
                        {"a data stripe and the parity refuse", {1, kK + 1}}};
  int seed = 410;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(front);
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    Write(front, 0, synced, /*sync=*/true);
    const std::string dirty = Pattern(kRowBytes, ++seed);
    const std::string patch = Pattern(kBlock, ++seed);
    for (const int device : c.refusing) {
      cluster::DataFault refuse;
      refuse.device = device;
      refuse.method = "write";
      refuse.error = pbrpc::CONCURRENT_MODIFICATION;
      refuse.count = 1;
      cluster_.data().AddFault(refuse);
    }
    EXPECT_EQ("", RunInteractively([&] {
                Write(front, 0, dirty);
                Write(front, kRowBytes, patch, /*sync=*/true);
              }));
    ASSERT_NO_THROW(front->base_segment()->Flush());
    ExpectTwoRowsCoded(coded);
    coded->ec_lease_holder()->ReleaseLease();
    FileSegment* other =
        OpenExistingAsOtherClient(std::string("other ") + c.name);
    EXPECT_TRUE(Read(other, 0, kRowBytes) == dirty) << "row 0 reads otherwise";
    EXPECT_TRUE(Read(other, kRowBytes, kBlock) == patch)
        << "the patch reads otherwise";
    EXPECT_TRUE(Read(other, kRowBytes + kBlock, kRowBytes - kBlock) ==
                synced.substr(kRowBytes + kBlock))
        << "the rest of row 1 reads otherwise";
  }
}

// The same with the stripes counted outdated while no row holds unwritten
// data: no row goes to them whole, and the write's preparation restores
// the segment from the state read again, in which every stripe agrees.
TEST_F(CodedOutdatedStripesTest,
       SyncWriteAfterMoreStripesThanParitiesCountedOutdatedGoesOn) {
  struct Case {
    const char* name;
    int outdated[2];
  };
  const Case cases[] = {{"both data stripes", {0, 1}},
                        {"a data stripe and the parity", {1, kK}}};
  int seed = 430;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(front);
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    Write(front, 0, synced, /*sync=*/true);
    const std::string patch = Pattern(kBlock, ++seed);
    for (const int stripe : c.outdated)
      coded->ec_state_holder()->MarkOutdated(stripe);
    EXPECT_EQ("", RunInteractively(
                      [&] { Write(front, kRowBytes, patch, /*sync=*/true); }));
    ExpectTwoRowsCoded(coded);
    coded->ec_lease_holder()->ReleaseLease();
    FileSegment* other =
        OpenExistingAsOtherClient(std::string("other ") + c.name);
    std::string expected = synced;
    expected.replace(kRowBytes, kBlock, patch);
    EXPECT_TRUE(Read(other, 0, 2 * kRowBytes) == expected)
        << "the rows read otherwise";
  }
}

// A crash of the data services right after a row's write-back and its
// commit, which only data stripe 0 had made durable: the other two go back
// to the last synced commit, every lock goes, and a row holding unwritten
// data waits. Locked again, two of three stripes lag, too many to catch up
// from the one left current; yet every row has two stripes that agree on
// it. The synchronous write after the crash must restore from them.
TEST_F(CodedOutdatedStripesTest,
       SyncWriteAfterACrashThatOneStripeOutlivedGoesOn) {
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  const std::string synced = Pattern(2 * kRowBytes, 450);
  Write(front, 0, synced, /*sync=*/true);
  const std::string written_back = Pattern(kRowBytes, 451);
  Write(front, 0, written_back);
  ASSERT_TRUE(testing_coded::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  std::optional<CommitGate::WritebacksOut> closed;
  closed.emplace(coded->commit_gate());
  const std::string dirty = Pattern(kRowBytes, 452);
  Write(front, kRowBytes, dirty);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().Crash();
  WaitUntilEveryStripeAnswers();
  closed.reset();
  const std::string patch = Pattern(kBlock, 453);
  EXPECT_EQ("", RunInteractively(
                    [&] { Write(front, kRowBytes, patch, /*sync=*/true); }));
  // Row 0's write-back is restored from data stripe 0, which made it
  // durable: nothing written is lost, and the sync says so.
  EXPECT_NO_THROW(front->base_segment()->Sync());
  ExpectTwoRowsCoded(coded);
  std::string row1 = dirty;
  row1.replace(0, kBlock, patch);
  EXPECT_TRUE(Read(front, kRowBytes, kRowBytes) == row1)
      << "row 1 reads otherwise";
  EXPECT_TRUE(Read(front, 0, kRowBytes) == written_back)
      << "row 0 reads otherwise";
  coded->ec_lease_holder()->ReleaseLease();
}

}  // namespace
}  // namespace coded_outdated_stripes_test
}  // namespace varnelo
