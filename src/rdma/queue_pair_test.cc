// Copyright the libvarnelo authors.

#include "rdma/queue_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/log_capture_for_testing.h"
#include "rdma/queue_pair_fabric_test_support.h"

namespace varnelo {
namespace {

using test_support::Bytes;
using test_support::MakeFrame;
using test_support::QueuePairFabric;
using test_support::Received;
using test_support::SendOutcomes;

std::string ExpectedData(const std::vector<BufferView>& frame) {
  std::string data;
  for (size_t i = 1; i < frame.size(); ++i) data += Bytes(frame[i]);
  return data;
}

class QueuePairTest : public QueuePairFabric {
 protected:
  // Sends one request and waits for its echo.
  Received RoundTrip(uint32_t call_id, const std::vector<int64_t>& data_sizes,
                     std::string* expected_data) {
    std::vector<BufferView> frame =
        MakeFrame(call_id, pbrpc::RPC_REQUEST, "payload", data_sizes, 3);
    *expected_data = ExpectedData(frame);
    const size_t before = transport_.CountReceived();
    client_->SendMessage(frame, call_id,
                         rpc::TransportInterface::NO_RESPONSE_NUMBER,
                         outcomes_.Callback());
    EXPECT_TRUE(transport_.WaitFor(
        [&](const auto& heard) { return heard.received.size() > before; }));
    return transport_.received().back();
  }

  SendOutcomes outcomes_;
};

TEST_F(QueuePairTest, SmallMultiPartAndExtendedMessagesRoundTrip) {
  Connect();
  struct Case {
    const char* name;
    std::vector<int64_t> data_sizes;
  } cases[] = {
      {"direct only", {}},
      {"direct with data", {100, 200}},
      {"first part direct", {1 << 20}},
      {"many data parts", std::vector<int64_t>(40, 3000)},
      {"extended parts table", std::vector<int64_t>(700, 17)},
  };
  uint32_t call_id = 1;
  for (const Case& c : cases) {
    std::string expected;
    const Received received = RoundTrip(call_id, c.data_sizes, &expected);
    EXPECT_EQ(received.error, rpc::TransportInterface::SUCCESS)
        << c.name << received.text;
    EXPECT_EQ(received.call_id, call_id) << c.name;
    EXPECT_EQ(received.data, expected) << c.name;
    EXPECT_GE(received.response_number, 0);
    ++call_id;
  }
  ASSERT_TRUE(outcomes_.WaitForTotal(std::size(cases)));
  for (const auto& [id, count] : outcomes_.calls()) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(outcomes_.failures().empty());
  // Remote reading was allowed only while the peer had to read.
  EXPECT_TRUE(transport_.WaitFor(
      [&](const auto&) { return fabric_.remote_readable_regions() == 0; }));
  EXPECT_EQ(fabric_.remote_access_errors(), 0);
}

TEST_F(QueuePairTest, ManyRequestsInFlightConcurrently) {
  Connect();
  constexpr int kThreads = 3;
  constexpr int kPerThread = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint32_t call_id = static_cast<uint32_t>(t * kPerThread + i + 1);
        std::vector<int64_t> sizes;
        if (i % 3 == 1) sizes = {64};
        if (i % 3 == 2) sizes = {20000, 5};
        client_->SendMessage(
            MakeFrame(call_id, pbrpc::RPC_REQUEST, "x", sizes, 1), call_id,
            rpc::TransportInterface::NO_RESPONSE_NUMBER, outcomes_.Callback());
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(transport_.WaitFor([&](const auto& heard) {
    return heard.received.size() >= size_t{kThreads * kPerThread};
  }));
  ASSERT_TRUE(outcomes_.WaitForTotal(kThreads * kPerThread));
  std::set<uint32_t> answered;
  for (const Received& received : transport_.received()) {
    EXPECT_EQ(received.error, rpc::TransportInterface::SUCCESS)
        << received.text;
    EXPECT_TRUE(answered.insert(received.call_id).second) << received.call_id;
  }
  EXPECT_EQ(answered.size(), size_t{kThreads * kPerThread});
  for (const auto& [id, count] : outcomes_.calls()) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(outcomes_.failures().empty());
}

TEST_F(QueuePairTest, FifoQueuePairDeliversInPacketOrder) {
  Connect(/*fifo=*/true);
  constexpr uint32_t kCalls = 50;
  server_->set_batch(kCalls);
  for (uint32_t call_id = 1; call_id <= kCalls; ++call_id) {
    // Large responses take reads and arrive after small ones sent later.
    std::vector<int64_t> sizes;
    if (call_id % 2 == 0) sizes = {300000};
    client_->SendMessage(MakeFrame(call_id, pbrpc::RPC_REQUEST, "x", sizes, 1),
                         call_id, rpc::TransportInterface::NO_RESPONSE_NUMBER,
                         outcomes_.Callback());
  }
  ASSERT_TRUE(transport_.WaitFor(
      [&](const auto& heard) { return heard.received.size() >= kCalls; }));
  std::vector<uint32_t> delivered;
  for (const Received& received : transport_.received()) {
    delivered.push_back(received.call_id);
  }
  EXPECT_EQ(delivered, server_->sent_order());
}

TEST_F(QueuePairTest,
       ResetInTheMiddleEndsEveryCallOnceAndStartsANewGeneration) {
  Connect();
  constexpr int kCalls = 200;
  for (uint32_t call_id = 1; call_id <= kCalls; ++call_id) {
    std::vector<int64_t> sizes;
    if (call_id % 4 == 0) sizes = {50000};
    client_->SendMessage(MakeFrame(call_id, pbrpc::RPC_REQUEST, "x", sizes, 1),
                         call_id, rpc::TransportInterface::NO_RESPONSE_NUMBER,
                         outcomes_.Callback());
    if (call_id == kCalls / 2) {
      int64_t next_generation = -1;
      client_->Reset(&next_generation);
      EXPECT_EQ(next_generation, 1);
    }
  }
  ASSERT_TRUE(transport_.WaitFor(
      [&](const auto& heard) { return heard.reset_completes == 1; }));
  ASSERT_TRUE(outcomes_.WaitForTotal(kCalls));
  for (const auto& [id, count] : outcomes_.calls()) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(outcomes_.calls().size(), size_t{kCalls});
  EXPECT_EQ(client_->generation_id(), 1);
  EXPECT_EQ(client_->state(), QueuePair::State::INIT);
  // Whatever reached the transport belonged to the old lifetime.
  for (const Received& received : transport_.received()) {
    EXPECT_EQ(received.generation, 0);
  }
  const size_t old_lifetime = transport_.CountReceived();

  ReplaceServer();
  std::string expected;
  const Received received = RoundTrip(1000, {70000}, &expected);
  EXPECT_EQ(received.error, rpc::TransportInterface::SUCCESS) << received.text;
  EXPECT_EQ(received.generation, 1);
  EXPECT_EQ(received.call_id, 1000u);
  EXPECT_EQ(received.data, expected);
  for (const Received& late : transport_.received()) {
    if (late.call_id == 1000u) continue;
    EXPECT_EQ(late.generation, 0);
  }
  EXPECT_GT(transport_.CountReceived(), old_lifetime);
}

TEST_F(QueuePairTest, FailedSendIsReportedOnceAndToTheTransport) {
  Connect();
  fabric_.FailNextSend(client_->GetQueuePairNumber(), IBV_WC_RETRY_EXC_ERR);
  std::string logged = test_support::LoggedBy([&] {
    client_->SendMessage(MakeFrame(7, pbrpc::RPC_REQUEST, "x", {}, 1), 7,
                         rpc::TransportInterface::NO_RESPONSE_NUMBER,
                         outcomes_.Callback());
    ASSERT_TRUE(outcomes_.WaitForTotal(1));
    ASSERT_TRUE(transport_.WaitFor(
        [&](const auto& heard) { return !heard.received.empty(); }));
  });
  EXPECT_NE(
      outcomes_.failures()[7].find("Received IBV_WC_RETRY_EXC_ERR for wr "),
      std::string::npos);
  const Received report = transport_.received().front();
  EXPECT_EQ(report.error, rpc::TransportInterface::FAILED);
  EXPECT_NE(report.text.find(
                "Received IBV_WC_RETRY_EXC_ERR for wr WorkRequestID(type: "
                "Send Message without RDMA"),
            std::string::npos)
      << report.text;
  EXPECT_NE(logged.find("Transport Retry Counter Exceeded (7 retries)"),
            std::string::npos);
}

TEST_F(QueuePairTest, CloseWithNothingOutstandingCompletesAtOnce) {
  Connect();
  client_->Close(false);
  // The flushed receives drain on the completion threads.
  ASSERT_TRUE(transport_.WaitFor(
      [&](const auto& heard) { return heard.close_completes == 1; }));
  EXPECT_TRUE(client_->IsFullyClosed());
  int64_t untouched = 42;
  const std::string logged =
      test_support::LoggedBy([&] { client_->Reset(&untouched); });
  EXPECT_EQ(untouched, 42);
  EXPECT_NE(logged.find("Discarding Reset() after Close()"), std::string::npos);
  EXPECT_EQ(client_->Connect(server_qp_->GetAddress(), 0), QueuePair::FAILED);
  client_->Close(true);
}

TEST(QueuePairIdentifiersTest, PacketIdsUnwrapAcrossTheirWrap) {
  constexpr int64_t kPeriod = (int64_t{1} << 32) - 1;
  struct Case {
    uint32_t packet_id;
    int64_t reference;
    int64_t expected;
  } cases[] = {
      {1, 0, 1},
      {5, 3, 5},
      {0x80000000u, 0x7fffffff, 0x80000000},
      {0xffffffffu, 0xfffffffe, kPeriod},
      // After 2^32 - 1 comes 1 again: the next position in the sequence.
      {1, kPeriod, kPeriod + 1},
      {2, kPeriod + 1, kPeriod + 2},
      // A late packet from before the wrap.
      {0xfffffffeu, kPeriod + 3, kPeriod - 1},
      {7, 3 * kPeriod + 5, 3 * kPeriod + 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueuePair::UnwrapPacketId(c.packet_id, c.reference), c.expected)
        << c.packet_id << " " << c.reference;
  }
}

}  // namespace
}  // namespace varnelo
