// Copyright the libvarnelo authors.
//
// Reed-Solomon encode and repair throughput of the codec beside ISA-L's
// own ec_encode_data on the same buffers, for (4,2) and (8,3) codes and
// block rows of 64 KiB and 1 MiB of data (each block a k-th of it). The
// figure is data bytes per second. Repair rebuilds m blocks, half of them
// data blocks; the ISA-L line uses decoding tables made once, the codec
// those it kept for the erasure pattern. Each line runs several times and
// reports the medians; a codec line's "vs_isal" is its throughput over the
// median of the ISA-L runs of the same code just before it.
//
// Then sequential 1 MiB writes and reads of a file coded 4+2 against the
// test cluster's data service on loopback, one service instance per stripe
// as the coded segments' tests run it, beside the same file unstriped (one
// stripe on an instance of its own), cached and direct. Each file line
// runs several times and reports the medians; a coded line's "vs_unstriped"
// is its throughput over the median of the unstriped runs just before it.
// The stores live in the program's private temporary folder and go with it,
// also when a run fails.

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "benchmark/benchmark.h"
#include "cache/common/read_result.h"
#include "cache/file_size_sink_with_source.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data_service.h"
#include "ec/reed_solomon_encoder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "io/file_segment.h"
#include "io/cursor_transfers_for_testing.h"
#include "io/striped_segment.h"
#include "scoped_temp_store.h"

namespace varnelo {
namespace {

struct Row {
  Row(int k, int m, int length) : storage(k + m, std::vector<uint8_t>(length)) {
    std::mt19937 rng(42);
    for (int b = 0; b < k; ++b) {
      for (auto& byte : storage[b]) byte = static_cast<uint8_t>(rng());
    }
    for (int b = 0; b < k + m; ++b)
      (b < k ? data : parity).push_back(storage[b].data());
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(2));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Bytes per second of the runs of a baseline line, per the line it is the
// baseline of; a compared run sets `counter` to its throughput over their
// median. The baseline's runs come first (registration order).
class Baselines {
 public:
  using Key = std::tuple<std::string, int64_t, int64_t, int64_t>;

  void Report(benchmark::State& state, const Key& key, bool baseline,
              const char* counter, std::chrono::steady_clock::duration elapsed,
              int64_t bytes_per_iteration) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds <= 0 || state.iterations() == 0) return;
    const double rate = static_cast<double>(state.iterations()) *
                        static_cast<double>(bytes_per_iteration) / seconds;
    std::vector<double>& runs = runs_[key];
    if (baseline) {
      runs.push_back(rate);
    } else if (!runs.empty()) {
      state.counters[counter] = rate / Median(runs);
    }
  }

 private:
  std::map<Key, std::vector<double>> runs_;
};

Baselines& GetBaselines() {
  static auto* baselines = new Baselines();
  return *baselines;
}

// Sets the bytes and, against the ISA-L runs of the same code, "vs_isal".
void ReportCodec(benchmark::State& state, const char* operation, bool isal,
                 std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  SetBytes(state);
  GetBaselines().Report(
      state, {operation, state.range(0), state.range(1), state.range(2)}, isal,
      "vs_isal", elapsed, state.range(2));
}

// m erasures, alternating from the first data block and the last parity
// block.
std::vector<int> Erasures(int k, int m) {
  std::vector<int> erased;
  for (int i = 0; i < m; ++i)
    erased.push_back(i % 2 == 0 ? i / 2 : k + m - 1 - i / 2);
  std::sort(erased.begin(), erased.end());
  return erased;
}

void BM_CodecEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Row row(k, m, BlockLength(state));
  ReedSolomonEncoder encoder(k, m, BlockLength(state));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    encoder.Encode(row.data.data(), row.parity.data());
    benchmark::ClobberMemory();
  }
  ReportCodec(state, "encode", false, start);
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
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ec_encode_data(length, k, m, tables.data(), row.data.data(),
                   row.parity.data());
    benchmark::ClobberMemory();
  }
  ReportCodec(state, "encode", true, start);
}

void BM_CodecRepair(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Row row(k, m, BlockLength(state));
  ReedSolomonEncoder encoder(k, m, BlockLength(state));
  encoder.Encode(row.data.data(), row.parity.data());
  const std::vector<int> erased = Erasures(k, m);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!encoder.Repair(erased, row.data.data(), row.parity.data())) {
      state.SkipWithError("repair failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  ReportCodec(state, "repair", false, start);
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
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ec_encode_data(length, k, m, tables.data(), survivors.data(),
                   outputs.data());
    benchmark::ClobberMemory();
  }
  ReportCodec(state, "repair", true, start);
}

constexpr int kRepetitions = 5;

void Codes(benchmark::internal::Benchmark* b) {
  for (const auto& [k, m] : {std::pair{4, 2}, std::pair{8, 3}}) {
    for (const int64_t row : {int64_t{64} << 10, int64_t{1} << 20})
      b->Args({k, m, row});
  }
  b->Repetitions(kRepetitions)->DisplayAggregatesOnly(true);
}

// ISA-L first, so that its runs are there when the codec's compare.
BENCHMARK(BM_IsalEncode)->Apply(Codes);
BENCHMARK(BM_CodecEncode)->Apply(Codes);
BENCHMARK(BM_IsalRepair)->Apply(Codes);
BENCHMARK(BM_CodecRepair)->Apply(Codes);

// ===== A coded file beside the same file unstriped ========================

constexpr int64_t kMebibyte = 1 << 20;
constexpr int kDataStripes = 4;
constexpr int kCodeStripes = 2;
constexpr int kCodedStripes = kDataStripes + kCodeStripes;
constexpr int64_t kFileObject = kMebibyte;
constexpr int32_t kFileBlock = 4096;
// A whole number of coding rows (k objects each).
constexpr int64_t kFileSize = 64 * kMebibyte;
constexpr int64_t kSyncEvery = 16 * kMebibyte;

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// The file above a segment: keeps the largest size it was told, which the
// coded segment asks back as the metadata service's size.
class SizeKeepingFile : public FileSizeSinkWithSource {
 public:
  bool MarkDirty() override { return dirty_.exchange(true); }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord& record) override {
    int64_t size = size_.load();
    while (size < record.logical_size_in_bytes() &&
           !size_.compare_exchange_weak(size, record.logical_size_in_bytes())) {
    }
  }
  void HandleNewCodingStripeFileSizeRecord(int64_t,
                                           const FileSizeRecord&) override {}
  int64_t size() const { return size_.load(); }

 private:
  std::atomic<bool> dirty_{false};
  std::atomic<int64_t> size_{0};
};

// Device d + 1 for stripe d of the coded file, each on a service instance
// of its own; the first instance's registry resolves them all. The
// unstriped file is a file of its own on the first stripe's device (one
// client per process: its buffers are the process's).
class FileCluster {
 public:
  FileCluster() {
    for (int device = 1; device <= kCodedStripes; ++device) {
      cluster::PeerOptions options;
      options.udp = false;
      services_.push_back(
          std::make_unique<testing_storage::LocalDataService>(options));
      services_.back()->AddDevice(device);
      if (device > 1) {
        services_.front()->registry().AddEndpoint(
            "storage_device:" + std::to_string(device), "127.0.0.1",
            services_.back()->port());
      }
    }
    testing_storage::StripeDevices coded;
    for (int device = 1; device <= kCodedStripes; ++device)
      coded.push_back({device});
    testing_storage::StorageClientOptions options;
    options.name = "bench";
    options.request_timeout_s = 60;
    options.format = testing_storage::MakeFormat(kFileObject, kFileBlock);
    client_ = std::make_unique<testing_storage::StorageClient>(
        services_.front()->port(), options);
    client_->Open(testing_storage::MakeLayout(coded));
  }

  testing_storage::StorageClient* client() { return client_.get(); }

  // Calls of `method` the data services answered so far, over every
  // instance.
  int64_t service_calls(std::string_view method) {
    int64_t calls = 0;
    for (auto& service : services_) calls += service->data().calls(method);
    return calls;
  }

  // Calls of every method (commits, locks and size queries as well).
  int64_t all_service_calls() {
    int64_t calls = 0;
    for (auto& service : services_) calls += service->data().total_calls();
    return calls;
  }

 private:
  // The client goes before the services it talks to.
  std::vector<std::unique_ptr<testing_storage::LocalDataService>> services_;
  std::unique_ptr<testing_storage::StorageClient> client_;
};

// One new file of kFileSize bytes: a coded segment over the coded devices,
// or a segment of one stripe, built the way a file builds them.
class BenchFile {
 public:
  BenchFile(testing_storage::StorageClient* client, bool coded,
            const std::string& id)
      : factory_(client->Factory()) {
    pbrpc::DistributionSchema schema;
    schema.set_data_stripe_count(coded ? kDataStripes : 1);
    schema.set_code_stripe_count(coded ? kCodeStripes : 0);
    BaseSegment* base = nullptr;
    if (coded) {
      schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
      schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
      base = new CodedSegment(
          "bench", factory_, nullptr, id, 0, kFileSize, kFileObject, kFileBlock,
          1, GetCodedMetrics().max_open_coding_rows_per_segment.Get(), 1,
          schema, true, nullptr, 0, nullptr,
          [this](pbrpc::OSDWriteResponse* response) {
            response->set_size_in_bytes(file_.size());
            response->set_truncate_epoch(0);
          });
    } else {
      schema.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
      base = new StripedSegment(factory_, id, 0, kFileSize, kFileObject,
                                kFileBlock, 1, schema, true, nullptr, nullptr);
    }
    segment_ = std::make_unique<FileSegment>(id, 0, kFileSize, kFileObject,
                                             kFileBlock, base, &file_,
                                             [](const FileSizeRecord&) {});
    FileSegment* front = segment_.get();
    base->file_size_sink(front);
    base->SetFileSizeRecordCallback([front](const FileSizeRecord& record) {
      front->UpdateLocalFileSize(record);
    });
    segment_->base_segment()->SetFileHasJustBeenCreated();
  }

  // A failed write-back at the end is reported; the segment still closes.
  ~BenchFile() {
    try {
      segment_->base_segment()->Sync();
    } catch (const std::exception& e) {
      fprintf(stderr, "write-back at the end failed: %s\n", e.what());
    }
    segment_->base_segment()->Close();
  }

  void Write(int64_t offset, const char* data, int64_t length, bool direct) {
    testing_segments::WritePieces(
        segment_.get(), Range(offset, length), data,
        WriteOptions{.direct = direct, .pattern = AccessPattern::kSequential},
        nullptr);
  }

  int64_t Read(int64_t offset, char* out, int64_t length, bool direct) {
    ReadResultCollector collector(length, out);
    return testing_segments::ReadPieces(
        segment_.get(), Range(offset, length), collector.GetView(),
        ReadOptions{.direct = direct, .pattern = AccessPattern::kSequential},
        nullptr);
  }

  void Sync() { segment_->base_segment()->Sync(); }
  void DropCachedObjects() { segment_->base_segment()->DropAllObjects(); }

 private:
  const BaseFileFactory factory_;
  SizeKeepingFile file_;
  std::unique_ptr<FileSegment> segment_;
};

// What the file lines share, made on first use; main drops it before the
// temporary folder goes.
struct FileFixtures {
  FileCluster cluster;
  // One file per (coded, direct), filled on first use.
  std::map<std::pair<bool, bool>, std::unique_ptr<BenchFile>> files;

  ~FileFixtures() { files.clear(); }
};

std::unique_ptr<FileFixtures>& FileFixturesSlot() {
  static auto* slot = new std::unique_ptr<FileFixtures>();
  return *slot;
}

FileFixtures& GetFileFixtures() {
  std::unique_ptr<FileFixtures>& slot = FileFixturesSlot();
  if (slot == nullptr) slot = std::make_unique<FileFixtures>();
  return *slot;
}

// Filled through the cache and written back, then dropped from the cache
// so that the first reads go to the data services.
BenchFile* GetBenchFile(bool coded, bool direct) {
  FileFixtures& fixtures = GetFileFixtures();
  auto& file = fixtures.files[{coded, direct}];
  if (file == nullptr) {
    file = std::make_unique<BenchFile>(
        fixtures.cluster.client(), coded,
        std::string(coded ? "coded" : "unstriped") + (direct ? "-d" : "-c"));
    const std::string data(kMebibyte, 'x');
    for (int64_t offset = 0; offset < kFileSize; offset += kMebibyte) {
      file->Write(offset, data.data(), kMebibyte, /*direct=*/false);
    }
    file->Sync();
    file->DropCachedObjects();
  }
  return file.get();
}

// The unstriped runs keep their figure; a coded run sets "vs_unstriped"
// from the unstriped runs of the same operation.
void ReportAgainstUnstriped(benchmark::State& state, bool coded, bool write,
                            bool direct,
                            std::chrono::steady_clock::duration elapsed) {
  GetBaselines().Report(state,
                        {write ? "file write" : "file read", direct, 0, 0},
                        !coded, "vs_unstriped", elapsed, kMebibyte);
}

// range(0): coded, range(1): direct. Cached writes are written back every
// 16 MiB inside the timing.
void BM_FileSequentialWrite(benchmark::State& state) {
  const bool coded = state.range(0) == 1;
  const bool direct = state.range(1) == 1;
  BenchFile* file = GetBenchFile(coded, direct);
  const std::string data(kMebibyte, 'w');
  int64_t offset = 0;
  FileCluster& cluster = GetFileFixtures().cluster;
  const int64_t service_writes_before = cluster.service_calls("write");
  const int64_t service_reads_before = cluster.service_calls("read");
  const int64_t service_calls_before = cluster.all_service_calls();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    file->Write(offset, data.data(), kMebibyte, direct);
    offset = (offset + kMebibyte) % kFileSize;
    if (!direct && offset % kSyncEvery == 0) file->Sync();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!direct) file->Sync();
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  // Data-service writes per 1 MiB written, over every stripe and parity.
  state.counters["service_writes"] =
      static_cast<double>(cluster.service_calls("write") -
                          service_writes_before) /
      static_cast<double>(state.iterations());
  // Reads of what a write overwrites only in part (the coded row's other
  // blocks for its parity).
  state.counters["service_reads"] =
      static_cast<double>(cluster.service_calls("read") -
                          service_reads_before) /
      static_cast<double>(state.iterations());
  // Every data-service request per 1 MiB written (commits included).
  state.counters["service_calls"] =
      static_cast<double>(cluster.all_service_calls() - service_calls_before) /
      static_cast<double>(state.iterations());
  ReportAgainstUnstriped(state, coded, /*write=*/true, direct, elapsed);
}

void BM_FileSequentialRead(benchmark::State& state) {
  const bool coded = state.range(0) == 1;
  const bool direct = state.range(1) == 1;
  BenchFile* file = GetBenchFile(coded, direct);
  std::vector<char> out(kMebibyte);
  int64_t offset = 0;
  FileCluster& cluster = GetFileFixtures().cluster;
  const int64_t service_reads_before = cluster.service_calls("read");
  const int64_t service_calls_before = cluster.all_service_calls();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (file->Read(offset, out.data(), kMebibyte, direct) < kMebibyte) {
      state.SkipWithError("short read");
      return;
    }
    offset = (offset + kMebibyte) % kFileSize;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  // Data-service reads per 1 MiB read, over every stripe.
  state.counters["service_reads"] =
      static_cast<double>(cluster.service_calls("read") -
                          service_reads_before) /
      static_cast<double>(state.iterations());
  state.counters["service_calls"] =
      static_cast<double>(cluster.all_service_calls() - service_calls_before) /
      static_cast<double>(state.iterations());
  ReportAgainstUnstriped(state, coded, /*write=*/false, direct, elapsed);
}

// Unstriped first, so that its runs are there when the coded ones compare.
void FileModes(benchmark::internal::Benchmark* b) {
  for (const int direct : {0, 1}) {
    for (const int coded : {0, 1}) b->Args({coded, direct});
  }
  b->ArgNames({"coded", "direct"})
      ->UseRealTime()
      ->Repetitions(kRepetitions)
      ->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_FileSequentialWrite)->Apply(FileModes);
BENCHMARK(BM_FileSequentialRead)->Apply(FileModes);

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  return varnelo::bench::RunBenchmarksInTempStore(
      argc, argv, [] { varnelo::FileFixturesSlot().reset(); });
}
