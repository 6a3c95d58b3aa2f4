// Copyright the libvarnelo authors.
//
// The multi-client against the test cluster's RPC peer: how it spreads
// requests, how a response that lands on the wrong connection fails the
// request that waits for it elsewhere, and exactly-once completion under
// load from many threads while the peer answers out of order, late, never
// or resets.

#include "net/multi_client.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "faults.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/client_test_support.h"
#include "net/recording_callback_for_testing.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/rpc_client_metrics.h"
#include "rpc_peer.h"

namespace varnelo::rpc {
namespace {

using client_testing::EchoRequest;
using client_testing::kDeadline;
using client_testing::LoopbackTarget;
using client_testing::NextCallId;
using client_testing::WaitUntil;

std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(tasks);
  return names;
}

class MultiClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<cluster::RpcPeer> StartPeer() {
    auto peer = std::make_unique<cluster::RpcPeer>(cluster::PeerOptions{});
    peer->RegisterEcho(client_testing::kEchoInterface,
                       client_testing::kEchoProc);
    peer->Start();
    return peer;
  }

  ScopedGlobalBufferPool pool_;
};

// The open connections of each socket client, in order.
std::vector<size_t> ConnectionsPerWorker(MultiClient& client) {
  std::vector<size_t> counts;
  for (int i = 0; i < client.client_count(); ++i) {
    counts.push_back(client.client(i)->open_connection_count());
  }
  return counts;
}

TEST_F(MultiClientTest, SpreadsRequestsByCallIdOverNamedWorkers) {
  auto peer = StartPeer();
  MultiClient client(2, 1, 600, nullptr);
  ASSERT_EQ(client.client_count(), 4);
  client.Start();
  // Each worker names itself once it runs.
  EXPECT_TRUE(WaitUntil([] {
    const std::set<std::string> names = ThreadNames();
    for (int i = 0; i < 4; ++i) {
      if (names.count("V-rpc-wrk" + std::to_string(i)) != 1) return false;
    }
    return true;
  }));
  const TargetDescriptor target = LoopbackTarget(peer->tcp_port());
  CompletionCounter done;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (uint32_t call_id : {1u, 2u, 5u, 8u}) {
    callbacks.push_back(std::make_unique<RecordingCallback>(&done));
    client.SendRequest(
        EchoRequest(target, call_id, "spread", callbacks.back().get()));
  }
  ASSERT_TRUE(done.WaitFor(4, kDeadline));
  for (const auto& callback : callbacks) {
    EXPECT_EQ(callback->outcome(), RecordingCallback::kFinished);
  }
  // 8 -> 0; 1 and 5 -> 1, on one connection; 2 -> 2.
  EXPECT_EQ(ConnectionsPerWorker(client), (std::vector<size_t>{1, 1, 1, 0}));
  client.Stop();
}

// A request with a socket client turn goes to that socket client (mod
// their number) whatever its call id says: a caller can reach each
// connection to an endpoint in turn.
TEST_F(MultiClientTest, ASocketClientTurnPicksTheWorkerInsteadOfTheCallId) {
  auto peer = StartPeer();
  MultiClient client(2, 1, 600, nullptr);
  ASSERT_EQ(client.client_count(), 4);
  client.Start();
  const TargetDescriptor target = LoopbackTarget(peer->tcp_port());
  CompletionCounter done;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  // By call id all four would go to worker 0.
  const std::pair<uint32_t, int64_t> sends[] = {
      {4, 1}, {8, 6}, {12, -1}, {16, 13}};
  for (const auto& [call_id, turn] : sends) {
    callbacks.push_back(std::make_unique<RecordingCallback>(&done));
    std::shared_ptr<ClientRequest> request =
        EchoRequest(target, call_id, "turn", callbacks.back().get());
    request->set_socket_client_turn(turn);
    client.SendRequest(request);
  }
  ASSERT_TRUE(done.WaitFor(4, kDeadline));
  for (const auto& callback : callbacks) {
    EXPECT_EQ(callback->outcome(), RecordingCallback::kFinished);
  }
  // Turns 1 and 13 -> 1; 6 -> 2; no turn, call id 12 -> 0.
  EXPECT_EQ(ConnectionsPerWorker(client), (std::vector<size_t>{1, 1, 1, 0}));
  client.Stop();
}

// One peer answers under a call id nobody sent it; the request with that
// call id waits on a connection to another peer, which the next periodic
// check resets.
TEST_F(MultiClientTest,
       ResponseOnTheWrongConnectionFailsTheRequestWaitingForIt) {
  auto answering = StartPeer();
  auto silent = StartPeer();
  silent->SetFaults({.silent = true});
  MultiClient client(2, 1, 600, nullptr);
  client.Start();
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  const int64_t found = metrics.unknown_request_different_connection.Get();

  const uint32_t call_id = NextCallId();
  const uint32_t stray_id = call_id + cluster::kUnknownCallIdOffset;
  RecordingCallback waiting;
  client.SendRequest(EchoRequest(LoopbackTarget(silent->tcp_port()), stray_id,
                                 "waiting", &waiting));
  ASSERT_TRUE(WaitUntil([&] { return silent->stats().requests >= 1; }));

  answering->SetFaults({.unknown_call_id = true, .count = 1});
  RecordingCallback misanswered;
  client.SendRequest(EchoRequest(LoopbackTarget(answering->tcp_port()), call_id,
                                 "misanswered", &misanswered));
  ASSERT_TRUE(WaitUntil([&] {
    return misanswered.completions() > 0 && waiting.completions() > 0;
  }));
  EXPECT_EQ(misanswered.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_NE(misanswered.error().error_message().find(
                "Received response " + std::to_string(stray_id) +
                " for unknown request from "),
            std::string::npos)
      << misanswered.error().error_message();
  EXPECT_EQ(waiting.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(waiting.error().error_message(),
            "Requests " + std::to_string(stray_id) +
                ",  were received on different connections.");
  EXPECT_EQ(metrics.unknown_request_different_connection.Get(), found + 1);
  EXPECT_TRUE(client.GetUnknownCallIds().empty());
  client.Stop();
}

// A light callback for many requests: counts its completions and reports
// each to the sending thread's window.
class CountingCallback : public ClientRequestCallback {
 public:
  struct Window {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t outstanding = 0;
  };

  void Bind(Window* window) { window_ = window; }

  void Finish(const pbrpc::RPCHeader&, BufferView, std::vector<BufferView>,
              bool) override {
    finished_.store(true);
    End();
  }
  void OnInterimResponse(const pbrpc::RPCHeader&, BufferView,
                         std::vector<BufferView>, bool) override {
    if (completions_.load() != 0) late_interims_.fetch_add(1);
  }
  void OnFailure(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override {
    End();
  }

  int32_t completions() const { return completions_.load(); }
  int32_t late_interims() const { return late_interims_.load(); }
  bool finished() const { return finished_.load(); }

 private:
  void End() {
    Window* const window = window_;
    completions_.fetch_add(1);
    std::lock_guard<std::mutex> lock(window->mutex);
    --window->outstanding;
    window->changed.notify_all();
  }

  Window* window_ = nullptr;
  std::atomic<int32_t> completions_{0};
  std::atomic<int32_t> late_interims_{0};
  std::atomic<bool> finished_{false};
};

// The refresh recomputes the load figures from scratch: one worker entry
// per socket client and one connection entry per connection, every time,
// never the sum of earlier refreshes.
TEST_F(MultiClientTest, RefreshCountsEachWorkerAndConnectionOnce) {
  // Three workers, and no timer refresh in the middle of the test's own.
  ASSERT_TRUE(SetGlobalConstantFromString("multiclient_nr_clients", "3"));
  ASSERT_TRUE(SetGlobalConstantFromString("multiclient_refresh_ms", "3600000"));
  auto peer = StartPeer();
  MultiClient client(2, 1, 600, nullptr);
  ASSERT_TRUE(SetGlobalConstantFromString("multiclient_nr_clients", "4"));
  ASSERT_TRUE(SetGlobalConstantFromString("multiclient_refresh_ms", "5000"));
  ASSERT_EQ(3, client.client_count());
  client.Start();
  std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
  auto* worker_load =
      dynamic_cast<HistogramMetric*>(metrics["/rpc/worker_load"]);
  auto* connection_load =
      dynamic_cast<HistogramMetric*>(metrics["/rpc/connection_load"]);
  auto* average =
      dynamic_cast<GaugeMetricWithStats*>(metrics["/rpc/worker_load_average"]);
  auto* max =
      dynamic_cast<GaugeMetricWithStats*>(metrics["/rpc/worker_load_max"]);
  ASSERT_NE(nullptr, worker_load);
  ASSERT_NE(nullptr, connection_load);
  ASSERT_NE(nullptr, average);
  ASSERT_NE(nullptr, max);
  const auto entries = [](const HistogramMetric& histogram) {
    int64_t total = 0;
    for (size_t i = 0; i < histogram.bounds().size(); ++i) {
      total += histogram.BucketCount(i);
    }
    return total;
  };

  // Without connections: every worker idle, no connection entry.
  client.RefreshMetrics();
  EXPECT_EQ(3, entries(*worker_load));
  EXPECT_EQ(3, worker_load->BucketCount(0));
  EXPECT_EQ(0, entries(*connection_load));
  EXPECT_EQ(0, average->Get());
  EXPECT_EQ(0, max->Get());

  // Call ids 1..6 reach every worker twice; each opens one connection.
  for (int i = 0; i < 6; ++i) {
    RecordingCallback callback;
    client.SendRequest(EchoRequest(LoopbackTarget(peer->tcp_port()),
                                   NextCallId(), "load", &callback));
    ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    ASSERT_EQ(RecordingCallback::kFinished, callback.outcome());
  }
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh);
    client.RefreshMetrics();
    EXPECT_EQ(3, entries(*worker_load));
    EXPECT_EQ(3, entries(*connection_load));
    EXPECT_LE(0, average->Get());
    EXPECT_LE(average->Get(), max->Get());
    EXPECT_LE(max->Get(), 100);
  }
  client.Stop();
}

TEST_F(MultiClientTest, StressSixteenThreadsCompleteEveryRequestOnce) {
  constexpr int kThreads = 16;
  constexpr int kRequestsPerThread = 10000;
  constexpr int64_t kWindow = 32;
  cluster::PeerOptions options;
  options.io_threads = 4;
  cluster::RpcPeer peer(options);
  peer.RegisterEcho(client_testing::kEchoInterface, client_testing::kEchoProc);
  peer.Start();
  const cluster::Faults out_of_order{.jitter = std::chrono::milliseconds(3)};
  peer.SetFaults(out_of_order);
  MultiClient client(2, 1, 600, nullptr);
  client.Start();
  const TargetDescriptor target = LoopbackTarget(peer.tcp_port());

  std::atomic<bool> senders_done{false};
  std::thread chaos([&] {
    // Late, never, torn and reset answers, over and over, between spells of
    // out-of-order ones.
    const cluster::Faults spells[] = {
        {.delay = std::chrono::milliseconds(50),
         .jitter = std::chrono::milliseconds(50),
         .count = 200},
        {.silent = true, .count = 3},
        {.reset_mid_frame = true, .count = 1},
        {.interim = 1, .count = 50},
    };
    for (int round = 0; !senders_done.load(); ++round) {
      peer.SetFaults(spells[round % 4]);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (round % 5 == 4) peer.ResetConnections();
      peer.SetFaults(out_of_order);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });

  std::vector<std::vector<CountingCallback>> callbacks(kThreads);
  std::vector<CountingCallback::Window> windows(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    callbacks[t] = std::vector<CountingCallback>(kRequestsPerThread);
    senders.emplace_back([&, t] {
      CountingCallback::Window& window = windows[t];
      for (int i = 0; i < kRequestsPerThread; ++i) {
        {
          std::unique_lock<std::mutex> lock(window.mutex);
          window.changed.wait(lock,
                              [&] { return window.outstanding < kWindow; });
          ++window.outstanding;
        }
        CountingCallback* callback = &callbacks[t][i];
        callback->Bind(&window);
        client.SendRequest(EchoRequest(target, NextCallId(), "s", callback,
                                       /*timeout_ms=*/1000));
      }
      std::unique_lock<std::mutex> lock(window.mutex);
      window.changed.wait_for(lock, kDeadline * 3,
                              [&] { return window.outstanding == 0; });
    });
  }
  for (std::thread& sender : senders) sender.join();
  senders_done.store(true);
  chaos.join();

  int64_t finished = 0;
  int64_t wrong = 0;
  for (const auto& per_thread : callbacks) {
    for (const CountingCallback& callback : per_thread) {
      if (callback.completions() != 1 || callback.late_interims() != 0) ++wrong;
      if (callback.finished()) ++finished;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(finished, 0);
  client.Stop();
}

}  // namespace
}  // namespace varnelo::rpc
