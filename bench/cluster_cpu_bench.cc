// Copyright the libvarnelo authors.
//
// What the test cluster's data service costs per request: the CPU time of
// the varnelo_test_cluster process (all its threads) per 4 KiB read, per
// 4 KiB replicated write and per 4 KiB coded commit (the coded write and
// the object commit id update that follows it), each in a file of 10 and
// of 10,000 objects, beside the CPU time per round trip of a bare loopback
// echo of the same 4 KiB (a forked process that reads and writes back the
// bytes) measured in the same run. Requests go one at a time over one
// connection, as raw frames; the capabilities are signed with the
// cluster's default key, so every request is checked as the library's are.
//
//   cluster_cpu_bench [REQUESTS [KIND]]    (default 4000 per line)
//
// KIND ("read", "write" or "commit") measures that kind of request alone,
// as a profile of one kind wants.
//
// Each line prints wall time and service CPU per request, and the CPU's
// ratio to the echo's, measured in slices that alternate with the echo's
// (medians over the slices). A coded commit counts as one request of two
// round trips. Goals: reads and replicated writes within 2x the echo,
// coded commits within 4x, and each within 1.5x between 10 and 10,000
// objects.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_crc.h"
#include "cluster_process.h"
#include "data_service.h"
#include "file_capability.h"
#include "raw_client_for_testing.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 4096;
// The program's default capability key (varnelo_test_cluster.cc).
constexpr char kCapabilityKey[] = "varnelo test cluster capability key";

// CPU time of every thread of the process so far, in nanoseconds.
int64_t ProcessCpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    throw std::runtime_error("cannot list " + tasks);
  }
  int64_t total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    int64_t on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  closedir(dir);
  return total;
}

int64_t SelfCpuNs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

struct Figure {
  double wall_us = 0;
  double service_cpu_us = 0;
  double client_cpu_us = 0;
};

// Runs `one` `count` times; CPU of `server` and of this process.
Figure MeasureOnce(pid_t server, int count,
                   const std::function<void(int)>& one) {
  const int64_t server_before = ProcessCpuNs(server);
  const int64_t self_before = SelfCpuNs();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) one(i);
  const auto wall = std::chrono::steady_clock::now() - start;
  Figure f;
  f.wall_us = std::chrono::duration<double, std::micro>(wall).count() / count;
  f.service_cpu_us = (ProcessCpuNs(server) - server_before) / 1000.0 / count;
  f.client_cpu_us = (SelfCpuNs() - self_before) / 1000.0 / count;
  return f;
}

// The same after a tenth as many calls to warm up.
Figure Measure(pid_t server, int count, const std::function<void(int)>& one) {
  for (int i = 0; i < count / 10; ++i) one(i);
  return MeasureOnce(server, count, one);
}

// A forked process that echoes `size` bytes at a time on one loopback
// connection until it closes.
class BareEcho {
 public:
  explicit BareEcho(size_t size) : size_(size) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
      throw std::runtime_error("cannot listen for the echo");
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int connection = accept(listener, nullptr, nullptr);
      const int one = 1;
      setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::string buffer(size_, '\0');
      while (Transfer(connection, buffer.data(), size_, false) &&
             Transfer(connection, buffer.data(), size_, true)) {
      }
      _exit(0);
    }
    close(listener);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot connect to the echo");
    }
    buffer_.assign(size_, 'e');
  }
  ~BareEcho() {
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }

  void RoundTrip() {
    if (!Transfer(fd_, buffer_.data(), size_, true) ||
        !Transfer(fd_, buffer_.data(), size_, false)) {
      throw std::runtime_error("the echo broke off");
    }
  }
  pid_t pid() const { return pid_; }

 private:
  static bool Transfer(int fd, char* bytes, size_t size, bool out) {
    for (size_t done = 0; done < size;) {
      const ssize_t n = out ? write(fd, bytes + done, size - done)
                            : read(fd, bytes + done, size - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const size_t size_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// One storage file of `objects` objects of one block on device 1.
class BenchFile {
 public:
  BenchFile(RawClient* client, std::string name, int64_t objects)
      : client_(client), objects_(objects), ids_(objects, 0) {
    cap_.set_global_file_id(name);
    cap_.set_global_expiration_timestamp_ms(INT64_C(1) << 52);
    cap_.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    SignCapability(kCapabilityKey, &cap_);
    base_.set_storage_file_id(name + "#0,0");
    base_.set_device_id(1);
    *base_.mutable_access_capability() = cap_;
    pbrpc::OnDiskFormat* format = base_.mutable_on_disk_format();
    format->set_block_size_bytes(kBlock);
    format->set_object_size_bytes(kObject);
    format->set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    data_.assign(kBlock, 'd');
    crc_ =
        static_cast<int32_t>(BlockCrc(pbrpc::OnDiskFormat::CRC_32C, data_, 0));
  }

  void Write(int64_t object, bool coded) {
    osd::StorageServiceRequest request = base_;
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(object);
    osd::BlockMetadata* md = write->add_block_metadata();
    md->set_block_number(0);
    md->set_crc(crc_);
    if (coded) {
      osd::WriteEcOptions* ec = write->mutable_write_ec_options();
      ec->set_object_commit_id(next_id_);
      ec->add_expected_object_commit_id(ids_[static_cast<size_t>(object)]);
    }
    Call(kStorageWriteProcId, request, data_);
  }

  // The coded write of the object, which gives it the next commit id,
  // and the update of its commit id that makes it durable.
  void Commit(int64_t object) {
    Write(object, true);
    osd::StorageServiceRequest request = base_;
    auto* update = request.mutable_update_ec_object_commit_id_request();
    update->set_object_number(object);
    update->set_expected_object_commit_id(next_id_);
    update->set_new_object_commit_id(next_id_ + 1);
    Call(kStorageUpdateEcObjectCommitIdProcId, request, {});
    ids_[static_cast<size_t>(object)] = next_id_ + 1;
    next_id_ += 2;
  }

  void Read(int64_t object) {
    osd::StorageServiceRequest request = base_;
    request.mutable_read_request()->set_object_number(object);
    request.mutable_read_request()->set_bytes_to_read(kBlock);
    if (Call(kStorageReadProcId, request, {}).size() != kBlock) {
      throw std::runtime_error("short read");
    }
  }

  void Sync() {
    osd::StorageServiceRequest request = base_;
    request.mutable_sync_file_request();
    Call(kStorageSyncFileProcId, request, {});
  }

  int64_t objects() const { return objects_; }

 private:
  std::string Call(uint32_t proc, const osd::StorageServiceRequest& request,
                   std::string_view data) {
    const uint32_t call_id = ++call_id_;
    if (!client_->Send(RequestHeader(call_id, kStorageInterfaceId, proc),
                       request.SerializeAsString(), data)) {
      throw std::runtime_error("cannot send");
    }
    std::optional<Frame> frame = client_->ReadFrame(std::chrono::seconds(30));
    if (!frame.has_value() || frame->header.call_id() != call_id ||
        frame->header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
      throw std::runtime_error(
          std::string(StorageMethodName(proc)) + " failed" +
          (frame.has_value()
               ? ": " + frame->header.error_response().error_message()
               : std::string(": no answer")));
    }
    return std::move(frame->data);
  }

  RawClient* const client_;
  const int64_t objects_;
  pbrpc::FileAccessCapability cap_;
  osd::StorageServiceRequest base_;
  std::string data_;
  int32_t crc_ = 0;
  uint32_t call_id_ = 0;
  int64_t next_id_ = 1;
  std::vector<int64_t> ids_;  // the commit id of each object
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A line's figures and the echo's, and the ratio of their service CPU.
struct Line {
  Figure figure;
  Figure echo;
  double ratio = 0;
};

// Slices of the line's requests, each right after a slice of echoes of as
// many round trips: both see the machine of the same moment, whose load
// changes more over a whole line than a request costs. Figures are the
// medians over the slices, the ratio the median of the slices' ratios.
constexpr int kSlices = 15;

Line Alternate(BareEcho* echo, pid_t server, int count,
               const std::function<void(int)>& one) {
  const int slice = std::max(1, count / kSlices);
  for (int i = 0; i < slice; ++i) one(i);  // warm
  std::vector<double> wall, cpu, client, echo_wall, echo_cpu, echo_client;
  std::vector<double> ratios;
  int done = 0;
  for (int s = 0; s < kSlices; ++s) {
    const Figure e =
        MeasureOnce(echo->pid(), slice, [&](int) { echo->RoundTrip(); });
    const Figure f = MeasureOnce(server, slice, [&](int i) { one(done + i); });
    done += slice;
    wall.push_back(f.wall_us);
    cpu.push_back(f.service_cpu_us);
    client.push_back(f.client_cpu_us);
    echo_wall.push_back(e.wall_us);
    echo_cpu.push_back(e.service_cpu_us);
    echo_client.push_back(e.client_cpu_us);
    ratios.push_back(f.service_cpu_us / e.service_cpu_us);
  }
  Line line;
  line.figure = {Median(wall), Median(cpu), Median(client)};
  line.echo = {Median(echo_wall), Median(echo_cpu), Median(echo_client)};
  line.ratio = Median(ratios);
  return line;
}

void Print(const char* name, int64_t objects, const Line& line, double goal) {
  const Figure& f = line.figure;
  std::printf(
      "%-22s %8lld %10.1f %12.1f %11.1f %8.2fx  (goal %.0fx, "
      "echo %.1f)%s\n",
      name, static_cast<long long>(objects), f.wall_us, f.service_cpu_us,
      f.client_cpu_us, line.ratio, goal, line.echo.service_cpu_us,
      line.ratio <= goal ? "" : "  MISSED");
}

int Main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "read" && only != "write" && only != "commit") {
    throw std::runtime_error("unknown kind " + only);
  }
  const auto wanted = [&](const char* kind) {
    return only.empty() || only == kind;
  };
  signal(SIGPIPE, SIG_IGN);
  std::printf("%-22s %8s %10s %12s %11s %9s\n", "request", "objects", "wall us",
              "service cpu", "client cpu", "of echo");
  BareEcho bare(kBlock);
  const Figure echo =
      Measure(bare.pid(), count, [&](int) { bare.RoundTrip(); });
  std::printf("%-22s %8s %10.1f %12.1f %11.1f %8.2fx\n", "bare echo 4 KiB", "-",
              echo.wall_us, echo.service_cpu_us, echo.client_cpu_us, 1.0);

  std::map<std::string, std::vector<double>> ratio_by_kind;
  for (const int64_t objects : {INT64_C(10), INT64_C(10000)}) {
    ScopedTempDir dir;
    mkdir(dir.File("meta").c_str(), 0755);
    ClusterProcess cluster(
        {"--registry", "--no-udp", "--metadata-service=" + dir.File("meta"),
         "--data-service=1:" + dir.File("data"), "--volume=v"});
    std::unique_ptr<RawClient> client =
        RawClient::Connect(cluster.data_port(1));
    if (client == nullptr) {
      throw std::runtime_error("cannot connect to the data service");
    }
    BenchFile replicated(client.get(), "replicated-file", objects);
    BenchFile coded(client.get(), "coded-file", objects);
    for (int64_t object = 0; object < objects; ++object) {
      replicated.Write(object, false);
      coded.Commit(object);
    }
    replicated.Sync();
    std::mt19937_64 random(objects);
    auto any = [&] {
      return static_cast<int64_t>(random() % static_cast<uint64_t>(objects));
    };
    const pid_t pid = cluster.pid();
    if (wanted("read")) {
      const Line read =
          Alternate(&bare, pid, count, [&](int) { replicated.Read(any()); });
      Print("read 4 KiB", objects, read, 2);
      ratio_by_kind["read"].push_back(read.ratio);
    }
    if (wanted("write")) {
      const Line write = Alternate(
          &bare, pid, count, [&](int) { replicated.Write(any(), false); });
      Print("replicated write 4 KiB", objects, write, 2);
      ratio_by_kind["replicated write"].push_back(write.ratio);
    }
    if (wanted("commit")) {
      // Synced, so that the commits write out what they change alone.
      replicated.Sync();
      const Line commit =
          Alternate(&bare, pid, count / 2, [&](int) { coded.Commit(any()); });
      Print("coded commit 4 KiB", objects, commit, 4);
      ratio_by_kind["coded commit"].push_back(commit.ratio);
    }
    // Stopped as a signal asks, not killed: a profiler the service runs
    // under writes out what it counted.
    client.reset();
    cluster.Kill(SIGTERM);
  }
  // Each size against the echo of its own moments: the two clusters run
  // one after the other, under whatever load the machine had then.
  for (const auto& [kind, ratio] : ratio_by_kind) {
    const double growth = ratio[1] / ratio[0];
    std::printf("%-22s 10,000 objects / 10: %.2fx  (goal 1.5x)%s\n",
                kind.c_str(), growth, growth <= 1.5 ? "" : "  MISSED");
  }
  return 0;
}

}  // namespace
}  // namespace varnelo::cluster

int main(int argc, char** argv) {
  try {
    return varnelo::cluster::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cluster_cpu_bench: %s\n", e.what());
    return 1;
  }
}
