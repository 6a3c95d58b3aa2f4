// Copyright the libvarnelo authors.
//
// CRC-32C and CRC-32 throughput beside ISA-L's own routines, over a data
// block and a large message.

#include <isa-l/crc.h>

#include <random>
#include <vector>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "benchmark/benchmark.h"

// ISA-L's per-instruction-set CRC-32C variants, exported but not declared
// in its header: the SSE4.2 + PCLMULQDQ one and the AVX-512 one, to compare
// with on the processors each dispatch would pick.
extern "C" unsigned int crc32_iscsi_01(unsigned char* buffer, int len,
                                       unsigned int init_crc);
extern "C" unsigned int crc32_iscsi_by16_10(unsigned char* buffer, int len,
                                            unsigned int init_crc);

namespace varnelo {
namespace {

std::vector<unsigned char> RandomBuffer(size_t n) {
  std::mt19937 rng(42);
  std::vector<unsigned char> buffer(n);
  for (auto& b : buffer) b = static_cast<unsigned char>(rng());
  return buffer;
}

template <typename Fn>
void RunCrc(benchmark::State& state, Fn fn) {
  const auto buffer = RandomBuffer(static_cast<size_t>(state.range(0)));
  const int len = static_cast<int>(buffer.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(buffer.data(), len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_Crc32c(benchmark::State& state) {
  RunCrc(state, [](const unsigned char* p, int n) { return Crc32c(p, n); });
}
void BM_Crc32cAccelerated(benchmark::State& state) {
  if (!HasCrc32cAcceleration()) {
    state.SkipWithError("no SSE4.2/PCLMULQDQ");
    return;
  }
  RunCrc(state, [](const unsigned char* p, int n) {
    return ~Crc32cAccelerated(p, n, 0xFFFFFFFF);
  });
}
void BM_IsalCrc32Iscsi(benchmark::State& state) {
  RunCrc(state, [](const unsigned char* p, int n) {
    return ~crc32_iscsi(const_cast<unsigned char*>(p), n, 0xFFFFFFFF);
  });
}
void BM_IsalCrc32IscsiSse(benchmark::State& state) {
  RunCrc(state, [](const unsigned char* p, int n) {
    return ~crc32_iscsi_01(const_cast<unsigned char*>(p), n, 0xFFFFFFFF);
  });
}
void BM_IsalCrc32IscsiAvx512(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no AVX-512");
    return;
  }
  RunCrc(state, [](const unsigned char* p, int n) {
    return ~crc32_iscsi_by16_10(const_cast<unsigned char*>(p), n, 0xFFFFFFFF);
  });
}
void BM_Crc32(benchmark::State& state) {
  RunCrc(state, [](const unsigned char* p, int n) { return Crc32(p, n); });
}
void BM_Crc32AndCopy(benchmark::State& state) {
  std::vector<unsigned char> destination(static_cast<size_t>(state.range(0)));
  RunCrc(state, [&destination](const unsigned char* p, int n) {
    return Crc32AndCopy(destination.data(), p, n);
  });
}
void BM_IsalCrc32GzipRefl(benchmark::State& state) {
  RunCrc(state, [](const unsigned char* p, int n) {
    return crc32_gzip_refl(0, p, static_cast<uint64_t>(n));
  });
}

constexpr int64_t k4KiB = 4 << 10;
constexpr int64_t k1MiB = 1 << 20;

BENCHMARK(BM_Crc32c)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_Crc32cAccelerated)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_IsalCrc32Iscsi)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_IsalCrc32IscsiSse)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_IsalCrc32IscsiAvx512)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_Crc32)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_Crc32AndCopy)->Arg(k4KiB)->Arg(k1MiB);
BENCHMARK(BM_IsalCrc32GzipRefl)->Arg(k4KiB)->Arg(k1MiB);

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
