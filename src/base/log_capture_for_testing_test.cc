// Copyright the libvarnelo authors.

#include "base/log_capture_for_testing.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace varnelo::test_support {
namespace {

// Counts what reaches it; outlives every thread that logs (a static).
struct CountingBackend : LogBackend {
  void Write(int, const char*, const char*, int, const std::string&,
             const std::string&, const std::string&) override {
    ++lines;
  }
  std::atomic<int64_t> lines{0};
};

// Another thread logs all the while: it takes the collector as the
// backend just before a call ends and writes to it after. The collector
// must still be there then (ASan and UBSan saw a destroyed one), and each
// call's own line is collected and passed on.
TEST(LoggedByTest, CallsBesideAThreadThatLogsAllTheWhile) {
  static CountingBackend counting;
  LogBackend* const before = SetLogBackend(&counting);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) VN_LOG(kLogInfo) << "background line";
  });
  for (int i = 0; i < 300; ++i) {
    const std::string own = "own line " + std::to_string(i);
    const std::string lines = LoggedBy([&] { VN_LOG(kLogInfo) << own; });
    ASSERT_NE(std::string::npos, lines.find(own + "\n")) << lines;
  }
  stop.store(true);
  logger.join();
  SetLogBackend(before);
  EXPECT_GE(counting.lines.load(), 300);
}

}  // namespace
}  // namespace varnelo::test_support
