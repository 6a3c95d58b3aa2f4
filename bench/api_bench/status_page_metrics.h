// Copyright the libvarnelo authors.
//
// The library's figures as the benchmarks read them: the sum of one
// metric's samples on the status page's Prometheus page, and the names of
// the calls that the page "/rpc" recorded.

#ifndef VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_
#define VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_

#include <string>
#include <string_view>
#include <vector>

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

// The body of the status page at 127.0.0.1:`port` under `path` (such as
// "/rpc/json"), without the HTTP header. Throws std::runtime_error when
// the page cannot be fetched.
std::string StatusPageBody(int port, std::string_view path);

// The names of the calls ("StorageService::read") that the JSON form of
// the page "/rpc" lists, in flight or finished, sorted. Throws
// std::runtime_error when `json` is no such page.
std::vector<std::string> RecordedRpcNames(std::string_view json);

}  // namespace varnelo::bench

#endif  // VARNELO_BENCH_API_BENCH_STATUS_PAGE_METRICS_H_
