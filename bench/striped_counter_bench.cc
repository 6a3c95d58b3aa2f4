// Copyright the libvarnelo authors.
//
// Cost of counting from many threads at once: the striped counter against
// one shared atomic.

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "base/striped_counter.h"

namespace {

varnelo::StripedCounter striped;
std::atomic<int64_t> shared{0};

void BM_StripedCounterAdd(benchmark::State& state) {
  for (auto _ : state) striped.Add(1);
  if (state.thread_index() == 0) benchmark::DoNotOptimize(striped.Sum());
}
BENCHMARK(BM_StripedCounterAdd)->ThreadRange(1, 16)->UseRealTime();

void BM_SharedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedAtomicAdd)->ThreadRange(1, 16)->UseRealTime();

void BM_StripedCounterSum(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(striped.Sum());
}
BENCHMARK(BM_StripedCounterSum);

}  // namespace

BENCHMARK_MAIN();
