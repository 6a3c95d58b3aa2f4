// Copyright the libvarnelo authors.
//
// The hot concurrency primitives: striped hash-map look-ups from many
// threads, an uncontended mutex, and queue hand-offs.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "threads/concurrent_hashmap.h"
#include "threads/concurrent_queue.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

constexpr uint32_t kKeys = 100000;

ConcurrentHashmap<uint32_t, int64_t>* SharedMap() {
  static auto* map = [] {
    auto* m = new ConcurrentHashmap<uint32_t, int64_t>(256);
    for (uint32_t i = 0; i < kKeys; ++i) m->Insert(i, i);
    return m;
  }();
  return map;
}

// Look-ups of spread keys: threads mostly take different stripes.
void BM_HashmapFindSpread(benchmark::State& state) {
  auto* map = SharedMap();
  uint32_t key = static_cast<uint32_t>(state.thread_index()) * 7919;
  int64_t value = 0;
  for (auto _ : state) {
    key = (key + 104729) % kKeys;
    benchmark::DoNotOptimize(map->Find(key, &value));
  }
}
BENCHMARK(BM_HashmapFindSpread)->ThreadRange(1, 8)->UseRealTime();

// Every thread hits the same key: one stripe under full contention.
void BM_HashmapUpdateHotKey(benchmark::State& state) {
  auto* map = SharedMap();
  for (auto _ : state) {
    map->Update(42, [](int64_t* v) { ++*v; });
  }
}
BENCHMARK(BM_HashmapUpdateHotKey)->ThreadRange(1, 8)->UseRealTime();

void BM_MutexLockUncontended(benchmark::State& state) {
  Mutex mutex;
  for (auto _ : state) {
    MutexLock lock(&mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUncontended);

void BM_QueuePushTryPop(benchmark::State& state) {
  static ConcurrentQueue<int64_t> queue(80);
  int64_t item = 0;
  for (auto _ : state) {
    queue.Push(item);
    benchmark::DoNotOptimize(queue.TryPop(&item));
  }
}
BENCHMARK(BM_QueuePushTryPop)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
