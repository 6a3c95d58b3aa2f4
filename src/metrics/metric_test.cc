// Copyright the libvarnelo authors.

#include "metrics/metric.h"

#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/map_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class MetricsDisabledScope {
 public:
  MetricsDisabledScope() { SetMetricsDisabled(true); }
  ~MetricsDisabledScope() { SetMetricsDisabled(false); }
};

TEST(CounterMetricTest, IncrementResetAndDisable) {
  CounterMetric counter("/test/counter", "A counter", {});
  for (int i = 0; i < 3; ++i) counter.Increment();
  EXPECT_THAT(counter.ToKeyValue(), ElementsAre(Pair("/test/counter", "3")));
  metrics::MetricStream stream;
  counter.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 1);
  EXPECT_EQ(stream.sample(0).double_value(), 3.0);
  EXPECT_GT(stream.sample(0).timestamp_millis(), 0);
  EXPECT_FALSE(counter.ToKeyValueHtml()[0].is_zero);
  {
    MetricsDisabledScope disabled;
    counter.Increment();
    counter.Reset();
    EXPECT_EQ(counter.Get(), 3);
  }
  counter.Reset();
  EXPECT_EQ(counter.Get(), 0);
  EXPECT_TRUE(counter.ToKeyValueHtml()[0].is_zero);
}

TEST(GaugeMetricTest, MaximumAndNotes) {
  GaugeMetricWithStats gauge("/test/gauge_stats", "", {});
  gauge.Set(5);
  gauge.Set(3);
  EXPECT_THAT(gauge.ToKeyValue(),
              ElementsAre(Pair("/test/gauge_stats", "3"),
                          Pair("/test/gauge_stats_max", "5")));
  gauge.Reset();
  EXPECT_EQ(gauge.GetMax(), 3);
  gauge.IncrementBy(4);
  EXPECT_EQ(gauge.GetMax(), 7);

  GaugeMetric limited("/test/gauge_limited", "",
                      {new MetricUpperLimit(kLogWarning, 1000),
                       new MetricLowerLimit(kLogError, 10)});
  limited.Set(1500);
  ASSERT_EQ(limited.GetNotes().size(), 1u);
  EXPECT_EQ(limited.GetNotes()[0].level, kLogWarning);
  EXPECT_EQ(limited.GetNotes()[0].text,
            "Value above limit of 1000 current value: 1500");
  limited.Reset();  // a gauge keeps its value
  EXPECT_EQ(limited.Get(), 1500);
  limited.Set(0);
  limited.DecrementBy(1);
  EXPECT_THAT(limited.ToKeyValue(),
              ElementsAre(Pair("/test/gauge_limited", "-1")));
  // Negative values compare as huge unsigned numbers.
  ASSERT_EQ(limited.GetNotes().size(), 1u);
  EXPECT_EQ(limited.GetNotes()[0].text,
            "Value above limit of 1000 current value: 18446744073709551615");
}

TEST(StringMetricTest, TextsAndSets) {
  StringMetric text("/test/string", "");
  EXPECT_THAT(text.ToKeyValue(), ElementsAre(Pair("/test/string", "")));
  metrics::MetricStream none;
  text.GetData(&none);
  EXPECT_EQ(none.sample_size(), 0);
  text.Set("");
  metrics::MetricStream empty;
  text.GetData(&empty);
  ASSERT_EQ(empty.sample_size(), 1);
  EXPECT_EQ(empty.sample(0).text_value(), "");
  text.Set("<b>host</b>");
  EXPECT_EQ(text.ToKeyValueHtml()[0].value,
            "<pre>&lt;b&gt;host&lt;/b&gt;</pre>");

  StringSetMetric set("/test/string_set", "");
  set.Insert("b");
  set.Insert("a");
  set.Insert("a");
  EXPECT_THAT(set.ToKeyValue(), ElementsAre(Pair("/test/string_set", "a,b")));
  EXPECT_EQ(set.ToKeyValueHtml()[0].value, "<pre>a,\nb</pre>");
  metrics::MetricStream stream;
  set.GetData(&stream);
  EXPECT_EQ(stream.sample(0).text_value(), "a, b");
}

TEST(CallbackMetricTest, SampleFromCallback) {
  CallbackMetric number("/test/callback_number", "", [] {
    metrics::ValueSample sample;
    sample.set_double_value(1.5);
    sample.set_timestamp_millis(42);
    return sample;
  });
  EXPECT_THAT(number.ToKeyValue(),
              ElementsAre(Pair("/test/callback_number", "1.500000")));
  metrics::MetricStream stream;
  number.GetData(&stream);
  EXPECT_EQ(stream.sample(0).timestamp_millis(), 42);

  CallbackMetric nothing("/test/callback_nothing", "",
                         [] { return metrics::ValueSample(); });
  EXPECT_TRUE(nothing.ToKeyValue().empty());
  metrics::MetricStream one;
  nothing.GetData(&one);
  ASSERT_EQ(one.sample_size(), 1);
  EXPECT_GT(one.sample(0).timestamp_millis(), 0);
}

TEST(QualifierTest, SplitAndValidate) {
  EXPECT_THAT(SplitQualifiers("a=1"), ElementsAre("a=1"));
  EXPECT_THAT(SplitQualifiers("a=1,"), ElementsAre("a=1"));
  EXPECT_THAT(SplitQualifiers("a=1,b=2"), ElementsAre("a=1", "b=2"));
  EXPECT_THAT(SplitQualifiers(""), ElementsAre(""));
  ValidateQualifiers("a=x_y");
  EXPECT_EQ(SanitizePrometheusLabelName("volume-uuid"), "volume_uuid");
}

TEST(QualifierTest, BadQualifiersThrow) {
  for (const char* bad :
       {"", ",a=1", "a=1,,b=2", "a", "a_b=1", "a/b=1", "a:b=1"}) {
    EXPECT_THROW(ValidateQualifiers(bad), VarneloException) << bad;
  }
  // Values may hold "=", ":" and "/"; only "," breaks the list.
  ValidateQualifiers("rpc-target=tcp://host:32636/x=y");
  EXPECT_THROW(ValidateQualifiers("volume-uuid=tenant,dept"), VarneloException);
}

TEST(RegistryTest, SnapshotOrderQualifiersAndReRegistration) {
  {
    GaugeMetric b("/test/order/a_b", "", {});
    GaugeMetric a("/test/order/a/b", "", {});
    GaugeMetric c("/test/order/a", "", {});
    std::vector<std::string> names;
    for (const auto& [name, metric] : MetricRegistry::Get()->Snapshot()) {
      if (name.rfind("/test/order/", 0) == 0) names.push_back(name);
    }
    EXPECT_THAT(names, ElementsAre("/test/order/a", "/test/order/a/b",
                                   "/test/order/a_b"));
  }
  GaugeMetric again("/test/order/a", "", {});  // the name is free again
  MetricRegistry::Get()->AddGlobalQualifier("zz-test", "first");
  MetricRegistry::Get()->AddGlobalQualifier("zz-test", "second");
  const auto qualifiers = MetricRegistry::Get()->GetGlobalQualifiers();
  EXPECT_EQ(qualifiers.back(), "zz-test=first");

  metrics::MetricDescription description;
  SizeHistogramMetric sizes("/test/order/sizes", "", {});
  sizes.ToMetricDescription(&description);
  EXPECT_EQ(description.value_type(), 9);
  EXPECT_EQ(description.unit(), 1);
}

TEST(RegistryDeathTest, BadAndDuplicateNames) {
  EXPECT_DEATH(GaugeMetric("", "", {}), "Assertion has failed");
  EXPECT_DEATH(GaugeMetric("no/slash", "", {}),
               "Assertion has failed metric->name\\(\\)\\[0\\] == '/'");
  EXPECT_DEATH(GaugeMetric("/with-hyphen", "", {}), "Assertion has failed");
  GaugeMetric single_slash("/", "", {});
  EXPECT_DEATH(
      {
        GaugeMetric first("/test/duplicate", "", {});
        GaugeMetric second("/test/duplicate", "", {});
      },
      "");
}

TEST(ArrayMetricTest, RenderingsAndKeyCheck) {
  CounterArrayMetric<4> patterns(
      "/test/array", "",
      {"undecided", "random", "expecting sequential", "sequential"}, {});
  EXPECT_EQ(patterns.ToKeyValueHtml()[0].value, "<table></table>");
  patterns.IncrementBy(1, 2);
  patterns.IncrementBy(3, 7);
  EXPECT_THAT(patterns.ToKeyValue(),
              ElementsAre(Pair("/test/array",
                               "undecided=0 random=2 expecting sequential=0 "
                               "sequential=7 ")));
  metrics::MetricStream stream;
  patterns.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 4);
  EXPECT_EQ(stream.sample(2).qualifier(0), "expecting sequential");
  EXPECT_DEATH(patterns.IncrementBy(4, 1),
               "key out of range: 4 for array metric of size 4");
  EXPECT_DEATH(patterns.IncrementBy(-1, 1),
               "key out of range: -1 for array metric of size 4");

  GaugeArrayMetric<2> states("/test/array_states", "", {"A", "B"},
                             {new MetricUpperLimit(kLogDebug, 0)});
  states.Increment(1);
  ASSERT_EQ(states.GetNotes().size(), 1u);
  EXPECT_EQ(states.GetNotes()[0].text,
            "Value above limit of 0 current value: B=1");
}

TEST(MapMetricTest, CounterAndGaugeMaps) {
  GaugeMapMetric<std::string, 2> top("/test/map", "",
                                     metrics::MetricDescription::NO_UNIT,
                                     {"volume-uuid", "file"});
  top.Set({"v1", "<script>"}, 3);
  top.IncrementBy({"", ""}, -2);
  EXPECT_THAT(top.ToKeyValue(),
              ElementsAre(Pair(
                  "/test/map",
                  "volume-uuid:,file:=-2 volume-uuid:v1,file:<script>=3 ")));
  EXPECT_EQ(top.ToKeyValueHtml()[0].value,
            "<table><tr><td>volume-uuid=,file=</td><td>-2</td></tr>"
            "<tr><td>volume-uuid=v1,file=&lt;script&gt;</td><td>3</td></tr>"
            "</table>");
  metrics::MetricStream stream;
  top.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 2);
  EXPECT_EQ(stream.sample(0).qualifier_size(), 0);
  EXPECT_THAT(stream.sample(1).qualifier(),
              ElementsAre("volume-uuid=v1", "file=<script>"));
  top.Reset();  // a gauge map keeps its entries
  EXPECT_EQ(top.ToKeyValueHtml()[0].value.find("<table></table>"),
            std::string::npos);
  CounterMapMetric<std::string, 1> pool(
      "/test/map_counter", "", metrics::MetricDescription::COUNTER,
      metrics::MetricDescription::NO_UNIT, {"pool"});
  pool.Increment({"default"});
  pool.Reset();
  EXPECT_EQ(pool.ToKeyValueHtml()[0].value, "<table></table>");
}

TEST(MetricsConcurrentTest, CountersAndHistogramsFromManyThreads) {
  CounterMetric counter("/test/concurrent_counter", "", {});
  LatencyHistogramMetric histogram("/test/concurrent_histogram", "", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.Increment();
        histogram.Add(i, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Get(), 80000);
  int64_t total = 0;
  for (size_t i = 0; i < histogram.bounds().size(); ++i) {
    total += histogram.BucketCount(i);
  }
  EXPECT_EQ(total, 80000);
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

TEST(QualifiedMetricTest, EntriesSamplesAndReset) {
  DynamicQualifiedCounterMetric counter("/test/qualified", "");
  EXPECT_TRUE(counter.ToKeyValue().empty());
  EXPECT_EQ(counter.ToKeyValueHtml()[0].value, "<table></table>");
  EXPECT_TRUE(counter.ToKeyValueHtml()[0].is_zero);
  counter.IncrementBy("a=x", 3);
  counter.IncrementBy("a=y,b=z", 1);
  counter.IncrementBy("b=z,a=y", 1);
  EXPECT_EQ(counter.Get("a=x"), 3);
  EXPECT_EQ(counter.Get("a=y,b=z"), 1);
  metrics::MetricStream stream;
  counter.GetData(&stream);
  ASSERT_EQ(stream.sample_size(), 3);
  bool found = false;
  for (const auto& sample : stream.sample()) {
    if (sample.qualifier_size() == 2 && sample.qualifier(0) == "a=y") {
      EXPECT_EQ(sample.qualifier(1), "b=z");
      EXPECT_EQ(sample.double_value(), 1.0);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  counter.Reset();
  EXPECT_EQ(counter.Get("a=x"), 0);

  DynamicQualifiedGaugeMetric gauge("/test/qualified_gauge", "");
  gauge.Set("code=5", 7);
  gauge.Decrement("code=5");
  EXPECT_EQ(gauge.Get("code=5"), 6);
  EXPECT_THROW(gauge.Set("a_b=1", 1), VarneloException);
}

// A qualifier value is often a peer's or a user's text (a volume name, a
// target address). One holding "," is refused by every operation, which
// changes nothing, and the metric goes on working.
TEST(QualifiedMetricTest, ValueWithCommaIsAnErrorForTheCaller) {
  DynamicQualifiedCounterMetric counter("/test/qualified_outside", "");
  DynamicQualifiedGaugeMetric gauge("/test/qualified_outside_gauge", "");
  const std::string from_peer = "volume-uuid=vol,ume\n";
  EXPECT_THROW(counter.IncrementBy(from_peer, 1), VarneloException);
  EXPECT_THROW(counter.Get(from_peer), VarneloException);
  EXPECT_THROW(gauge.Set(from_peer, 5), VarneloException);
  EXPECT_THROW(gauge.Decrement(from_peer), VarneloException);
  EXPECT_THROW(gauge.DecrementBy(from_peer, 2), VarneloException);
  EXPECT_EQ(counter.ToKeyValueHtml()[0].value, "<table></table>");
  metrics::MetricStream stream;
  gauge.GetData(&stream);
  EXPECT_EQ(stream.sample_size(), 0);

  // The message names the list with its control bytes escaped.
  try {
    counter.IncrementBy(from_peer, 1);
    ADD_FAILURE() << "accepted";
  } catch (const VarneloException& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("volume-uuid=vol,ume\\x0a"));
  }

  counter.IncrementBy("volume-uuid=vol:ume/x=y", 2);
  EXPECT_EQ(counter.Get("volume-uuid=vol:ume/x=y"), 2);
}

}  // namespace
}  // namespace varnelo
