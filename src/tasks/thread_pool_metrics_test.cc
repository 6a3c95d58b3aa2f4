// Copyright the libvarnelo authors.

#include "tasks/thread_pool_metrics.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metric_registry.h"
#include "tasks/thread_pool_executor.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

constexpr int64_t kSecondNs = 1000000000;

// The value of `pool` in a pool gauge; -1 when the pool has no entry.
int64_t PoolValue(ThreadPoolMetrics::PoolGauge& gauge,
                  const std::string& pool) {
  metrics::MetricStream stream;
  gauge.GetData(&stream);
  for (const metrics::ValueSample& sample : stream.sample()) {
    if (sample.qualifier_size() == 1 && sample.qualifier(0) == "pool=" + pool) {
      return static_cast<int64_t>(sample.double_value());
    }
  }
  return -1;
}

int64_t Count(const HistogramMetric& histogram) {
  int64_t count = 0;
  for (size_t i = 0; i < histogram.bounds().size(); ++i) {
    count += histogram.BucketCount(i);
  }
  return count;
}

struct GaugeValues {
  int64_t in_queue, running, available, respawned;
  bool operator==(const GaugeValues&) const = default;
};

GaugeValues Gauges(const std::string& pool) {
  return {PoolValue(ThreadPoolMetrics::InQueue(), pool),
          PoolValue(ThreadPoolMetrics::Running(), pool),
          PoolValue(ThreadPoolMetrics::Available(), pool),
          PoolValue(ThreadPoolMetrics::RespawnedWorkers(), pool)};
}

std::ostream& operator<<(std::ostream& os, const GaugeValues& v) {
  return os << "in_queue=" << v.in_queue << " running=" << v.running
            << " available=" << v.available << " respawned=" << v.respawned;
}

// Waits (a few seconds at most) until the pool's workers are all up.
void WaitForAvailable(const std::string& pool, int64_t workers) {
  for (int i = 0; i < 5000 && Gauges(pool).available != workers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(workers, Gauges(pool).available);
}

// A one-worker pool read by a fake clock; HoldWorker keeps its worker busy
// until release_ is set.
class ThreadPoolMetricsTest : public ::testing::Test {
 protected:
  static constexpr char kPool[] = "metrics_fixture";

  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowSeconds(1);
    pool_ = std::make_unique<ThreadPoolExecutor>(kPool, 1);
    WaitForAvailable(kPool, 1);
    metrics_ = ThreadPoolMetrics::For(kPool);
    queued_before_ = Count(metrics_->queue_time());
    ran_before_ = Count(metrics_->execution_time());
    queue_sum_before_ = metrics_->queue_time().Sum();
    run_sum_before_ = metrics_->execution_time().Sum();
  }

  void TearDown() override {
    pool_.reset();
    FakeClock::Shutdown();
  }

  void HoldWorker() {
    pool_->Add("Test::Hold", [this] {
      started_.set_value();
      release_.get_future().wait();
    });
    started_.get_future().wait();
  }

  std::unique_ptr<ThreadPoolExecutor> pool_;
  ThreadPoolMetrics* metrics_ = nullptr;
  std::promise<void> started_;
  std::promise<void> release_;
  int64_t queued_before_ = 0;
  int64_t ran_before_ = 0;
  int64_t queue_sum_before_ = 0;
  int64_t run_sum_before_ = 0;
};

TEST_F(ThreadPoolMetricsTest, GaugesFollowTheTasksAndHistogramsTheirTimes) {
  EXPECT_EQ((GaugeValues{0, 0, 1, 0}), Gauges(kPool));
  HoldWorker();  // queued and started at 1 s
  pool_->Add("Test::Queued", [] {});
  pool_->Add("Test::Queued", [] {});
  EXPECT_EQ((GaugeValues{2, 1, 0, 0}), Gauges(kPool));

  FakeClock::SetNowSeconds(6);
  release_.set_value();  // the held task ran 5 s; the others waited 5 s
  pool_->WaitUntilIdle();
  EXPECT_EQ((GaugeValues{0, 0, 1, 0}), Gauges(kPool));
  EXPECT_EQ(queued_before_ + 3, Count(metrics_->queue_time()));
  EXPECT_EQ(ran_before_ + 3, Count(metrics_->execution_time()));
  EXPECT_EQ(queue_sum_before_ + 10 * kSecondNs, metrics_->queue_time().Sum());
  EXPECT_EQ(run_sum_before_ + 5 * kSecondNs, metrics_->execution_time().Sum());

  // Its workers gone, the pool's entries stay at 0.
  pool_.reset();
  EXPECT_EQ((GaugeValues{0, 0, 0, 0}), Gauges(kPool));
}

TEST_F(ThreadPoolMetricsTest, EachWorkerIsBusyWhileItRunsATask) {
  FakeClock::SetNowSeconds(2);
  EXPECT_EQ(std::vector<int64_t>{0}, pool_->RefreshWorkerUtilization());
  HoldWorker();  // busy from 2 s
  FakeClock::SetNowSeconds(3);
  // A whole second busy: the smoothed value moves 4/5 of the way to 1024.
  EXPECT_EQ(std::vector<int64_t>{819}, pool_->RefreshWorkerUtilization());
  release_.set_value();
  pool_->WaitUntilIdle();  // idle from 3 s
  FakeClock::SetNowSeconds(4);
  EXPECT_EQ(std::vector<int64_t>{164}, pool_->RefreshWorkerUtilization());
}

TEST(ThreadPoolMetricsNamesTest, GaugesAreRegisteredWithTheirTexts) {
  MetricRegistry::ReadScope scope;
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  const std::map<std::string, std::string> expected = {
      {"/executor/in_queue", "Number of tasks waiting in queue."},
      {"/executor/running", "Number of tasks running."},
      {"/executor/available", "Number of executors available."},
      {"/executor/respawned_workers",
       "Number of executors that had to be respawned because of stuck "
       "tasks."},
  };
  for (const auto& [name, description] : expected) {
    auto it = metrics.find(name);
    ASSERT_NE(metrics.end(), it) << name;
    EXPECT_EQ(description, it->second->description());
    EXPECT_EQ(metrics::MetricDescription::GAUGE, it->second->value_type());
    EXPECT_EQ(metrics::MetricDescription::NO_UNIT, it->second->unit());
  }
}

TEST(ThreadPoolMetricsNamesTest, AnyPoolNameGivesValidMetricNames) {
  struct Case {
    const char* pool;
    const char* metric;
  } cases[] = {
      {"default", "/executor/default/queue_time"},
      {"metrics-a b", "/executor/metrics_a_b/queue_time"},
      {"<script>alert(1)</script>",
       "/executor/_script_alert_1___script_/queue_time"},
      {"page_idle\xff", "/executor/page_idle_/queue_time"},
      {"", "/executor/_/queue_time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.metric, ThreadPoolMetrics::HistogramName(c.pool, "queue_time"));
  }

  // Pools whose names differ only where a metric name cannot follow share
  // the histograms but keep their own gauge entries; neither ends the
  // process with a duplicate metric name.
  ThreadPoolExecutor dashed("metrics-a b", 1);
  ThreadPoolExecutor underscored("metrics_a_b", 2);
  ThreadPoolExecutor twin("metrics_a_b", 1);
  EXPECT_EQ(&ThreadPoolMetrics::For("metrics-a b")->queue_time(),
            &ThreadPoolMetrics::For("metrics_a_b")->queue_time());
  EXPECT_NE(ThreadPoolMetrics::For("metrics-a b"),
            ThreadPoolMetrics::For("metrics_a_b"));
  WaitForAvailable("metrics-a b", 1);
  WaitForAvailable("metrics_a_b", 3);
  MetricRegistry::ReadScope scope;
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  EXPECT_EQ(1u, metrics.count("/executor/metrics_a_b/queue_time"));
  EXPECT_EQ(1u, metrics.count("/executor/metrics_a_b/execution_time"));
}

}  // namespace
}  // namespace varnelo
