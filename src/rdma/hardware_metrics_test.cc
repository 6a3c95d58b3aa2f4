// Copyright the libvarnelo authors.

#include "rdma/hardware_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log_capture_for_testing.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;
namespace fs = std::filesystem;

class HardwareMetricsTest : public testing::Test {
 protected:
  HardwareMetricsTest()
      : root_(fs::temp_directory_path() /
              ("rdma_hw_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
  }
  ~HardwareMetricsTest() override { fs::remove_all(root_); }

  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path root_;
};

TEST_F(HardwareMetricsTest, PortAndDriverCountersBecomeMetricsOfTheirGrowth) {
  Write("mlx5_0/ports/1/counters/port_rcv_data", "100\n");
  Write("mlx5_0/ports/1/hw_counters/out_of_buffer", "7\n");
  Write("mlx5_0/ports/1/counters/bad-name", "1\n");
  {
    HardwareMetrics metrics(root_.string(), false);
    ASSERT_EQ(metrics.metrics().size(), 2u);
    std::map<std::string, HardwareMetric*> by_name;
    for (const auto& metric : metrics.metrics())
      by_name[metric->name()] = metric.get();
    HardwareMetric* data =
        by_name["/rdma/mlx5_0/port_1/counters/port_rcv_data"];
    ASSERT_NE(data, nullptr);
    ASSERT_NE(by_name["/rdma/device_mlx5_0/port_1/hw_counters/out_of_buffer"],
              nullptr);
    EXPECT_EQ(data->value(), 0);
    Write("mlx5_0/ports/1/counters/port_rcv_data", "150\n");
    metrics.UpdateMetricsOnce();
    EXPECT_EQ(data->value(), 50);
    Write("mlx5_0/ports/1/counters/port_rcv_data", "120\n");
    metrics.UpdateMetricsOnce();
    EXPECT_EQ(data->value(), 20);
  }
  // Unregistered again: the same names can be registered anew.
  HardwareMetrics again(root_.string(), false);
  EXPECT_EQ(again.metrics().size(), 2u);
}

TEST_F(HardwareMetricsTest, MissingDirectoriesOnlyWarn) {
  Write("dev/ports/1/counters/symbol_error", "3");
  std::unique_ptr<HardwareMetrics> metrics;
  std::string logged = LoggedBy([&] {
    metrics = std::make_unique<HardwareMetrics>(root_.string(), false);
  });
  EXPECT_EQ(metrics->metrics().size(), 1u);
  EXPECT_NE(logged.find("Failed to open " + root_.string() +
                        "/dev/ports/1/hw_counters. RDMA hardware metrics will "
                        "not be supported: "),
            std::string::npos)
      << logged;

  logged = LoggedBy([&] {
    metrics = std::make_unique<HardwareMetrics>((root_ / "absent").string());
  });
  EXPECT_TRUE(metrics->metrics().empty());
  EXPECT_NE(logged.find("Failed to open "), std::string::npos);
}

}  // namespace
}  // namespace varnelo
