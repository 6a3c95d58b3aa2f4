// Copyright the libvarnelo authors.
//
// The flush-and-commit of coded segments: the asynchronous flush-and-commit
// and the count its starter adds, against the test cluster's data service.

#include "file/coded/segment_flush.h"

#include <string>

#include <gtest/gtest.h>

#include "ec/ec_state_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class SegmentFlushTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
};

// An asynchronous flush-and-commit that fails (too few stripes current to
// commit on) swallows the failure and still gives back the count its
// starter added: Close and the destructor wait for that count, and one left
// behind hangs them. The commit stays due; the next flush catches the
// stripe that every commit needs up under the standing lease and makes it.
TEST_F(SegmentFlushTest, FailedAsyncFlushGivesItsCountBackAndLeavesTheCommit) {
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  SegmentFlush* flush = coded->flush();
  EcStateHolder* state = coded->ec_state_holder();
  const std::string data = Pattern(kRowBytes, 17);
  Write(front, 0, data);
  ASSERT_TRUE(testing_coded::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  flush->WaitForAsyncFlushAndCommits();
  ASSERT_TRUE(state->NeedsCommit());

  state->MarkOutdated(kK);
  flush->IncreaseAsyncFlushAndCommits();
  flush->StartAsyncFlushAndCommit();
  ASSERT_TRUE(testing_coded::WaitFor(
      [&] { return flush->async_flush_and_commits_in_flight() == 0; }));
  EXPECT_TRUE(state->NeedsCommit());
  EXPECT_TRUE(state->IsStripeOutdated(kK));

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(front->base_segment()->Flush());
  EXPECT_FALSE(state->NeedsCommit());
  ExpectEveryStripeUpToDate(coded, state->GetCurrentCommitId());
  ExpectParityMatches(0);
  EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row differs";
}

}  // namespace
}  // namespace varnelo
