// Copyright the libvarnelo authors.
//
// The timer page served by the real HTTP server and read by python3's
// http.client and html.parser, listing timers on the process-wide wheel.

#include "tasks/timer_status_page.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tasks/registered_timer.h"
#include "time/fake_clock.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

constexpr char kHostileTimerName[] = "<script>alert(1)</script>";
constexpr char kEscapedHostileTimerName[] =
    "&lt;script&gt;alert(1)&lt;/script&gt;";
constexpr char kLater[] = "TimerPageTest::Later";
constexpr char kCancelled[] = "TimerPageTest::Cancelled";
constexpr int64_t kSoonMs = 1800 * 1000;
constexpr int64_t kLaterMs = 3600 * 1000;
constexpr int64_t kNowMs = 5000;

std::shared_ptr<RegisteredTimer> MakeTimer(const std::string& name) {
  return std::make_shared<RegisteredTimer>(name, [] {});
}

// Timers far in the future on the real wheel: the later one scheduled
// first, a hostile-named sooner one, and one scheduled and cancelled. The
// fake clock stands still, so the page shows the delays exactly.
class TimerStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(kNowMs);
    GetDefaultTimer()->Schedule(later_, kLaterMs);
    GetDefaultTimer()->Schedule(hostile_, kSoonMs);
    GetDefaultTimer()->Schedule(cancelled_, kSoonMs);
    cancelled_->Cancel();

    status_.Register(TimerStatusPage::Get());
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }

  void TearDown() override {
    server_.Stop();
    status_.Unregister(TimerStatusPage::Get());
    later_->Cancel();
    hostile_->Cancel();
    FakeClock::Shutdown();
  }

  std::shared_ptr<RegisteredTimer> later_ = MakeTimer(kLater);
  std::shared_ptr<RegisteredTimer> hostile_ = MakeTimer(kHostileTimerName);
  std::shared_ptr<RegisteredTimer> cancelled_ = MakeTimer(kCancelled);
  StatusServer status_;
  HttpServer server_;
};

TEST_F(TimerStatusPageTest, HtmlRowsAreWellFormedEscapedAndSoonestFirst) {
  nlohmann::json result =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/timers");
  const std::string text = result.value("text", "");
  EXPECT_NE(std::string::npos, text.find("Timers"));
  EXPECT_NE(std::string::npos, text.find(kHostileTimerName));
  EXPECT_EQ(std::string::npos, text.find(kCancelled));

  std::string type;
  const std::string html = status_.HandleRequest("/timers", &type);
  EXPECT_NE(std::string::npos, html.find("<td>Timer</td><td>Due in (ms)</td>"));
  const std::string hostile_cell =
      std::string("<td>") + kEscapedHostileTimerName + "</td><td>";
  const size_t hostile_row = html.find(hostile_cell);
  const size_t later_row =
      html.find(std::string("<td>") + kLater + "</td><td>");
  ASSERT_NE(std::string::npos, hostile_row) << html;
  ASSERT_NE(std::string::npos, later_row) << html;
  EXPECT_LT(hostile_row, later_row);
  const int64_t due_in = std::strtoll(
      html.c_str() + hostile_row + hostile_cell.size(), nullptr, 10);
  EXPECT_EQ(kSoonMs, due_in);
}

TEST_F(TimerStatusPageTest, JsonListsNamesAndDueTimesInOrder) {
  nlohmann::json doc =
      testing_http::FetchCheckedJson(server_.GetPort(), "/timers/json");
  ASSERT_TRUE(doc.contains("timers")) << doc;
  std::vector<int64_t> due_times;
  int64_t hostile_due = -1;
  int64_t later_due = -1;
  for (const nlohmann::json& timer : doc["timers"]) {
    const std::string name = timer.value("name", "");
    const int64_t due_in = timer.value("due_in_ms", INT64_MIN);
    due_times.push_back(due_in);
    if (name == kHostileTimerName) hostile_due = due_in;
    if (name == kLater) later_due = due_in;
    EXPECT_NE(kCancelled, name);
  }
  EXPECT_TRUE(std::is_sorted(due_times.begin(), due_times.end())) << doc;
  EXPECT_EQ(kSoonMs, hostile_due);
  EXPECT_EQ(kLaterMs, later_due);
}

TEST(TimerStatusPageInvalidUtf8Test, JsonReplacesBytesThatAreNoUtf8) {
  auto timer = MakeTimer("TimerPageTest::Bad\xff");
  GetDefaultTimer()->Schedule(timer, kLaterMs);
  nlohmann::json doc =
      nlohmann::json::parse(TimerStatusPage::Get()->GenerateJson(""));
  timer->Cancel();
  bool found = false;
  for (const nlohmann::json& entry : doc["timers"]) {
    found |= entry.value("name", "") == "TimerPageTest::Bad\xef\xbf\xbd";
  }
  EXPECT_TRUE(found) << doc;
}

TEST(TimerStatusPageSingletonTest, UriTitleAndOneInstance) {
  testing_http::ExpectSingletonPage<TimerStatusPage>("/timers", "Timers");
}

}  // namespace
}  // namespace varnelo
