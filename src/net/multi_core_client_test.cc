// Copyright the libvarnelo authors.
//
// The multi-core client against the test peer running as a process of its
// own: real connection handles, transports and I/O threads.

#include "net/multi_core_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/connection_handle_factory.h"
#include "net/recording_callback_for_testing.h"
#include "net/rpc_frame.h"
#include "net/ssl_options.h"
#include "base/exceptions.h"
#include "foundation/SERVICEPING.pb.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace multi_core_client_test {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;
constexpr int32_t kRequestTimeoutMs = 2000;
constexpr milliseconds kDeadline{300000};

// The peer's answers depend on the frame only: one echo request.
std::shared_ptr<ClientRequest> EchoRequest(const TargetDescriptor& target,
                                           uint32_t call_id,
                                           ClientRequestCallback* callback) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(kEchoInterface);
  header.mutable_request_header()->set_proc_id(kEchoProc);
  header.mutable_request_header()->set_rpc_target(target.target());
  pbrpc::ServicePingRequest message;
  message.set_token("call " + std::to_string(call_id));
  BufferView frame;
  EXPECT_TRUE(SerializeRpcMessageToBuffer(header, message, 0, &frame));
  return std::make_shared<ClientRequest>(
      target, call_id, /*priority=*/0, /*is_fifo=*/false,
      std::vector<BufferView>{frame}, kRequestTimeoutMs, callback);
}

class MultiCoreClientTest : public ::testing::Test {
 protected:
  MultiCoreClientTest()
      : peer_({"--echo=7:1", "--control-stdin"}),
        target_("127.0.0.1", peer_.tcp_port(), "echo", false, false) {}

  std::unique_ptr<MultiCoreClient> MakeClient(const std::string& backend) {
    return std::make_unique<MultiCoreClient>(
        /*connect_timeout_s=*/5, /*check_interval_s=*/1,
        /*linger_timeout_s=*/60, std::make_shared<SSLOptions>(), backend);
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ClusterProcess peer_;
  const TargetDescriptor target_;
};

TEST_F(MultiCoreClientTest, EchoesThroughAPoolOfConnectionHandles) {
  for (const char* backend : {"asio", "dummy"}) {
    SCOPED_TRACE(backend);
    auto client = MakeClient(backend);
    CompletionCounter done;
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (uint32_t id = 1; id <= 50; ++id) {
      callbacks.push_back(std::make_unique<RecordingCallback>(&done));
      client->SendRequest(EchoRequest(target_, id, callbacks.back().get()));
    }
    ASSERT_TRUE(done.WaitFor(50, kDeadline));
    for (uint32_t id = 1; id <= 50; ++id) {
      const RecordingCallback& callback = *callbacks[id - 1];
      ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
          << callback.error().ShortDebugString();
      EXPECT_EQ(callback.call_id(), id);
      pbrpc::ServicePingRequest echoed;
      ASSERT_TRUE(echoed.ParseFromString(callback.message()));
      EXPECT_EQ(echoed.token(), "call " + std::to_string(id));
    }
    EXPECT_NE(client->GetTargetConnectionPool(target_), nullptr);
    EXPECT_FALSE(client->IsEndpointDead("127.0.0.1", peer_.tcp_port()));
    client->Stop();
  }
}

TEST_F(MultiCoreClientTest, EncryptedTargetWithoutTlsIsRefused) {
  auto client = MakeClient("asio");
  const TargetDescriptor encrypted("127.0.0.1", peer_.tcp_port(), "echo", true,
                                   false);
  CompletionCounter done;
  RecordingCallback callback(&done);
  client->SendRequest(EchoRequest(encrypted, 1, &callback));
  ASSERT_TRUE(done.WaitFor(1, kDeadline));
  EXPECT_EQ(callback.error().error_type(), pbrpc::ACCESS_DENIED);
  client->Stop();
}

TEST_F(MultiCoreClientTest, StoppedClientRefusesAndOutstandingRequestsFail) {
  auto client = MakeClient("asio");
  peer_.Control("fault silent=1");
  CompletionCounter done;
  RecordingCallback outstanding(&done);
  client->SendRequest(EchoRequest(target_, 1, &outstanding));
  client->Stop();
  ASSERT_TRUE(done.WaitFor(1, kDeadline));
  EXPECT_EQ(outstanding.outcome(), RecordingCallback::kFailed);
  EXPECT_EQ(outstanding.error().error_type(), pbrpc::NETWORK_ERROR);

  RecordingCallback late;
  EXPECT_THROW(client->SendRequest(EchoRequest(target_, 2, &late)),
               ClientStoppedException);
  EXPECT_EQ(late.completions(), 0);
}

// 16 threads × 10,000 requests while the peer answers out of order and
// late, leaves some unanswered and resets connections in mid-frame: every
// request's callback runs exactly once, and never twice at a time.
TEST_F(MultiCoreClientTest, StressEveryCallbackRunsOnceWhateverThePeerDoes) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10000;
  constexpr int kTotal = kThreads * kPerThread;
  auto client = MakeClient("asio");
  CompletionCounter done;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int n = 0; n < kTotal; ++n) {
    callbacks.push_back(std::make_unique<RecordingCallback>(&done));
  }

  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        client->SendRequest(EchoRequest(target_, static_cast<uint32_t>(n + 1),
                                        callbacks[n].get()));
        sent.fetch_add(1);
      }
    });
  }
  // The peer changes its ways while the senders run.
  const char* const kPhases[] = {
      "fault jitter_ms=20 count=3000",    // responses overtake each other
      "fault delay_ms=300 count=500",     // late
      "fault silent=1 count=200",         // never: requests time out
      "fault reset_mid_frame=1 count=5",  // connections reset mid-frame
      "fault jitter_ms=5 count=2000",
  };
  constexpr int kPhaseCount = sizeof(kPhases) / sizeof(kPhases[0]);
  for (int phase = 0; phase < kPhaseCount; ++phase) {
    peer_.Control("clear");
    peer_.Control(kPhases[phase]);
    const int next_at = (phase + 1) * kTotal / (kPhaseCount + 1);
    while (sent.load() < next_at) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  for (auto& sender : senders) sender.join();
  peer_.Control("clear");
  ASSERT_TRUE(done.WaitFor(kTotal, kDeadline))
      << done.count() << " of " << kTotal << " ended";
  int finished = 0;
  for (int n = 0; n < kTotal; ++n) {
    ASSERT_EQ(callbacks[n]->completions(), 1) << "request " << n + 1;
    ASSERT_EQ(callbacks[n]->breaches(), 0) << "request " << n + 1;
    if (callbacks[n]->outcome() == RecordingCallback::kFinished) ++finished;
  }
  // Requests sent while a reset connection waits to reconnect fail at
  // once, so how many succeed depends on timing; some must.
  EXPECT_GT(finished, 0);
  client->Stop();
}

}  // namespace
}  // namespace multi_core_client_test
}  // namespace varnelo::rpc
