// Copyright the libvarnelo authors.
//
// The replicated volume of the cluster `make demo` starts, through the C
// interface: files written with fsync while one replica after another is
// away read back intact afterwards, through a fresh adapter, with every
// replica there and again with one of them away.

#include <fcntl.h>
#include <varnelo/varnelo.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "scoped_temp_dir.h"

namespace varnelo {
namespace replicated_outage_test {
namespace {

constexpr int kFiles = 300;
constexpr char kDirectory[] = "/replicated/outage";

// Sizes from a few bytes to past two 128 KiB objects, so that files end
// inside the first, the second and the third object.
size_t SizeOf(int file) {
  return 1 + static_cast<size_t>(file) * 997 % (300 << 10);
}

std::string PathOf(int file) {
  return std::string(kDirectory) + "/f" + std::to_string(file);
}

std::vector<char> ContentOf(int file) {
  std::vector<char> data(SizeOf(file));
  uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(file + 1);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

void StartAdapter(const cluster::ClusterProcess& cluster) {
  const std::string registry =
      "127.0.0.1:" + std::to_string(cluster.tcp_port());
  std::vector<std::string> flags = {"--no-statuspage-server",
                                    "--no-metric-pushes", "--retry-delay=0"};
  std::vector<char*> argv;
  for (std::string& flag : flags) argv.push_back(flag.data());
  ASSERT_EQ(0,
            varnelo_create_adapter_with_options(
                registry.c_str(), static_cast<int>(argv.size()), argv.data()))
      << std::strerror(errno);
}

// Creates, writes, fsyncs and closes the file; true when every step
// succeeded, that is when the file's content is acknowledged.
bool WriteFile(int file) {
  varnelo_fh* fh =
      varnelo_open(PathOf(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fh == nullptr) return false;
  const std::vector<char> data = ContentOf(file);
  const bool stored = varnelo_write(fh, data.data(), 0, data.size(), false) ==
                          static_cast<ssize_t>(data.size()) &&
                      varnelo_fsync(fh) == 0;
  return varnelo_close(fh) == 0 && stored;
}

struct ReadBack {
  int unreadable = 0;
  int wrong = 0;
  std::string first_problem;
};

ReadBack ReadEvery(const std::vector<int>& files) {
  ReadBack result;
  for (const int file : files) {
    const std::vector<char> want = ContentOf(file);
    varnelo_fh* fh = varnelo_open(PathOf(file).c_str(), O_RDONLY, 0);
    if (fh == nullptr) {
      if (result.first_problem.empty()) {
        result.first_problem = PathOf(file) + ": open: " + std::strerror(errno);
      }
      ++result.unreadable;
      continue;
    }
    // One byte more than the file holds: a longer file is wrong too.
    std::vector<char> got(want.size() + 1);
    const ssize_t n = varnelo_read(fh, got.data(), 0, got.size());
    const int read_errno = errno;
    varnelo_close(fh);
    if (n < 0) {
      if (result.first_problem.empty()) {
        result.first_problem =
            PathOf(file) + ": read: " + std::strerror(read_errno);
      }
      ++result.unreadable;
    } else if (static_cast<size_t>(n) != want.size() ||
               std::memcmp(got.data(), want.data(), want.size()) != 0) {
      if (result.first_problem.empty()) {
        result.first_problem = PathOf(file) + ": read " + std::to_string(n) +
                               " bytes of " + std::to_string(want.size()) +
                               ", not the bytes written";
      }
      ++result.wrong;
    }
  }
  return result;
}

// The client writes to the first replica (device 4) until it goes away,
// fails over to the next, which goes away in turn; every acknowledged file
// must then read back from whichever replica the reader reaches.
TEST(ReplicatedOutageTest, AcknowledgedFilesSurviveReplicaOutages) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(cluster::DemoClusterFlags(dir.path()));
  StartAdapter(cluster);
  ASSERT_EQ(0, varnelo_mkdir(kDirectory, 0755)) << std::strerror(errno);

  std::atomic<int> written{0};
  std::vector<int> acknowledged;
  std::vector<int> refused;
  std::thread writer([&] {
    for (int file = 0; file < kFiles; ++file) {
      (WriteFile(file) ? acknowledged : refused).push_back(file);
      written.store(file + 1);
    }
  });
  // Outages while the writes go on: device 4 away, then device 5. Each
  // lasts its length and until the writer has come to its last file, so
  // that files are written during each and after both whatever the pace.
  // The client is refused at once by a device that is away
  // (DEVICE_NOT_AVAILABLE) and moves on without a back-off
  // (--retry-delay=0): a longer outage only makes the test slower.
  struct Outage {
    int from_file;
    int to_file;
    int device;
    std::chrono::milliseconds length;
  };
  const Outage outages[] = {{40, 100, 4, std::chrono::milliseconds(1000)},
                            {150, 230, 5, std::chrono::milliseconds(2000)}};
  const auto wait_for_file = [&](int file) {
    while (written.load() < file)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  int written_during_outages = 0;
  for (const Outage& outage : outages) {
    wait_for_file(outage.from_file);
    const int before = written.load();
    cluster.Control("data-down " + std::to_string(outage.device));
    std::this_thread::sleep_for(outage.length);
    wait_for_file(outage.to_file);
    cluster.Control("data-up " + std::to_string(outage.device));
    written_during_outages += written.load() - before;
  }
  writer.join();
  ASSERT_EQ(0, varnelo_destroy_adapter());
  // None was refused: the replicas left stood in.
  EXPECT_GE(written_during_outages, 60 + 80);
  RecordProperty("files_written_during_outages", written_during_outages);
  EXPECT_EQ(refused.size(), 0u)
      << "first refused: " << (refused.empty() ? -1 : refused.front());

  // Read back through a fresh adapter: with every replica there, then
  // with each of two of them away.
  for (const int away : {0, 6, 4}) {
    SCOPED_TRACE(away == 0 ? std::string("every replica there")
                           : "device " + std::to_string(away) + " away");
    if (away != 0) cluster.Control("data-down " + std::to_string(away));
    StartAdapter(cluster);
    const ReadBack read = ReadEvery(acknowledged);
    EXPECT_EQ(0, varnelo_destroy_adapter());
    if (away != 0) cluster.Control("data-up " + std::to_string(away));
    EXPECT_EQ(read.unreadable, 0) << read.first_problem;
    EXPECT_EQ(read.wrong, 0) << read.first_problem;
  }
}

}  // namespace
}  // namespace replicated_outage_test
}  // namespace varnelo
