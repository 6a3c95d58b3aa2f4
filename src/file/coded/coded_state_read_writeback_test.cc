// Copyright the libvarnelo authors.
//
// A read of the stripes' erasure-coding state that the data services
// answered before a row's write-back reached them, taken in while or after
// that write-back moved the row's object commit ids. The answers show the
// row at the ids it had before: nothing of the write-back was lost, and a
// sync that follows must not find it lost, nor must the ids go back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/coding_row_manager.h"
#include "io/file_segment.h"

namespace varnelo {
namespace coded_state_read_writeback_test {
namespace {

using test_support::ScopedTunable;
using testing_segments::Pattern;
using testing_segments::WaitFor;

class StateReadDuringWritebackTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {};

TEST_F(StateReadDuringWritebackTest, EarlierAnswersLeaveTheWrittenIdsInPlace) {
  // Two rows stored and committed; row 0 is then written again in part and
  // left dirty, row 1 keeps the pass from committing after the write-back.
  std::string data = Pattern(2 * kRowBytes, 1);
  FileSegment* writer = WriteFile(data);
  CodedSegment* coded = Coded(writer);
  const std::string patch = Pattern(kBlock, 2);
  Write(writer, 0, patch);
  Write(writer, kRowBytes, patch);
  data.replace(0, patch.size(), patch);
  data.replace(kRowBytes, patch.size(), patch);
  // Idle at once for the pass below; the segment's own timer keeps the
  // period it was scheduled with.
  ScopedTunable max_idle("ec_max_idle_secs_before_writeback", "0");
  ScopedTunable min_idle("ec_min_idle_secs_before_writeback", "0");
  const std::vector<int64_t> before =
      coded->ec_state_holder()->GetObjectCommitIdsForStripe(0);

  // The state read: every stripe answers at once with what it holds now,
  // the parity stripe's answer comes late, and the read takes in all
  // answers together.
  cluster::DataFault late;
  late.device = kK + kM;
  late.method = "getEcState";
  late.count = 1;
  late.delay = std::chrono::milliseconds(600);
  cluster_.data().AddFault(late);
  const int64_t asked = cluster_.data().calls("getEcState");
  std::string read_failure;
  std::thread reader([&] {
    try {
      coded->UpdateEcState();
    } catch (const VarneloException& e) {
      read_failure = e.what();
    }
  });
  ASSERT_TRUE(WaitFor(
      [&] { return cluster_.data().calls("getEcState") >= asked + 3; }));

  // Meanwhile the rows' write-backs, as the periodic pass starts them.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  coded->coding_row_manager()->PerformPeriodicEncodeAndWriteback();
  ASSERT_TRUE(
      WaitFor([&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  const std::vector<int64_t> written =
      coded->ec_state_holder()->GetObjectCommitIdsForStripe(0);
  ASSERT_GT(written.at(0), before.at(0));
  reader.join();
  EXPECT_EQ("", read_failure);

  // The ids the write-back stamped stay; the answers older than it change
  // nothing.
  EXPECT_EQ(written, coded->ec_state_holder()->GetObjectCommitIdsForStripe(0));
  std::string message;
  EXPECT_EQ(0, SyncErrno(writer, &message)) << message;
  EXPECT_EQ(data, Read(writer, 0, data.size()));
  ExpectParityMatches();
  EXPECT_EQ(data, Read(OpenExisting("reader", false), 0, data.size()));
}

}  // namespace
}  // namespace coded_state_read_writeback_test
}  // namespace varnelo
