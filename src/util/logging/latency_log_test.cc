// Copyright the libvarnelo authors.

#include "util/logging/latency_log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/global_constant.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class LatencyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/varnelo_latency_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_TRUE(
        SetGlobalConstantFromString("latency_log_dir", root_ + "/nested/logs"));
  }
  void TearDown() override {
    SetGlobalConstantFromString("latency_log_dir", "latency_logs");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(LatencyLogTest, WritesRowsAtDestructionInOrder) {
  {
    LatencyLog log("retry_context", "interface_id,proc_id");
    log.Log(100, 450, "5,3");
    log.Log(500, 400, "");
  }
  EXPECT_EQ(ReadAll(root_ + "/nested/logs/retry_context.csv"),
            "start_ns,end_ns,latency_ns,interface_id,proc_id\n"
            "100,450,350,5,3\n500,400,-100\n");
  {
    LatencyLog second("retry_context", "");
    second.Log(1, 2, "");
  }
  EXPECT_EQ(ReadAll(root_ + "/nested/logs/retry_context.csv"),
            "start_ns,end_ns,latency_ns\n1,2,1\n");
}

TEST_F(LatencyLogTest, SwitchedOffWritesNothing) {
  bool enabled = false;
  {
    LatencyLog log("off", "", &enabled);
    log.Log(1, 2, "");
    EXPECT_FALSE(log.IsEnabled());
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/nested"));
  {
    LatencyLog log("on_then_off", "", &enabled);
    LatencyLog::Scope scope(&log, "x");  // starts while off: start_ns -1
    enabled = true;
    log.Log(3, 4, "");
    // The scope's row lands when it ends; switching off keeps the rows.
  }
  EXPECT_EQ(ReadAll(root_ + "/nested/logs/on_then_off.csv").substr(0, 32),
            "start_ns,end_ns,latency_ns\n3,4,1");
}

TEST_F(LatencyLogTest, NamesCannotLeaveTheDirectory) {
  EXPECT_TRUE(
      IsSafeLatencyLogComponent("rpc_connection_handlehost.example_80"));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) {
    EXPECT_FALSE(IsSafeLatencyLogComponent(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeLatencyLogDir("/var/log/varnelo"));
  EXPECT_TRUE(IsSafeLatencyLogDir("latency_logs"));
  EXPECT_FALSE(IsSafeLatencyLogDir("logs/../../etc"));
  EXPECT_FALSE(IsSafeLatencyLogDir(""));
  {
    LatencyLog log("rpc_connection_handle../../escape_1", "");
    log.Log(1, 2, "");
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape_1.csv"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/nested/escape_1.csv"));
}

}  // namespace
}  // namespace varnelo
