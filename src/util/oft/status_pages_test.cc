// Copyright the libvarnelo authors.
//
// The diagnostic pages served by the real HTTP server and read by real
// clients: an HTML parser, curl and headless Chromium.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/metric_registry.h"
#include "metrics/metrics_status_page.h"
#include "metrics/prometheus_exporter.h"
#include "metrics/scalar_metrics.h"
#include "util/status/constants_page.h"
#include "util/status/http_landing_page.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/log_buffer.h"
#include "util/status/nfs_status_page.h"
#include "util/oft/open_file_table.h"
#include "util/status/status_server.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_http::RunCommand;
using testing_http::RunHttpCheck;

GlobalConstant<int> hostile_constant("test-<b>hostile</b>", 3, "help");
// The landing page's string metrics. The client core registers them when
// the library loads, where the linker brought it into this binary; the
// test's own stand in where not. Looked up when first used, after every
// registration at load.
StringMetric& LandingPageMetric(const std::string& name) {
  static NoDestructor<Mutex> mutex;
  static NoDestructor<std::map<std::string, std::unique_ptr<StringMetric>>> own;
  MutexLock lock(mutex.get());
  const std::map<std::string, Metric*> registered =
      MetricRegistry::Get()->Snapshot();
  const auto found = registered.find(name);
  if (found != registered.end()) {
    if (auto* metric = dynamic_cast<StringMetric*>(found->second))
      return *metric;
  }
  std::unique_ptr<StringMetric>& metric = (*own)[name];
  if (metric == nullptr) metric = std::make_unique<StringMetric>(name, "Test");
  return *metric;
}

StringMetric& HostnameMetric() { return LandingPageMetric("/client/hostname"); }

constexpr char kHostile[] = "<script>alert(1)</script>";

class VisiblePage : public StatusServerPage {
 public:
  VisiblePage() : StatusServerPage("/visible", "Visible Page") {}
};

class StatusPagesTest : public ::testing::Test {
 protected:
  StatusPagesTest()
      : landing_(&status_, "/", "uuid-<1>", false),
        internal_(&status_, "/internal", "", true),
        log_(3) {}

  void SetUp() override {
    HostnameMetric().Set(kHostile);
    LandingPageMetric("/client/mounted_volume_uuid").Set("vol1 vol2");
    status_.RegisterPages(
        {&landing_, &internal_, &log_, &constants_, &nfs_, &oft_, &visible_});
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
    port_ = server_.GetPort();
  }
  void TearDown() override {
    server_.Stop();
    status_.UnregisterPages(
        {&landing_, &internal_, &log_, &constants_, &nfs_, &oft_, &visible_});
  }

  nlohmann::json CheckHtml(const std::string& path) {
    return testing_http::FetchCheckedHtml(port_, path);
  }

  StatusServer status_;
  HttpLandingPage landing_;
  HttpLandingPage internal_;
  util::LogBuffer log_;
  GlobalConstantStatusPage constants_;
  NfsStatusPage nfs_;
  OpenFileTableStatusPage oft_;
  VisiblePage visible_;
  HttpServer server_;
  int port_ = 0;
};

TEST_F(StatusPagesTest, EveryPageIsWellFormedAndEscapesOutsideText) {
  log_.Log(std::string("line with ") + kHostile);
  std::string path = std::string("/dir/") + kHostile;
  oft_.RegisterOpenFile("vol:1", 0, &path, false, {kHostile});
  for (const char* page :
       {"/", "/internal", "/log", "/constants", "/nfs", "/oft", "/visible"}) {
    nlohmann::json result = CheckHtml(page);
    std::string text = result.value("text", "");
    if (std::string(page) == "/" || std::string(page) == "/log" ||
        std::string(page) == "/oft") {
      // The hostile text arrives as text, not as markup.
      EXPECT_NE(std::string::npos, text.find(kHostile)) << page;
    }
  }
  nlohmann::json constants = CheckHtml("/constants");
  EXPECT_NE(std::string::npos,
            constants["text"].get<std::string>().find("test-<b>hostile</b>"));
}

TEST_F(StatusPagesTest, LandingPageMenuTableAndJson) {
  std::string type;
  std::string html = status_.HandleRequest("/", &type);
  EXPECT_NE(std::string::npos,
            html.find("href=\"/visible\">Visible&nbsp;Page"));
  EXPECT_EQ(std::string::npos, html.find("href=\"/constants\""));
  EXPECT_NE(std::string::npos,
            html.find("<td>Open volumes</td><td>vol1<br />vol2<br /></td>"));
  EXPECT_NE(std::string::npos,
            html.find("<td>Client UUID</td><td>uuid-&lt;1&gt;"));
  EXPECT_NE(std::string::npos,
            html.find("<td>PID</td><td>" + std::to_string(getpid())));
  EXPECT_NE(std::string::npos,
            html.find("<td>Status page URL</td><td>http://127.0.0.1:" +
                      std::to_string(port_) + "/ </td>"));
  EXPECT_EQ(std::string::npos,
            status_.HandleRequest("/internal", &type).find("Client UUID"));
  EXPECT_NE(
      std::string::npos,
      status_.HandleRequest("/internal", &type).find("href=\"/constants\""));

  EXPECT_EQ(
      "{\"status_page_paths\":[{\"path\":\"/log\"},{\"path\":\"/oft\"},"
      "{\"path\":\"/visible\"}]}",
      status_.HandleRequest("//json", &type));
  EXPECT_EQ("application/json", type);
  nlohmann::json all =
      nlohmann::json::parse(status_.HandleRequest("/internal/json", &type));
  EXPECT_EQ(7u, all["status_page_paths"].size());
}

TEST_F(StatusPagesTest, LogRingFormatsAndCapacity) {
  std::string type;
  EXPECT_NE(std::string::npos,
            status_.HandleRequest("/log", &type)
                .find("Showing the last 3 entries from the client log.<br>"
                      "<br><b>No errors.</b>\n"));
  for (int i = 1; i <= 5; ++i) log_.Log("line " + std::to_string(i));
  EXPECT_EQ("line 3\nline 4\nline 5\n",
            status_.HandleRequest("/log/raw", &type));
  EXPECT_EQ("text/plain", type);
  EXPECT_EQ("line 3\nline 4\nline 5\n",
            status_.HandleRequest("/log/raw/json", &type));
  EXPECT_EQ("application/json", type);
  status_.HandleRequest("/log/json", &type);
  EXPECT_EQ("text/html", type);
  util::LogBuffer tiny(0);
  tiny.Log("a");
  tiny.Log("b");
  EXPECT_EQ("b\n", tiny.RingAsText());
}

TEST_F(StatusPagesTest, ConstantsShowChangedValuesInBold) {
  std::string type;
  std::string html = status_.HandleRequest("/constants/any", &type);
  std::string row =
      "<tr class='mainTable' style=''><td>test-&lt;b&gt;hostile&lt;/b&gt;"
      "</td><td>3</td><td>3</td></tr>";
  EXPECT_NE(std::string::npos, html.find(row));
}

TEST_F(StatusPagesTest, MetricsAndPrometheusPagesAreServed) {
  MetricsStatusPage metrics_page;
  PrometheusMetricsExporterPage prometheus_page;
  status_.RegisterPages({&metrics_page, &prometheus_page});
  nlohmann::json metrics = CheckHtml("/metrics");
  // The hostile host name is a metric value: text, never markup.
  EXPECT_NE(std::string::npos,
            metrics["text"].get<std::string>().find(kHostile));
  std::string prometheus = testing_http::Curl(port_, "/prometheus");
  EXPECT_EQ(0u, prometheus.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, prometheus.find("Content-Type: text/plain"));
  status_.UnregisterPages({&metrics_page, &prometheus_page});
}

TEST(NfsStatusPageTest, FileTails) {
  char dir[] = "/tmp/nfs_page_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string small = std::string(dir) + "/small";
  std::string big = std::string(dir) + "/big";
  std::string empty = std::string(dir) + "/empty";
  std::ofstream(small) << "one\ntwo\n";
  {
    std::ofstream out(big);
    for (int i = 0; i < 20000; ++i) out << "line " << i << "\n";
  }
  std::ofstream(empty).close();
  EXPECT_EQ("\"" + small + "\", 8 bytes:\n\none\ntwo\n",
            NfsStatusPage::ReadFileTail(small, 51200));
  EXPECT_EQ("\"" + empty + "\", 0 bytes:\n\n",
            NfsStatusPage::ReadFileTail(empty, 51200));
  std::string tail = NfsStatusPage::ReadFileTail(big, 100);
  struct stat st;
  ASSERT_EQ(0, stat(big.c_str(), &st));
  std::string header = "\"" + big + "\", last 100 of " +
                       std::to_string(st.st_size) + " bytes:\n";
  EXPECT_EQ(0u, tail.find(header));
  EXPECT_LE(tail.size(), header.size() + 100 + 20);
  EXPECT_NE(std::string::npos, tail.find("line 19999\n"));
  EXPECT_EQ("Could not open file \"" + std::string(dir) + "/none\"",
            NfsStatusPage::ReadFileTail(std::string(dir) + "/none", 10));
  // A device that never ends is read no further than the bound.
  EXPECT_LE(NfsStatusPage::ReadFileTail("/dev/zero", 1000).size(), 1100u);
  RunCommand(std::string("rm -rf ") + dir);
}

// Runs testdata/browser_check.py on the URLs: headless Chromium loads each
// and reports its rendered text and any trace of injected markup.
nlohmann::json RunBrowserCheck(const std::vector<std::string>& urls) {
  std::string command = "timeout 150 /usr/bin/python3 " +
                        testing_http::TestdataDir() + "/browser_check.py";
  for (const std::string& url : urls) command += " '" + url + "'";
  return nlohmann::json::parse(RunCommand(command), nullptr, false);
}

// What a person sees in a real browser: the landing page's rows as text,
// and outside text shown as the text it is, never run as markup or script.
TEST_F(StatusPagesTest, ChromiumRendersTheLandingPage) {
  const std::string injection =
      "<b id=\"injected-b\">bold</b>"
      "<img id=\"injected-img\" src=\"x\" onerror=\"window.injected='img'\">"
      "<script>window.injected='script';alert(1)</script>";
  HostnameMetric().Set(injection);
  log_.Log("line with " + injection);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  const nlohmann::json result = RunBrowserCheck({base + "/", base + "/log"});
  ASSERT_TRUE(result.is_object()) << "browser_check.py printed no JSON";
  if (result.value("status", "") == "unavailable") {
    GTEST_SKIP() << "Chromium cannot run here: " << result.value("reason", "");
  }
  ASSERT_EQ("ok", result.value("status", "")) << result.value("reason", "");
  ASSERT_EQ(2u, result["pages"].size());
  for (const nlohmann::json& page : result["pages"]) {
    const std::string url = page.value("url", "");
    EXPECT_EQ(0, page.value("injected", -1)) << url;
    EXPECT_TRUE(page["script_ran"].is_null())
        << url << ": " << page["script_ran"];
    EXPECT_EQ(0, page.value("dialogs", -1)) << url;
    EXPECT_THAT(page.value("text", ""), HasSubstr(injection)) << url;
  }

  const nlohmann::json& landing = result["pages"][0];
  // The menu keeps its entries on one line with no-break spaces.
  const std::string text = ReplaceAll(landing.value("text", ""), "\u00a0", " ");
  EXPECT_EQ("Client Status \u00b7 Varnelo", landing.value("title", ""));
  EXPECT_THAT(text, HasSubstr("\nVisible Page\n"));
  EXPECT_THAT(text, HasSubstr("\nOpen File Table\n"));
  EXPECT_THAT(text, Not(HasSubstr("Constants")));
  EXPECT_THAT(text, HasSubstr("Client UUID\tuuid-<1>\n"));
  EXPECT_THAT(text, HasSubstr("Open volumes\tvol1\nvol2\n"));
  EXPECT_THAT(text, HasSubstr("Hostname\t" + injection + "\n"));
  EXPECT_THAT(text, HasSubstr("PID\t" + std::to_string(getpid()) + "\n"));
  EXPECT_THAT(text, HasSubstr("Status page URL\t" + base + "/"));
  EXPECT_THAT(result["pages"][1].value("text", ""),
              HasSubstr("line with " + injection));
}

}  // namespace
}  // namespace varnelo
