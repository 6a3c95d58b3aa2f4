// Copyright the libvarnelo authors.

#include "base/time_format.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(FormatDurationTest, Cases) {
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0ns"},
      {-5, "0ns"},
      {999, "999ns"},
      {1500000, "1ms 500us"},
      {61000000000, "1m 1s"},
      {3600000000000, "1h"},
      {90061001001001, "1d 1h 1m 1s 1ms 1us 1ns"},
      {INT64_MAX, "106751d 23h 47m 16s 854ms 775us 807ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatDuration(c.ns)) << c.ns;
  EXPECT_EQ("1m 30s", FormatDurationSeconds(90));
  EXPECT_EQ("1s 5ms", FormatDurationMillis(1005));
  // Beyond the nanosecond range the duration saturates instead of wrapping.
  EXPECT_EQ(FormatDuration(INT64_MAX), FormatDurationSeconds(INT64_MAX / 10));
  EXPECT_EQ("0ns", FormatDurationMillis(INT64_MIN / 10));
}

TEST(FormatLatencyTest, Cases) {
  struct Case {
    int64_t ns;
    bool colour;
    int width;
    std::string text;
  } cases[] = {
      {0, true, 10, "       0ns"},
      {-3, false, 4, " 0ns"},
      {500, true, 4, "500.00ns\033[0m"},
      {500, false, 8, "500.00ns"},
      {999, false, 0, "999.00ns"},
      {1000, false, 0, "1.00us"},
      {1500000, false, 10, "    1.50ms"},
      {1500000, true, 10, "\033[1;31m    1.50ms\033[0m"},
      {2500000000, true, 0, "\033[0;31m2.50s \033[0m"},
      {90000000000, false, 8, "  1.50m "},
      {60000000000, true, 2, "\033[1;31m1.00m \033[0m"},
      {1234, true, 11, "\033[0;31m     1.23us\033[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, FormatLatency(c.ns, c.colour, c.width))
        << c.ns << " colour=" << c.colour << " width=" << c.width;
  }
}

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimestampTest, LocalTimeWithNanos) {
  EXPECT_EQ("Thu Jan 01 00:00:00 UTC 1970 (0)", FormatTimestampNanos(0));
  EXPECT_EQ("Sun Sep 09 01:46:40 UTC 2001 (1000000000999999999)",
            FormatTimestampNanos(1000000000999999999));
  EXPECT_EQ("Sun Sep 09 01:46:40 UTC 2001 (1000000000123000000)",
            FormatTimestampMillis(1000000000123));
  const std::chrono::time_point<std::chrono::system_clock,
                                std::chrono::nanoseconds>
      point{std::chrono::nanoseconds(1500000000)};
  EXPECT_EQ("Thu Jan 01 00:00:01 UTC 1970 (1500000000)",
            FormatTimestampNanos(point));
  // Whole seconds are truncated toward zero.
  EXPECT_EQ("Thu Jan 01 00:00:00 UTC 1970 (-500000000)",
            FormatTimestampNanos(-500000000));
}

TEST_F(TimestampTest, CompactUtc) {
  EXPECT_EQ("19700101T000000Z", FormatCompactUtcTimestamp(0));
  EXPECT_EQ("20010909T014640Z", FormatCompactUtcTimestamp(1000000000999999999));
}

}  // namespace
}  // namespace varnelo
