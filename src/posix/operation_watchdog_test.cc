// Copyright the libvarnelo authors.

#include "posix/operation_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "base/system_info.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "threads/operation_context.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace operation_watchdog_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Watchdog = OperationWatchdog<kOperationKeyCount>;

template <typename Kind>
Kind* FindMetric(const std::string& name) {
  auto metrics = MetricRegistry::Get()->Snapshot();
  auto found = metrics.find(name);
  return found == metrics.end() ? nullptr : dynamic_cast<Kind*>(found->second);
}

int64_t SlowOperations() {
  return FindMetric<CounterMetric>(
             "/client/filesystem_operations/slow_operations")
      ->Get();
}
int64_t HangingOperations() {
  return FindMetric<GaugeMetric>(
             "/client/filesystem_operations/current_hanging_operations")
      ->Get();
}
int64_t InFlight(int key) {
  auto* metric = FindMetric<CounterArrayMetric<kOperationKeyCount>>(
      "/client/filesystem_operations/in_flight");
  return metric == nullptr ? 0 : metric->Get(key);
}
int64_t Total(int key) {
  auto* metric = FindMetric<CounterArrayMetric<kOperationKeyCount>>(
      "/client/filesystem_operations/total");
  return metric == nullptr ? 0 : metric->Get(key);
}
int64_t LatencyCount() {
  auto* latency =
      FindMetric<HistogramMetric>("/client/filesystem_operations/latency");
  int64_t count = 0;
  for (size_t i = 0; i < latency->bounds().size(); ++i)
    count += latency->BucketCount(i);
  return count;
}

class OperationWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(kStartMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // Runs `key` on this thread for `duration_ms` of fake time and returns
  // what it logged.
  static std::string Run(Watchdog* watchdog, int key, int64_t duration_ms) {
    return test_support::LoggedBy([&] {
      WatchedOperation* operation = watchdog->BeginOperation(key);
      FakeClock::SetNowMillis(kStartMs + duration_ms);
      operation->Stop();
      FakeClock::SetNowMillis(kStartMs);
    });
  }

  static constexpr int64_t kStartMs = 1000000;
};

TEST_F(OperationWatchdogTest, ThresholdsFollowTheServiceType) {
  test_support::ScopedTunable slow("long-running-operation-threshold-ms",
                                   "1500");
  test_support::ScopedTunable hang("hanging-operation-threshold-s", "30");
  for (dir::ServiceOrDeviceType type :
       {dir::CLIENT, dir::NFS_PROXY, dir::S3_PROXY}) {
    Watchdog watchdog(type);
    EXPECT_EQ(1500, watchdog.GetLongRunningOperationThresholdMs()) << type;
    EXPECT_EQ(30, watchdog.GetHangingOperationThresholdS()) << type;
  }
  Watchdog other(dir::METADATA_SERVICE);
  EXPECT_EQ(0, other.GetLongRunningOperationThresholdMs());
  EXPECT_EQ(7200, other.GetHangingOperationThresholdS());
  EXPECT_STREQ("convert_ec_encryption", other.GetOperationName(47));
  EXPECT_STREQ("fdatasync", other.GetOperationName(kOperationFdatasync));
  EXPECT_THROW(other.GetOperationName(48), std::out_of_range);

  // Without slow reports an operation may take hours unreported.
  const int64_t slow_before = SlowOperations();
  EXPECT_EQ("", Run(&other, kOperationRead, 3 * 3600 * 1000));
  EXPECT_EQ(slow_before, SlowOperations());
}

TEST_F(OperationWatchdogTest, SlowOperationsAreReportedPastTheThreshold) {
  test_support::ScopedTunable slow("long-running-operation-threshold-ms",
                                   "2500");
  Watchdog watchdog(dir::CLIENT);
  const int64_t slow_before = SlowOperations();
  const int64_t latency_before = LatencyCount();
  EXPECT_EQ("", Run(&watchdog, kOperationGetattr, 2500));
  EXPECT_EQ(slow_before, SlowOperations());

  // Without an operation context the name is followed by " took ".
  EXPECT_THAT(
      Run(&watchdog, kOperationGetattr, 2501),
      HasSubstr("Slow filesystem operation detected running for more than 2s! "
                "Operation getattr took 2s 501ms"));
  EXPECT_EQ(slow_before + 1, SlowOperations());
  EXPECT_EQ(latency_before + 2, LatencyCount());

  OperationContext context;
  context.SetCaller(1234, 100, ::getpid(), nullptr, 022);
  ScopedOperationContext scope(&context);
  EXPECT_THAT(Run(&watchdog, kOperationWrite, 4000),
              HasSubstr("Operation write started by " +
                        GetProcessName(::getpid()) + " (UID: 1234)  took 4s"));
  OperationContext no_pid;
  no_pid.SetCaller(7, 7, 0, nullptr, 022);
  ScopedOperationContext inner(&no_pid);
  EXPECT_THAT(Run(&watchdog, kOperationMkdir, 4000),
              HasSubstr("Operation mkdir(UID: 7)  took 4s"));
}

TEST_F(OperationWatchdogTest, HangingOperationsAreReportedAtEveryCheck) {
  test_support::ScopedTunable slow("long-running-operation-threshold-ms",
                                   "1000");
  test_support::ScopedTunable hang("hanging-operation-threshold-s", "120");
  Watchdog watchdog(dir::CLIENT);
  OperationContext context;
  context.SetCaller(7, 7, 0, nullptr, 022);
  ScopedOperationContext scope(&context);
  const int64_t hanging_before = HangingOperations();
  const int64_t slow_before = SlowOperations();

  WatchedOperation* operation = watchdog.BeginOperation(kOperationRename);
  FakeClock::SetNowMillis(kStartMs + 120000);
  EXPECT_EQ("", test_support::LoggedBy(
                    [&] { watchdog.CheckForHangingOperations(); }));
  EXPECT_EQ(hanging_before, HangingOperations());

  FakeClock::SetNowMillis(kStartMs + 120001);
  const std::string thread = std::to_string(operation->thread_id());
  EXPECT_THAT(
      test_support::LoggedBy([&] { watchdog.CheckForHangingOperations(); }),
      HasSubstr(
          "Hanging filesystem operation detected running for more than 120s! "
          "Operation rename of thread " +
          thread + "(UID: 7)  runs for 2m 1ms now"));
  EXPECT_EQ(hanging_before + 1, HangingOperations());
  FakeClock::SetNowMillis(kStartMs + 180001);
  EXPECT_THAT(
      test_support::LoggedBy([&] { watchdog.CheckForHangingOperations(); }),
      HasSubstr("runs for 3m 1ms now"));
  EXPECT_EQ(hanging_before + 1, HangingOperations());

  const std::string end = test_support::LoggedBy([&] { operation->Stop(); });
  EXPECT_THAT(
      end, HasSubstr("Previously hanging filesystem operation rename(UID: 7) "
                     "finished after 3m 1ms"));
  EXPECT_THAT(end, Not(HasSubstr("Slow")));
  EXPECT_EQ(hanging_before, HangingOperations());
  EXPECT_EQ(slow_before, SlowOperations());
  // An idle record is skipped.
  EXPECT_EQ("", test_support::LoggedBy(
                    [&] { watchdog.CheckForHangingOperations(); }));
}

TEST_F(OperationWatchdogTest, NestedOperationsKeepTheOuterOne) {
  test_support::ScopedTunable slow("long-running-operation-threshold-ms",
                                   "1000");
  Watchdog watchdog(dir::CLIENT);
  WatchedOperation* outer = watchdog.BeginOperation(kOperationOpen);
  const int64_t open_in_flight = InFlight(kOperationOpen);
  const int64_t lookup_in_flight = InFlight(kOperationLookup);
  const int64_t lookup_total = Total(kOperationLookup);
  const int64_t latency_before = LatencyCount();

  FakeClock::SetNowMillis(kStartMs + 500);
  WatchedOperation* inner = watchdog.BeginOperation(kOperationLookup);
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(lookup_in_flight + 1, InFlight(kOperationLookup));
  EXPECT_EQ(lookup_total + 1, Total(kOperationLookup));
  FakeClock::SetNowMillis(kStartMs + 2000);
  EXPECT_EQ("", test_support::LoggedBy([&] { inner->Stop(); }));
  EXPECT_EQ(lookup_in_flight, InFlight(kOperationLookup));
  EXPECT_EQ(open_in_flight, InFlight(kOperationOpen));
  EXPECT_EQ(latency_before, LatencyCount());
  EXPECT_FALSE(outer->IsIdle());

  // The outer operation is timed from its own start.
  EXPECT_THAT(test_support::LoggedBy([&] { outer->Stop(); }),
              HasSubstr("Operation open took 2s"));
  EXPECT_EQ(open_in_flight - 1, InFlight(kOperationOpen));
  EXPECT_EQ(latency_before + 1, LatencyCount());
  EXPECT_TRUE(outer->IsIdle());
}

TEST_F(OperationWatchdogTest, RecordsOfExitedThreadsLeaveTheList) {
  test_support::ScopedTunable hang("hanging-operation-threshold-s", "1");
  Watchdog watchdog(dir::CLIENT);
  watchdog.BeginOperation(kOperationRead)->Stop();
  std::thread([&] { watchdog.BeginOperation(kOperationWrite)->Stop(); }).join();
  EXPECT_EQ(2u, watchdog.ListedRecordsForTesting());
  watchdog.CheckForHangingOperations();
  EXPECT_EQ(1u, watchdog.ListedRecordsForTesting());

  // A thread that worked for an earlier watchdog is listed by this one too,
  // so its hanging operations are found.
  Watchdog second(dir::CLIENT);
  WatchedOperation* operation = second.BeginOperation(kOperationFsync);
  EXPECT_EQ(1u, second.ListedRecordsForTesting());
  FakeClock::SetNowMillis(kStartMs + 5000);
  EXPECT_THAT(
      test_support::LoggedBy([&] { second.CheckForHangingOperations(); }),
      HasSubstr("Operation fsync of thread"));
  test_support::LoggedBy([&] { operation->Stop(); });
}

TEST_F(OperationWatchdogTest, TheHangCheckRunsEveryMinute) {
  test_support::ScopedTunable hang("hanging-operation-threshold-s", "10");
  test_support::ScopedLogCollector collector;
  auto watchdog = std::make_unique<Watchdog>(dir::CLIENT);
  WatchedOperation* operation = watchdog->BeginOperation(kOperationReaddir);
  watchdog->ScheduleHangCheck();
  auto wait_for_report = [&collector](const std::string& text) {
    std::string seen;
    for (int i = 0; i < 10000 && seen.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen += collector.Take();
    }
    return seen;
  };
  FakeClock::SetNowMillis(kStartMs + 59999);
  FakeClock::SetNowMillis(kStartMs + 60000);
  EXPECT_THAT(wait_for_report("runs for 1m now"),
              HasSubstr("Operation readdir of thread"));
  FakeClock::SetNowMillis(kStartMs + 120000);
  EXPECT_THAT(wait_for_report("runs for 2m now"),
              HasSubstr("Operation readdir of thread"));
  operation->Stop();
  watchdog.reset();  // cancels the scheduled check
  FakeClock::SetNowMillis(kStartMs + 180000);
  collector.Take();
}

TEST_F(OperationWatchdogTest, ConcurrentOperationsAndChecks) {
  test_support::ScopedTunable hang("hanging-operation-threshold-s", "1");
  Watchdog watchdog(dir::CLIENT);
  const int64_t read_in_flight = InFlight(kOperationRead);
  const int64_t hanging_before = HangingOperations();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        WatchedOperation* outer = watchdog.BeginOperation(kOperationRead);
        watchdog.BeginOperation(kOperationLookup)->Stop();
        outer->Stop();
      }
    });
  }
  std::thread checker([&] {
    while (!stop.load()) watchdog.CheckForHangingOperations();
  });
  for (std::thread& thread : threads) thread.join();
  stop = true;
  checker.join();
  EXPECT_EQ(read_in_flight, InFlight(kOperationRead));
  EXPECT_EQ(hanging_before, HangingOperations());
  watchdog.CheckForHangingOperations();
  EXPECT_EQ(0u, watchdog.ListedRecordsForTesting());  // every worker has exited
}

TEST(OperationWatchdogDeathTest, StopWithoutAnOperationEndsTheProcess) {
  Watchdog watchdog(dir::CLIENT);
  WatchedOperation* operation = watchdog.BeginOperation(kOperationStatvfs);
  operation->Stop();
  EXPECT_DEATH(operation->Stop(),
               "Assertion has failed operation_key_ != kNoOperation");
}

}  // namespace
}  // namespace operation_watchdog_test
}  // namespace varnelo
