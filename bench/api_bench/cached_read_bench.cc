// Copyright the libvarnelo authors.
//
// cached_read_bench: 4 KiB reads at random offsets of a file that fits the
// object cache, through the C interface against a test cluster on
// loopback, by 1, 2, 4 and 8 threads (goal: 8 threads at least 6 times one
// on 8 cores). The file is written, closed, opened again and read once
// from start to end in 4 KiB steps. The cache lets go of an object when a
// read finishes it and after a random read, so the reads that follow are
// served by the cache only where it still holds their object: the column
// of service reads says how many were not. Per thread count it prints the reads
// per second, the factor over one thread, the process's CPU time per read
// (every thread of the library counted) and the data-service reads the library
// sent while the threads read (the metric "/client/storage/read_operations": 0
// when every read was a hit). Beside it the same reads by pread(2) of a local
// file of the same size, in the same program, as the baseline.
//
// Runs of the thread counts are interleaved (1 2 4 8 1 2 4 8 ...), so that
// each sees the machine's load of the same moments; the figures are the
// medians. The machine's load average before and after and the CPUs the
// program may run on are printed with them: pin it with taskset.
//
//   cached_read_bench [--seconds=S] [--repeats=N] [--file-mib=M] [--only=T]
//                     [--direct] [--option=--NAME=VALUE ...]
//
// --only=T runs T threads alone, without the baseline (for a profiler); it
// also prints the median time of one read and how the CPU per read splits
// between the reading threads themselves and the library's own threads.
// --option hands one more option to the adapter (a tunable, for instance).
// --direct opens the file with O_DIRECT and skips the sequential pass:
// every read goes to the data service, and the CPU per read is what a
// direct 4 KiB read costs the caller (run `api_bench --loopback` for the
// raw round trip it compares with).
//
// A benchmark, not a test: it prints figures and fails only when a call
// fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster_process.h"
#include "scoped_temp_dir.h"
#include "status_page_metrics.h"

namespace varnelo::cached_read_bench {
namespace {

using ::varnelo::bench::MetricSum;

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 4096;
constexpr int kMaxThreads = 8;
constexpr int kThreadCounts[] = {1, 2, 4, 8};
// "/client/storage/read_operations" and "/rpc_client/rpc_sent" as the
// Prometheus page names them.
constexpr char kStorageReads[] = "varnelo_client_storage_read_operations";
constexpr char kRpcsSent[] = "varnelo_rpc_client_rpc_sent";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "cached_read_bench: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// User and system CPU time of the whole process (RUSAGE_SELF) or of the
// calling thread (RUSAGE_THREAD), in seconds.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}
double ProcessCpuSeconds() { return CpuSeconds(RUSAGE_SELF); }
double ThreadCpuSeconds() { return CpuSeconds(RUSAGE_THREAD); }

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The port of the adapter's status page.
int StatusPagePort() {
  char port_text[32] = {0};
  if (varnelo_getxattr("/bench", "varnelo.statuspage_port", port_text,
                       sizeof(port_text) - 1) < 0) {
    Die("varnelo_getxattr varnelo.statuspage_port");
  }
  return std::atoi(port_text);
}

struct Figures {
  double reads_per_second = 0;
  double cpu_us_per_read = 0;
  // Of that, what the reading threads spent themselves.
  double caller_cpu_us_per_read = 0;
  double median_read_us = 0;
};

// 4 KiB reads at random block offsets of a file of `blocks` blocks by
// `threads` threads for `seconds`; `read` reads one block at an offset
// into the thread's buffer.
template <typename ReadBlock>
Figures RandomReads(int threads, double seconds, int64_t blocks,
                    ReadBlock read) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> workers;
  std::vector<double> caller_cpu(static_cast<size_t>(threads));
  // Every 16th read of each thread is timed.
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  const double cpu_before = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const double thread_cpu_before = ThreadCpuSeconds();
      std::mt19937_64 random(static_cast<uint64_t>(t) * 7919 + 1);
      std::vector<char> buffer(kBlock);
      std::vector<double>& own_times = times[static_cast<size_t>(t)];
      own_times.reserve(1 << 16);
      int64_t done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t block =
            static_cast<int64_t>(random() % static_cast<uint64_t>(blocks));
        if (done % 16 == 0) {
          const auto read_start = Clock::now();
          read(t, buffer.data(), block * static_cast<int64_t>(kBlock));
          own_times.push_back(std::chrono::duration<double, std::micro>(
                                  Clock::now() - read_start)
                                  .count());
        } else {
          read(t, buffer.data(), block * static_cast<int64_t>(kBlock));
        }
        ++done;
      }
      caller_cpu[static_cast<size_t>(t)] =
          ThreadCpuSeconds() - thread_cpu_before;
      reads += done;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double count = static_cast<double>(std::max<int64_t>(1, reads.load()));
  double caller_seconds = 0;
  for (const double spent : caller_cpu) caller_seconds += spent;
  std::vector<double> all_times;
  for (const std::vector<double>& own : times) {
    all_times.insert(all_times.end(), own.begin(), own.end());
  }
  return {count / took, (ProcessCpuSeconds() - cpu_before) * 1e6 / count,
          caller_seconds * 1e6 / count,
          all_times.empty() ? 0 : Median(all_times)};
}

struct Row {
  std::vector<double> reads_per_second;
  std::vector<double> cpu_us_per_read;
  std::vector<double> caller_cpu_us_per_read;
  std::vector<double> median_read_us;
  double storage_reads = 0;
  double rpcs = 0;
};

void PrintTable(const char* title, const std::map<int, Row>& rows,
                bool counts) {
  std::printf("%s\n", title);
  std::printf("  %-8s %12s %8s %12s", "threads", "reads/s", "factor",
              "CPU us/read");
  if (counts) std::printf(" %14s %8s", "service reads", "RPCs");
  std::printf("\n");
  const double one = Median(rows.at(1).reads_per_second);
  for (const auto& [threads, row] : rows) {
    const double median = Median(row.reads_per_second);
    std::printf("  %-8d %12.0f %7.2fx %12.2f", threads, median, median / one,
                Median(row.cpu_us_per_read));
    if (counts) std::printf(" %14.0f %8.0f", row.storage_reads, row.rpcs);
    std::printf("\n");
  }
}

int Main(int argc, char** argv) {
  double seconds = 2;
  int repeats = 3;
  int64_t file_mib = 8;
  int only = 0;
  bool direct = false;
  std::vector<std::string> adapter_options = {"--no-metric-pushes"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::max(0.01, std::atof(argv[i] + 10));
    } else if (arg.rfind("--repeats=", 0) == 0) {
      repeats = std::max(1, std::atoi(argv[i] + 10));
    } else if (arg.rfind("--only=", 0) == 0) {
      only = std::clamp(std::atoi(argv[i] + 7), 1, kMaxThreads);
    } else if (arg.rfind("--file-mib=", 0) == 0) {
      file_mib = std::max<int64_t>(1, std::atoll(argv[i] + 11));
    } else if (arg == "--direct") {
      direct = true;
    } else if (arg.rfind("--option=", 0) == 0) {
      adapter_options.emplace_back(arg.substr(9));
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--seconds=S] [--repeats=N] [--file-mib=M] [--only=T] "
          "[--direct] [--option=--NAME=VALUE ...]\n",
          argv[0]);
      return 2;
    }
  }
  const int64_t file_bytes = file_mib << 20;
  const int64_t blocks = file_bytes / static_cast<int64_t>(kBlock);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof(cpus), &cpus);
  std::printf("CPUs allowed: %d of %u; load average before: %s\n",
              CPU_COUNT(&cpus), std::thread::hardware_concurrency(),
              LoadAverage().c_str());

  cluster::ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() + "/meta");
  std::filesystem::create_directories(dir.path() + "/data");
  cluster::ClusterProcess cluster(
      {"--registry", "--metadata-service=" + dir.path() + "/meta",
       "--data-service=1:" + dir.path() + "/data", "--volume=bench"});
  const std::string registry =
      "127.0.0.1:" + std::to_string(cluster.tcp_port());
  std::vector<char*> options;
  for (std::string& option : adapter_options) options.push_back(option.data());
  if (varnelo_create_adapter_with_options(registry.c_str(),
                                          static_cast<int>(options.size()),
                                          options.data()) != 0) {
    Die("varnelo_create_adapter");
  }
  const int port = StatusPagePort();

  const std::string path = "/bench/cached";
  {
    std::vector<char> data(static_cast<size_t>(file_bytes), 'w');
    varnelo_fh* fh = varnelo_create(path.c_str(), 0644);
    if (fh == nullptr) Die("varnelo_create");
    if (varnelo_write(fh, data.data(), 0, data.size(), false) !=
        static_cast<ssize_t>(data.size())) {
      Die("varnelo_write");
    }
    if (varnelo_close(fh) != 0) Die("varnelo_close");
  }
  std::vector<varnelo_fh*> handles;
  for (int t = 0; t < kMaxThreads; ++t) {
    handles.push_back(
        varnelo_open(path.c_str(), direct ? O_RDONLY | O_DIRECT : O_RDONLY, 0));
    if (handles.back() == nullptr) Die("varnelo_open");
  }
  auto varnelo_block = [&](int t, char* buffer, int64_t offset) {
    if (varnelo_read(handles[static_cast<size_t>(t)], buffer, offset, kBlock) !=
        static_cast<ssize_t>(kBlock)) {
      Die("varnelo_read");
    }
  };
  // The sequential pass that fills the cache.
  const double pass_before = MetricSum(port, kStorageReads);
  std::vector<char> buffer(kBlock);
  for (int64_t offset = 0; !direct && offset < file_bytes;
       offset += static_cast<int64_t>(kBlock)) {
    varnelo_block(0, buffer.data(), offset);
  }
  const double pass_reads = MetricSum(port, kStorageReads) - pass_before;

  std::map<int, Row> cached;
  std::vector<int> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
  if (only != 0) counts = {only};
  for (int repeat = 0; repeat < repeats; ++repeat) {
    for (const int threads : counts) {
      Row& row = cached[threads];
      const double storage_before = MetricSum(port, kStorageReads);
      const double rpcs_before = MetricSum(port, kRpcsSent);
      const Figures figures =
          RandomReads(threads, seconds, blocks, varnelo_block);
      row.storage_reads += MetricSum(port, kStorageReads) - storage_before;
      row.rpcs += MetricSum(port, kRpcsSent) - rpcs_before;
      row.reads_per_second.push_back(figures.reads_per_second);
      row.cpu_us_per_read.push_back(figures.cpu_us_per_read);
      row.caller_cpu_us_per_read.push_back(figures.caller_cpu_us_per_read);
      row.median_read_us.push_back(figures.median_read_us);
    }
  }
  for (varnelo_fh* fh : handles) varnelo_close(fh);
  if (const int e = varnelo_destroy_adapter(); e != 0) {
    errno = -e;
    Die("varnelo_destroy_adapter");
  }

  if (only != 0) {
    const Row& row = cached[only];
    std::printf(
        "%s%d threads: %.0f reads/s, median read %.1f us, %.2f us CPU per "
        "read (%.2f in the reading threads), %.0f service reads\n",
        direct ? "O_DIRECT, " : "", only, Median(row.reads_per_second),
        Median(row.median_read_us), Median(row.cpu_us_per_read),
        Median(row.caller_cpu_us_per_read), row.storage_reads);
    return 0;
  }
  const std::string local = dir.path() + "/local";
  const int fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<char> data(static_cast<size_t>(file_bytes), 'l');
  if (fd < 0 || write(fd, data.data(), data.size()) !=
                    static_cast<ssize_t>(data.size())) {
    Die("the local file");
  }
  auto pread_block = [fd](int, char* out, int64_t offset) {
    if (pread(fd, out, kBlock, offset) != static_cast<ssize_t>(kBlock))
      Die("pread");
  };
  std::map<int, Row> local_rows;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    for (const int threads : kThreadCounts) {
      const Figures figures =
          RandomReads(threads, seconds, blocks, pread_block);
      local_rows[threads].reads_per_second.push_back(figures.reads_per_second);
      local_rows[threads].cpu_us_per_read.push_back(figures.cpu_us_per_read);
    }
  }
  close(fd);

  std::printf(
      "file of %lld MiB; the sequential pass sent %.0f data-service reads\n",
      static_cast<long long>(file_mib), pass_reads);
  PrintTable(
      "varnelo_read, 4 KiB at random (goal: 8 threads >= 6x one; 0 service "
      "reads)",
      cached, true);
  PrintTable("pread(2) of a local file (baseline)", local_rows, false);
  std::printf(
      "medians of %d interleaved runs of %.1f s; load average after: %s\n",
      repeats, seconds, LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace varnelo::cached_read_bench

int main(int argc, char** argv) {
  return varnelo::cached_read_bench::Main(argc, argv);
}
