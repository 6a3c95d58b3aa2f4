// Copyright the libvarnelo authors.

#include "rdma/rdma_config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log_capture_for_testing.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

// Sets tunables for one test and restores their defaults afterwards.
class ScopedTunables {
 public:
  explicit ScopedTunables(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      EXPECT_TRUE(SetGlobalConstantFromString(name, value)) << name;
    }
  }
  ~ScopedTunables() {
    for (const std::string& name : names_) {
      SetGlobalConstantFromString(name, GetGlobalConstantDefaultValue(name));
    }
  }

 private:
  std::vector<std::string> names_;
};

TEST(RdmaConfigTest, LegacyAliasesFillInWhatTheNewNamesLeaveUnset) {
  struct Case {
    std::map<std::string, std::string> tunables;
    bool enabled;
    std::string device;
    int port;
  } cases[] = {
      {{}, false, "", -1},
      {{{"use-rdma", "true"}}, true, "", -1},
      {{{"rdma.enabled", "true"}}, true, "", -1},
      {{{"rdma.device_name", "mlx5_1"}}, false, "mlx5_1", -1},
      {{{"rdma.device_name", "mlx5_1"}, {"rdma.device", "mlx5_0"}},
       false,
       "mlx5_0",
       -1},
      {{{"rdma.device_port", "2"}}, false, "", 2},
      {{{"rdma.port", "1"}, {"rdma.device_port", "2"}}, false, "", 1},
      {{{"rdma.port", "-7"}}, false, "", -1},
      {{{"rdma.port", "0"}, {"rdma.device_port", "2"}}, false, "", 0},
  };
  for (const Case& c : cases) {
    ScopedTunables tunables(c.tunables);
    const RdmaConfig config = RdmaConfig::FromFlags();
    EXPECT_EQ(config.enabled_, c.enabled);
    EXPECT_EQ(config.device_, c.device);
    EXPECT_EQ(config.port_, c.port);
    EXPECT_EQ(config.gid_index_, -1);
    EXPECT_EQ(config.flow_label_.mode, FlowLabelConfig::DISABLED);
  }
}

TEST(FlowLabelConfigTest, ParsesModesAndLists) {
  struct Case {
    std::string text;
    int32_t mode;
    std::vector<uint32_t> labels;
    bool warns;
  } cases[] = {
      {"disabled", FlowLabelConfig::DISABLED, {}, false},
      {"random", FlowLabelConfig::RANDOM, {}, false},
      {"7,8,9", FlowLabelConfig::LIST, {7, 8, 9}, false},
      {"7,8,", FlowLabelConfig::LIST, {7, 8}, false},
      {"4294967295,0,0", FlowLabelConfig::LIST, {4294967295u, 0, 0}, false},
      {" 12abc", FlowLabelConfig::LIST, {12}, false},
      {"Random", FlowLabelConfig::DISABLED, {}, true},
      {" random", FlowLabelConfig::DISABLED, {}, true},
      {"7,,8", FlowLabelConfig::DISABLED, {}, true},
      {",7", FlowLabelConfig::DISABLED, {}, true},
      {"abc", FlowLabelConfig::DISABLED, {}, true},
      {"4294967296", FlowLabelConfig::DISABLED, {}, true},
      {"-1", FlowLabelConfig::DISABLED, {}, true},
      {"99999999999999999999999", FlowLabelConfig::DISABLED, {}, true},
      // Nothing to take a label from.
      {"", FlowLabelConfig::DISABLED, {}, true},
  };
  for (const Case& c : cases) {
    FlowLabelConfig config;
    const std::string logged =
        LoggedBy([&] { config = FlowLabelConfig::FromString(c.text); });
    EXPECT_EQ(config.mode, c.mode) << c.text;
    EXPECT_EQ(config.labels, c.labels) << c.text;
    EXPECT_EQ(logged.find("Invalid flow label configuration: " + c.text +
                          " possible values: disabled, random, or comma "
                          "separated list of unsigned 32-bit integers. "
                          "Disabling flow label.") != std::string::npos,
              c.warns)
        << c.text << ": " << logged;
  }
}

TEST(RdmaConfigTest, MetricsOfBothSidesAreRegisteredAtLoad) {
  EXPECT_EQ(QueuePairMetrics::Server().bytes_tx.name(),
            "/rpc_server/rdma/bytes_tx");
  EXPECT_EQ(QueuePairMetrics::Client().bytes_tx.name(),
            "/rpc_client/rdma/bytes_tx");
  // 32786 is a bound of its own: 32785 bytes fall in the range from 16384.
  HistogramMetric& sizes = QueuePairMetrics::Client().message_size_direct;
  EXPECT_EQ(sizes.bounds()[sizes.BucketOf(32785)], 16384);
  EXPECT_EQ(sizes.bounds()[sizes.BucketOf(32786)], 32786);
  EXPECT_EQ(rdma_flags::MemlockLimitCheckBytes().Get(), 8589934592UL);
  EXPECT_EQ(rdma_flags::HopLimit().Get(), 10);
  EXPECT_EQ(rdma_flags::MaxInlineData().Get(), 128u);
}

}  // namespace
}  // namespace varnelo
