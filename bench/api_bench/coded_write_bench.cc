// Copyright the libvarnelo authors.
//
// coded_write_bench: small and sequential writes to an rs=2+1 file beside
// the same jobs on a replicated=3 file, through the C interface alone
// against the test cluster `make demo` starts (its volumes "coded" and
// "replicated"), on loopback:
//   - a first write of the file in 1 MiB writes and its fsync, then a
//     sequential overwrite of it the same way (goal on the coded file: the
//     overwrite at least 0.8 times the first write);
//   - 4 KiB writes at random block offsets, one at a time (depth 1), for a
//     number of seconds, then the fsync that stores them (goal: the coded
//     file at least 0.5 times the replicated one).
// Each line prints the figure, the client's and the cluster's CPU per
// operation, and the RPCs the library's metric "/rpc_client/rpc_sent"
// counts per operation; the coded line prints its ratio to the replicated
// line of the same job, measured just before it in the same run.
//
//   coded_write_bench [--seconds=S] [--file-mib=N] [--coded-only]
//
// --coded-only leaves the replicated runs out (for a profile of the coded
// ones); the ratios are then not printed.
//
// A benchmark, not a test: it prints figures and fails only when a call
// fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <varnelo/varnelo.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_process.h"
#include "scoped_temp_dir.h"
#include "status_page_metrics.h"

namespace varnelo::coded_write_bench {
namespace {

using ::varnelo::bench::MetricSum;

using Clock = std::chrono::steady_clock;
constexpr size_t kSmall = 4096;
constexpr size_t kLarge = 1 << 20;
constexpr char kRpcSentMetric[] = "varnelo_rpc_client_rpc_sent";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "coded_write_bench: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU seconds (user and system) of this process.
double ClientCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}

// CPU seconds (user and system) of another process, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What one job costs: wall time, CPU of both sides and RPCs sent.
class Meter {
 public:
  Meter(int port, pid_t cluster) : port_(port), cluster_(cluster) {}

  void Start() {
    rpcs_ = MetricSum(port_, kRpcSentMetric);
    client_cpu_ = ClientCpuSeconds();
    cluster_cpu_ = ProcessCpuSeconds(cluster_);
    start_ = Clock::now();
  }

  struct Figures {
    double seconds = 0;
    double client_cpu = 0;
    double cluster_cpu = 0;
    double rpcs = 0;
  };

  Figures Stop() const {
    Figures figures;
    figures.seconds = Seconds(Clock::now() - start_);
    figures.client_cpu = ClientCpuSeconds() - client_cpu_;
    figures.cluster_cpu = ProcessCpuSeconds(cluster_) - cluster_cpu_;
    figures.rpcs = MetricSum(port_, kRpcSentMetric) - rpcs_;
    return figures;
  }

 private:
  const int port_;
  const pid_t cluster_;
  double rpcs_ = 0;
  double client_cpu_ = 0;
  double cluster_cpu_ = 0;
  Clock::time_point start_;
};

void PrintHeader() {
  std::printf("%-34s %12s %11s %11s %9s   %s\n", "job", "figure", "client/op",
              "cluster/op", "RPCs/op", "vs baseline / goal");
}

// One line; `rate` in the unit `unit`, per-op costs over `ops`.
void PrintLine(const std::string& job, double rate, const char* unit,
               const Meter::Figures& figures, double ops,
               const std::string& tail) {
  std::printf("%-34s %8.1f %-3s %8.1f us %8.1f us %9.2f   %s\n", job.c_str(),
              rate, unit, figures.client_cpu / ops * 1e6,
              figures.cluster_cpu / ops * 1e6, figures.rpcs / ops,
              tail.c_str());
}

std::string Ratio(double figure, double baseline, const char* goal) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.2fx %s", figure / baseline, goal);
  return text;
}

// The whole file in 1 MiB writes from offset 0, and its fsync; MiB/s.
double WriteWhole(varnelo_fh* fh, int64_t bytes, char fill, Meter* meter,
                  Meter::Figures* figures) {
  const std::vector<char> data(kLarge, fill);
  meter->Start();
  for (int64_t offset = 0; offset < bytes;
       offset += static_cast<int64_t>(kLarge)) {
    if (varnelo_write(fh, data.data(), offset, kLarge, false) !=
        static_cast<ssize_t>(kLarge)) {
      Die("varnelo_write 1 MiB");
    }
  }
  if (varnelo_fsync(fh) != 0) Die("varnelo_fsync");
  *figures = meter->Stop();
  return static_cast<double>(bytes) / static_cast<double>(kLarge) /
         figures->seconds;
}

struct VolumeFigures {
  double first_write = 0;    // MiB/s
  double overwrite = 0;      // MiB/s
  double random = 0;         // writes/s, the fsync after them not counted
  double random_synced = 0;  // writes/s, the fsync counted
};

VolumeFigures RunVolume(const std::string& volume, int64_t file_bytes,
                        double seconds, int port, pid_t cluster,
                        const VolumeFigures* baseline) {
  Meter meter(port, cluster);
  const std::string path = "/" + volume + "/bench-file";
  varnelo_fh* fh = varnelo_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fh == nullptr) Die("varnelo_open " + path);
  VolumeFigures result;
  Meter::Figures figures;
  const double mib =
      static_cast<double>(file_bytes) / static_cast<double>(kLarge);

  result.first_write = WriteWhole(fh, file_bytes, 'f', &meter, &figures);
  PrintLine(volume + ": first write 1 MiB", result.first_write, "M/s", figures,
            mib,
            baseline == nullptr
                ? "baseline"
                : Ratio(result.first_write, baseline->first_write, ""));
  result.overwrite = WriteWhole(fh, file_bytes, 'o', &meter, &figures);
  PrintLine(volume + ": overwrite 1 MiB", result.overwrite, "M/s", figures, mib,
            Ratio(result.overwrite, result.first_write,
                  baseline == nullptr ? "of its first write"
                                      : "of its first write; goal >= 0.8x"));

  std::mt19937_64 random(7);
  const int64_t blocks = file_bytes / static_cast<int64_t>(kSmall);
  std::vector<char> block(kSmall, 'r');
  int64_t writes = 0;
  meter.Start();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const int64_t offset =
        static_cast<int64_t>(random() % static_cast<uint64_t>(blocks)) *
        static_cast<int64_t>(kSmall);
    block[0] = static_cast<char>(writes);
    if (varnelo_write(fh, block.data(), offset, kSmall, false) !=
        static_cast<ssize_t>(kSmall)) {
      Die("varnelo_write 4 KiB");
    }
    ++writes;
  }
  figures = meter.Stop();
  const double ops = static_cast<double>(writes);
  result.random = ops / figures.seconds;
  PrintLine(volume + ": 4 KiB random write qd1", result.random, "/s", figures,
            ops,
            baseline == nullptr
                ? "baseline"
                : Ratio(result.random, baseline->random, "goal >= 0.5x"));
  // The same writes with the fsync that stores them.
  const Meter::Figures unsynced = figures;
  meter.Start();
  if (varnelo_fsync(fh) != 0) Die("varnelo_fsync");
  Meter::Figures sync = meter.Stop();
  sync.seconds += unsynced.seconds;
  sync.client_cpu += unsynced.client_cpu;
  sync.cluster_cpu += unsynced.cluster_cpu;
  sync.rpcs += unsynced.rpcs;
  result.random_synced = ops / sync.seconds;
  PrintLine(volume + ": ... and their fsync", result.random_synced, "/s", sync,
            ops,
            baseline == nullptr
                ? "baseline"
                : Ratio(result.random_synced, baseline->random_synced, ""));
  if (varnelo_close(fh) != 0) Die("varnelo_close " + path);
  return result;
}

int Main(int argc, char** argv) {
  double seconds = 5;
  int64_t file_mib = 256;
  bool coded_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::max(0.01, std::atof(argv[i] + 10));
    } else if (arg.rfind("--file-mib=", 0) == 0) {
      file_mib = std::max<int64_t>(1, std::atoll(argv[i] + 11));
    } else if (arg == "--coded-only") {
      coded_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=S] [--file-mib=N] [--coded-only]\n",
                   argv[0]);
      return 2;
    }
  }
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(cluster::DemoClusterFlags(dir.path()));
  const std::string registry =
      "127.0.0.1:" + std::to_string(cluster.tcp_port());
  std::string a = "--no-metric-pushes";
  char* adapter_argv[] = {a.data()};
  if (varnelo_create_adapter_with_options(registry.c_str(), 1, adapter_argv) !=
      0) {
    Die("varnelo_create_adapter");
  }
  char port_text[32] = {0};
  if (varnelo_getxattr("/coded", "varnelo.statuspage_port", port_text,
                       sizeof(port_text) - 1) < 0) {
    Die("varnelo_getxattr varnelo.statuspage_port");
  }
  const int port = std::atoi(port_text);
  const int64_t file_bytes = file_mib * static_cast<int64_t>(kLarge);
  PrintHeader();
  if (coded_only) {
    RunVolume("coded", file_bytes, seconds, port, cluster.pid(), nullptr);
  } else {
    const VolumeFigures replicated = RunVolume(
        "replicated", file_bytes, seconds, port, cluster.pid(), nullptr);
    RunVolume("coded", file_bytes, seconds, port, cluster.pid(), &replicated);
  }
  if (const int e = varnelo_destroy_adapter(); e != 0) {
    errno = -e;
    Die("varnelo_destroy_adapter");
  }
  return 0;
}

}  // namespace
}  // namespace varnelo::coded_write_bench

int main(int argc, char** argv) {
  return varnelo::coded_write_bench::Main(argc, argv);
}
