// Copyright the libvarnelo authors.
//
// RPCs over RDMA through the whole call layer: a channel factory that finds
// RDMA devices (the simulated ones, carried by the loopback verbs fabric)
// sends "rdma:" targets through its queue-pair clients. The connect exchange
// travels over TCP to a test cluster peer, whose connectQueuePair handler
// accepts with this library's queue-pair server; the server answers the
// RPCs themselves. Without devices the factory stays on sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture_for_testing.h"
#include "foundation/SERVICEPING.pb.h"
#include "loopback_verbs_fabric.h"
#include "net/buffer_pool.h"
#include "net/multi_client.h"
#include "net/rpc_frame.h"
#include "net/ssl_options.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/queue_pair_server.h"
#include "rdma/queue_pair_status_page.h"
#include "rdma/scoped_rdma_buffer_pool.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc_peer.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

constexpr uint32_t kEchoInterface = 7;

class RpcOverRdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fabric_.AttachContexts(*pool_.verbs_contexts());
    peer_.Register<pbrpc::ConnectQueuePairRequest>(
        2, 1,
        [this](const pbrpc::ConnectQueuePairRequest& request,
               const cluster::Call&) {
          connects_.fetch_add(1);
          if (refuse_.load()) {
            return cluster::Reply::Error(pbrpc::ERRNO, "no queue pairs today");
          }
          pbrpc::ConnectQueuePairResponse response;
          int context_id = -1;
          *response.mutable_address() = server_->AcceptConnection(
              request.address(), IpAddress("127.0.0.1"),
              AdmissionKey{request.rpc_target(), request.priority(),
                           request.is_fifo()},
              request.qos_settings(), &context_id);
          return cluster::Reply::Success(response);
        });
    peer_.Start();
    options_.max_attempts = 3;
    options_.retry_delay_s = 1;
    options_.request_timeout_s = 30;
    logs_.Take();
    factory_ = RpcChannelFactory::CreateStandalone(
        timeouts_, options_, std::make_shared<rpc::SSLOptions>());
    log_ = logs_.Take();
    ASSERT_NE(factory_->queue_pair_repository(), nullptr) << log_;
    server_ = std::make_unique<QueuePairServer>(
        pool_.verbs_contexts(), factory_->completion_handler(),
        factory_->queue_pair_repository());
    server_->SetRequestHandler([](QueuePair* queue_pair,
                                  const BufferView& header,
                                  const BufferView& message,
                                  const BufferView& data, int64_t, bool,
                                  int64_t) {
      pbrpc::RPCHeader request;
      std::string error;
      if (ParseRpcResponse(header, message, "client", &request, &error) != 0)
        return;
      pbrpc::RPCHeader response;
      response.set_call_id(request.call_id());
      response.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
      pbrpc::ServicePingRequest body;
      body.ParseFromArray(
          message.memory() + kChecksumRecordSize,
          static_cast<int>(message.size() - kChecksumRecordSize));
      std::vector<BufferView> views(1);
      if (!SerializeRpcMessageToBuffer(
              response, body, static_cast<uint32_t>(data.size()), &views[0])) {
        return;
      }
      if (!data.empty()) views.push_back(data);
      queue_pair->SendMessage(std::move(views), request.call_id(), 1, nullptr);
    });
    factory_->Start();
  }

  void TearDown() override {
    factory_->Stop();
    server_->InitiateShutdown();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      factory_->queue_pair_repository()->RemoveDeadQueuePairs();
      if (server_->CheckShutdownComplete()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server_.reset();
    factory_.reset();
    peer_.Stop();
  }

  std::string RdmaTarget() const {
    return "rdma:127.0.0.1:" + std::to_string(peer_.tcp_port());
  }

  // One echo call; the error response when it fails.
  std::optional<pbrpc::RPCHeader::ErrorResponse> Echo(
      const std::string& token, const std::string& data,
      std::string* echoed_data) {
    std::unique_ptr<RpcChannel> channel =
        factory_->CreateChannel({RdmaTarget()});
    pbrpc::ServicePingRequest request;
    request.set_token(token);
    std::vector<BufferView> views;
    if (!data.empty()) {
      BufferView view =
          GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
      view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
      views.push_back(std::move(view));
    }
    pbrpc::ServicePingRequest response;
    RpcControl control;
    control.SetResponseMessage(&response);
    control.SetRetryMode(kRpcRetryModeNever);
    channel->SendRequest("echo", kEchoInterface, 1, &request, std::move(views),
                         &control, static_cast<uint32_t>(data.size()));
    control.WaitInternal();
    if (!control.GetResponseInto(&response)) return control.error();
    EXPECT_EQ(response.token(), token);
    const BufferView returned = control.data();
    echoed_data->assign(returned.memory() == nullptr ? "" : returned.memory(),
                        static_cast<size_t>(returned.size()));
    return std::nullopt;
  }

  // First: threads of the members below log until they are gone.
  test_support::ScopedLogCollector logs_;
  ScopedRdmaBufferPool pool_{ScopedRdmaBufferPool::Simulated{}};
  testing_support::LoopbackVerbsFabric fabric_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  RPCOptions options_;
  NetworkClientTimeouts timeouts_{5, 600};
  std::string log_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<QueuePairServer> server_;
  std::atomic<int> connects_{0};
  std::atomic<bool> refuse_{false};
};

TEST_F(RpcOverRdmaTest, RdmaTargetsTravelOverQueuePairs) {
  EXPECT_NE(log_.find("Configured RPC over RDMA"), std::string::npos) << log_;
  auto* multi_client =
      dynamic_cast<rpc::MultiClient*>(factory_->client().get());
  ASSERT_NE(multi_client, nullptr);
  EXPECT_EQ(multi_client->queue_pair_client_count(), 4);
  for (size_t size : {size_t{0}, size_t{1000}, size_t{50000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13);
    std::string echoed;
    const auto error = Echo("token-" + std::to_string(size), data, &echoed);
    ASSERT_FALSE(error.has_value()) << error->ShortDebugString();
    EXPECT_EQ(echoed, data);
  }
  EXPECT_GE(connects_.load(), 1);
  // The queue pairs are listed on the "/verbs" page.
  const std::string page = QueuePairStatusPage::Get()->GenerateStatusPage("");
  EXPECT_NE(page.find("<tr class=\"mainTable\"><td>"), std::string::npos)
      << page;
}

TEST_F(RpcOverRdmaTest, ARefusedExchangeFailsTheCallWithTheReason) {
  refuse_.store(true);
  std::string echoed;
  std::optional<pbrpc::RPCHeader::ErrorResponse> error;
  logs_.Take();
  error = Echo("refused", "", &echoed);
  const std::string log = logs_.Take();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_NE(log.find("Server-side connect failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("no queue pairs today"), std::string::npos) << log;
}

// Without devices the factory says why nothing is set up and sends every
// target, "rdma:" ones included, over sockets.
TEST(RpcOverSocketsTest, WithoutDevicesRdmaTargetsUseSockets) {
  test_support::ScopedLogCollector logs;
  ScopedRdmaBufferPool pool(RdmaConfig(true, "", -1, -1, FlowLabelConfig()));
  ASSERT_EQ(pool.verbs_contexts(), nullptr);
  // The reason RDMA stays off (this machine: no device, or too little
  // lockable memory).
  EXPECT_NE(logs.Take().find("RDMA"), std::string::npos);
  cluster::RpcPeer peer{cluster::PeerOptions{}};
  peer.RegisterEcho(kEchoInterface, 1);
  peer.Start();
  std::unique_ptr<RpcChannelFactory> factory;
  logs.Take();
  factory = RpcChannelFactory::CreateStandalone(
      NetworkClientTimeouts{5, 600}, RPCOptions(),
      std::make_shared<rpc::SSLOptions>());
  const std::string log = logs.Take();
  EXPECT_NE(log.find("RDMA is not available in this client, using sockets"),
            std::string::npos)
      << log;
  EXPECT_EQ(factory->queue_pair_repository(), nullptr);
  factory->Start();
  std::unique_ptr<RpcChannel> channel = factory->CreateChannel(
      {"rdma:127.0.0.1:" + std::to_string(peer.tcp_port())});
  pbrpc::ServicePingRequest request;
  request.set_token("over tcp");
  pbrpc::ServicePingRequest response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("echo", kEchoInterface, 1, &request, {}, &control, 0);
  control.Wait();
  EXPECT_EQ(response.token(), "over tcp");
  factory->Stop();
  factory.reset();
  peer.Stop();
}

}  // namespace
}  // namespace varnelo
