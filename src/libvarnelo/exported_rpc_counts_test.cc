// Copyright the libvarnelo authors.
//
// The round trips of a small file through the C interface, per call, on
// the two layouts of the demo cluster (replicated=3 on devices that share
// one store, rs=2+1 on three stores): which RPCs each call sends, as the
// process's RPC record names them, and how many the library's own counter
// "/rpc_client/rpc_sent" counts. A call that starts sending more (an extra
// size query, a lookup before an unlink, a stripe touched for nothing)
// fails here with the list of what it sent.

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster_process.h"
#include "net/rpc_client_metrics.h"
#include "rpc/rpc_status_page.h"
#include "scoped_temp_dir.h"
#include "varnelo/varnelo.h"

namespace varnelo {
namespace exported_rpc_counts_test {
namespace {

constexpr size_t kSmall = 4096;

// The RPCs one call sent: the names of the calls the process's RPC record
// holds, sorted, and the counter's difference.
struct Sent {
  std::vector<std::string> names;
  int64_t counted = 0;
};

class SmallFileRpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new cluster::ScopedTempDir();
    cluster_ =
        new cluster::ClusterProcess(cluster::DemoClusterFlags(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete dir_;
  }

  void SetUp() override {
    const std::string registry =
        "127.0.0.1:" + std::to_string(cluster_->tcp_port());
    // No clock synchronisation: its calls would land in a measured call.
    std::string flags[] = {"--no-statuspage-server", "--no-metric-pushes",
                           "--no-timesync"};
    char* argv[] = {flags[0].data(), flags[1].data(), flags[2].data()};
    ASSERT_EQ(0,
              varnelo_create_adapter_with_options(registry.c_str(), 3, argv));
    previous_verbosity_ =
        RpcStatusPage::Get()->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  }
  void TearDown() override {
    RpcStatusPage::Get()->SetVerbosity(previous_verbosity_);
    RpcStatusPage::Get()->Clear();
    EXPECT_EQ(0, varnelo_destroy_adapter());
  }

  // Runs `call` and waits until what it started has been sent and
  // answered (deletes go out in the background): no call in flight and
  // the counter still for 200 ms, within 10 s.
  static Sent Measure(const std::function<void()>& call) {
    RpcStatusPage* page = RpcStatusPage::Get();
    page->Clear();
    const int64_t before = rpc::GetRpcClientMetrics().rpc_sent.Get();
    call();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int64_t last = -1;
    auto still_since = std::chrono::steady_clock::now();
    nlohmann::json json;
    while (std::chrono::steady_clock::now() < deadline) {
      json = nlohmann::json::parse(page->GenerateJson("/json"));
      const int64_t now = rpc::GetRpcClientMetrics().rpc_sent.Get();
      if (now != last || !json["in-flight"].empty()) {
        last = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since >
                 std::chrono::milliseconds(200)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Sent sent;
    sent.counted = last - before;
    for (const char* state :
         {"in-flight", "finished-with-error", "finished-success"}) {
      for (const auto& record : json[state]) {
        sent.names.push_back(record["name"].get<std::string>());
      }
    }
    std::sort(sent.names.begin(), sent.names.end());
    return sent;
  }

  // create, write 4 KiB, close; open, read 4 KiB, close; unlink: what each
  // call sent, in that order.
  static std::vector<Sent> SmallFileCalls(const std::string& path) {
    std::vector<char> data(kSmall, 's');
    varnelo_fh* fh = nullptr;
    std::vector<Sent> calls;
    calls.push_back(Measure([&] { fh = varnelo_create(path.c_str(), 0644); }));
    EXPECT_NE(fh, nullptr) << path;
    if (fh == nullptr) return calls;
    calls.push_back(Measure([&] {
      EXPECT_EQ(static_cast<ssize_t>(kSmall),
                varnelo_write(fh, data.data(), 0, kSmall, false));
    }));
    calls.push_back(Measure([&] { EXPECT_EQ(0, varnelo_close(fh)); }));
    calls.push_back(
        Measure([&] { fh = varnelo_open(path.c_str(), O_RDONLY, 0); }));
    EXPECT_NE(fh, nullptr) << path;
    if (fh == nullptr) return calls;
    std::vector<char> back(kSmall);
    calls.push_back(Measure([&] {
      EXPECT_EQ(static_cast<ssize_t>(kSmall),
                varnelo_read(fh, back.data(), 0, kSmall));
    }));
    EXPECT_EQ(data, back);
    calls.push_back(Measure([&] { EXPECT_EQ(0, varnelo_close(fh)); }));
    calls.push_back(
        Measure([&] { EXPECT_EQ(0, varnelo_unlink(path.c_str())); }));
    return calls;
  }

  static cluster::ScopedTempDir* dir_;
  static cluster::ClusterProcess* cluster_;
  int32_t previous_verbosity_ = 0;
};

cluster::ScopedTempDir* SmallFileRpcTest::dir_ = nullptr;
cluster::ClusterProcess* SmallFileRpcTest::cluster_ = nullptr;

std::vector<std::string> Times(int n, const std::string& name) {
  return std::vector<std::string>(static_cast<size_t>(n), name);
}

std::vector<std::string> Sorted(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

struct Layout {
  const char* volume;
  // Per call, in the order of SmallFileCalls.
  std::vector<std::vector<std::string>> expected;
};

const std::string kCreateOrOpen = "PosixFileService::createOrOpen";
const std::string kSizeUpdate = "MRCService::update_file_size";
const std::string kUnlink = "PosixFileService::unlink";
const std::string kForget = "PosixFileService::forgetEntry";
const std::string kRead = "StorageService::read";
const std::string kWrite = "StorageService::write";
const std::string kGetFileSize = "StorageService::getFileSize";
const std::string kGetEcState = "StorageService::getEcState";
const std::string kCommit = "StorageService::commitEcState";
const std::string kUnlock = "StorageService::unlock";
const std::string kDelete = "StorageService::deleteFile";

// Three replicas of one stripe; two data stripes and a parity stripe.
const Layout kLayouts[] = {
    {"replicated",
     {
         /*create=*/{kCreateOrOpen},
         // Cached: written back by the close, which carries the close
         // notice along and reports the size.
         /*write=*/{},
         /*close=*/Sorted({{kWrite, kSizeUpdate}}),
         // The open learns the stripe's size from the data service.
         /*open=*/Sorted({{kCreateOrOpen, kGetFileSize}}),
         /*read=*/{kRead},
         // Nothing written, nothing to report.
         /*close=*/{},
         // One delete per replica.
         /*unlink=*/Sorted({{kUnlink, kForget}, Times(3, kDelete)}),
     }},
    {"coded",
     {
         // The new file's stripes are not asked for their state.
         /*create=*/{kCreateOrOpen},
         // The write lease, one size query with a lock per stripe.
         /*write=*/Times(3, kGetFileSize),
         // The row's data stripe and its parity (the second data stripe
         // holds only zeros and is not written), the commit on every
         // stripe, the lease given back on every stripe, the size.
         /*close=*/
         Sorted({{kWrite, kWrite, kSizeUpdate},
                 Times(3, kCommit),
                 Times(3, kUnlock)}),
         /*open=*/{kCreateOrOpen},
         // Every stripe's state before the first read.
         /*read=*/Sorted({{kRead}, Times(3, kGetEcState)}),
         /*close=*/{},
         /*unlink=*/Sorted({{kUnlink, kForget}, Times(3, kDelete)}),
     }},
};

const char* const kCallNames[] = {"create", "write", "close", "open",
                                  "read",   "close", "unlink"};

TEST_F(SmallFileRpcTest, EachCallSendsWhatItNeeds) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.volume);
    const std::string base = std::string("/") + layout.volume + "/small-";
    // The first file also resolves the devices of the volume once.
    SmallFileCalls(base + "warm");
    const std::vector<Sent> calls = SmallFileCalls(base + "measured");
    ASSERT_EQ(calls.size(), layout.expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(kCallNames[i]);
      EXPECT_EQ(calls[i].names, layout.expected[i]);
      EXPECT_EQ(calls[i].counted,
                static_cast<int64_t>(layout.expected[i].size()));
    }
  }
}

}  // namespace
}  // namespace exported_rpc_counts_test
}  // namespace varnelo
