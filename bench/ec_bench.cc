// Copyright the libvarnelo authors.
//
// Reed-Solomon encode and repair throughput of the codec beside ISA-L's
// own ec_encode_data on the same buffers, for (4,2) and (8,3) codes and
// block rows of 64 KiB and 1 MiB of data (each block a k-th of it). The
// figure is data bytes per second. Repair rebuilds m blocks, half of them
// data blocks; the ISA-L line uses decoding tables made once, while the
// codec inverts its matrix on every call as the erasure pattern changes.

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "ec/reed_solomon_encoder.h"

namespace varnelo {
namespace {

struct Row {
  Row(int k, int m, int length) : storage(k + m, std::vector<uint8_t>(length)) {
    std::mt19937 rng(42);
    for (int b = 0; b < k; ++b) {
      for (auto& byte : storage[b]) byte = static_cast<uint8_t>(rng());
    }
    for (int b = 0; b < k + m; ++b) (b < k ? data : parity).push_back(storage[b].data());
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> parity;
};

// range(0) = k, range(1) = m, range(2) = data bytes per row.
int BlockLength(const benchmark::State& state) {
  return static_cast<int>(state.range(2) / state.range(0));
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(2));
}

// m erasures, alternating from the first data block and the last parity
// block.
std::vector<int> Erasures(int k, int m) {
  std::vector<int> erased;
  for (int i = 0; i < m; ++i) erased.push_back(i % 2 == 0 ? i / 2 : k + m - 1 - i / 2);
  std::sort(erased.begin(), erased.end());
  return erased;
}

void BM_CodecEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Row row(k, m, BlockLength(state));
  ReedSolomonEncoder encoder(k, m, BlockLength(state));
  for (auto _ : state) {
    encoder.Encode(row.data.data(), row.parity.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_IsalEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int length = BlockLength(state);
  Row row(k, m, length);
  std::vector<uint8_t> matrix((k + m) * k);
  std::vector<uint8_t> tables(32 * k * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + k * k, tables.data());
  for (auto _ : state) {
    ec_encode_data(length, k, m, tables.data(), row.data.data(), row.parity.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_CodecRepair(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Row row(k, m, BlockLength(state));
  ReedSolomonEncoder encoder(k, m, BlockLength(state));
  encoder.Encode(row.data.data(), row.parity.data());
  const std::vector<int> erased = Erasures(k, m);
  for (auto _ : state) {
    if (!encoder.Repair(erased, row.data.data(), row.parity.data())) {
      state.SkipWithError("repair failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_IsalRepair(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int length = BlockLength(state);
  Row row(k, m, length);
  std::vector<uint8_t> matrix((k + m) * k);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  const std::vector<int> erased = Erasures(k, m);
  std::vector<uint8_t*> survivors;
  std::vector<uint8_t*> outputs;
  std::vector<uint8_t> b(k * k);
  std::vector<uint8_t> d(k * k);
  size_t next = 0;
  for (int block = 0, r = 0; block < k + m; ++block) {
    uint8_t* p = block < k ? row.data[block] : row.parity[block - k];
    if (next < erased.size() && erased[next] == block) {
      outputs.push_back(p);
      ++next;
    } else if (r < k) {
      std::memcpy(&b[r * k], &matrix[block * k], k);
      survivors.push_back(p);
      ++r;
    }
  }
  gf_invert_matrix(b.data(), d.data(), k);
  std::vector<uint8_t> c(m * k);
  for (int p = 0; p < m; ++p) {
    const int e = erased[p];
    for (int j = 0; j < k; ++j) {
      if (e < k) {
        c[p * k + j] = d[e * k + j];
        continue;
      }
      uint8_t s = 0;
      for (int i = 0; i < k; ++i) s ^= gf_mul(d[i * k + j], matrix[e * k + i]);
      c[p * k + j] = s;
    }
  }
  std::vector<uint8_t> tables(32 * k * m);
  ec_init_tables(k, m, c.data(), tables.data());
  for (auto _ : state) {
    ec_encode_data(length, k, m, tables.data(), survivors.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void Codes(benchmark::internal::Benchmark* b) {
  for (const auto& [k, m] : {std::pair{4, 2}, std::pair{8, 3}}) {
    for (const int64_t row : {int64_t{64} << 10, int64_t{1} << 20}) b->Args({k, m, row});
  }
}

BENCHMARK(BM_CodecEncode)->Apply(Codes);
BENCHMARK(BM_IsalEncode)->Apply(Codes);
BENCHMARK(BM_CodecRepair)->Apply(Codes);
BENCHMARK(BM_IsalRepair)->Apply(Codes);

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
