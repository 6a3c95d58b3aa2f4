// Copyright the libvarnelo authors.
//
// The library's figures as the benchmarks read them: the sum of one
// metric's samples on the status page's Prometheus page.

#ifndef VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_
#define VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_

#include <string_view>

namespace varnelo::bench {

// The value of a text-format sample line after its metric name. The
// library's page writes "name {labels} value timestamp": the blank and the
// labels (whose quoted values may hold blanks and braces) are skipped, and
// the timestamp after the value is not read.
double SampleValue(std::string_view rest);

// The sum of every sample of `metric` on the Prometheus page of the status
// page at 127.0.0.1:`port`. Throws std::runtime_error when the page cannot
// be fetched.
double MetricSum(int port, std::string_view metric);

}  // namespace varnelo::bench

#endif  // VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_
