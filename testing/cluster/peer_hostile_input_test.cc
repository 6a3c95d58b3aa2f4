// Copyright the libvarnelo authors.
//
// What a broken or hostile client sends must cost the peer one connection
// at most, never the process; run under ASan.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"

namespace varnelo::cluster {
// Its own namespace: the tests of a folder compile in batches.
namespace peer_hostile_input_test {
namespace {

constexpr uint32_t kEcho = 7;

std::string Marker(uint32_t first, uint32_t message, uint32_t data) {
  std::string bytes(kRecordMarkerSize, '\0');
  RecordMarker marker;
  marker.version = static_cast<uint8_t>(first >> 24);
  marker.header_length = first & kMaxHeaderLength;
  marker.message_length = message;
  marker.data_length = data;
  WriteRecordMarker(marker, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

class PeerHostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerOptions options;
    options.io_threads = 1;  // one stuck connection would stall all others
    peer_ = std::make_unique<RpcPeer>(options);
    peer_->RegisterEcho(kEcho, 1);
    peer_->Start();
  }

  // The peer still answers a well-formed request on a new connection.
  void ExpectPeerServes() {
    auto client = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(RequestHeader(1, kEcho, 1), "alive"));
    const std::optional<Frame> response = client->ReadFrame();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message, "alive");
  }

  std::unique_ptr<RpcPeer> peer_;
};

TEST_F(PeerHostileInputTest, MalformedStreamsCloseTheirConnectionOnly) {
  const std::string good = EncodeFrame(RequestHeader(3, kEcho, 1), "m");
  std::string response_type = good;
  {
    pbrpc::RPCHeader header = RequestHeader(3, kEcho, 1);
    header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    response_type = EncodeFrame(header, "m");
  }
  pbrpc::RPCHeader no_request = RequestHeader(3, kEcho, 1);
  no_request.clear_request_header();
  std::string bad_crc = good;
  bad_crc[14] ^= 0x10;

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"message length 4 GiB", Marker(30, 0xFFFFFFFF, 0)},
      {"data length 4 GiB", Marker(30, 6, 0xFFFFFFFF)},
      {"header length 16 MiB", Marker(kMaxHeaderLength, 6, 0)},
      {"version 255", Marker(0xFF000020, 6, 0)},
      {"header shorter than its record", Marker(3, 6, 0) + "abc"},
      {"message shorter than its record",
       Marker(36, 2, 0) + good.substr(12, 36) + "ab"},
      {"header checksum", bad_crc},
      {"a response sent to the peer", response_type},
      {"no request header", EncodeFrame(no_request, "m")},
      {"text", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  int64_t malformed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Write(c.bytes));
    EXPECT_NE(client->WaitForEnd(milliseconds(5000)), RawClient::End::kOpen);
    EXPECT_EQ(peer_->stats().malformed_frames, ++malformed);
  }
  ExpectPeerServes();
}

TEST_F(PeerHostileInputTest, RandomGarbage) {
  std::mt19937 random(1234);
  for (int round = 0; round < 50; ++round) {
    auto client = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client, nullptr);
    std::string garbage(std::uniform_int_distribution<int>(1, 5000)(random),
                        '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    if (round % 2 == 0) {
      garbage[0] = 0;  // get past the version check now and then
    }
    client->Write(garbage);
  }
  ExpectPeerServes();
}

TEST_F(PeerHostileInputTest, TruncatedFramesAndVanishingClients) {
  const std::string frame =
      EncodeFrame(RequestHeader(3, kEcho, 1), "message", std::string(500, 'd'));
  for (size_t cut :
       {size_t{1}, size_t{11}, size_t{12}, size_t{20}, frame.size() - 1}) {
    auto client = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Write(frame.substr(0, cut)));
  }
  ExpectPeerServes();
}

TEST_F(PeerHostileInputTest, HalfAFrameBlocksNoOtherConnection) {
  auto stalled = RawClient::Connect(peer_->tcp_port());
  ASSERT_NE(stalled, nullptr);
  // Announces 1 MiB of data and sends none of it.
  const std::string frame =
      EncodeFrame(RequestHeader(3, kEcho, 1), "m", std::string(1 << 20, 'd'));
  ASSERT_TRUE(stalled->Write(frame.substr(0, 100)));
  ExpectPeerServes();
  EXPECT_EQ(stalled->end(), RawClient::End::kOpen);
}

TEST_F(PeerHostileInputTest, BadDatagramsAreDropped) {
  const std::string ping =
      EncodeFrame(RequestHeader(2, kPingInterfaceId, kPingProcId), "");
  std::string bad_crc = ping;
  bad_crc[14] ^= 1;
  const std::vector<std::string> datagrams = {
      "",
      "short",
      ping.substr(0, ping.size() - 1),
      ping + "trailing",
      bad_crc,
      Marker(30, 0xFFFFFFFF, 0),
      Marker(0, 0, 0),
  };
  for (const std::string& datagram : datagrams) {
    EXPECT_FALSE(
        ExchangeDatagram(peer_->udp_port(), datagram, milliseconds(100))
            .has_value());
  }
  EXPECT_TRUE(ExchangeDatagram(peer_->udp_port(), ping, milliseconds(5000))
                  .has_value());
}

}  // namespace
}  // namespace peer_hostile_input_test
}  // namespace varnelo::cluster
