// Copyright the libvarnelo authors.
//
// The data path against the test cluster's data service on loopback:
// sequential 1 MiB writes and reads and 4 KiB random reads through one
// segment (1 and 4 stripes, objects of 1 MiB striped object by object),
// cached and direct, the way a file uses it: a sequential reader of the
// cache keeps the segment's read-ahead a few objects in front of it.
// Beside them a raw loopback TCP copy of the same bytes in the same
// program is the baseline, its server's connections set up as the data
// service's (server_socket.h); "of_raw" is a benchmark's throughput over
// the raw copy's in the same direction (writes: send, reads: receive), run
// right before and right after it on a warm connection, so that both see
// the machine's load of the same moment (their median over five runs is
// the figure to read). The 4 KiB random reads print, per read, the
// calling thread's CPU time and context switches and the whole program's
// CPU time (the data service's included, it runs in the program) and the
// network client's worker threads' ("net_cpu_us"), beside the same figures
// of a raw loopback round trip of 4 KiB measured in the same benchmark
// ("rtt_*"). The write benchmarks
// also count the client's memory copies of the data through the buffer
// views' copy accounting ("copies" = bytes copied / bytes written). The
// data service's store lives in the program's private temporary folder and
// goes with it, also when a run fails.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "benchmark/benchmark.h"
#include "cache/base_file.h"
#include "cache/common/read_result.h"
#include "cache/file_size_sink_with_source.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "data_service.h"
#include "io/file_segment.h"
#include "io/cursor_transfers_for_testing.h"
#include "io/striped_segment.h"
#include "net/memory_bandwidth_monitor.h"
#include "scoped_temp_store.h"
#include "server_socket.h"

namespace varnelo {
namespace {

constexpr int64_t kMebibyte = 1 << 20;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = kMebibyte;
constexpr int64_t kFileSize = 64 * kMebibyte;
constexpr int kMaxStripes = 4;
// How far a sequential reader of the cache keeps the read-ahead in front
// of it.
constexpr int64_t kReadAhead = 4 * kObjectSize;
// A sequential benchmark's ratio to the raw copy swings from run to run
// with the machine's other work; it is reported as the mean, median and
// spread of this many runs.
constexpr int kSequentialRepetitions = 5;

// Bytes per second of `iterations` MiB since `start`.
double MebibytesPerSecond(int64_t iterations,
                          std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  return static_cast<double>(iterations * kMebibyte) / elapsed.count();
}

// The baseline: a loopback TCP server that reads what the client sends and
// sends back what the client asks for. Each message is two 8-byte lengths
// (bytes that follow, bytes wanted back) and the bytes.
class RawCopyServer {
 public:
  RawCopyServer()
      : acceptor_(io_, asio::ip::tcp::endpoint(
                           asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        // Set up as the data service's connections are: the baseline sends
        // the way the service does.
        cluster::SetUpAcceptedSocket(*socket);
        std::thread([socket] {
          std::vector<char> buffer;
          for (;;) {
            uint64_t lengths[2];
            std::error_code error;
            asio::read(*socket, asio::buffer(lengths, sizeof(lengths)), error);
            if (error) return;
            buffer.resize(std::max(lengths[0], lengths[1]));
            asio::read(*socket, asio::buffer(buffer.data(), lengths[0]), error);
            if (error) return;
            asio::write(*socket, asio::buffer(buffer.data(), lengths[1]),
                        error);
            if (error) return;
          }
        }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

RawCopyServer& GetRawServer() {
  // Never destroyed: its threads block in accept and reads to the end.
  static RawCopyServer* server = new RawCopyServer();
  return *server;
}

// One connection to the raw copy server, kept for the program's life: a
// connection's first megabytes are its slowest.
class RawCopyClient {
 public:
  RawCopyClient() : socket_(io_), buffer_(kMebibyte, 'r') {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            GetRawServer().port()));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // Sends 1 MiB and gets one byte back, or the other way round.
  void Copy(bool send) { Exchange(send ? kMebibyte : 0, send ? 1 : kMebibyte); }

  // Sends `out` bytes and gets `in` bytes back (each at most 1 MiB).
  void Exchange(int64_t out, int64_t in) {
    const uint64_t lengths[2] = {uint64_t(out), uint64_t(in)};
    asio::write(socket_, asio::buffer(lengths, sizeof(lengths)));
    if (out > 0) asio::write(socket_, asio::buffer(buffer_.data(), out));
    asio::read(socket_, asio::buffer(buffer_.data(), in));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<char> buffer_;
};

RawCopyClient& GetRawClient() {
  static RawCopyClient* client = new RawCopyClient();
  return *client;
}

// How many MiB the raw copy moves on each side of a benchmark's timing.
constexpr int64_t kPairedRawMebibytes = 64;

// The raw copy's time for kPairedRawMebibytes in that direction.
std::chrono::steady_clock::duration TimeRawCopy(bool send) {
  RawCopyClient& client = GetRawClient();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < kPairedRawMebibytes; ++i) client.Copy(send);
  return std::chrono::steady_clock::now() - start;
}

// A benchmark's throughput over the raw copy's, run in the same direction
// just before (`raw_before`) and now.
double OfRaw(bool send, double bytes_per_second,
             std::chrono::steady_clock::duration raw_before) {
  const std::chrono::duration<double> raw = raw_before + TimeRawCopy(send);
  const double raw_bytes_per_second =
      static_cast<double>(2 * kPairedRawMebibytes * kMebibyte) / raw.count();
  return bytes_per_second / raw_bytes_per_second;
}

// CPU time and context switches, of the calling thread or of the whole
// program, since the process began.
struct Usage {
  static Usage Of(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    auto micros = [](const struct timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 +
             static_cast<double>(t.tv_usec);
    };
    return {micros(usage.ru_utime) + micros(usage.ru_stime),
            static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
  }
  static Usage Thread() { return Of(RUSAGE_THREAD); }
  static Usage Process() { return Of(RUSAGE_SELF); }

  double cpu_us = 0;
  double switches = 0;
};

// CPU time in microseconds of the network client's worker threads
// ("V-rpc-wrk<i>"), which read the answers and wake the callers: with the
// caller's, the client's share of the program's CPU.
double NetworkThreadsCpuUs() {
  double micros = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("V-rpc-wrk", 0) != 0) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t nanos = 0;
    if (schedstat >> nanos) micros += static_cast<double>(nanos) / 1e3;
  }
  return micros;
}

// Wall time, caller CPU, caller context switches and program CPU per
// operation of `run`, which returns how many operations it ran.
struct PerOperation {
  template <typename Run>
  static PerOperation Measure(Run&& run) {
    const Usage thread_before = Usage::Thread();
    const Usage process_before = Usage::Process();
    const double network_before = NetworkThreadsCpuUs();
    const auto start = std::chrono::steady_clock::now();
    const int64_t operations = run();
    const std::chrono::duration<double, std::micro> wall =
        std::chrono::steady_clock::now() - start;
    const Usage thread = Usage::Thread();
    const Usage process = Usage::Process();
    const double network = NetworkThreadsCpuUs();
    const double n = static_cast<double>(std::max<int64_t>(operations, 1));
    return {wall.count() / n, (thread.cpu_us - thread_before.cpu_us) / n,
            (thread.switches - thread_before.switches) / n,
            (process.cpu_us - process_before.cpu_us) / n,
            (network - network_before) / n};
  }

  double wall_us = 0;
  double cpu_us = 0;
  double switches = 0;
  double process_cpu_us = 0;
  double network_cpu_us = 0;
};

constexpr int64_t kRawRoundTrips = 2000;

// The baseline of a 4 KiB read: a small request out, 4 KiB back, over a
// warm raw loopback connection.
PerOperation MeasureRawRoundTrip4K() {
  RawCopyClient& client = GetRawClient();
  return PerOperation::Measure([&] {
    for (int64_t i = 0; i < kRawRoundTrips; ++i) client.Exchange(64, 4096);
    return kRawRoundTrips;
  });
}

class StripedFile;

// Everything the benchmarks share that touches the data service, made on
// first use; main drops it before the temporary folder goes.
struct Fixtures {
  static uint16_t AddDevices(testing_storage::LocalDataService* service) {
    for (int device = 1; device <= kMaxStripes; ++device)
      service->AddDevice(device);
    return service->port();
  }
  static testing_storage::StorageClientOptions ClientOptions() {
    testing_storage::StorageClientOptions options;
    options.name = "bench";
    options.request_timeout_s = 60;
    options.format = testing_storage::MakeFormat(kObjectSize, kBlockSize);
    return options;
  }
  static testing_storage::StripeDevices Stripes() {
    testing_storage::StripeDevices stripes;
    for (int device = 1; device <= kMaxStripes; ++device)
      stripes.push_back({device});
    return stripes;
  }

  Fixtures() { client.Open(testing_storage::MakeLayout(Stripes())); }
  // The files write back and close before the client and service go.
  ~Fixtures();

  testing_storage::LocalDataService service{[] {
    cluster::PeerOptions options;
    options.udp = false;
    options.io_threads = 4;
    return options;
  }()};
  testing_storage::StorageClient client{AddDevices(&service), ClientOptions()};
  cluster::DataService& data = service.data();
  // One file per (stripes, direct), filled on first use.
  std::map<std::pair<int, bool>, std::unique_ptr<StripedFile>> files;
};

std::unique_ptr<Fixtures>& FixturesSlot() {
  static auto* slot = new std::unique_ptr<Fixtures>();
  return *slot;
}

Fixtures& GetFixtures() {
  std::unique_ptr<Fixtures>& slot = FixturesSlot();
  if (slot == nullptr) slot = std::make_unique<Fixtures>();
  return *slot;
}

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// The file above the segment: its size records go nowhere.
class NullFile : public FileSizeSinkWithSource {
 public:
  bool MarkDirty() override { return false; }
  void HandleNewFileSizeRecord(int64_t, const FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(int64_t,
                                           const FileSizeRecord&) override {}
};

// One segment of N stripes, built the way a file builds it: global object
// g lives in stripe g mod N as its object g / N.
class StripedFile {
 public:
  StripedFile(const std::string& name, int stripes)
      : factory_(GetFixtures().client.Factory()) {
    pbrpc::DistributionSchema schema;
    schema.set_data_stripe_count(stripes);
    schema.set_code_stripe_count(0);
    schema.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
    auto striped = std::make_unique<StripedSegment>(
        factory_, name, 0, kFileSize, kObjectSize, kBlockSize, 1, schema, true,
        nullptr, nullptr);
    StripedSegment* base = striped.get();
    segment_ = std::make_unique<FileSegment>(
        name, 0, kFileSize, kObjectSize, kBlockSize, striped.release(), &file_,
        [](const FileSizeRecord&) {});
    base->file_size_sink(segment_.get());
    FileSegment* front = segment_.get();
    base->SetFileSizeRecordCallback([front](const FileSizeRecord& record) {
      front->UpdateLocalFileSize(record);
    });
    segment_->base_segment()->SetFileHasJustBeenCreated();
  }
  // A failed write-back only ends the program's report, not its clean-up.
  ~StripedFile() {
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

  int64_t Read(int64_t offset, char* out, int64_t length, bool direct,
               AccessPattern pattern) {
    if (!direct && pattern == AccessPattern::kSequential)
      ReadAhead(offset, length);
    ReadResultCollector collector(length, out);
    return testing_segments::ReadPieces(
        segment_.get(), Range(offset, length), collector.GetView(),
        ReadOptions{.direct = direct, .pattern = pattern}, nullptr);
  }

  void Sync() { segment_->base_segment()->Sync(); }

 private:
  // Keeps the prefetched objects kReadAhead bytes in front of a reader
  // about to read [offset, offset + length).
  void ReadAhead(int64_t offset, int64_t length) {
    if (offset < read_until_) prefetched_until_ = 0;  // started over
    read_until_ = offset + length;
    const int64_t from = std::max(prefetched_until_, read_until_);
    const int64_t end = std::min(kFileSize, read_until_ + kReadAhead);
    if (from >= end) return;
    prefetched_until_ =
        from / kObjectSize * kObjectSize +
        segment_->Prefetch(Range(from, end - from), [](int64_t) {});
  }

  BaseFileFactory factory_;
  NullFile file_;
  std::unique_ptr<FileSegment> segment_;
  int64_t read_until_ = 0;
  int64_t prefetched_until_ = 0;
};

Fixtures::~Fixtures() { files.clear(); }

// One file per (stripes, direct), filled once with kFileSize bytes.
StripedFile* GetFile(int stripes, bool direct) {
  auto& file = GetFixtures().files[{stripes, direct}];
  if (file == nullptr) {
    file = std::make_unique<StripedFile>(
        "bench-" + std::to_string(stripes) + (direct ? "d" : "c"), stripes);
    std::string data(kMebibyte, 'x');
    for (int64_t offset = 0; offset < kFileSize; offset += kMebibyte) {
      file->Write(offset, data.data(), kMebibyte, /*direct=*/true);
    }
  }
  return file.get();
}

void BM_RawLoopbackCopy(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  RawCopyClient& client = GetRawClient();
  for (auto _ : state) client.Copy(write);
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  state.SetLabel(write ? "send 1 MiB" : "receive 1 MiB");
}
BENCHMARK(BM_RawLoopbackCopy)->Arg(1)->Arg(0)->UseRealTime();

// Sequential 1 MiB writes; cached ones are written back every 16 MiB
// inside the timing.
void BM_SequentialWrite(benchmark::State& state) {
  const int stripes = state.range(0);
  const bool direct = state.range(1) == 1;
  StripedFile* file = GetFile(stripes, direct);
  std::string data(kMebibyte, 'w');
  int64_t offset = 0;
  const auto raw_before = TimeRawCopy(true);
  const uint64_t copied_before = MemoryBandwidthMonitor::Get()->written_bytes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    file->Write(offset, data.data(), kMebibyte, direct);
    offset = (offset + kMebibyte) % kFileSize;
    if (!direct && offset % (16 * kMebibyte) == 0) file->Sync();
  }
  if (!direct) file->Sync();
  const double bytes_per_second = MebibytesPerSecond(state.iterations(), start);
  const uint64_t copied =
      MemoryBandwidthMonitor::Get()->written_bytes() - copied_before;
  state.counters["of_raw"] = OfRaw(true, bytes_per_second, raw_before);
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  state.counters["copies"] =
      static_cast<double>(copied) /
      static_cast<double>(state.iterations() * kMebibyte);
}
BENCHMARK(BM_SequentialWrite)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
    ->Repetitions(kSequentialRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_SequentialRead(benchmark::State& state) {
  const int stripes = state.range(0);
  const bool direct = state.range(1) == 1;
  StripedFile* file = GetFile(stripes, direct);
  std::vector<char> out(kMebibyte);
  int64_t offset = 0;
  const auto raw_before = TimeRawCopy(false);
  const int64_t service_reads_before = GetFixtures().data.calls("read");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (file->Read(offset, out.data(), kMebibyte, direct,
                   AccessPattern::kSequential) < kMebibyte) {
      state.SkipWithError("short read");
      break;
    }
    offset = (offset + kMebibyte) % kFileSize;
  }
  state.counters["of_raw"] =
      OfRaw(false, MebibytesPerSecond(state.iterations(), start), raw_before);
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  // Data-service reads per 1 MiB read: above 1 when prefetched objects
  // were read again.
  state.counters["service_reads"] =
      static_cast<double>(GetFixtures().data.calls("read") -
                          service_reads_before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
    ->Repetitions(kSequentialRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// 4 KiB random reads over the whole file, direct; cached ones are hits:
// the first object is written through the cache and written back, then
// read at random blocks with an undecided pattern (the cache sends reads
// it knows to be random around itself, and lets an object go once all its
// blocks were read, so the last block is left out).
void BM_RandomRead4K(benchmark::State& state) {
  const int stripes = state.range(0);
  const bool direct = state.range(1) == 1;
  StripedFile* file = GetFile(stripes, direct);
  std::vector<char> out(kMebibyte);
  const int64_t span = direct ? kFileSize : kMebibyte - 4096;
  if (!direct) {
    std::string data(kMebibyte, 'h');
    file->Write(0, data.data(), kMebibyte, /*direct=*/false);
    file->Sync();
  }
  const AccessPattern pattern =
      direct ? AccessPattern::kRandom : AccessPattern::kUndecided;
  std::mt19937_64 random(42);
  const int64_t service_reads_before = GetFixtures().data.calls("read");
  const PerOperation raw_before = MeasureRawRoundTrip4K();
  const PerOperation read = PerOperation::Measure([&] {
    int64_t reads = 0;
    for (auto _ : state) {
      const int64_t offset = (random() % (span / 4096)) * 4096;
      benchmark::DoNotOptimize(
          file->Read(offset, out.data(), 4096, direct, pattern));
      ++reads;
    }
    return reads;
  });
  // Measured again after the reads, both runs averaged: the machine's
  // load of the same moment.
  const PerOperation raw_after = MeasureRawRoundTrip4K();
  auto mean = [](double a, double b) { return (a + b) / 2; };
  state.SetBytesProcessed(state.iterations() * 4096);
  // Data-service reads per read: 0 when every cached read was a hit.
  state.counters["service_reads"] =
      static_cast<double>(GetFixtures().data.calls("read") -
                          service_reads_before) /
      static_cast<double>(state.iterations());
  state.counters["wall_us"] = read.wall_us;
  state.counters["cpu_us"] = read.cpu_us;
  state.counters["ctx_sw"] = read.switches;
  state.counters["prog_cpu_us"] = read.process_cpu_us;
  state.counters["net_cpu_us"] = read.network_cpu_us;
  state.counters["rtt_wall_us"] = mean(raw_before.wall_us, raw_after.wall_us);
  state.counters["rtt_cpu_us"] = mean(raw_before.cpu_us, raw_after.cpu_us);
  state.counters["rtt_ctx_sw"] = mean(raw_before.switches, raw_after.switches);
  state.counters["rtt_prog_cpu_us"] =
      mean(raw_before.process_cpu_us, raw_after.process_cpu_us);
}
BENCHMARK(BM_RandomRead4K)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
    ->UseRealTime();

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  return varnelo::bench::RunBenchmarksInTempStore(
      argc, argv, [] { varnelo::FixturesSlot().reset(); });
}
