// Copyright the libvarnelo authors.
//
// The counters of coded segments in the situations that update them,
// against the test cluster's data service: writes that commit with them,
// commits that leave stripes out, pass again or fail, write-backs refused
// for another client's changes, objects recovered for a read and pinned
// objects dropped with the rows.

#include "file/coded/coded_metrics.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

// Two data and two parity stripes: a commit needs three of them.
class CodedMetricsTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
};

TEST_F(CodedMetricsTest, OnlyDirectOrSyncWritesCommitWithTheWrite) {
  FileSegment* front = Open("client-a", true);
  CounterMetric& piggybacked = GetCodedMetrics().piggybacked_ec_commits;
  const int64_t before = piggybacked.Get();
  Write(front, 0, Pattern(kBlock, 1));
  EXPECT_EQ(piggybacked.Get(), before);
  Write(front, kBlock, Pattern(kBlock, 2), /*sync=*/true);
  EXPECT_EQ(piggybacked.Get(), before + 1);
  EXPECT_FALSE(Coded(front)->ec_state_holder()->NeedsCommit());
}

// A sync's commit on every stripe, on three of four while a parity
// stripe's device is down, and after a pass that two stripes failed.
TEST_F(CodedMetricsTest, CommitsThatLeaveStripesOutOrPassAgainAreCounted) {
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  struct Case {
    const char* name;
    int64_t device_down;                // 0: none
    std::vector<int64_t> commit_fails;  // devices refusing the first commit
    int64_t partial;
    int64_t retried;
  };
  const Case cases[] = {
      {"every stripe", 0, {}, 0, 0},
      {"a parity stripe down", kK + kM, {}, 1, 0},
      {"two stripes fail the first pass", 0, {1, 2}, 0, 1},
  };
  CodedMetrics& metrics = GetCodedMetrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    if (c.device_down != 0) cluster_.data().SetDeviceDown(c.device_down, false);
    for (const int64_t device : c.commit_fails) {
      cluster::DataFault fail;
      fail.device = device;
      fail.method = "commitEcState";
      fail.count = 1;
      fail.error = pbrpc::INTERNAL_SERVER_ERROR;
      cluster_.data().AddFault(fail);
    }
    const int64_t partial = metrics.partial_ec_commits.Get();
    const int64_t retried = metrics.retried_ec_commits.Get();
    const int64_t failed = metrics.failed_ec_commits.Get();
    Write(front, 0, Pattern(kBlock, 3));
    front->base_segment()->Sync();
    EXPECT_FALSE(Coded(front)->ec_state_holder()->NeedsCommit());
    EXPECT_EQ(metrics.partial_ec_commits.Get() - partial, c.partial);
    EXPECT_EQ(metrics.retried_ec_commits.Get() - retried, c.retried);
    EXPECT_EQ(metrics.failed_ec_commits.Get(), failed);
    if (c.device_down != 0) cluster_.data().SetDeviceUp(c.device_down);
    cluster_.data().ClearFaults();
  }
}

// Every stripe refuses the write-back for another client's changes: each
// refusal counts (the data stripe written and both parity stripes at
// least), and the commit that too few healthy stripes are left for fails
// and counts.
TEST_F(CodedMetricsTest, RefusedWritebacksAndTheFailedCommitAreCounted) {
  FileSegment* front = Open("client-a", true);
  CodedMetrics& metrics = GetCodedMetrics();
  const int64_t conflicting = metrics.conflicting_ec_writes.Get();
  cluster::DataFault refuse;
  refuse.method = "write";
  refuse.error = pbrpc::CONCURRENT_MODIFICATION;
  cluster_.data().AddFault(refuse);
  Write(front, 0, Pattern(kBlock, 4));
  EXPECT_THROW(front->base_segment()->Sync(), PosixErrorException);
  EXPECT_GE(metrics.conflicting_ec_writes.Get() - conflicting, 1 + kM);
  const int64_t failed_by_sync = metrics.failed_ec_commits.Get();
  try {
    Coded(front)->CommitEcState();
    ADD_FAILURE() << "the commit went through with two outdated stripes";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
  }
  EXPECT_EQ(metrics.failed_ec_commits.Get(), failed_by_sync + 1);
  cluster_.data().ClearFaults();
}

// A reader whose first data stripe is down reconstructs that stripe's
// object to read a block of it, once per row it reads; with every stripe
// up, or for a block of the other data stripe, it reconstructs none.
TEST_F(CodedMetricsTest, ObjectsReconstructedForAReadAreCounted) {
  const std::string data = Pattern(2 * kRowBytes, 5);
  WriteFile(data);
  CounterMetric& recovered = GetCodedMetrics().recovered_objects;
  const int64_t healthy = recovered.Get();
  EXPECT_EQ(data,
            Read(OpenExisting("healthy-reader", false), 0, 2 * kRowBytes));
  EXPECT_EQ(recovered.Get(), healthy);

  cluster_.data().SetDeviceDown(1, false);
  FileSegment* degraded = OpenExisting("degraded-reader", false);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t recovered;
  };
  const Case cases[] = {
      {"a block of the lost stripe", 0, 1},
      {"a block of the other data stripe", kBlock, 0},
      {"a block of the lost stripe in the next row", kRowBytes, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = recovered.Get();
    EXPECT_EQ(data.substr(c.offset, kBlock), Read(degraded, c.offset, kBlock));
    EXPECT_EQ(recovered.Get() - before, c.recovered);
  }
  cluster_.data().SetDeviceUp(1);
}

// Rows discarded with their unwritten data drop the objects they pin, one
// per stripe.
TEST_F(CodedMetricsTest, DiscardedRowsCountTheirDroppedObjects) {
  FileSegment* front = Open("client-a", true);
  CounterMetric& dropped = GetCodedMetrics().force_dropped_objects;
  const int64_t before = dropped.Get();
  {
    // No background write-back takes the rows first.
    CommitGate::WritebacksOut closed(Coded(front)->commit_gate());
    Write(front, 0, Pattern(kBlock, 6));
    Write(front, kRowBytes, Pattern(kBlock, 7));
    front->base_segment()->DiscardUnwrittenData();
  }
  EXPECT_EQ(dropped.Get() - before, 2 * (kK + kM));
  EXPECT_FALSE(Coded(front)->coding_row_manager()->HasCodingRows());
}

// The counters are found by these names and read by these texts on the
// metrics pages.
TEST(CodedMetricsRegistrationsTest, CountersCarryTheirHelpTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/client/erasure_coding/recovered_objects",
       "Number of objects that could were recovered"},
      {"/client/erasure_coding/partial_ec_commits",
       "EC Commit operations with unhealthy or unavailable stripes"},
      {"/client/erasure_coding/failed_ec_commits",
       "Failed EC Commit operations due to unhealthy or unavailable stripes"},
      {"/client/erasure_coding/retried_ec_commits",
       "Retries of EC Commit operations"},
      {"/client/erasure_coding/force_dropped_objects",
       "Number of dropped pinned objects"},
      {"/client/erasure_coding/conflicting_ec_writes",
       "Number of errors caused by parallel writes from multiple clients"},
      {"/client/erasure_coding/piggybacked_ec_commits",
       "Number of writes with commit"},
  };
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  for (const auto& [name, help] : cases) {
    auto it = metrics.find(name);
    ASSERT_NE(it, metrics.end()) << name << " is not registered";
    EXPECT_EQ(it->second->description(), help) << name;
  }
}

// The consistency check's counters and tunables, with the texts that the
// metrics pages and the option table show for them.
TEST(CodedMetricsRegistrationsTest, ConsistencyChecksCarryTheirHelpTexts) {
  const std::vector<std::pair<std::string, std::string>> counters = {
      {"/client/erasure_coding/consistency_checks/executed",
       "Number of segment consistency checks executed."},
      {"/client/erasure_coding/consistency_checks/inconsistency_detected",
       "Number of consistency checks repaired a segment."},
      {"/client/erasure_coding/consistency_checks/repaired",
       "Number of consistency checks repaired a segment."},
      {"/client/erasure_coding/consistency_checks/unable_to_repair",
       "Number of consistency checks failed to repair a segment."},
      {"/client/erasure_coding/consistency_checks/skip_too_small",
       "Number of consistency checks failed to repair a segment."},
      {"/client/erasure_coding/consistency_checks/skip_too_large",
       "Number of consistency checks failed to repair a segment."},
      {"/client/erasure_coding/consistency_checks/found_incomplete_stripe",
       "Number of times an incomplete stripe was found during a consistency "
       "check"},
  };
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  for (const auto& [name, help] : counters) {
    auto it = metrics.find(name);
    ASSERT_NE(it, metrics.end()) << name << " is not registered";
    EXPECT_EQ(it->second->description(), help) << name;
  }
  const std::vector<std::pair<std::string, std::string>> tunables = {
      {"enable_ec_consistency_check_on_open", "Check EC consistency on open"},
      {"enable_ec_consistency_check_of_sparse_files",
       "Check EC consistency of sparse on open"},
      {"enable_ec_consistency_check_on_first_access",
       "Check EC consistency on first access"},
      {"enable_ec_repair_inconsistent_stripes",
       "Try to repair inconsistentent EC stripes"},
  };
  for (const auto& [name, help] : tunables) {
    const auto* option =
        GetInternalOptionsDescription().find_nothrow(name, false);
    ASSERT_NE(option, nullptr) << name << " is not registered";
    EXPECT_EQ(option->description(), help) << name;
    EXPECT_EQ(GetGlobalConstantDefaultValue(name), "0") << name;
  }
}

}  // namespace
}  // namespace varnelo
