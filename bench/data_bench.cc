// Copyright the libvarnelo authors.
//
// The data path against the test cluster's data service on loopback:
// sequential 1 MiB writes and reads and 4 KiB random reads through the
// stripes of one segment (1 and 4 stripes, objects of 1 MiB striped object
// by object, each piece sent on the caller's thread one after another as
// the segment does), cached and direct; beside them a raw loopback TCP copy
// of the same bytes in the same program as the baseline. The write
// benchmarks also count the client's memory copies of the data through the
// buffer views' copy accounting ("copies" = bytes copied / bytes written).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "benchmark/benchmark.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/read_result.h"
#include "cache/credentials_holder.h"
#include "cache/object_cache_io.h"
#include "cache/osd_client_factory.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "net/memory_bandwidth_monitor.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_registry.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr int64_t kMebibyte = 1 << 20;
constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = kMebibyte;
constexpr int64_t kFileSize = 64 * kMebibyte;
constexpr int kMaxStripes = 4;

class NullSink : public FileSizeSink {
 public:
  bool MarkDirty() override { return false; }
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest::FileSizeRecord&) override {}
};

// The baseline: a loopback TCP server that reads what the client sends and
// sends back what the client asks for. Each message is two 8-byte lengths
// (bytes that follow, bytes wanted back) and the bytes.
class RawCopyServer {
 public:
  RawCopyServer()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) return;
        socket->set_option(asio::ip::tcp::no_delay(true));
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
            asio::write(*socket, asio::buffer(buffer.data(), lengths[1]), error);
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

// Everything the benchmarks share, made on first use and kept to the end.
struct Fixtures {
  Fixtures() {
    for (int device = 1; device <= kMaxStripes; ++device) {
      data.AddDevice(device, dir.path() + "/" + std::to_string(device));
    }
    peer.Start();
    for (int device = 1; device <= kMaxStripes; ++device) {
      registry.AddEndpoint("storage_device:" + std::to_string(device), "127.0.0.1",
                           peer.tcp_port());
    }
    RPCOptions options;
    options.max_attempts = 3;
    options.retry_delay_s = 1;
    options.request_timeout_s = 60;
    channels = RpcChannelFactory::CreateWithTargetResolver(
        "bench", {"127.0.0.1:" + std::to_string(peer.tcp_port())}, {5, 600}, options,
        std::make_shared<rpc::SSLOptions>(), true);
    channels->Start();
    clients = std::make_unique<OsdClientFactory>(channels.get());

    pbrpc::openResponse response;
    pbrpc::FileAccessCapability* capability =
        response.mutable_file_storage_descriptor()->mutable_access_capability();
    capability->set_global_file_id("bench-volume:1");
    capability->set_global_expiration_timestamp_ms(TimeSync::Get()->GetGlobalTimeMs() +
                                                   24 * 3600 * 1000);
    capability->set_signature("bench-signature");
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    capability->set_file_layout_version(1);
    pbrpc::FileLayout* layout = response.mutable_file_storage_descriptor()->mutable_file_layout();
    layout->set_version(1);
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(0);
    for (int device = 1; device <= kMaxStripes; ++device) {
      capability->add_allowed_device_id(device);
      pbrpc::ReplicaSet* replicas = segment->add_stripe();
      replicas->set_version(1);
      replicas->add_device_id(device);
    }
    credentials.UpdateFromOpenResponse(response);

    format.set_object_size_bytes(kObjectSize);
    format.set_block_size_bytes(kBlockSize);
    format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_verification_after_read(true);
    policy.set_enable_client_checksum_computation_before_write(true);
    config = std::make_unique<CacheConfiguration>(policy, false, 0, false);
    config->SetOnDiskFormat(format);
  }

  ScopedGlobalBufferPool pool;
  cluster::ScopedTempDir dir;
  cluster::RpcPeer peer{[] {
    cluster::PeerOptions options;
    options.udp = false;
    options.io_threads = 4;
    return options;
  }()};
  cluster::TestRegistry registry{&peer};
  cluster::DataService data{&peer};
  std::unique_ptr<RpcChannelFactory> channels;
  std::unique_ptr<OsdClientFactory> clients;
  CredentialsHolder credentials{[](const pbrpc::FileAccessCapability&) {}};
  pbrpc::OnDiskFormat format;
  std::unique_ptr<CacheConfiguration> config;
  RawCopyServer raw;
};

Fixtures& GetFixtures() {
  static Fixtures* fixtures = new Fixtures();
  return *fixtures;
}

// One segment's stripes: global object g lives in stripe g mod N as its
// object g / N.
class StripedFile {
 public:
  StripedFile(const std::string& name, int stripes) {
    Fixtures& f = GetFixtures();
    BaseFileFactory factory(f.format, f.clients.get(), &f.credentials, f.config.get(),
                            nullptr);
    for (int s = 0; s < stripes; ++s) {
      files_.emplace_back(
          factory.CreateBaseFile(name + "#0," + std::to_string(s), 0, s, false, nullptr));
      files_.back()->CreateObjectCacheIO(&sink_, [](const auto&) {}, [](int64_t) {}, {});
      files_.back()->SetJustCreatedAndResetSize();
    }
  }
  ~StripedFile() {
    for (auto& file : files_) {
      file->GetObjectCacheIO()->Sync();
      file->CloseCache();
    }
  }

  void Write(int64_t offset, const char* data, int64_t length, bool direct) {
    ForEachPiece(offset, length, [&](ObjectCacheIO* cache, int64_t object, Range range,
                                     int64_t done) {
      std::promise<int64_t> written;
      cache->Write(object, range, data + done, false, direct,
                   [&written](int64_t n) { written.set_value(n); }, false, std::nullopt,
                   AccessPattern::kSequential);
      if (written.get_future().get() != range.size()) std::abort();
    });
  }

  int64_t Read(int64_t offset, char* out, int64_t length, bool direct, AccessPattern pattern) {
    int64_t total = 0;
    ForEachPiece(offset, length, [&](ObjectCacheIO* cache, int64_t object, Range range,
                                     int64_t done) {
      ReadResultCollector collector(range.size(), out + done);
      total += cache->Read(object, range, collector.GetView(), direct, 0, {}, pattern, nullptr);
    });
    return total;
  }

  void Sync() {
    for (auto& file : files_) file->GetObjectCacheIO()->Sync();
  }

 private:
  template <typename Body>
  void ForEachPiece(int64_t offset, int64_t length, Body&& body) {
    const int64_t stripes = files_.size();
    for (int64_t done = 0; done < length;) {
      const int64_t global = (offset + done) / kObjectSize;
      const int64_t in_object = (offset + done) % kObjectSize;
      const int64_t n = std::min(length - done, kObjectSize - in_object);
      body(files_[global % stripes]->GetObjectCacheIO(), global / stripes,
           Range(in_object, n), done);
      done += n;
    }
  }

  NullSink sink_;
  std::vector<std::unique_ptr<BaseFile>> files_;
};

// One file per (stripes, direct), filled once with kFileSize bytes.
StripedFile* GetFile(int stripes, bool direct) {
  static auto* files = new std::map<std::pair<int, bool>, std::unique_ptr<StripedFile>>();
  auto& file = (*files)[{stripes, direct}];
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
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         GetFixtures().raw.port()));
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> buffer(kMebibyte, 'r');
  for (auto _ : state) {
    const uint64_t lengths[2] = {write ? uint64_t(kMebibyte) : 0,
                                 write ? 1 : uint64_t(kMebibyte)};
    asio::write(socket, asio::buffer(lengths, sizeof(lengths)));
    if (write) asio::write(socket, asio::buffer(buffer));
    asio::read(socket, asio::buffer(buffer.data(), lengths[1]));
  }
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
  const uint64_t copied_before = MemoryBandwidthMonitor::Get()->written_bytes();
  for (auto _ : state) {
    file->Write(offset, data.data(), kMebibyte, direct);
    offset = (offset + kMebibyte) % kFileSize;
    if (!direct && offset % (16 * kMebibyte) == 0) file->Sync();
  }
  if (!direct) file->Sync();
  const uint64_t copied = MemoryBandwidthMonitor::Get()->written_bytes() - copied_before;
  state.SetBytesProcessed(state.iterations() * kMebibyte);
  state.counters["copies"] =
      static_cast<double>(copied) / static_cast<double>(state.iterations() * kMebibyte);
}
BENCHMARK(BM_SequentialWrite)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
    ->UseRealTime();

void BM_SequentialRead(benchmark::State& state) {
  const int stripes = state.range(0);
  const bool direct = state.range(1) == 1;
  StripedFile* file = GetFile(stripes, direct);
  std::vector<char> out(kMebibyte);
  int64_t offset = 0;
  for (auto _ : state) {
    if (file->Read(offset, out.data(), kMebibyte, direct, AccessPattern::kSequential) <
        kMebibyte) {
      state.SkipWithError("short read");
      break;
    }
    offset = (offset + kMebibyte) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kMebibyte);
}
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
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
  const AccessPattern pattern = direct ? AccessPattern::kRandom : AccessPattern::kUndecided;
  std::mt19937_64 random(42);
  const int64_t service_reads_before = GetFixtures().data.calls("read");
  for (auto _ : state) {
    const int64_t offset = (random() % (span / 4096)) * 4096;
    benchmark::DoNotOptimize(
        file->Read(offset, out.data(), 4096, direct, pattern));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
  // Data-service reads per read: 0 when every cached read was a hit.
  state.counters["service_reads"] =
      static_cast<double>(GetFixtures().data.calls("read") - service_reads_before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_RandomRead4K)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"stripes", "direct"})
    ->UseRealTime();

}  // namespace
}  // namespace varnelo

BENCHMARK_MAIN();
