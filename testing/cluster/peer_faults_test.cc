// Copyright the libvarnelo authors.
//
// Each misbehaviour of the peer, seen from a raw socket client.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"

namespace varnelo::cluster {
namespace {

using std::chrono::steady_clock;

constexpr uint32_t kEcho = 7;

class PeerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<RpcPeer>(PeerOptions{});
    peer_->RegisterEcho(kEcho, 1);
    peer_->Start();
    client_ = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client_, nullptr);
  }

  bool Send(uint32_t call_id, const std::string& message = "ping") {
    return client_->Send(RequestHeader(call_id, kEcho, 1), message);
  }

  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<RawClient> client_;
};

TEST_F(PeerFaultsTest, DelayHoldsTheResponseBack) {
  Faults faults;
  faults.delay = milliseconds(300);
  peer_->SetFaults(faults);
  const auto start = steady_clock::now();
  ASSERT_TRUE(Send(1));
  ASSERT_TRUE(client_->ReadFrame().has_value());
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
}

TEST_F(PeerFaultsTest, JitterAnswersOutOfOrder) {
  Faults faults;
  faults.jitter = milliseconds(200);
  peer_->SetFaults(faults);
  std::string burst;
  for (uint32_t id = 1; id <= 30; ++id) {
    burst += EncodeFrame(RequestHeader(id, kEcho, 1), "x");
  }
  ASSERT_TRUE(client_->Write(burst));
  std::vector<uint32_t> order;
  for (int i = 0; i < 30; ++i) {
    const std::optional<Frame> response = client_->ReadFrame();
    ASSERT_TRUE(response.has_value());
    order.push_back(response->header.call_id());
  }
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  std::sort(order.begin(), order.end());
  for (uint32_t id = 1; id <= 30; ++id) {
    EXPECT_EQ(order[id - 1], id);
  }
}

TEST_F(PeerFaultsTest, SilenceReadsButNeverAnswers) {
  Faults faults;
  faults.silent = true;
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1));
  EXPECT_FALSE(client_->ReadFrame(milliseconds(300)).has_value());
  EXPECT_EQ(client_->end(), RawClient::End::kOpen);
  EXPECT_EQ(peer_->stats().requests, 1);
}

TEST_F(PeerFaultsTest, CorruptChecksumsAndForeignCallIds) {
  struct Case {
    const char* name;
    Faults faults;
    FrameStatus status;
    uint32_t call_id;
  };
  std::vector<Case> cases(3);
  cases[0] = {"header crc", {}, FrameStatus::kHeaderChecksumMismatch, 0};
  cases[0].faults.corrupt_header_crc = true;
  cases[1] = {"message crc", {}, FrameStatus::kMessageChecksumMismatch, 0};
  cases[1].faults.corrupt_message_crc = true;
  cases[2] = {"call id", {}, FrameStatus::kOk, 11 + kUnknownCallIdOffset};
  cases[2].faults.unknown_call_id = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RawClient::Connect(peer_->tcp_port());
    peer_->SetFaults(c.faults);
    ASSERT_TRUE(client->Send(RequestHeader(11, kEcho, 1), "m"));
    const std::optional<Frame> response = client->ReadFrame(milliseconds(2000));
    EXPECT_EQ(client->status(), c.status);
    if (c.status == FrameStatus::kOk) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->header.call_id(), c.call_id);
    }
  }
}

TEST_F(PeerFaultsTest, DribbleSendsOneBytePerWrite) {
  Faults faults;
  faults.dribble = true;
  faults.dribble_gap = std::chrono::microseconds(2000);
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1, "0123456789"));
  const std::optional<Frame> response = client_->ReadFrame();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->message, "0123456789");
  // The frame has 12 + 6 + 7 + 6 + 10 bytes; with a gap after each byte
  // nearly every one arrives on its own.
  EXPECT_GT(client_->reads(), 20);
}

TEST_F(PeerFaultsTest, CoalesceSendsSeveralResponsesInOneWrite) {
  Faults faults;
  faults.coalesce = 3;
  faults.coalesce_wait = milliseconds(10000);
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1));
  ASSERT_TRUE(Send(2));
  EXPECT_EQ(client_->ReadFor(milliseconds(200)), "");
  ASSERT_TRUE(Send(3));
  for (uint32_t id = 1; id <= 3; ++id) {
    const std::optional<Frame> response = client_->ReadFrame();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->header.call_id(), id);
  }
  EXPECT_EQ(client_->reads(), 1);
}

TEST_F(PeerFaultsTest, CoalesceFlushesAfterItsWait) {
  Faults faults;
  faults.coalesce = 5;
  faults.coalesce_wait = milliseconds(100);
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1));
  ASSERT_TRUE(client_->ReadFrame(milliseconds(3000)).has_value());
}

TEST_F(PeerFaultsTest, ResetMidFrame) {
  Faults faults;
  faults.reset_mid_frame = true;
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1, std::string(1000, 'm')));
  EXPECT_FALSE(client_->ReadFrame().has_value());
  EXPECT_EQ(client_->end(), RawClient::End::kReset);
}

TEST_F(PeerFaultsTest, InterimResponsesPrecedeTheFinalOne) {
  Faults faults;
  faults.interim = 2;
  faults.delay = milliseconds(100);
  peer_->SetFaults(faults);
  peer_->Register(kEcho, 2, [](const Call&) {
    return Reply::Raw("final").WithInterim("working");
  });
  ASSERT_TRUE(client_->Send(RequestHeader(5, kEcho, 2), ""));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::optional<Frame> response = client_->ReadFrame();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->header.call_id(), 5u);
    EXPECT_EQ(response->header.interim_response(), i < 3) << i;
    seen.push_back(response->message);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"working", "final", "final", "final"}));
}

TEST_F(PeerFaultsTest, KeepAlivesComeAndStop) {
  peer_->SetKeepAliveInterval(milliseconds(30));
  int keep_alives = 0;
  for (int i = 0; i < 3; ++i) {
    const std::optional<Frame> frame = client_->ReadFrame(milliseconds(2000));
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->marker.IsKeepAlive());
    keep_alives += frame->marker.IsKeepAlive();
  }
  EXPECT_EQ(keep_alives, 3);
  peer_->SetKeepAliveInterval(milliseconds(0));
  client_->ReadFor(milliseconds(300));  // one may have been on its way
  EXPECT_EQ(client_->ReadFor(milliseconds(200)), "");
}

TEST_F(PeerFaultsTest, CountLimitsTheMisbehaviour) {
  Faults faults;
  faults.unknown_call_id = true;
  faults.count = 1;
  peer_->SetFaults(faults);
  ASSERT_TRUE(Send(1));
  ASSERT_TRUE(Send(2));
  std::optional<Frame> response = client_->ReadFrame();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header.call_id(), 1 + kUnknownCallIdOffset);
  response = client_->ReadFrame();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->header.call_id(), 2u);
  EXPECT_EQ(peer_->faults(), Faults());
}

TEST_F(PeerFaultsTest, ResetConnectionsResetsThemAll) {
  auto second = RawClient::Connect(peer_->tcp_port());
  // Answered, so the peer has surely accepted both.
  ASSERT_TRUE(Send(1));
  ASSERT_TRUE(client_->ReadFrame().has_value());
  ASSERT_TRUE(second->Send(RequestHeader(2, kEcho, 1), "x"));
  ASSERT_TRUE(second->ReadFrame().has_value());
  EXPECT_EQ(peer_->open_connections(), 2u);
  peer_->ResetConnections();
  EXPECT_EQ(client_->WaitForEnd(milliseconds(5000)), RawClient::End::kReset);
  EXPECT_EQ(second->WaitForEnd(milliseconds(5000)), RawClient::End::kReset);
}

TEST_F(PeerFaultsTest, SilentPings) {
  Faults faults;
  faults.ping_silent = true;
  peer_->SetFaults(faults);
  const std::string ping =
      EncodeFrame(RequestHeader(2, kPingInterfaceId, kPingProcId), "");
  EXPECT_FALSE(
      ExchangeDatagram(peer_->udp_port(), ping, milliseconds(300)).has_value());
  peer_->SetFaults(Faults());
  EXPECT_TRUE(ExchangeDatagram(peer_->udp_port(), ping, milliseconds(5000))
                  .has_value());
}

TEST(ParseFaultSettingTest, KeysAndBadValues) {
  Faults faults;
  milliseconds keep_alive(0);
  std::string error;
  for (const char* setting :
       {"delay_ms=5", "jitter_ms=6", "silent=1", "corrupt_header_crc=1",
        "corrupt_message_crc=1", "unknown_call_id=1", "dribble=1",
        "dribble_gap_us=7", "coalesce=3", "coalesce_wait_ms=8",
        "reset_mid_frame=1", "interim=2", "ping_silent=1", "count=-1",
        "keep_alive_ms=9"}) {
    EXPECT_TRUE(ParseFaultSetting(setting, &faults, &keep_alive, &error))
        << setting << ": " << error;
  }
  EXPECT_EQ(faults.delay, milliseconds(5));
  EXPECT_EQ(faults.jitter, milliseconds(6));
  EXPECT_TRUE(faults.silent && faults.corrupt_header_crc &&
              faults.corrupt_message_crc && faults.unknown_call_id &&
              faults.dribble && faults.reset_mid_frame && faults.ping_silent);
  EXPECT_EQ(faults.dribble_gap, std::chrono::microseconds(7));
  EXPECT_EQ(faults.coalesce, 3);
  EXPECT_EQ(faults.coalesce_wait, milliseconds(8));
  EXPECT_EQ(faults.interim, 2);
  EXPECT_EQ(keep_alive, milliseconds(9));

  for (const char* bad :
       {"delay_ms", "delay_ms=", "delay_ms=-1", "silent=2", "nosuch=1",
        "count=-2", "interim=x", "coalesce=99999999999", "delay_ms=5ms"}) {
    EXPECT_FALSE(ParseFaultSetting(bad, &faults, &keep_alive, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace varnelo::cluster
