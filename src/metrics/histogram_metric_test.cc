// Copyright the libvarnelo authors.

#include "metrics/histogram_metric.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;

TEST(HistogramMetricTest, BucketEdges) {
  HistogramMetric histogram("/test/histogram/edges", "",
                            metrics::MetricDescription::NO_UNIT, {0, 10, 20},
                            {});
  const struct {
    int64_t value;
    size_t bucket;
  } cases[] = {{-5, 0}, {0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {1000, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(histogram.BucketOf(c.value), c.bucket) << c.value;
  }
  histogram.Add(7, 3);
  EXPECT_EQ(histogram.BucketCount(0), 3);
  EXPECT_EQ(histogram.Sum(), 7);
  histogram.Remove(7, 3);
  EXPECT_EQ(histogram.BucketCount(0), 0);
  EXPECT_EQ(histogram.Sum(), 0);
}

TEST(HistogramMetricTest, FixedBounds) {
  EXPECT_EQ(DefaultLatencyBucketsNs().size(), 33u);
  EXPECT_EQ(DefaultLatencyBucketsNs()[1], 10000);
  EXPECT_EQ(DefaultLatencyBucketsNs()[32], 900000000000);
  EXPECT_EQ(DefaultLatencyBucketsUs()[21], 1000000);
  EXPECT_EQ(RpcProcessingTimeBucketsUs().size(), 27u);
  EXPECT_EQ(RpcProcessingTimeBucketsUs().back(), 1000000000);
  SizeHistogramMetric sizes("/test/histogram/sizes", "", {});
  std::vector<std::string> labels;
  for (size_t i = 0; i < sizes.bounds().size(); ++i) {
    labels.push_back(sizes.FormatBound(i));
  }
  EXPECT_THAT(labels, ::testing::ElementsAre("0 bytes", "4 KiB", "32 KiB",
                                             "128 KiB", "256 KiB", "1 MiB",
                                             "2 MiB", "8 MiB", "16 MiB"));
  EXPECT_EQ(sizes.FormatBound(9), "&infin;");
}

TEST(HistogramMetricTest, HtmlAndNotes) {
  LatencyHistogramMetric latency("/test/histogram/latency", "",
                                 {new MetricUpperLimit(6, 1000000)});
  latency.Add(1500000, 1);
  latency.Add(1500000, 1);
  latency.Add(25000000, 1);
  const std::string html = latency.ToKeyValueHtml()[0].value;
  EXPECT_THAT(html, HasSubstr(">1ms&hellip;2ms</td>"));
  EXPECT_THAT(html, HasSubstr(">20ms&hellip;30ms</td>"));
  EXPECT_THAT(html, HasSubstr(">2</td><td style=\"text-align: right\">1</td>"));
  ASSERT_EQ(latency.GetNotes().size(), 1u);
  EXPECT_EQ(latency.GetNotes()[0].text,
            "Value above limit of 1000000 current value: (20000000;30000000)");

  HistogramMetric empty("/test/histogram/empty", "",
                        metrics::MetricDescription::NO_UNIT, {0, 10}, {});
  const MetricHtmlRow row = empty.ToKeyValueHtml()[0];
  EXPECT_TRUE(row.is_zero);
  EXPECT_EQ(row.value,
            "<table><tr><td style=\"text-align: right\">Average</td></tr><tr>"
            "<td style=\"text-align: right\">0</td></tr></table>");
  empty.Add(1000, 1);
  EXPECT_THAT(empty.ToKeyValueHtml()[0].value,
              HasSubstr(">10&hellip;&infin;<"));
}

TEST(HistogramMetricTest, SampleEncoding) {
  HistogramMetric histogram("/test/histogram/sample", "",
                            metrics::MetricDescription::NO_UNIT, {0, 10, 100},
                            {});
  histogram.Add(5, 1);
  histogram.Add(50, 2);
  metrics::MetricStream stream;
  histogram.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::CounterMap& map = stream.sample(0).counter_map();
  EXPECT_THAT(map.entry_label_definition(), ::testing::ElementsAre(0, 10, 100));
  ASSERT_EQ(map.entry_size(), 3);
  EXPECT_EQ(map.entry(1).label(), 10);
  EXPECT_EQ(map.entry(1).count(), 2);
  EXPECT_EQ(map.sample_count(), 3);
  EXPECT_EQ(map.sample_sum(), 55);
  EXPECT_FALSE(stream.sample(0).has_double_value());
}

TEST(HistogramMetricTest, ScopeTimer) {
  LatencyHistogramMetric latency("/test/histogram/timer", "", {});
  { LatencyHistogramMetric::ScopeTimer timer(&latency); }
  {
    LatencyHistogramMetric::ScopeTimer timer(&latency);
    timer.Cancel();
  }
  int64_t total = 0;
  for (size_t i = 0; i < latency.bounds().size(); ++i) {
    total += latency.BucketCount(i);
  }
  EXPECT_EQ(total, 1);
}

TEST(FormatTest, DurationsAndLatencies) {
  EXPECT_EQ(MetricFormatDuration(0), "0ns");
  EXPECT_EQ(MetricFormatDuration(-5), "0ns");
  EXPECT_EQ(MetricFormatDuration(10000), "10us");
  EXPECT_EQ(MetricFormatDuration(1500000), "1ms 500us");
  EXPECT_EQ(MetricFormatLatency(1500000, 8), "  1.50ms");
  EXPECT_EQ(MetricFormatLatency(0, 8), "  0.00ns");
}

}  // namespace
}  // namespace varnelo
