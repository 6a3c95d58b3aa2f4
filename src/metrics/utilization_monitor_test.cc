// Copyright the libvarnelo authors.

#include "metrics/utilization_monitor.h"

#include <vector>

#include "gtest/gtest.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

class UtilizationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(UtilizationMonitorTest, SamplesAndSmoothing) {
  UtilizationMonitor monitor;
  FakeClock::SetNowMillis(1000);
  monitor.Refresh();  // from the clock's origin: idle
  EXPECT_EQ(monitor.GetUtilization(), 0);

  // Busy 250 ms of 1000 ms: sample 256, utilizations 205 then 246.
  for (int64_t expected : {205, 246}) {
    const int64_t start = 1000 + (expected == 205 ? 0 : 1000);
    FakeClock::SetNowMillis(start + 100);
    monitor.BeginBusy();
    FakeClock::SetNowMillis(start + 350);
    monitor.EndBusy();
    FakeClock::SetNowMillis(start + 1000);
    monitor.Refresh();
    EXPECT_EQ(monitor.GetUtilization(), expected);
  }
}

TEST_F(UtilizationMonitorTest, BusyAllTheTimeConverges) {
  UtilizationMonitor monitor;
  FakeClock::SetNowMillis(1);
  monitor.Refresh();
  monitor.BeginBusy();
  std::vector<int64_t> seen;
  for (int i = 2; i <= 7; ++i) {
    FakeClock::SetNowMillis(i);
    monitor.Refresh();  // busy up to now counts in this refresh
    seen.push_back(monitor.GetUtilization());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{819, 983, 1016, 1022, 1024, 1024}));
  monitor.EndBusy();
}

TEST_F(UtilizationMonitorTest, NestingRefreshTooFastAndScopes) {
  UtilizationMonitor monitor;
  FakeClock::SetNowMillis(10);
  monitor.Refresh();
  monitor.BeginBusy();
  monitor.BeginBusy();
  monitor.EndBusy();
  FakeClock::SetNowMillis(15);
  monitor.EndBusy();  // one interval, first begin to last end
  FakeClock::SetNowMillis(20);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), (0 + 4 * 512 + 2) / 5);
  const int64_t before = monitor.GetUtilization();
  monitor.Refresh();  // same clock reading: ignored
  EXPECT_EQ(monitor.GetUtilization(), before);

  {
    UtilizationMonitor::BusyScope released(&monitor);
    released.Release();
  }
  {
    UtilizationMonitor::BusyScope adopted;
    adopted.Adopt(&monitor);
    FakeClock::SetNowMillis(30);
  }
  FakeClock::SetNowMillis(30);
  monitor.Refresh();
  EXPECT_EQ(monitor.GetUtilization(), (before + 4 * 1024 + 2) / 5);
  EXPECT_DOUBLE_EQ(static_cast<double>(512) / 1024, 0.5);
}

}  // namespace
}  // namespace varnelo
