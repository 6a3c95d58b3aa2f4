// Copyright the libvarnelo authors.
//
// The queue-pair client and server of this library talking to each other
// over the loopback verbs fabric: RPCs end to end through connection
// handles, the connect exchange answered by the server's accept, resets,
// idle closes, stop, and a peer that breaks the protocol.

#include "rdma/queue_pair_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_for_testing.h"
#include "loopback_verbs_fabric.h"
#include "net/client_test_support.h"
#include "net/endpoint_monitor.h"
#include "net/recording_callback_for_testing.h"
#include "net/rpc_frame.h"
#include "rdma/queue_pair_fabric_test_support.h"
#include "rdma/queue_pair_server.h"
#include "rdma/scoped_rdma_buffer_pool.h"
#include "tasks/thread_pool_executor.h"
#include "time/clock.h"

namespace varnelo {
namespace {

using rpc::RecordingCallback;
using rpc::client_testing::EchoRequest;
using rpc::client_testing::NextCallId;
using rpc::client_testing::TokenOf;

constexpr auto kWait = std::chrono::seconds(60);

template <typename Condition>
bool PollUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

rpc::TargetDescriptor RdmaTarget(const std::string& host = "10.1.2.3",
                                 const std::string& name = "osd-a") {
  return rpc::TargetDescriptor(host, 32640, name, /*encrypt_traffic=*/false,
                               /*use_rdma=*/true);
}

// Both ends in one process: one completion handler and one repository, as
// the simulated devices have one completion queue each.
class QueuePairClientTest : public testing::Test {
 protected:
  QueuePairClientTest()
      : pool_(ScopedRdmaBufferPool::Simulated{}),
        contexts_(pool_.verbs_contexts()),
        repository_(contexts_->count()),
        handler_(contexts_, &repository_),
        exchange_pool_("qp_exchange", 2) {
    fabric_.AttachContexts(*contexts_);
    EXPECT_TRUE(handler_.Initialize());
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { handler_.Run(); });
    exchange_pool_.Start();
    server_ =
        std::make_unique<QueuePairServer>(contexts_, &handler_, &repository_);
    server_->SetRequestHandler(
        [this](QueuePair* queue_pair, const BufferView& header,
               const BufferView& message, const BufferView& data, int64_t, bool,
               int64_t) { Echo(queue_pair, header, message, data); });
    monitor_ = nullptr;
    client_ = std::make_unique<QueuePairClient>(
        contexts_, &handler_, &repository_, monitor_,
        [this](RpcChannelFactory*, const std::string& target,
               const pbrpc::ConnectQueuePairRequest& request,
               QueuePairTransport::ConnectDone done) {
          exchange_targets_.fetch_add(1);
          exchange_pool_.Add("exchange", [this, target, request, done] {
            Exchange(target, request, done);
          });
        });
  }

  ~QueuePairClientTest() override {
    if (client_ != nullptr) client_->Stop();
    ShutDownServer();
    client_.reset();
    exchange_pool_.WaitUntilIdle();
    exchange_pool_.Shutdown();
    handler_.Stop();
    for (auto& thread : threads_) thread.join();
    handler_.DestroyCompletionQueues();
  }

  // The peer's side of connectQueuePair.
  void Exchange(const std::string& /*target*/,
                const pbrpc::ConnectQueuePairRequest& request,
                const QueuePairTransport::ConnectDone& done) {
    if (refuse_exchange_.load()) {
      pbrpc::RPCHeader::ErrorResponse error;
      error.set_error_type(pbrpc::ERRNO);
      error.set_error_message("peer refused the queue pair");
      done(tl::unexpected(error));
      return;
    }
    AdmissionKey key{request.rpc_target(), request.priority(),
                     request.is_fifo()};
    int context_id = -1;
    pbrpc::QueuePairAddress address =
        server_->AcceptConnection(request.address(), IpAddress("10.9.9.9"), key,
                                  request.qos_settings(), &context_id);
    pbrpc::ConnectQueuePairResponse response;
    *response.mutable_address() = address;
    done(response);
  }

  void Echo(QueuePair* queue_pair, const BufferView& header,
            const BufferView& message, const BufferView& data) {
    pbrpc::RPCHeader request_header;
    std::string error;
    ASSERT_EQ(
        ParseRpcResponse(header, message, "client", &request_header, &error), 0)
        << error;
    pbrpc::RPCHeader response_header;
    response_header.set_call_id(request_header.call_id());
    response_header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    pbrpc::ServicePingRequest body;
    ASSERT_TRUE(body.ParseFromArray(
        message.memory() + kChecksumRecordSize,
        static_cast<int>(message.size() - kChecksumRecordSize)));
    std::vector<BufferView> views(1);
    ASSERT_TRUE(SerializeRpcMessageToBuffer(
        response_header, body, static_cast<uint32_t>(data.size()), &views[0]));
    if (!data.empty()) views.push_back(data);
    requests_handled_.fetch_add(1);
    // The first (and only) response of its request.
    queue_pair->SendMessage(std::move(views), request_header.call_id(), 1,
                            nullptr);
  }

  void ShutDownServer() {
    if (server_ == nullptr) return;
    server_->InitiateShutdown();
    EXPECT_TRUE(PollUntil([this] {
      repository_.RemoveDeadQueuePairs();
      return server_->CheckShutdownComplete();
    }));
    server_.reset();
  }

  int CountQueuePairs(bool servers) {
    int count = 0;
    for (int id = 0; id < contexts_->count(); ++id) {
      repository_.IterateOverQueuePairs(
          id, [&](const std::shared_ptr<QueuePair>& queue_pair, uint32_t) {
            if (queue_pair->IsServer() == servers) ++count;
          });
    }
    return count;
  }

  // What `call` logged, on any thread.
  template <typename Call>
  std::string LoggedDuring(Call call) {
    logs_.Take();
    call();
    return logs_.Take();
  }

  // First: threads of the members below log until they are gone.
  test_support::ScopedLogCollector logs_;
  ScopedRdmaBufferPool pool_;
  VerbsContexts* contexts_;
  testing_support::LoopbackVerbsFabric fabric_;
  QueuePairRepository repository_;
  CompletionHandler handler_;
  std::vector<std::thread> threads_;
  ThreadPoolExecutor exchange_pool_;
  std::unique_ptr<QueuePairServer> server_;
  std::shared_ptr<rpc::EndpointMonitor> monitor_;
  std::unique_ptr<QueuePairClient> client_;
  std::atomic<bool> refuse_exchange_{false};
  std::atomic<int> exchange_targets_{0};
  std::atomic<int> requests_handled_{0};
};

// Small messages, messages whose data the peer reads by RDMA, and many in
// flight at once from several threads: each answered once, with its bytes.
TEST_F(QueuePairClientTest, RpcsOfEverySizeManyInFlight) {
  struct Case {
    const char* name;
    size_t data_size;
  };
  const Case kCases[] = {
      {"no data", 0},
      {"small data", 100},
      {"one packet exactly", kVerbsPacketSize},
      {"multi-part", 3 * kVerbsPacketSize + 17},
      {"one MiB", 1 << 20},
  };
  const rpc::TargetDescriptor target = RdmaTarget();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data(c.data_size, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(i * 31 + 7);
    RecordingCallback callback;
    client_->SendRequest(
        EchoRequest(target, NextCallId(), c.name, &callback, 60000, data));
    ASSERT_TRUE(PollUntil([&] { return callback.completions() > 0; }));
    ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
        << callback.error().ShortDebugString();
    EXPECT_EQ(TokenOf(callback.message()), c.name);
    EXPECT_EQ(callback.data(), data);
  }

  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads *
                                                            kPerThread);
  for (auto& callback : callbacks)
    callback = std::make_unique<RecordingCallback>();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int index = t * kPerThread + i;
        const std::string data(
            static_cast<size_t>(index % 3 == 0 ? 20000 : index), 'x');
        client_->SendRequest(EchoRequest(target, NextCallId(),
                                         std::to_string(index),
                                         callbacks[index].get(), 60000, data));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(PollUntil([&] {
    for (auto& callback : callbacks) {
      if (callback->completions() == 0) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < callbacks.size(); ++i) {
    EXPECT_EQ(callbacks[i]->outcome(), RecordingCallback::kFinished) << i;
    EXPECT_EQ(TokenOf(callbacks[i]->message()), std::to_string(i));
    EXPECT_EQ(callbacks[i]->data().size(), i % 3 == 0 ? 20000u : i);
    EXPECT_EQ(callbacks[i]->breaches(), 0);
  }
  // One key, one connection, one queue pair on each side.
  EXPECT_EQ(client_->connection_count(), 1);
  EXPECT_EQ(CountQueuePairs(false), 1);
  EXPECT_EQ(CountQueuePairs(true), 1);
  EXPECT_EQ(exchange_targets_.load(), 1);
}

TEST_F(QueuePairClientTest, ConcurrentFirstRequestsMakeOneConnection) {
  const rpc::TargetDescriptor target = RdmaTarget("10.1.2.4", "osd-b");
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads);
  for (auto& callback : callbacks)
    callback = std::make_unique<RecordingCallback>();
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      client_->SendRequest(
          EchoRequest(target, NextCallId(), "first", callbacks[t].get()));
    });
  }
  go.store(true);
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(PollUntil([&] {
    for (auto& callback : callbacks) {
      if (callback->completions() == 0) return false;
    }
    return true;
  }));
  for (auto& callback : callbacks) {
    EXPECT_EQ(callback->outcome(), RecordingCallback::kFinished);
  }
  EXPECT_EQ(client_->connection_count(), 1);
  EXPECT_EQ(CountQueuePairs(false), 1);
  EXPECT_EQ(exchange_targets_.load(), 1);
}

// A broken link in the middle of many requests: every callback runs exactly
// once, and the connection comes back for later requests.
TEST_F(QueuePairClientTest, ResetInTheMiddleCompletesEveryRequestOnce) {
  const rpc::TargetDescriptor target = RdmaTarget();
  RecordingCallback warm_up;
  client_->SendRequest(EchoRequest(target, NextCallId(), "warm-up", &warm_up));
  ASSERT_TRUE(PollUntil([&] { return warm_up.completions() > 0; }));
  ASSERT_EQ(warm_up.outcome(), RecordingCallback::kFinished);
  std::shared_ptr<QueuePair> client_qp;
  repository_.IterateOverQueuePairs(
      contexts_->GetContextIdForRemoteAddress(IpAddress("10.1.2.3")),
      [&](const std::shared_ptr<QueuePair>& queue_pair, uint32_t) {
        if (!queue_pair->IsServer()) client_qp = queue_pair;
      });
  ASSERT_NE(client_qp, nullptr);
  const int64_t generation_before = client_qp->generation_id();

  std::vector<std::unique_ptr<RecordingCallback>> callbacks(200);
  for (size_t i = 0; i < callbacks.size(); ++i) {
    callbacks[i] = std::make_unique<RecordingCallback>();
    client_->SendRequest(
        EchoRequest(target, NextCallId(), "burst", callbacks[i].get(), 60000,
                    std::string(i % 2 == 0 ? 15000 : 10, 'b')));
    if (i == callbacks.size() / 2)
      fabric_.BreakQueuePair(client_qp->GetQueuePairNumber());
  }
  ASSERT_TRUE(PollUntil([&] {
    for (auto& callback : callbacks) {
      if (callback->completions() == 0) return false;
    }
    return true;
  }));
  int failed = 0;
  for (auto& callback : callbacks) {
    EXPECT_EQ(callback->completions(), 1);
    EXPECT_EQ(callback->breaches(), 0);
    if (callback->outcome() == RecordingCallback::kFailed) {
      ++failed;
      EXPECT_EQ(callback->error().error_type(), pbrpc::NETWORK_ERROR);
    }
  }
  EXPECT_GT(failed, 0);

  // The handle reconnects the same queue pair in a new lifetime.
  RecordingCallback after;
  ASSERT_TRUE(PollUntil([&] {
    RecordingCallback probe;
    client_->SendRequest(EchoRequest(target, NextCallId(), "after", &probe));
    if (!PollUntil([&] { return probe.completions() > 0; })) return false;
    return probe.outcome() == RecordingCallback::kFinished;
  }));
  EXPECT_GT(client_qp->generation_id(), generation_before);
  EXPECT_EQ(client_->connection_count(), 1);
}

TEST_F(QueuePairClientTest, RefusedConnectionsFailRequestsAndLogWhy) {
  refuse_exchange_.store(true);
  RecordingCallback refused;
  const std::string log = LoggedDuring([&] {
    client_->SendRequest(
        EchoRequest(RdmaTarget(), NextCallId(), "x", &refused));
    ASSERT_TRUE(PollUntil([&] { return refused.completions() > 0; }));
  });
  EXPECT_EQ(refused.outcome(), RecordingCallback::kFailed);
  EXPECT_EQ(refused.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_NE(log.find("Server-side connect failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("peer refused the queue pair"), std::string::npos) << log;

  // A host that is not an address gets no queue pair at all.
  RecordingCallback by_name;
  const rpc::TargetDescriptor named = RdmaTarget("osd.example", "osd-n");
  client_->SendRequest(EchoRequest(named, NextCallId(), "x", &by_name));
  ASSERT_TRUE(PollUntil([&] { return by_name.completions() > 0; }));
  EXPECT_EQ(by_name.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(by_name.error().error_message(),
            "Could not connect to " + named.ToString());
}

TEST_F(QueuePairClientTest, IdleConnectionsCloseAndLeaveTheRepository) {
  const rpc::TargetDescriptor target = RdmaTarget();
  RecordingCallback callback;
  client_->SendRequest(EchoRequest(target, NextCallId(), "x", &callback));
  ASSERT_TRUE(PollUntil([&] { return callback.completions() > 0; }));
  const int64_t now = Clock::Get()->SteadyCoarseNanos();

  // Not yet idle for ten minutes.
  client_->CheckConnections(now + 500LL * 1000000000);
  EXPECT_EQ(client_->connection_count(), 1);

  // A sender that still holds the handle keeps it.
  {
    auto held = client_->GetConnection(
        rpc::ConnectionKey{target, /*priority_=*/0, /*is_fifo_=*/false});
    ASSERT_NE(held, nullptr);
    client_->CheckConnections(now + 700LL * 1000000000);
    EXPECT_EQ(client_->connection_count(), 1);
  }

  client_->CheckConnections(now + 700LL * 1000000000);
  EXPECT_EQ(client_->connection_count(), 0);
  ASSERT_TRUE(PollUntil([&] {
    client_->CheckConnections(now);
    return client_->closing_connection_count() == 0;
  }));
  EXPECT_EQ(CountQueuePairs(false), 0);

  // A later request makes a new connection.
  RecordingCallback again;
  client_->SendRequest(EchoRequest(target, NextCallId(), "again", &again));
  ASSERT_TRUE(PollUntil([&] { return again.completions() > 0; }));
  EXPECT_EQ(again.outcome(), RecordingCallback::kFinished);
  EXPECT_EQ(exchange_targets_.load(), 2);
}

TEST_F(QueuePairClientTest, StopClosesEverythingAndRefusesNewConnections) {
  RecordingCallback callback;
  client_->SendRequest(EchoRequest(RdmaTarget(), NextCallId(), "x", &callback));
  ASSERT_TRUE(PollUntil([&] { return callback.completions() > 0; }));
  client_->Stop();
  EXPECT_EQ(client_->connection_count(), 0);
  EXPECT_EQ(CountQueuePairs(false), 0);

  RecordingCallback late;
  const rpc::TargetDescriptor other = RdmaTarget("10.1.2.5", "osd-c");
  const std::string log = LoggedDuring([&] {
    client_->SendRequest(EchoRequest(other, NextCallId(), "late", &late));
  });
  ASSERT_TRUE(PollUntil([&] { return late.completions() > 0; }));
  EXPECT_EQ(late.error().error_message(),
            "Could not connect to " + other.ToString());
  EXPECT_NE(
      log.find("not creating connection on client that is currently closing"),
      std::string::npos);
  EXPECT_EQ(CountQueuePairs(false), 0);
  ShutDownServer();
  client_.reset();
}

TEST(QueuePairClientStopTest, StopWithoutConnectionsReturnsAtOnce) {
  ScopedRdmaBufferPool pool(ScopedRdmaBufferPool::Simulated{});
  QueuePairRepository repository(pool.verbs_contexts()->count());
  CompletionHandler handler(pool.verbs_contexts(), &repository);
  QueuePairClient client(pool.verbs_contexts(), &handler, &repository, nullptr,
                         nullptr);
  client.Stop();
  EXPECT_EQ(client.connection_count(), 0);
}

// A peer that answers with packets that break the protocol: nothing is
// delivered, the requests in flight fail once, and the process goes on.
TEST_F(QueuePairClientTest, HostilePeerFailsOnlyItsConnection) {
  const rpc::TargetDescriptor target = RdmaTarget();
  RecordingCallback warm_up;
  client_->SendRequest(EchoRequest(target, NextCallId(), "warm-up", &warm_up));
  ASSERT_TRUE(PollUntil([&] { return warm_up.completions() > 0; }));
  std::shared_ptr<QueuePair> client_qp;
  for (int id = 0; id < contexts_->count(); ++id) {
    repository_.IterateOverQueuePairs(
        id, [&](const std::shared_ptr<QueuePair>& queue_pair, uint32_t) {
          if (!queue_pair->IsServer()) client_qp = queue_pair;
        });
  }
  ASSERT_NE(client_qp, nullptr);
  // A direct-only header (version 1, packet id 1, response number 1)
  // followed by `tail`; `parts` RDMA parts announced.
  const auto packet = [](uint8_t parts, std::vector<uint8_t> tail) {
    std::vector<uint8_t> bytes = {0x10, parts, 0, 1, 0, 0, 0, 1, 0, 0,
                                  0,    0,     0, 0, 0, 0, 0, 0, 0};
    bytes.reserve(bytes.size() + tail.size());
    for (uint8_t byte : tail) bytes.push_back(byte);
    return bytes;
  };
  // A record marker that claims far more than the packet holds.
  const std::vector<uint8_t> lying_marker = {0, 0, 0x10, 0, 0, 0,
                                             0, 0, 0,    0, 0, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool with_immediate;
    const char* logged;
  };
  const Case kCases[] = {
      {"truncated header", {1, 2, 3}, false, "Packet too short"},
      {"marker disagrees with the length", packet(0, lying_marker), false,
       "Received bytes"},
      {"RDMA parts without an acknowledgement id",
       packet(1, std::vector<uint8_t>(16, 0)), false,
       "Messages with RDMA parts need to be acknowledged"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int64_t generation = client_qp->generation_id();
    RecordingCallback pending;
    std::string log = LoggedDuring([&] {
      client_->SendRequest(
          EchoRequest(target, NextCallId(), "pending", &pending));
      fabric_.InjectReceive(client_qp->GetQueuePairNumber(), c.bytes,
                            c.with_immediate, 0);
      // The queue pair is reset and connected again in a new lifetime.
      ASSERT_TRUE(PollUntil([&] {
        return client_qp->generation_id() > generation &&
               client_qp->state() == QueuePair::State::CONNECTED;
      }));
      ASSERT_TRUE(PollUntil([&] { return pending.completions() > 0; }));
    });
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(pending.completions(), 1);
    EXPECT_EQ(pending.breaches(), 0);
  }
  // The client recovers.
  ASSERT_TRUE(PollUntil([&] {
    RecordingCallback probe;
    client_->SendRequest(EchoRequest(target, NextCallId(), "after", &probe));
    if (!PollUntil([&] { return probe.completions() > 0; })) return false;
    return probe.outcome() == RecordingCallback::kFinished;
  }));
}

// ---------------------------------------------------------------------------
// The accepting side on its own.

class QueuePairServerTest : public QueuePairClientTest {
 protected:
  pbrpc::QueuePairAddress Accept(const AdmissionKey& key, int* context_id) {
    std::shared_ptr<QueuePair> peer = QueuePair::CreateForClient(
        contexts_->GetContext(0), handler_.GetCompletionQueue(0), key.target,
        key.is_fifo, QosSettings());
    peers_.push_back(peer);
    peer->SetTransport(&peer_transport_);
    peer->SetLocalPsn(0x2345);
    repository_.Add(peer);
    pbrpc::QueuePairAddress address =
        server_->AcceptConnection(peer->GetAddress(), IpAddress("10.9.9.9"),
                                  key, pbrpc::QosSettings(), context_id);
    if (address.ByteSizeLong() > 0) {
      EXPECT_EQ(peer->Connect(address, peer->generation_id()),
                QueuePair::SUCCESS);
    }
    return address;
  }
  void TearDown() override {
    for (auto& peer : peers_) {
      peer->Close(true);
      EXPECT_TRUE(PollUntil([&] { return peer->IsFullyClosed(); }));
      repository_.Remove(peer->GetVerbsContextId(), peer->GetQueuePairNumber());
    }
    peers_.clear();
  }
  test_support::RecordingTransport peer_transport_;
  std::vector<std::shared_ptr<QueuePair>> peers_;
};

TEST_F(QueuePairServerTest, AdmissionKeysShareLimitersPerDevice) {
  const AdmissionKey key{"osd-a", 1, false};
  int first_context = -1;
  int second_context = -1;
  ASSERT_GT(Accept(key, &first_context).ByteSizeLong(), 0u);
  ASSERT_GT(Accept(key, &second_context).ByteSizeLong(), 0u);
  EXPECT_EQ(first_context, second_context);
  auto limiters = server_->GetLimiters(key);
  ASSERT_NE(limiters, nullptr);
  RequestLimiter* limiter = limiters->GetOrCreate(key, first_context);
  // Every slot posted once the background posts ran.
  ASSERT_TRUE(PollUntil([&] { return limiter->pending_posts() == 0; }));
  EXPECT_EQ(limiter->posted(), 128);
  EXPECT_EQ(fabric_.posted_shared_receives(limiter->srq()), 128u);
  EXPECT_EQ(
      limiter->ToString(),
      "AdmissionKey(target=osd-a, priority=1, is_fifo=false) receive verbs "
      "posted: 128, currently blocked: no, unblock events: 0");

  // Another priority or FIFO flag gets its own.
  int context = -1;
  ASSERT_GT(Accept(AdmissionKey{"osd-a", 2, false}, &context).ByteSizeLong(),
            0u);
  ASSERT_GT(Accept(AdmissionKey{"osd-a", 1, true}, &context).ByteSizeLong(),
            0u);
  EXPECT_NE(server_->GetLimiters(AdmissionKey{"osd-a", 2, false}), limiters);
  EXPECT_NE(server_->GetLimiters(AdmissionKey{"osd-a", 1, true}), limiters);
  EXPECT_THROW(limiters->GetOrCreate(key, contexts_->count()),
               std::out_of_range);
}

TEST_F(QueuePairServerTest, BlockedLimitersHoldBackReposts) {
  const AdmissionKey key{"osd-b", 0, false};
  int context = -1;
  ASSERT_GT(Accept(key, &context).ByteSizeLong(), 0u);
  auto limiters = server_->GetLimiters(key);
  limiters->SetBlocked(true);
  limiters->SetBlocked(true);
  // A limiter made while its set is blocked posts nothing.
  const int other_context = context == 0 ? 1 : 0;
  RequestLimiter* fresh = limiters->GetOrCreate(key, other_context);
  EXPECT_EQ(fresh->posted(), 0);
  EXPECT_EQ(fresh->state(), RequestLimiter::State::BLOCKED);
  limiters->SetBlocked(false);
  EXPECT_EQ(fresh->state(), RequestLimiter::State::BLOCKED);
  limiters->SetBlocked(false);
  EXPECT_EQ(fresh->state(), RequestLimiter::State::OPEN);
  ASSERT_TRUE(PollUntil([&] { return fresh->pending_posts() == 0; }));
  EXPECT_EQ(fresh->posted(), 128);
  EXPECT_NE(fresh->ToString().find("unblock events: 1"), std::string::npos);

  // While blocked, a consumed buffer is not posted again.
  RequestLimiter* limiter = limiters->GetOrCreate(key, context);
  ASSERT_TRUE(PollUntil([&] { return limiter->pending_posts() == 0; }));
  limiters->SetBlocked(true);
  peers_.front()->SendMessage(
      test_support::MakeFrame(NextCallId(), pbrpc::RPC_REQUEST, "blocked", {},
                              0),
      NextCallId(), rpc::TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  ASSERT_TRUE(PollUntil([&] { return limiter->posted() == 127; }));
  EXPECT_NE(limiter->ToString().find("currently blocked: yes"),
            std::string::npos);
  EXPECT_EQ(fabric_.posted_shared_receives(limiter->srq()), 127u);
  limiters->SetBlocked(false);
  EXPECT_EQ(limiter->posted(), 128);
  EXPECT_EQ(fabric_.posted_shared_receives(limiter->srq()), 128u);
}

TEST_F(QueuePairServerTest, ShutdownRefusesAcceptsAndCompletesWhenEmpty) {
  int context = -1;
  ASSERT_GT(Accept(AdmissionKey{"osd-c", 0, false}, &context).ByteSizeLong(),
            0u);
  EXPECT_EQ(server_->DescribeQueuePair(0, 987654), "UNKNOWN/DELETED");
  server_->InitiateShutdown();
  int untouched = -7;
  std::string log = LoggedDuring([&] {
    EXPECT_EQ(
        Accept(AdmissionKey{"osd-c", 0, false}, &untouched).ByteSizeLong(), 0u);
  });
  EXPECT_EQ(untouched, -7);
  EXPECT_NE(log.find("not accepting connection from "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" because server is no longer active"), std::string::npos);
  TearDown();
  log = LoggedDuring([&] {
    EXPECT_TRUE(PollUntil([&] {
      repository_.RemoveDeadQueuePairs();
      return server_->CheckShutdownComplete();
    }));
  });
  EXPECT_NE(
      log.find("QueuePairServer has no more queue pairs, shutdown complete"),
      std::string::npos);
  server_.reset();
}

}  // namespace
}  // namespace varnelo
