// Copyright the libvarnelo authors.

#include "rpc_peer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SERVICEPING.pb.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "siphash.h"

namespace varnelo::cluster {
namespace {

constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;
// Answers its request's message as Deferred work does.
constexpr uint32_t kDeferredInterface = 8;

class RpcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<RpcPeer>(PeerOptions{});
    peer_->RegisterEcho(kEchoInterface, kEchoProc);
    peer_->Start();
  }

  std::unique_ptr<RawClient> Connect() {
    auto client = RawClient::Connect(peer_->tcp_port());
    EXPECT_NE(client, nullptr);
    return client;
  }

  std::unique_ptr<RpcPeer> peer_;
};

TEST_F(RpcPeerTest, EchoesMessageAndDataUnderTheCallId) {
  auto client = Connect();
  const std::string data(100000, 'd');
  ASSERT_TRUE(client->Send(RequestHeader(41, kEchoInterface, kEchoProc),
                           "hello", data));
  const std::optional<Frame> response = client->ReadFrame();
  ASSERT_TRUE(response.has_value()) << FrameStatusName(client->status());
  EXPECT_EQ(response->header.call_id(), 41u);
  EXPECT_EQ(response->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_FALSE(response->header.interim_response());
  EXPECT_EQ(response->message, "hello");
  EXPECT_EQ(response->data, data);
}

// Answers larger than the socket's buffers, queued behind one another,
// leave whole and in order however the kernel splits the writes.
TEST_F(RpcPeerTest, LargePipelinedAnswersArriveWholeAndInOrder) {
  auto client = Connect();
  const size_t kSizes[] = {(5 << 20) + 1, 1, 3 << 20};
  std::vector<std::string> data;
  std::string burst;
  for (uint32_t id = 1; id <= std::size(kSizes); ++id) {
    std::string bytes(kSizes[id - 1], '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 7 + id) & 0xff);
    }
    burst += EncodeFrame(RequestHeader(id, kEchoInterface, kEchoProc),
                         std::to_string(id), bytes);
    data.push_back(std::move(bytes));
  }
  ASSERT_TRUE(client->Write(burst));
  for (uint32_t id = 1; id <= std::size(kSizes); ++id) {
    const std::optional<Frame> response = client->ReadFrame();
    ASSERT_TRUE(response.has_value()) << FrameStatusName(client->status());
    EXPECT_EQ(response->header.call_id(), id);
    EXPECT_EQ(response->message, std::to_string(id));
    EXPECT_TRUE(response->data == data[id - 1])
        << "answer " << id << " changed: " << response->data.size()
        << " bytes for " << data[id - 1].size();
  }
}

TEST_F(RpcPeerTest, PipelinedRequestsAreAllAnswered) {
  auto client = Connect();
  std::string burst;
  for (uint32_t id = 1; id <= 50; ++id) {
    burst += EncodeFrame(RequestHeader(id, kEchoInterface, kEchoProc),
                         std::to_string(id));
  }
  ASSERT_TRUE(client->Write(burst));
  for (uint32_t id = 1; id <= 50; ++id) {
    const std::optional<Frame> response = client->ReadFrame();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->header.call_id(), id);
    EXPECT_EQ(response->message, std::to_string(id));
  }
}

TEST_F(RpcPeerTest, TypedHandlerAndErrors) {
  peer_->Register<pbrpc::ServicePingRequest>(
      20, 1, [](const pbrpc::ServicePingRequest& request, const Call& call) {
        if (request.token() == "fail") {
          return Reply::Error(pbrpc::ERRNO, "asked to fail",
                              pbrpc::POSIX_ERROR_ENOENT);
        }
        if (request.token() == "throw") {
          throw std::runtime_error("handler threw");
        }
        pbrpc::ServicePingResponse response;
        response.set_token(request.token() + "/" +
                           std::to_string(call.proc_id()));
        return Reply::Success(response);
      });
  auto client = Connect();

  pbrpc::ServicePingRequest request;
  request.set_token("t");
  ASSERT_TRUE(
      client->Send(RequestHeader(1, 20, 1), request.SerializeAsString()));
  std::optional<Frame> response = client->ReadFrame();
  ASSERT_TRUE(response.has_value());
  pbrpc::ServicePingResponse answer;
  ASSERT_TRUE(answer.ParseFromString(response->message));
  EXPECT_EQ(answer.token(), "t/1");

  struct ErrorCase {
    const char* name;
    uint32_t interface_id;
    uint32_t proc_id;
    std::string message;
    pbrpc::ErrorType error;
  };
  request.set_token("fail");
  const std::string fail = request.SerializeAsString();
  request.set_token("throw");
  const std::string thrown = request.SerializeAsString();
  const std::vector<ErrorCase> cases = {
      {"handler error", 20, 1, fail, pbrpc::ERRNO},
      {"handler threw", 20, 1, thrown, pbrpc::INTERNAL_SERVER_ERROR},
      {"unparsable message", 20, 1, "\xFF\xFF\xFF", pbrpc::INVALID_ARGUMENTS},
      {"unknown procedure", 20, 2, "", pbrpc::INVALID_PROC_ID},
      {"unknown interface", 21, 1, "", pbrpc::INVALID_INTERFACE_ID},
  };
  uint32_t call_id = 100;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Send(
        RequestHeader(++call_id, c.interface_id, c.proc_id), c.message));
    response = client->ReadFrame();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->header.call_id(), call_id);
    EXPECT_EQ(response->header.message_type(), pbrpc::RPC_RESPONSE_ERROR);
    EXPECT_EQ(response->header.error_response().error_type(), c.error);
  }
  EXPECT_EQ(response->header.error_response().posix_errno(),
            pbrpc::POSIX_ERROR_NONE);
}

TEST_F(RpcPeerTest, SignedRequestsReachHandlersOnlyWithAGoodSignature) {
  const std::string secret = "0123456789abcdef";
  peer_->AddAccessKey("key-1", secret);
  SignatureCheck seen = SignatureCheck::kInvalid;
  peer_->Register(30, 1, [&seen](const Call& call) {
    seen = call.signature;
    return Reply::Raw("");
  });
  auto client = Connect();

  pbrpc::RPCHeader header = RequestHeader(5, 30, 1);
  auto* credentials =
      header.mutable_request_header()->mutable_delegation_credentials();
  credentials->set_username("alice");
  credentials->set_access_key_id("key-1");
  header.mutable_request_header()->set_timestamp_s(1700000000);
  const std::string tag = SipHash24Tag(secret, header.SerializeAsString());
  header.mutable_request_header_signature()->set_signature(tag);
  header.mutable_request_header_signature()->set_signature_type(
      pbrpc::MessageSignature::SIPHASH_16);
  ASSERT_TRUE(client->Send(header, ""));
  std::optional<Frame> response = client->ReadFrame();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_EQ(seen, SignatureCheck::kValid);

  header.set_call_id(6);  // signed for call 5
  ASSERT_TRUE(client->Send(header, ""));
  response = client->ReadFrame();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header.error_response().error_type(), pbrpc::AUTH_FAILED);
}

std::string PingDatagram(uint32_t call_id, const std::string& token) {
  pbrpc::ServicePingRequest ping;
  ping.set_local_timestamp_ms(0);
  ping.set_token(token);
  pbrpc::RPCHeader header =
      RequestHeader(call_id, kPingInterfaceId, kPingProcId);
  header.mutable_request_header()->set_priority(0);
  header.mutable_request_header()->set_request_id(0);
  return EncodeFrame(header, ping.SerializeAsString());
}

pbrpc::ServicePingResponse PingOnce(uint16_t port, const std::string& token) {
  const std::optional<std::string> answer =
      ExchangeDatagram(port, PingDatagram(2, token), milliseconds(5000));
  EXPECT_TRUE(answer.has_value());
  Frame frame;
  pbrpc::ServicePingResponse response;
  if (answer) {
    EXPECT_EQ(DecodeSingleFrame(*answer, FrameLimits(), &frame),
              FrameStatus::kOk);
    EXPECT_EQ(frame.header.call_id(), 2u);
    EXPECT_EQ(frame.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
    EXPECT_TRUE(response.ParseFromString(frame.message));
  }
  return response;
}

TEST_F(RpcPeerTest, AnswersUdpPingsAndShowsRestarts) {
  const std::string token = "127.0.0.1-7861;123456789";
  const pbrpc::ServicePingResponse first = PingOnce(peer_->udp_port(), token);
  EXPECT_EQ(first.token(), token);
  EXPECT_EQ(first.service_start_timestamp_ms(), peer_->service_start_ms());
  EXPECT_GT(first.remote_timestamp_ms(), 0);
  EXPECT_EQ(peer_->stats().pings_answered, 1);

  const uint16_t tcp = peer_->tcp_port();
  const uint16_t udp = peer_->udp_port();
  peer_->Stop();
  EXPECT_FALSE(ExchangeDatagram(udp, PingDatagram(2, token), milliseconds(200))
                   .has_value());
  EXPECT_EQ(RawClient::Connect(tcp), nullptr);

  peer_->Start();
  EXPECT_EQ(peer_->tcp_port(), tcp);
  EXPECT_EQ(peer_->udp_port(), udp);
  const pbrpc::ServicePingResponse second = PingOnce(udp, token);
  EXPECT_GT(second.service_start_timestamp_ms(),
            first.service_start_timestamp_ms());
  // The ping procedure answers over TCP as well.
  auto client = Connect();
  pbrpc::ServicePingRequest ping;
  ping.set_token("over tcp");
  ASSERT_TRUE(client->Send(RequestHeader(3, kPingInterfaceId, kPingProcId),
                           ping.SerializeAsString()));
  const std::optional<Frame> response = client->ReadFrame();
  ASSERT_TRUE(response.has_value());
  pbrpc::ServicePingResponse answer;
  ASSERT_TRUE(answer.ParseFromString(response->message));
  EXPECT_EQ(answer.token(), "over tcp");
}

TEST_F(RpcPeerTest, StopClosesOpenConnections) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(RequestHeader(1, kEchoInterface, kEchoProc), "x"));
  ASSERT_TRUE(client->ReadFrame().has_value());
  peer_->Stop();
  EXPECT_NE(client->WaitForEnd(milliseconds(5000)), RawClient::End::kOpen);
}

TEST_F(RpcPeerTest, ConcurrentClientsAreServedInParallel) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto client = RawClient::Connect(peer_->tcp_port());
      if (!client) return;
      for (uint32_t i = 0; i < 200; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        if (!client->Send(RequestHeader(i, kEchoInterface, kEchoProc), body)) {
          return;
        }
        const std::optional<Frame> response = client->ReadFrame();
        if (response && response->message == body &&
            response->header.call_id() == i) {
          ++answered;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(answered.load(), 8 * 200);
}

// Connections beyond those with a receiving thread wait in the event loop;
// both kinds answer, in any order of use, and both reset when asked.
TEST_F(RpcPeerTest, ConnectionsBeyondTheReceivingThreadsAreServedAlike) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kMaxReceivingThreads + 3; ++i) {
    clients.push_back(Connect());
    ASSERT_NE(clients.back(), nullptr);
  }
  for (size_t i = clients.size(); i-- > 0;) {
    const std::string body = "client " + std::to_string(i);
    ASSERT_TRUE(clients[i]->Send(
        RequestHeader(static_cast<uint32_t>(i), kEchoInterface, kEchoProc),
        body));
    const std::optional<Frame> response = clients[i]->ReadFrame();
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->message, body);
  }
  peer_->ResetConnections();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->WaitForEnd(milliseconds(5000)),
              RawClient::End::kReset)
        << i;
  }
}

// An answer larger than the socket takes at once is finished by the event
// loop while the client reads slowly; the connection then goes on, and a
// reset still ends one whose answer is stuck.
TEST_F(RpcPeerTest, AnAnswerTheSocketCannotTakeAtOnceLeavesWhole) {
  const std::string large(16 << 20, 'L');
  auto client = Connect();
  ASSERT_TRUE(
      client->Send(RequestHeader(1, kEchoInterface, kEchoProc), "big", large));
  const std::optional<Frame> big = client->ReadFrame();
  ASSERT_TRUE(big.has_value()) << FrameStatusName(client->status());
  EXPECT_TRUE(big->data == large);
  for (uint32_t id = 2; id <= 3; ++id) {
    ASSERT_TRUE(client->Send(RequestHeader(id, kEchoInterface, kEchoProc),
                             std::to_string(id)));
    const std::optional<Frame> small = client->ReadFrame();
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->header.call_id(), id);
  }

  // Reset once the answer is on its way, which the client never reads.
  auto stuck = Connect();
  const int64_t sent_before = peer_->stats().responses_sent;
  ASSERT_TRUE(
      stuck->Send(RequestHeader(1, kEchoInterface, kEchoProc), "big", large));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (peer_->stats().responses_sent == sent_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  peer_->ResetConnections();
  EXPECT_EQ(stuck->WaitForEnd(milliseconds(5000)), RawClient::End::kReset);
  EXPECT_EQ(client->WaitForEnd(milliseconds(5000)), RawClient::End::kReset);
}

// Work that finishes a deferred answer on another thread, or at once inside
// its start; either way the frames behind it wait and are answered after
// it, in order.
struct DeferredCase {
  const char* name;
  bool finish_inside_start;
};

class DeferredAnswerTest : public RpcPeerTest,
                           public ::testing::WithParamInterface<DeferredCase> {
 protected:
  void SetUp() override {
    RpcPeerTest::SetUp();
    const bool inside = GetParam().finish_inside_start;
    peer_->Register(kDeferredInterface, 1, [this, inside](Call& call) {
      std::string message = std::move(call.message);
      return Reply::Deferred([this, inside, message](Reply::Finish finish) {
        if (inside) {
          finish(Reply::Raw(message));
          return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([finish = std::move(finish), message] {
          finish(Reply::Raw(message));
        });
      });
    });
    // Held until the test lets it go: the frames behind it must wait.
    peer_->Register(kDeferredInterface, 2, [this](Call&) {
      return Reply::Deferred([this](Reply::Finish finish) {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = std::move(finish);
        held_set_.notify_all();
      });
    });
  }

  void TearDown() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& worker : workers_) {
      worker.join();
    }
  }

  Reply::Finish WaitForHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(held_set_.wait_for(lock, milliseconds(5000),
                                   [&] { return held_ != nullptr; }));
    return std::exchange(held_, nullptr);
  }

  std::mutex mu_;
  std::condition_variable held_set_;
  std::vector<std::thread> workers_;
  Reply::Finish held_;
};

TEST_P(DeferredAnswerTest, FramesBehindADeferredAnswerWaitForIt) {
  auto client = Connect();
  std::string burst;
  for (uint32_t id = 1; id <= 6; ++id) {
    burst += EncodeFrame(
        RequestHeader(id, id % 2 == 1 ? kDeferredInterface : kEchoInterface, 1),
        std::to_string(id));
  }
  ASSERT_TRUE(client->Write(burst));
  for (uint32_t id = 1; id <= 6; ++id) {
    const std::optional<Frame> response = client->ReadFrame();
    ASSERT_TRUE(response.has_value()) << id;
    EXPECT_EQ(response->header.call_id(), id);
    EXPECT_EQ(response->message, std::to_string(id));
  }
}

TEST_P(DeferredAnswerTest, AResetEndsAConnectionWaitingForADeferredAnswer) {
  auto client = Connect();
  ASSERT_TRUE(client->Write(
      EncodeFrame(RequestHeader(1, kDeferredInterface, 2), "held") +
      EncodeFrame(RequestHeader(2, kEchoInterface, kEchoProc), "behind")));
  Reply::Finish finish = WaitForHeld();
  ASSERT_NE(finish, nullptr);
  peer_->ResetConnections();
  EXPECT_EQ(client->WaitForEnd(milliseconds(5000)), RawClient::End::kReset);
  // Too late: the connection is gone, and nothing is sent.
  finish(Reply::Raw("late"));
  EXPECT_EQ(peer_->stats().responses_sent, 0);
}

// A service may keep a deferred answer's work past the peer's stop: the
// connection goes with the stop, not with the work, after its I/O context.
TEST_P(DeferredAnswerTest, AFinishKeptPastTheStopHoldsNoConnection) {
  auto client = Connect();
  ASSERT_TRUE(client->Write(
      EncodeFrame(RequestHeader(1, kDeferredInterface, 2), "held")));
  Reply::Finish finish = WaitForHeld();
  ASSERT_NE(finish, nullptr);
  peer_->Stop();
  peer_.reset();
  EXPECT_NE(client->WaitForEnd(milliseconds(5000)), RawClient::End::kOpen);
  finish(Reply::Raw("late"));
  finish = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Finish, DeferredAnswerTest,
    ::testing::Values(DeferredCase{"OnAnotherThread", false},
                      DeferredCase{"InsideStart", true}),
    [](const ::testing::TestParamInfo<DeferredCase>& info) {
      return std::string(info.param.name);
    });

// Resets asked for from another thread while clients keep calling: every
// client ends, none hangs.
TEST_F(RpcPeerTest, ConcurrentResetsWhileAnswering) {
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto client = RawClient::Connect(peer_->tcp_port());
      if (!client) return;
      const std::string data(t * 20000, 'r');
      for (uint32_t i = 0;; ++i) {
        if (!client->Send(RequestHeader(i, kEchoInterface, kEchoProc), "r",
                          data) ||
            !client->ReadFrame(milliseconds(5000)).has_value()) {
          break;
        }
      }
      if (client->WaitForEnd(milliseconds(5000)) != RawClient::End::kOpen) {
        ++ended;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (peer_->stats().connections_accepted < 6 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (int round = 0; round < 3; ++round) {
    peer_->ResetConnections();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ended.load(), 6);
}

}  // namespace
}  // namespace varnelo::cluster
