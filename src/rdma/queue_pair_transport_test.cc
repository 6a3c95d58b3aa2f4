// Copyright the libvarnelo authors.

#include "rdma/queue_pair_transport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rdma/queue_pair_fabric_test_support.h"

namespace varnelo {
namespace {

using test_support::QueuePairFabric;

class QueuePairTransportTest : public QueuePairFabric {
 protected:
  // A transport over a new client queue pair; the exchange plays the
  // peer's connectQueuePair with a fresh server queue pair.
  std::unique_ptr<QueuePairTransport> MakeTransport(bool encrypted = false) {
    client_ = QueuePair::CreateForClient(
        contexts_->GetContext(0), handler_.GetCompletionQueue(0), "server:1",
        false, QosSettings(1, 2, 3));
    repository_.Add(client_);
    rpc::ConnectionKey key;
    key.target_descriptor_ =
        rpc::TargetDescriptor("10.0.0.7", 32640, "osd1", encrypted, true);
    return std::make_unique<QueuePairTransport>(
        client_, key,
        [this](const std::string& target,
               const pbrpc::ConnectQueuePairRequest& request,
               QueuePairTransport::ConnectDone done) {
          targets_.push_back(target);
          requests_.push_back(request);
          if (fail_exchange_) {
            pbrpc::RPCHeader::ErrorResponse error;
            error.set_error_type(pbrpc::ERRNO);
            error.set_error_message("peer refused");
            done(tl::unexpected(error));
            return;
          }
          server_qp_ = QueuePair::CreateForServer(
              server_.get(), contexts_->GetContext(1),
              handler_.GetCompletionQueue(1), server_->srq(),
              request.rpc_target(), request.is_fifo(), QosSettings());
          repository_.Add(server_qp_);
          EXPECT_EQ(server_qp_->Connect(request.address(), 0),
                    QueuePair::SUCCESS);
          pbrpc::ConnectQueuePairResponse response;
          *response.mutable_address() = server_qp_->GetAddress();
          done(response);
        });
  }

  std::vector<std::string> targets_;
  std::vector<pbrpc::ConnectQueuePairRequest> requests_;
  bool fail_exchange_ = false;
};

TEST_F(QueuePairTransportTest, ConnectExchangesAddressesAndCounts) {
  auto transport = MakeTransport();
  transport->SetReceiveHandler([](auto...) {});
  const int64_t attempts = rdma_metrics::ConnectionAttempts().Get();
  const int64_t established = rdma_metrics::ConnectionEstablished().Get();
  std::vector<std::pair<int, std::string>> outcomes;
  int resolved = 0;
  transport->AsyncConnect(
      [&](rpc::TransportInterface::TransportError error,
          const std::string& text) { outcomes.emplace_back(error, text); },
      [&] { ++resolved; }, 0);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].first, rpc::TransportInterface::SUCCESS);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(targets_, std::vector<std::string>{"direct:10.0.0.7:32640"});
  const pbrpc::ConnectQueuePairRequest& request = requests_.at(0);
  EXPECT_EQ(request.rpc_target(), "osd1");
  EXPECT_LT(request.address().psn(), 1u << 24);
  EXPECT_EQ(request.address().qpn(), client_->GetQueuePairNumber());
  EXPECT_EQ(request.qos_settings().ib_traffic_class(), 1);
  EXPECT_EQ(request.qos_settings().ib_service_level(), 2);
  EXPECT_EQ(request.qos_settings().roce_dscp(), 3);
  EXPECT_EQ(rdma_metrics::ConnectionAttempts().Get(), attempts + 1);
  EXPECT_EQ(rdma_metrics::ConnectionEstablished().Get(), established + 1);
  EXPECT_EQ(client_->state(), QueuePair::State::CONNECTED);
  EXPECT_EQ(transport->GetTargetString().rfind("rdma:", 0), 0u);
  EXPECT_EQ(*transport->GetFileHandle(),
            "qp=" + std::to_string(client_->GetQueuePairNumber()));
  EXPECT_EQ(transport->GetRemotePort().error(), "Not supported for RDMA");
  EXPECT_EQ(*transport->GetEndpointAddress(), "10.0.0.7");
  EXPECT_TRUE(transport->SendEmptyRPC().has_value());
  EXPECT_TRUE(transport->IsRdma());

  // Reset, then close, each calls back once. The handlers run on the
  // thread that ends the drain, and the queue pair is back in INIT before
  // the reset handler runs (the handler may connect at once): wait for the
  // handler itself, not for the state.
  std::atomic<int> resets{0};
  int64_t generation = -1;
  transport->AsyncReset(&generation, [&] { resets.fetch_add(1); });
  ASSERT_TRUE(PollUntil([&] { return resets.load() > 0; }));
  EXPECT_EQ(client_->state(), QueuePair::State::INIT);
  EXPECT_EQ(generation, 1);
  std::atomic<int> closes{0};
  transport->AsyncClose([&] { closes.fetch_add(1); });
  ASSERT_TRUE(PollUntil([&] { return closes.load() > 0; }));
  EXPECT_TRUE(client_->IsFullyClosed());
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(QueuePairTransportTest, RefusedExchangeAndEncryptedTargetsFail) {
  fail_exchange_ = true;
  auto transport = MakeTransport();
  std::vector<std::pair<int, std::string>> outcomes;
  auto record = [&](rpc::TransportInterface::TransportError error,
                    const std::string& text) {
    outcomes.emplace_back(error, text);
  };
  transport->AsyncConnect(record, nullptr, 0);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0], std::make_pair(2, std::string("peer refused")));
  transport.reset();
  client_->Close(false);
  repository_.Remove(0, client_->GetQueuePairNumber());
  client_.reset();

  auto encrypted = MakeTransport(/*encrypted=*/true);
  encrypted->AsyncConnect(record, nullptr, 0);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].first, rpc::TransportInterface::FAILED);
  EXPECT_TRUE(targets_.size() == 1) << "no exchange for an encrypted target";
}

TEST_F(QueuePairTransportTest, SupersededConnectReportsAborted) {
  auto transport = MakeTransport();
  int64_t generation = -1;
  transport->AsyncReset(&generation, [] {});
  ASSERT_TRUE(
      PollUntil([&] { return client_->state() == QueuePair::State::INIT; }));
  std::vector<int> outcomes;
  // Connecting with the generation before the reset.
  transport->AsyncConnect(
      [&](rpc::TransportInterface::TransportError error, const std::string&) {
        outcomes.push_back(error);
      },
      nullptr, 0);
  EXPECT_EQ(outcomes, std::vector<int>{rpc::TransportInterface::ABORTED});
}

}  // namespace
}  // namespace varnelo
