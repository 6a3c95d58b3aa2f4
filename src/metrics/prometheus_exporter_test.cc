// Copyright the libvarnelo authors.

#include "metrics/prometheus_exporter.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/map_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metrics_status_page.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPromtool[] = "/usr/bin/promtool";

// Feeds the text to "promtool check metrics"; returns its exit status and
// output.
int CheckWithPromtool(const std::string& text, std::string* output) {
  char path[] = "/tmp/varnelo_prometheus_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string command =
      std::string(kPromtool) + " check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output->append(buffer, n);
  }
  const int status = pclose(pipe);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, Metric*> Only(std::initializer_list<Metric*> metrics) {
  std::map<std::string, Metric*> out;
  for (Metric* metric : metrics) out[metric->name()] = metric;
  return out;
}

TEST(PrometheusNamesTest, IdiomaticAndLegacy) {
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic(
                "/client/read(x)", metrics::MetricDescription::NO_UNIT),
            "varnelo_client_read_x_");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic(
                "/rpc/time", metrics::MetricDescription::NANOSECONDS),
            "varnelo_rpc_time_nanos");
  EXPECT_EQ(ConvertToPrometheusMetricNameIdiomatic(
                "/a.b c", metrics::MetricDescription::BYTES),
            "varnelo_a_b_c_bytes");
  EXPECT_EQ(ConvertToPrometheusMetricNameLegacy("/client/read(x)"),
            "client:read_x_");
  EXPECT_EQ(EscapePrometheusLabelValue("a\"b\\c\nd\r\ne"),
            "a\\\"b\\\\c\\nd\\ne");
}

TEST(PrometheusExporterTest, BlocksOfEachKind) {
  CounterMetric counter("/test/prom/counter", "Line one\nline \\two", {});
  counter.IncrementBy(3);
  StringMetric text("/test/prom/text", "Text");
  text.Set("x\"y");
  HistogramMetric histogram("/test/prom/histogram", "H",
                            metrics::MetricDescription::NO_UNIT, {0, 10, 100},
                            {});
  histogram.Add(5, 1);
  histogram.Add(50, 2);
  histogram.Add(500, 3);
  GaugeMapMetric<std::string, 1> empty(
      "/test/prom/empty", "E", metrics::MetricDescription::NO_UNIT, {"pool"});
  const std::string out = RenderPrometheusText(
      Only({&counter, &text, &histogram, &empty}), {}, false);
  EXPECT_THAT(out,
              HasSubstr("# HELP varnelo_test_prom_counter Line one\\nline "
                        "\\\\two\n# TYPE varnelo_test_prom_counter counter\n"
                        "varnelo_test_prom_counter "));
  EXPECT_THAT(out, HasSubstr(" 3.000000 "));
  EXPECT_THAT(out, HasSubstr("# # TYPE varnelo_test_prom_text string\n"
                             "# varnelo_test_prom_text \"x\\\"y\" "));
  EXPECT_THAT(out,
              HasSubstr("varnelo_test_prom_histogram_bucket{le=\"10\"} 1 "));
  EXPECT_THAT(out,
              HasSubstr("varnelo_test_prom_histogram_bucket{le=\"100\"} 3 "));
  EXPECT_THAT(out,
              HasSubstr("varnelo_test_prom_histogram_bucket{le=\"+Inf\"} 6 "));
  EXPECT_THAT(out, HasSubstr("varnelo_test_prom_histogram_sum 555 "));
  EXPECT_THAT(out, HasSubstr("varnelo_test_prom_histogram_count 6 "));
  EXPECT_THAT(out, Not(HasSubstr("empty")));
}

TEST(PrometheusExporterTest, FoldedNamesAreMadeUnique) {
  GaugeMetric slash("/test/fold/a/b", "", {});
  GaugeMetric underscore("/test/fold/a_b", "", {});
  HistogramMetric histogram("/test/fold/h", "",
                            metrics::MetricDescription::NO_UNIT, {0}, {});
  GaugeMetric clash("/test/fold/h/sum", "", {});
  const std::string out = RenderPrometheusText(
      Only({&slash, &underscore, &histogram, &clash}), {}, false);
  EXPECT_THAT(out, HasSubstr("# TYPE varnelo_test_fold_a_b gauge\n"));
  EXPECT_THAT(out, HasSubstr("# TYPE varnelo_test_fold_a_b_2 gauge\n"));
  EXPECT_THAT(out, HasSubstr("# TYPE varnelo_test_fold_h_sum_2 gauge\n"));
}

TEST(PrometheusExporterTest, LabelsFromQualifiers) {
  CounterArrayMetric<2> array("/test/prom/array", "", {"ALIVE", "DEAD"}, {});
  array.Increment(0);
  GaugeMapMetric<std::string, 2> map("/test/prom/map", "",
                                     metrics::MetricDescription::BYTES,
                                     {"volume-uuid", "client-uuid"});
  map.Set({"v=1", "dup"}, 4);
  map.Set({"v2", "dup"}, 5);
  const std::string out = RenderPrometheusText(
      Only({&array, &map}), {"client-uuid=c\"1", "a=b=c"}, false);
  EXPECT_THAT(out, HasSubstr("varnelo_test_prom_array {client_uuid=\"c\\\"1\","
                             "key=\"ALIVE\"} 1.000000 "));
  // A qualifier with two "=" gives no label; a repeated label name is
  // written once.
  EXPECT_THAT(out,
              HasSubstr("varnelo_test_prom_map_bytes {client_uuid=\"c\\\"1\"} "
                        "4.000000"));
  EXPECT_THAT(out,
              HasSubstr("varnelo_test_prom_map_bytes {client_uuid=\"c\\\"1\","
                        "volume_uuid=\"v2\"} 5.000000"));
}

TEST(PrometheusExporterTest, WholeRegistryPassesPromtool) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "no promtool";
  MetricRegistry::Get()->AddGlobalQualifier("hostname", "host\nname");
  CounterMetric counter("/test/promtool/counter", "Counts\nthings", {});
  counter.Increment();
  GaugeMetric gauge("/test/promtool/gauge", "G",
                    metrics::MetricDescription::MILLISECONDS,
                    {new MetricUpperLimit(kLogWarning, 0)});
  gauge.Set(7);
  GaugeMetric folded("/test/promtool/gauge_millis", "", {});
  StringMetric text("/test/promtool/text", "T");
  text.Set("value");
  LatencyHistogramMetric latency("/test/promtool/latency", "L", {});
  latency.Add(1500000, 1);
  SizeHistogramMetric sizes("/test/promtool/sizes", "S", {});
  GaugeArrayMetric<2> states("/test/promtool/states", "", {"A B", "C"}, {});
  GaugeMapMetric<std::string, 1> pools("/test/promtool/pools", "",
                                       metrics::MetricDescription::NO_UNIT,
                                       {"pool"});
  pools.Set({"default"}, 3);
  DynamicQualifiedCounterMetric qualified("/test/promtool/qualified", "Q");
  qualified.IncrementBy("volume-uuid=v1,rpc-target=host:1", 2);
  CallbackMetric callback("/test/promtool/callback", "", [] {
    metrics::ValueSample sample;
    sample.set_double_value(0.0 / 0.0);
    return sample;
  });
  std::string output;
  const std::string text_out = RenderPrometheusText();
  const int status = CheckWithPromtool(text_out, &output);
  // promtool parses the whole text (a parse error exits 1) and remarks on
  // names and help texts (exit 3). The test's own metrics ask for remarks
  // (a counter without "_total", a type in a name, no help text); the
  // library's metrics draw none.
  EXPECT_EQ(3, status) << output << "\n" << text_out;
  EXPECT_THAT(output, Not(HasSubstr("error while linting"))) << text_out;
  const std::string remarks[] = {
      " no help text",
      " counter metrics should have \"_total\" suffix",
      " metric name should not include type 'counter'",
      " metric name should not include type 'gauge'",
  };
  std::istringstream lines(output);
  std::string line;
  int remarked = 0;
  while (std::getline(lines, line)) {
    ++remarked;
    EXPECT_EQ(0u, line.find("varnelo_test_promtool_")) << line;
    EXPECT_TRUE(std::any_of(std::begin(remarks), std::end(remarks),
                            [&](const std::string& r) {
                              return line.size() > r.size() &&
                                     line.compare(line.size() - r.size(),
                                                  r.size(), r) == 0;
                            }))
        << line;
  }
  EXPECT_EQ(9, remarked) << output;
}

TEST(MetricsPageTest, RowsClassesAndHighlighting) {
  CounterMetric zero("/test/page/zero", "Zero <desc>", {});
  GaugeMetric warned("/test/page/warned", "",
                     metrics::MetricDescription::MILLISECONDS,
                     {new MetricUpperLimit(kLogWarning, 1)});
  warned.Set(5);
  const std::string page = RenderMetricsTable(Only({&zero, &warned}), false);
  EXPECT_THAT(page,
              HasSubstr("<tr class=\"mainTable zero\"><td title=\"Zero "
                        "&lt;desc&gt;\">/test/page/zero</td><td>0</td></tr>"));
  EXPECT_THAT(page, HasSubstr("<h2>Highlighted Metrics</h2>"));
  EXPECT_THAT(page,
              HasSubstr("<tr class=\"mainTable Warning\"><td title=\"\">"
                        "/test/page/warned&nbsp;(ms)<ul class=\"notelist\">"
                        "<li>Warning: Value above limit of 1 current value: "
                        "5</li></ul></td><td>5</td></tr>"));
  EXPECT_THAT(RenderMetricsTable(Only({&zero, &warned}), true),
              Not(HasSubstr("Highlighted")));
  EXPECT_THAT(RenderMetricsTable({}, false),
              ::testing::EndsWith("Toggle empty metrics</a><table "
                                  "class=\"mainTable\">\n</table>"));
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

TEST(MetricsPageTest, ResetAndDisabled) {
  CounterMetric counter("/test/page/reset", "", {});
  counter.Increment();
  MetricsStatusPage* page = MetricsStatusPage::Get();
  EXPECT_EQ(page->GetUri(), "/metrics");
  EXPECT_EQ(page->GenerateStatusPage("/reset"),
            "Called reset on all registered metrics.");
  EXPECT_EQ(counter.Get(), 0);
  SetMetricsDisabled(true);
  EXPECT_EQ(page->GenerateStatusPage(""), "Metrics are disabled.");
  SetMetricsDisabled(false);
  EXPECT_THAT(page->GenerateStatusPage(""), HasSubstr("/test/page/reset"));
  EXPECT_EQ(PrometheusMetricsExporterPage::Get()->GetFormat(""), kText);
  EXPECT_TRUE(PrometheusMetricsExporterPage::Get()->IsHidden());
}

// The application's random sequence belongs to the application.
TEST(MetricsPageTest, RenderingLeavesTheApplicationsRandStateAlone) {
  srand(12345);
  const int expected_first = rand();
  const int expected_second = rand();
  srand(12345);
  EXPECT_EQ(rand(), expected_first);
  LatencyHistogramMetric latency("/test/page/rand", "", {});
  latency.Add(5, 1);
  RenderPrometheusText();
  MetricsStatusPage::Get()->GenerateStatusPage("");
  EXPECT_EQ(rand(), expected_second);
}

}  // namespace
}  // namespace varnelo
