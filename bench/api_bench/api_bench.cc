// Copyright the libvarnelo authors.
//
// api_bench: what an application pays for the library, measured through
// the C interface alone against a test cluster on loopback, each figure
// beside its baseline:
//   - varnelo_create_adapter and varnelo_destroy_adapter (goal: each under
//     100 ms), beside a bare process's start and exit;
//   - the memory one adapter adds, after it was created and a few files
//     opened (goal: under 25 MB), beside a bare process's RSS;
//   - a small file (create, write 4 KiB, close; open, read, close;
//     unlink) on a replicated=3 and on an rs=2+1 volume: the time and the
//     RPCs the library's own metric "/rpc_client/rpc_sent" counts, per
//     phase and per call, and per call the RPCs by name as the status
//     page "/rpc" records them (goals: create, write and close in at most 3,
//     open, read and close in at most 2, unlink in at most 2), beside a
//     raw loopback TCP round trip of 4 KiB;
//   - 4 KiB reads of a cached file by 8 threads and by 1 (goal: 8 threads
//     at least 6 times one), beside pread(2) of a local file.
//
//   api_bench [--rounds=N] [--files=N] [--seconds=S]
//   api_bench --loopback   (the raw loopback baselines alone, for scripts)
//   api_bench --registry=HOST:PORT --volume=NAME [--files=N]
//             [--cluster-pid=PID]
//                          (the small files alone against a running
//                          cluster, with the CPU per file of this process
//                          and of the cluster's, for scripts)
//
// A benchmark, not a test: it prints figures and fails only when a call
// fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster_process.h"
#include "scoped_temp_dir.h"
#include "status_page_metrics.h"

extern char** environ;

namespace varnelo::api_bench {
namespace {

using ::varnelo::bench::MetricSum;
using ::varnelo::bench::RecordedRpcNames;
using ::varnelo::bench::StatusPageBody;

using Clock = std::chrono::steady_clock;
constexpr size_t kSmall = 4096;
constexpr int64_t kCachedFileBytes = 8 << 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// VmRSS of a process in MiB.
double RssMibOf(const std::string& status_file) {
  std::ifstream status(status_file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

pid_t Spawn(const char* program, const char* argument) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument),
                  nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
    Die("posix_spawn");
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) Die("waitpid");
}

// A bare process: the time to start /bin/true and reap it, and the RSS of
// /bin/sleep while it sleeps.
void BareProcess(double* ms, double* rss_mib) {
  const auto start = Clock::now();
  Reap(Spawn("/bin/true", nullptr));
  *ms = Ms(Clock::now() - start);
  const pid_t sleeper = Spawn("/bin/sleep", "0.3");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  *rss_mib = RssMibOf("/proc/" + std::to_string(sleeper) + "/status");
  Reap(sleeper);
}

// One raw loopback TCP round trip of `bytes` each way, the median of
// `count`, in microseconds.
double RawRoundTripUs(size_t bytes, int count) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    Die("loopback listener");
  }
  std::thread echo([listener, bytes, count] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(bytes);
    for (int i = 0; i < count; ++i) {
      size_t got = 0;
      while (got < bytes) {
        const ssize_t n = read(fd, buffer.data() + got, bytes - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes))
        return;
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    Die("connect");
  std::vector<char> buffer(bytes, 'r');
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes))
      Die("write");
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = read(fd, buffer.data() + got, bytes - got);
      if (n <= 0) Die("read");
      got += static_cast<size_t>(n);
    }
    times.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
  }
  close(fd);
  echo.join();
  close(listener);
  return Median(times);
}

// One raw loopback TCP stream: MiB/s of 1 MiB writes for `seconds`.
double RawStreamMibPerSecond(double seconds) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    Die("loopback listener");
  }
  std::thread sink([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    Die("connect");
  std::vector<char> buffer(1 << 20, 's');
  int64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const ssize_t n = write(fd, buffer.data(), buffer.size());
    if (n <= 0) Die("write");
    sent += n;
  }
  const double took =
      std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  sink.join();
  close(listener);
  return static_cast<double>(sent) / (1 << 20) / took;
}

int StartAdapter(const std::string& registry, bool status_page) {
  std::string a = "--no-metric-pushes";
  std::string b = "--no-statuspage-server";
  char* argv[] = {a.data(), b.data()};
  return varnelo_create_adapter_with_options(registry.c_str(),
                                             status_page ? 1 : 2, argv);
}

void WriteFile(const std::string& path, size_t bytes) {
  std::vector<char> data(bytes, 'w');
  varnelo_fh* fh = varnelo_create(path.c_str(), 0644);
  if (fh == nullptr) Die("varnelo_create " + path);
  if (varnelo_write(fh, data.data(), 0, bytes, false) !=
      static_cast<ssize_t>(bytes)) {
    Die("varnelo_write " + path);
  }
  if (varnelo_close(fh) != 0) Die("varnelo_close " + path);
}

void AdapterLifecycle(const std::string& registry, int rounds, int files) {
  double bare_ms = 0, bare_rss = 0;
  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    BareProcess(&bare_ms, &bare_rss);
    bare.push_back(bare_ms);
  }
  std::vector<double> creates, destroys, added;
  for (int round = 0; round < rounds; ++round) {
    const double before = RssMibOf("/proc/self/status");
    auto start = Clock::now();
    if (StartAdapter(registry, false) != 0) Die("varnelo_create_adapter");
    creates.push_back(Ms(Clock::now() - start));
    std::vector<varnelo_fh*> open;
    for (int i = 0; i < files; ++i) {
      const std::string path = "/bench/life-" + std::to_string(i);
      if (round == 0) WriteFile(path, kSmall);
      varnelo_fh* fh = varnelo_open(path.c_str(), O_RDONLY, 0);
      if (fh == nullptr) Die("varnelo_open " + path);
      open.push_back(fh);
    }
    added.push_back(RssMibOf("/proc/self/status") - before);
    for (varnelo_fh* fh : open) {
      if (varnelo_close(fh) != 0) Die("varnelo_close");
    }
    start = Clock::now();
    if (const int e = varnelo_destroy_adapter(); e != 0) {
      errno = -e;
      Die("varnelo_destroy_adapter");
    }
    destroys.push_back(Ms(Clock::now() - start));
  }
  std::printf("%-44s %10s %10s   %s\n", "adapter", "median", "max",
              "baseline / goal");
  std::printf(
      "%-44s %7.1f ms %7.1f ms   bare process start+exit %.1f ms; goal < 100 "
      "ms\n",
      "varnelo_create_adapter", Median(creates),
      *std::max_element(creates.begin(), creates.end()), Median(bare));
  std::printf("%-44s %7.1f ms %7.1f ms   goal < 100 ms\n",
              "varnelo_destroy_adapter", Median(destroys),
              *std::max_element(destroys.begin(), destroys.end()));
  // Later rounds reuse what the first one left allocated: the first
  // adapter's figure is the one an application pays.
  std::printf(
      "%-44s %7.1f MB %10s   bare process RSS %.1f MB; goal < 25 MB\n",
      ("RSS added (first adapter + " + std::to_string(files) + " open files)")
          .c_str(),
      added.front(), "", bare_rss);
}

int StatusPagePort(const std::string& volume = "bench") {
  char port_text[32] = {0};
  if (varnelo_getxattr(("/" + volume).c_str(), "varnelo.statuspage_port",
                       port_text, sizeof(port_text) - 1) < 0) {
    Die("varnelo_getxattr varnelo.statuspage_port");
  }
  return std::atoi(port_text);
}

constexpr char kRpcSentMetric[] = "varnelo_rpc_client_rpc_sent";

// CPU time of this process (every thread) in microseconds.
double OwnCpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
             1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time of process `pid` in microseconds: the run time of its threads
// (/proc/PID/task/*/schedstat, in ns); 0 without a pid.
double ProcessCpuUs(pid_t pid) {
  if (pid <= 0) return 0;
  double ns = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) ns += run_ns;
  }
  return ns / 1000;
}

// The counter once it has stopped moving: deletes go out in the
// background, after the unlink that queued them returned.
double SettledMetricSum(int port, std::string_view metric) {
  double last = MetricSum(port, metric);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double now = MetricSum(port, metric);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The calls of a small file's life, in order; the phases below group them.
enum SmallFileCall {
  kCreate,
  kWrite,
  kWriteClose,
  kOpen,
  kRead,
  kReadClose,
  kUnlink,
  kCalls
};
constexpr const char* kCallNames[kCalls] = {
    "create", "write 4 KiB", "close", "open", "read 4 KiB", "close", "unlink"};

void SmallFileCallOn(const std::string& path, SmallFileCall call,
                     varnelo_fh** fh, std::vector<char>* data) {
  switch (call) {
    case kCreate:
      if ((*fh = varnelo_create(path.c_str(), 0644)) == nullptr)
        Die("varnelo_create " + path);
      break;
    case kWrite:
      if (varnelo_write(*fh, data->data(), 0, kSmall, false) !=
          static_cast<ssize_t>(kSmall)) {
        Die("varnelo_write " + path);
      }
      break;
    case kOpen:
      if ((*fh = varnelo_open(path.c_str(), O_RDONLY, 0)) == nullptr)
        Die("varnelo_open " + path);
      break;
    case kRead:
      if (varnelo_read(*fh, data->data(), 0, kSmall) !=
          static_cast<ssize_t>(kSmall)) {
        Die("varnelo_read " + path);
      }
      break;
    case kWriteClose:
    case kReadClose:
      if (varnelo_close(*fh) != 0) Die("varnelo_close " + path);
      break;
    case kUnlink:
      if (varnelo_unlink(path.c_str()) != 0) Die("varnelo_unlink " + path);
      break;
    case kCalls:
      break;
  }
}

// What SmallFilesOn measured on one volume, per file and phase (create,
// write and close; open, read and close; unlink), and per call.
struct SmallFileFigures {
  double ms[3] = {0, 0, 0};
  double phase_rpcs[3] = {0, 0, 0};
  double client_cpu_us[3] = {0, 0, 0};   // this process, every thread
  double cluster_cpu_us[3] = {0, 0, 0};  // the cluster's process, if given
  double call_rpcs[kCalls] = {0};
  // Per call, the RPCs that the page "/rpc" recorded, by name.
  std::map<std::string, double> call_methods[kCalls];
};

struct SmallFilePhase {
  const char* key;  // of the KEY=VALUE lines
  const char* name;
  SmallFileCall first, last;
  const char* goal;
};
constexpr SmallFilePhase kSmallFilePhases[] = {
    {"create", "create, write 4 KiB, close", kCreate, kWriteClose, "<= 3"},
    {"read", "open, read 4 KiB, close", kOpen, kReadClose, "<= 2"},
    {"unlink", "unlink", kUnlink, kUnlink, "<= 2"}};

// Small files on one volume: each phase timed over `files` files, then the
// RPCs of each call counted over a few more (the status page's counter
// read around every call, which the timed pass leaves out). The CPU of
// the cluster's process `cluster_pid` is measured too, where given.
SmallFileFigures SmallFilesOn(int port, const std::string& volume, int files,
                              pid_t cluster_pid) {
  std::vector<char> data(kSmall, 's');
  const std::string base = "/" + volume + "/small-";
  // The first file resolves the volume's devices: not counted.
  varnelo_fh* fh = nullptr;
  for (int call = 0; call < kCalls; ++call) {
    SmallFileCallOn(base + "warm", static_cast<SmallFileCall>(call), &fh,
                    &data);
  }
  SmallFileFigures figures;
  for (int p = 0; p < 3; ++p) {
    const SmallFilePhase& phase = kSmallFilePhases[p];
    const double sent = SettledMetricSum(port, kRpcSentMetric);
    const double client_cpu = OwnCpuUs();
    const double cluster_cpu = ProcessCpuUs(cluster_pid);
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      for (int call = phase.first; call <= phase.last; ++call) {
        SmallFileCallOn(base + std::to_string(i),
                        static_cast<SmallFileCall>(call), &fh, &data);
      }
    }
    figures.ms[p] = Ms(Clock::now() - start) / files;
    figures.client_cpu_us[p] = (OwnCpuUs() - client_cpu) / files;
    figures.cluster_cpu_us[p] =
        (ProcessCpuUs(cluster_pid) - cluster_cpu) / files;
    figures.phase_rpcs[p] =
        (SettledMetricSum(port, kRpcSentMetric) - sent) / files;
    // A new file is at least one RPC to the metadata service: none
    // counted means the page's metric was not read.
    if (p == 0 && figures.phase_rpcs[p] <= 0) {
      errno = EPROTO;
      Die(std::string("no RPCs counted by \"") + kRpcSentMetric +
          "\" on the status page");
    }
  }
  constexpr int kCountedFiles = 5;
  for (int i = 0; i < kCountedFiles; ++i) {
    for (int call = 0; call < kCalls; ++call) {
      // The page's record starts empty for each call ("off" also clears
      // it) and keeps every call from then on.
      StatusPageBody(port, "/rpc/off");
      StatusPageBody(port, "/rpc/ondemand");
      const double sent = SettledMetricSum(port, kRpcSentMetric);
      SmallFileCallOn(base + "counted-" + std::to_string(i),
                      static_cast<SmallFileCall>(call), &fh, &data);
      figures.call_rpcs[call] +=
          (SettledMetricSum(port, kRpcSentMetric) - sent) / kCountedFiles;
      for (const std::string& name :
           RecordedRpcNames(StatusPageBody(port, "/rpc/json"))) {
        figures.call_methods[call][name] += 1.0 / kCountedFiles;
      }
    }
  }
  // Back to the library's default: calls with retries alone.
  StatusPageBody(port, "/rpc/off");
  StatusPageBody(port, "/rpc/retried");
  return figures;
}

// "StorageService::getFileSize 3, StorageService::write 1", or "none".
std::string MethodsText(const std::map<std::string, double>& methods) {
  std::string text;
  for (const auto& [name, count] : methods) {
    char figure[32];
    std::snprintf(figure, sizeof(figure), " %g", count);
    text += (text.empty() ? "" : ", ") + name + figure;
  }
  return text.empty() ? "none" : text;
}

void PrintSmallFiles(const std::string& volume, const SmallFileFigures& figures,
                     double round_trip_us) {
  for (int p = 0; p < 3; ++p) {
    const SmallFilePhase& phase = kSmallFilePhases[p];
    std::string per_call;
    for (int call = phase.first; call <= phase.last; ++call) {
      char text[64];
      std::snprintf(text, sizeof(text), "%s%s %.2f",
                    per_call.empty() ? "" : ", ", kCallNames[call],
                    figures.call_rpcs[call]);
      per_call += text;
    }
    std::printf(
        "%-44s %7.3f ms %10.2f   %s; goal %s RPCs; round trip %.1f us\n",
        (volume + ": " + phase.name).c_str(), figures.ms[p],
        figures.phase_rpcs[p], per_call.c_str(), phase.goal, round_trip_us);
  }
  for (int call = 0; call < kCalls; ++call) {
    std::printf("  %-42s %s\n", (volume + ", " + kCallNames[call]).c_str(),
                MethodsText(figures.call_methods[call]).c_str());
  }
}

// The same as KEY=VALUE lines for scripts, per file and phase: ms, client
// and cluster CPU in us, RPCs; and the RPCs per call, counted and by name.
void PrintSmallFileValues(const SmallFileFigures& figures) {
  for (int p = 0; p < 3; ++p) {
    const char* key = kSmallFilePhases[p].key;
    std::printf(
        "small-%s_ms=%.4f\nsmall-%s_client_cpu_us=%.1f\nsmall-%s_cluster_cpu_"
        "us=%.1f\n"
        "small-%s_rpcs=%.2f\n",
        key, figures.ms[p], key, figures.client_cpu_us[p], key,
        figures.cluster_cpu_us[p], key, figures.phase_rpcs[p]);
  }
  for (int call = 0; call < kCalls; ++call) {
    std::string name = kCallNames[call];
    std::replace(name.begin(), name.end(), ' ', '_');
    std::printf("call-%d-%s_rpcs=%.2f\n", call, name.c_str(),
                figures.call_rpcs[call]);
    std::printf("call-%d-%s_sent=%s\n", call, name.c_str(),
                MethodsText(figures.call_methods[call]).c_str());
  }
}

void SmallFiles(const std::string& registry, int files) {
  if (StartAdapter(registry, true) != 0) Die("varnelo_create_adapter");
  const int port = StatusPagePort();
  const double round_trip = RawRoundTripUs(kSmall, 2000);
  std::printf("%-44s %10s %10s   %s\n", "small files (per file)", "time",
              "RPCs", "RPCs per call; goal; baseline");
  for (const char* volume : {"replicated", "coded"}) {
    PrintSmallFiles(volume, SmallFilesOn(port, volume, files, 0), round_trip);
  }
  if (const int e = varnelo_destroy_adapter(); e != 0) {
    errno = -e;
    Die("varnelo_destroy_adapter");
  }
}

// A cache above its share lets go of an object read to its end (streamed
// data is not read again), so the cached reads keep off the last block of
// every object of the volume (128 KiB) and measure hits alone.
constexpr int64_t kObjectBlocks = (128 << 10) / kSmall;
int64_t CachedBlock(uint64_t random) {
  const int64_t objects =
      kCachedFileBytes / (kObjectBlocks * static_cast<int64_t>(kSmall));
  const int64_t blocks = objects * (kObjectBlocks - 1);
  const int64_t n =
      static_cast<int64_t>(random % static_cast<uint64_t>(blocks));
  return n / (kObjectBlocks - 1) * kObjectBlocks + n % (kObjectBlocks - 1);
}

// 4 KiB reads at random offsets by `threads` threads for `seconds`;
// `read` reads one block at an offset into the thread's buffer.
template <typename ReadBlock>
double ReadsPerSecond(int threads, double seconds, ReadBlock read) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::vector<char> buffer(kSmall);
      int64_t done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t block = CachedBlock(random());
        read(t, buffer.data(), block * static_cast<int64_t>(kSmall));
        ++done;
      }
      reads += done;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& worker : workers) worker.join();
  return static_cast<double>(reads.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void CachedReads(const std::string& registry, const std::string& local_dir,
                 double seconds) {
  if (StartAdapter(registry, true) != 0) Die("varnelo_create_adapter");
  const int port = StatusPagePort();
  const std::string path = "/bench/cached";
  WriteFile(path, kCachedFileBytes);
  constexpr int kThreads = 8;
  std::vector<varnelo_fh*> handles;
  for (int t = 0; t < kThreads; ++t) {
    handles.push_back(varnelo_open(path.c_str(), O_RDONLY, 0));
    if (handles.back() == nullptr) Die("varnelo_open");
  }
  auto varnelo_read_block = [&](int t, char* buffer, int64_t offset) {
    if (varnelo_read(handles[static_cast<size_t>(t)], buffer, offset, kSmall) !=
        static_cast<ssize_t>(kSmall)) {
      Die("varnelo_read");
    }
  };
  // Every block the reads take, once, so that they are cached.
  std::vector<char> buffer(kSmall);
  for (int64_t offset = 0; offset < kCachedFileBytes; offset += kSmall) {
    if ((offset / static_cast<int64_t>(kSmall)) % kObjectBlocks !=
        kObjectBlocks - 1) {
      varnelo_read_block(0, buffer.data(), offset);
    }
  }
  const double sent = MetricSum(port, kRpcSentMetric);
  const double one = ReadsPerSecond(1, seconds, varnelo_read_block);
  const double rpcs_per_read =
      (MetricSum(port, kRpcSentMetric) - sent) / (one * seconds);
  const double eight = ReadsPerSecond(kThreads, seconds, varnelo_read_block);
  for (varnelo_fh* fh : handles) varnelo_close(fh);
  if (const int e = varnelo_destroy_adapter(); e != 0) {
    errno = -e;
    Die("varnelo_destroy_adapter");
  }

  const std::string local = local_dir + "/cached";
  const int fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<char> data(kCachedFileBytes, 'l');
  if (fd < 0 || write(fd, data.data(), data.size()) !=
                    static_cast<ssize_t>(data.size())) {
    Die("the local file");
  }
  auto pread_block = [fd](int, char* out, int64_t offset) {
    if (pread(fd, out, kSmall, offset) != static_cast<ssize_t>(kSmall))
      Die("pread");
  };
  const double local_one = ReadsPerSecond(1, seconds, pread_block);
  const double local_eight = ReadsPerSecond(kThreads, seconds, pread_block);
  close(fd);
  std::printf("%-44s %10s %10s   %s\n", "4 KiB cached reads", "1 thread",
              "8 threads", "ratio; baseline / goal");
  std::printf(
      "%-44s %8.0f/s %8.0f/s   %.1fx; goal >= 6x (%.2f RPCs per read)\n",
      "varnelo_read", one, eight, eight / one, rpcs_per_read);
  std::printf("%-44s %8.0f/s %8.0f/s   %.1fx\n", "pread(2) of a local file",
              local_one, local_eight, local_eight / local_one);
}

int Main(int argc, char** argv) {
  int rounds = 5;
  int files = 100;
  double seconds = 2;
  std::string registry;
  std::string volume;
  pid_t cluster_pid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--registry=", 0) == 0) {
      registry = std::string(arg.substr(11));
      continue;
    }
    if (arg.rfind("--volume=", 0) == 0) {
      volume = std::string(arg.substr(9));
      continue;
    }
    if (arg.rfind("--cluster-pid=", 0) == 0) {
      cluster_pid = static_cast<pid_t>(std::atoi(argv[i] + 14));
      continue;
    }
    if (arg == "--loopback") {
      // The baselines alone, as KEY=VALUE lines for scripts.
      std::printf("stream_mib_s=%.1f\nround_trip_4k_us=%.1f\n",
                  RawStreamMibPerSecond(2), RawRoundTripUs(kSmall, 5000));
      return 0;
    }
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.rfind("--files=", 0) == 0) {
      files = std::max(1, std::atoi(argv[i] + 8));
    } else if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::max(0.01, std::atof(argv[i] + 10));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds=N] [--files=N] [--seconds=S]\n"
                   "       %s --registry=HOST:PORT --volume=NAME [--files=N] "
                   "[--cluster-pid=PID]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (!registry.empty() && !volume.empty()) {
    // The small files alone against a running cluster, for scripts.
    if (StartAdapter(registry, true) != 0) Die("varnelo_create_adapter");
    PrintSmallFileValues(
        SmallFilesOn(StatusPagePort(volume), volume, files, cluster_pid));
    if (const int e = varnelo_destroy_adapter(); e != 0) {
      errno = -e;
      Die("varnelo_destroy_adapter");
    }
    return 0;
  }
  cluster::ScopedTempDir dir;
  // The demo layout (a replicated=3 and an rs=2+1 volume) for the small
  // files, and the volume "bench" on a device of its own for the rest.
  std::vector<std::string> flags = cluster::DemoClusterFlags(dir.path());
  std::filesystem::create_directories(dir.path() + "/data");
  flags.push_back("--data-service=7:" + dir.path() + "/data");
  flags.push_back("--volume=bench@7");
  cluster::ClusterProcess cluster(flags);
  const std::string own_registry =
      "127.0.0.1:" + std::to_string(cluster.tcp_port());
  AdapterLifecycle(own_registry, rounds, 4);
  SmallFiles(own_registry, files);
  CachedReads(own_registry, dir.path(), seconds);
  return 0;
}

}  // namespace
}  // namespace varnelo::api_bench

int main(int argc, char** argv) { return varnelo::api_bench::Main(argc, argv); }
