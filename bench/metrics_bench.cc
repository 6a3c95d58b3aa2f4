// Copyright the libvarnelo authors.
//
// Hot paths of logging and metrics: counter increments and histogram adds
// from many threads, and a log statement below the level threshold.

#include <benchmark/benchmark.h>

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "util/logging/logging.h"

namespace varnelo {
namespace {

CounterMetric& BenchCounter() {
  static CounterMetric counter("/bench/counter", "Benchmark counter", {});
  return counter;
}

LatencyHistogramMetric& BenchHistogram() {
  static LatencyHistogramMetric histogram("/bench/latency",
                                          "Benchmark histogram", {});
  return histogram;
}

void BM_CounterIncrement(benchmark::State& state) {
  CounterMetric& counter = BenchCounter();
  for (auto _ : state) counter.Increment();
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(8);

void BM_HistogramAdd(benchmark::State& state) {
  LatencyHistogramMetric& histogram = BenchHistogram();
  int64_t value = 0;
  for (auto _ : state) {
    histogram.Add(value, 1);
    value = (value + 7919) % 50000000;  // spreads over the first buckets
  }
}
BENCHMARK(BM_HistogramAdd)->Threads(1)->Threads(8);

void BM_LogBelowThreshold(benchmark::State& state) {
  Logging::Get()->SetLevel(kLogWarning);  // Debug is not produced
  int64_t i = 0;
  for (auto _ : state) {
    VN_LOG(kLogDebug) << "never formatted " << i;
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_LogBelowThreshold);

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
