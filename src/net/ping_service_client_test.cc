// Copyright the libvarnelo authors.

#include "net/ping_service_client.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "frame.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/io_service_for_testing.h"
#include "rpc_peer.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "time/fake_clock.h"
#include "time/sleep.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace ping_service_client_test {
namespace {

using ::testing::MatchesRegex;

using test_support::Eventually;
using test_support::NewIoService;
constexpr auto kDeadline = test_support::kGenerousDeadline;

int64_t CounterValue(const std::string& name) {
  MetricRegistry::ReadScope scope;
  auto metrics = MetricRegistry::Get()->Snapshot();
  auto it = metrics.find(name);
  if (it == metrics.end()) return -1;
  auto* counter = dynamic_cast<CounterMetric*>(it->second);
  return counter == nullptr ? -1 : counter->Get();
}

// A UDP socket on loopback that plays the pinged service by hand.
class RawPeer {
 public:
  explicit RawPeer(const char* address = "127.0.0.1")
      : socket_(io_,
                asio::ip::udp::endpoint(asio::ip::make_address(address), 0)) {}

  uint16_t port() const { return socket_.local_endpoint().port(); }

  // The next datagram, waiting at most the deadline.
  std::optional<std::string> Receive(asio::ip::udp::endpoint* from = nullptr) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    const int ready = ::poll(
        &fd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count()));
    if (ready <= 0) return std::nullopt;
    std::string datagram(65536, '\0');
    asio::ip::udp::endpoint sender;
    const size_t n = socket_.receive_from(
        asio::buffer(datagram.data(), datagram.size()), sender);
    datagram.resize(n);
    if (from != nullptr) *from = sender;
    return datagram;
  }

  void SendTo(uint16_t port, const std::string& datagram) {
    socket_.send_to(
        asio::buffer(datagram),
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

struct ReceivedPing {
  uint32_t call_id = 0;
  std::string token;
};

ReceivedPing DecodePing(const std::string& datagram) {
  cluster::Frame frame;
  EXPECT_EQ(
      cluster::FrameStatus::kOk,
      cluster::DecodeSingleFrame(datagram, cluster::FrameLimits(), &frame));
  pbrpc::ServicePingRequest request;
  EXPECT_TRUE(request.ParseFromString(frame.message));
  return {frame.header.call_id(), request.token()};
}

std::string Answer(uint32_t call_id, const std::string& token,
                   int64_t service_start_ms,
                   pbrpc::MessageType type = pbrpc::RPC_RESPONSE_SUCCESS) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(type);
  pbrpc::ServicePingResponse response;
  response.set_token(token);
  response.set_remote_timestamp_ms(1);
  response.set_service_start_timestamp_ms(service_start_ms);
  return cluster::EncodeFrame(header, response);
}

// Records the answers a ping's callback was given.
class Answers {
 public:
  PingServiceClient::Callback Callback() {
    return [this](long sent_ms, long start_ms) {
      MutexLock lock(&mutex_);
      starts_.push_back(start_ms);
      sent_ms_ = sent_ms;
    };
  }
  std::vector<long> starts() {
    MutexLock lock(&mutex_);
    return starts_;
  }
  long sent_ms() {
    MutexLock lock(&mutex_);
    return sent_ms_;
  }

 private:
  Mutex mutex_;
  std::vector<long> starts_ GUARDED_BY(mutex_);
  long sent_ms_ GUARDED_BY(mutex_) = 0;
};

class PingServiceClientTest : public ::testing::Test {
 protected:
  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> io_ = NewIoService();
  PingServiceClient client_{io_};
};

TEST_F(PingServiceClientTest, DatagramIsAPingRequestFrame) {
  RawPeer peer;
  Answers answers;
  const int64_t sent_after = Clock::Get()->SteadyNanos();
  client_.SendPing("127.0.0.1", peer.port(), answers.Callback());
  client_.SendPing("127.0.0.1", peer.port(), answers.Callback());

  for (uint32_t expected_call_id : {2u, 3u}) {
    std::optional<std::string> datagram = peer.Receive();
    ASSERT_TRUE(datagram.has_value());
    cluster::Frame frame;
    ASSERT_EQ(
        cluster::FrameStatus::kOk,
        cluster::DecodeSingleFrame(*datagram, cluster::FrameLimits(), &frame));
    EXPECT_EQ(0u, frame.marker.data_length);
    EXPECT_EQ(expected_call_id, frame.header.call_id());
    EXPECT_EQ(pbrpc::RPC_REQUEST, frame.header.message_type());
    const auto& request_header = frame.header.request_header();
    EXPECT_EQ(10001u, request_header.interface_id());
    EXPECT_EQ(1u, request_header.proc_id());
    EXPECT_EQ(0, request_header.priority());
    EXPECT_EQ(0, request_header.request_id());
    EXPECT_FALSE(request_header.has_delegation_credentials());
    EXPECT_FALSE(request_header.has_rpc_target());
    EXPECT_FALSE(frame.header.has_request_header_signature());

    pbrpc::ServicePingRequest request;
    ASSERT_TRUE(request.ParseFromString(frame.message));
    EXPECT_TRUE(request.has_local_timestamp_ms());
    EXPECT_EQ(0, request.local_timestamp_ms());
    EXPECT_FALSE(request.has_respond_to_port());
    const std::string prefix = "127.0.0.1-" + std::to_string(peer.port()) + ";";
    ASSERT_EQ(prefix, request.token().substr(0, prefix.size()));
    EXPECT_GE(std::stoll(request.token().substr(prefix.size())), sent_after);
  }
  EXPECT_EQ(2, client_.outstanding_pings());
}

TEST_F(PingServiceClientTest, TestPeerAnswerCallsBackOnceWithItsStartTime) {
  cluster::RpcPeer peer(cluster::PeerOptions{});
  peer.Start();
  Answers answers;
  const int64_t before_ms = Clock::Get()->NowRealtimeMillis();
  client_.SendPing("127.0.0.1", peer.udp_port(), answers.Callback());
  ASSERT_TRUE(Eventually([&] { return !answers.starts().empty(); }));
  EXPECT_EQ(std::vector<long>{peer.service_start_ms()}, answers.starts());
  EXPECT_GE(answers.sent_ms(), before_ms);
  EXPECT_EQ(0, client_.outstanding_pings());
  EXPECT_EQ(0, client_.ignored_responses());
}

TEST_F(PingServiceClientTest, HostNotANumericAddressThrowsEinval) {
  Answers answers;
  for (const char* host : {"localhost", "", "127.0.0.1:80", "300.1.1.1"}) {
    SCOPED_TRACE(host);
    try {
      client_.SendPing(host, 80, answers.Callback());
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& error) {
      EXPECT_EQ(EINVAL, error.code().value());
    }
  }
  EXPECT_EQ(0, client_.outstanding_pings());
}

// The answer without checksum records: marker, header, message.
std::string BareAnswer(uint32_t call_id, const std::string& token,
                       int64_t service_start_ms) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::ServicePingResponse response;
  response.set_token(token);
  response.set_service_start_timestamp_ms(service_start_ms);
  const std::string header_bytes = header.SerializeAsString();
  const std::string message_bytes = response.SerializeAsString();
  cluster::RecordMarker marker;
  marker.header_length = static_cast<uint32_t>(header_bytes.size());
  marker.message_length = static_cast<uint32_t>(message_bytes.size());
  unsigned char marker_bytes[cluster::kRecordMarkerSize];
  cluster::WriteRecordMarker(marker, marker_bytes);
  return std::string(reinterpret_cast<char*>(marker_bytes),
                     sizeof(marker_bytes)) +
         header_bytes + message_bytes;
}

// A datagram that a pinged service may send, from the answer it deserves.
using AnswerMaker = std::string (*)(const ReceivedPing& ping,
                                    const std::string& good);

// Answers that differ from the request's framing only where the answer is
// not examined: the token identifies it.
struct SoundCase {
  const char* name;
  AnswerMaker make;
  // Sent by the pinged socket, or by another one bound to this address.
  const char* from = nullptr;
};

std::string FlipByte(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

const SoundCase kSoundCases[] = {
    {"no checksum records",
     [](const ReceivedPing& ping, const std::string&) {
       return BareAnswer(ping.call_id, ping.token, 42);
     }},
    {"wrong header checksum",
     [](const ReceivedPing&, const std::string& good) {
       return FlipByte(good, 14);
     }},
    {"wrong message checksum",
     [](const ReceivedPing&, const std::string& good) {
       const size_t header_len = (static_cast<unsigned char>(good[1]) << 16) |
                                 (static_cast<unsigned char>(good[2]) << 8) |
                                 static_cast<unsigned char>(good[3]);
       return FlipByte(good, 12 + header_len + 3);
     }},
    {"marker version 1",
     [](const ReceivedPing&, const std::string& good) {
       std::string bytes = good;
       bytes[0] = 1;
       return bytes;
     }},
    {"data length without data",
     [](const ReceivedPing&, const std::string& good) {
       std::string bytes = good;
       bytes[10] = 3;
       return bytes;
     }},
    {"another call id",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id + 1000, ping.token, 42);
     }},
    {"from another port",
     [](const ReceivedPing&, const std::string& good) { return good; },
     "127.0.0.1"},
    {"from another address of the host",
     [](const ReceivedPing&, const std::string& good) { return good; },
     "127.0.0.2"},
};

TEST_F(PingServiceClientTest, AnswersIdentifiedByTheirTokenSettleThePing) {
  for (const SoundCase& sound : kSoundCases) {
    SCOPED_TRACE(sound.name);
    RawPeer peer;
    RawPeer other(sound.from != nullptr ? sound.from : "127.0.0.1");
    Answers answers;
    client_.SendPing("127.0.0.1", peer.port(), answers.Callback());
    std::optional<std::string> request = peer.Receive();
    ASSERT_TRUE(request.has_value());
    const ReceivedPing ping = DecodePing(*request);
    const std::string good = Answer(ping.call_id, ping.token, 42);

    const int64_t ignored = client_.ignored_responses();
    (sound.from != nullptr ? other : peer)
        .SendTo(client_.local_port(), sound.make(ping, good));
    ASSERT_TRUE(Eventually([&] { return !answers.starts().empty(); }));
    EXPECT_EQ(std::vector<long>{42}, answers.starts());
    EXPECT_EQ(0, client_.outstanding_pings());
    EXPECT_EQ(ignored, client_.ignored_responses());
  }
}

// What a hostile or broken network may deliver in place of the answer.
struct HostileCase {
  const char* name;
  AnswerMaker make;
};

const HostileCase kHostileCases[] = {
    {"empty",
     [](const ReceivedPing&, const std::string&) { return std::string(); }},
    {"eight bytes", [](const ReceivedPing&,
                       const std::string& good) { return good.substr(0, 8); }},
    {"marker only", [](const ReceivedPing&,
                       const std::string& good) { return good.substr(0, 12); }},
    {"truncated",
     [](const ReceivedPing&, const std::string& good) {
       return good.substr(0, good.size() - 3);
     }},
    {"lengths beyond the datagram",
     [](const ReceivedPing&, const std::string& good) {
       std::string bytes = good;
       bytes[1] = bytes[2] = bytes[3] = '\xff';
       bytes[4] = bytes[5] = bytes[6] = bytes[7] = '\xff';
       return bytes;
     }},
    {"header that does not parse",
     [](const ReceivedPing& ping, const std::string&) {
       std::string bytes = BareAnswer(ping.call_id, ping.token, 42);
       bytes[12] = '\xff';  // a field tag without its field
       return bytes;
     }},
    {"message that does not parse",
     [](const ReceivedPing& ping, const std::string&) {
       std::string bytes = BareAnswer(ping.call_id, ping.token, 42);
       bytes.back() = '\xff';  // a varint that never ends
       return bytes;
     }},
    {"header without its call id",
     [](const ReceivedPing& ping, const std::string&) {
       pbrpc::RPCHeader header;
       header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
       pbrpc::ServicePingResponse response;
       response.set_token(ping.token);
       response.set_service_start_timestamp_ms(42);
       return cluster::EncodeFrame(header, response);
     }},
    {"error response",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, ping.token, 666, pbrpc::RPC_RESPONSE_ERROR);
     }},
    {"wrong token",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, ping.token + "1", 666);
     }},
    {"token without time",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, "127.0.0.1-1", 666);
     }},
    {"token with text for time",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, "127.0.0.1-1;abc", 666);
     }},
    {"token with the lowest time",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, "127.0.0.1-1;-9223372036854775808", 666);
     }},
    {"token with a time out of range",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, "127.0.0.1-1;99999999999999999999", 666);
     }},
    {"oversized",
     [](const ReceivedPing& ping, const std::string&) {
       return Answer(ping.call_id, ping.token + std::string(65000, 'x'), 666);
     }},
    {"largest datagram of noise",
     [](const ReceivedPing&, const std::string&) {
       std::string noise(65507, '\0');
       std::mt19937 random(7);
       for (char& c : noise) c = static_cast<char>(random());
       return noise;
     }},
};

TEST_F(PingServiceClientTest, HostileDatagramsSettleNoPing) {
  for (const HostileCase& hostile : kHostileCases) {
    SCOPED_TRACE(hostile.name);
    RawPeer peer;
    Answers answers;
    client_.SendPing("127.0.0.1", peer.port(), answers.Callback());
    std::optional<std::string> request = peer.Receive();
    ASSERT_TRUE(request.has_value());
    const ReceivedPing ping = DecodePing(*request);
    const std::string good = Answer(ping.call_id, ping.token, 42);

    const int64_t ignored = client_.ignored_responses();
    peer.SendTo(client_.local_port(), hostile.make(ping, good));
    ASSERT_TRUE(
        Eventually([&] { return client_.ignored_responses() == ignored + 1; }));
    EXPECT_TRUE(answers.starts().empty());
    EXPECT_EQ(1, client_.outstanding_pings()) << "the ping still waits";

    // The real answer still gets through, once.
    peer.SendTo(client_.local_port(), good);
    peer.SendTo(client_.local_port(), good);
    ASSERT_TRUE(Eventually([&] { return !answers.starts().empty(); }));
    ASSERT_TRUE(
        Eventually([&] { return client_.ignored_responses() == ignored + 2; }));
    EXPECT_EQ(std::vector<long>{42}, answers.starts());
    EXPECT_EQ(0, client_.outstanding_pings());
  }
}

TEST_F(PingServiceClientTest, MutatedAnswersNeverCrashAndSettleAtMostOnce) {
  RawPeer peer;
  Answers answers;
  client_.SendPing("127.0.0.1", peer.port(), answers.Callback());
  std::optional<std::string> request = peer.Receive();
  ASSERT_TRUE(request.has_value());
  const ReceivedPing ping = DecodePing(*request);
  const std::string good = Answer(ping.call_id, ping.token, 42);

  std::mt19937 random(1234);
  constexpr int kDatagrams = 3000;
  const int64_t ignored = client_.ignored_responses();
  for (int i = 0; i < kDatagrams; ++i) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) {
      bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
    }
    if (random() % 3 == 0) bytes.resize(random() % bytes.size());
    peer.SendTo(client_.local_port(), bytes);
    // Pace the sender so that the loopback queue never overflows.
    if (i % 64 == 63) {
      ASSERT_TRUE(Eventually([&] {
        return client_.ignored_responses() +
                   static_cast<int64_t>(answers.starts().size()) ==
               ignored + i + 1;
      }));
    }
  }
  ASSERT_TRUE(Eventually([&] {
    return client_.ignored_responses() +
               static_cast<int64_t>(answers.starts().size()) ==
           ignored + kDatagrams;
  }));
  // A mutation may leave the answer sound (a flip in the unchecked
  // marker's data length, say); it still settles the ping only once.
  EXPECT_LE(answers.starts().size(), 1u);
}

TEST_F(PingServiceClientTest, DestructionWithPingsQueuedEndsWithoutCallbacks) {
  RawPeer peer;
  std::atomic<int> called{0};
  {
    PingServiceClient client(io_);
    for (int i = 0; i < 20; ++i) {
      client.SendPing("127.0.0.1", peer.port(),
                      [&called](long, long) { called.fetch_add(1); });
    }
  }
  EXPECT_EQ(0, called.load());
}

TEST(PingServiceClientWithoutSocketTest, OpensNothing) {
  PingServiceClient client;
  EXPECT_FALSE(client.has_socket());
  EXPECT_EQ(0, client.local_port());
  client.DropPingsOlderThan(0);
}

TEST(PingServiceClientThreadedTest, ConcurrentPingsAreEachAnsweredOnce) {
  ScopedGlobalBufferPool pool;
  std::shared_ptr<AsioService> io = NewIoService();
  cluster::RpcPeer peer(cluster::PeerOptions{});
  peer.Start();
  PingServiceClient client(io);
  constexpr int kThreads = 4;
  constexpr int kPingsPerThread = 25;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPingsPerThread; ++i) {
        client.SendPing("127.0.0.1", peer.udp_port(),
                        [&answered](long, long) { answered.fetch_add(1); });
        // Distinct tokens: the monotonic clock moves between pings.
        SleepForMicroseconds(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(Eventually([&] { return client.outstanding_pings() == 0; }))
      << client.outstanding_pings() << " pings unanswered";
  EXPECT_EQ(kThreads * kPingsPerThread, answered.load());
}

// With the clock in the test's hands. The clock is installed before any
// thread that reads it starts.
class PingServiceClientClockTest : public ::testing::Test {
 protected:
  PingServiceClientClockTest() { FakeClock::Install(); }
  ~PingServiceClientClockTest() override {
    client_.reset();
    io_.reset();
    FakeClock::Shutdown();
  }
  void SetUp() override {
    FakeClock::SetNowMillis(100000);
    io_ = NewIoService();
    client_ = std::make_unique<PingServiceClient>(io_);
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> io_;
  std::unique_ptr<PingServiceClient> client_;
};

TEST_F(PingServiceClientClockTest, DropPingsOlderThanForgetsOnlyOldPings) {
  RawPeer peer;
  Answers answers;
  client_->SendPing("127.0.0.1", peer.port(), answers.Callback());
  FakeClock::SetNowMillis(100000 + 14900);
  client_->DropPingsOlderThan(15000);
  EXPECT_EQ(1, client_->outstanding_pings());
  FakeClock::SetNowMillis(100000 + 15001);
  client_->DropPingsOlderThan(15000);
  EXPECT_EQ(0, client_->outstanding_pings());

  // Its answer now finds no ping.
  std::optional<std::string> request = peer.Receive();
  ASSERT_TRUE(request.has_value());
  const ReceivedPing ping = DecodePing(*request);
  peer.SendTo(client_->local_port(), Answer(ping.call_id, ping.token, 42));
  ASSERT_TRUE(Eventually([&] { return client_->ignored_responses() == 1; }));
  EXPECT_TRUE(answers.starts().empty());
}

TEST_F(PingServiceClientClockTest, AnswerAfterFifteenSecondsIsCountedTooLate) {
  RawPeer peer;
  Answers answers;
  client_->SendPing("127.0.0.1", peer.port(), answers.Callback());
  std::optional<std::string> request = peer.Receive();
  ASSERT_TRUE(request.has_value());
  const ReceivedPing ping = DecodePing(*request);
  EXPECT_THAT(ping.token, MatchesRegex("127\\.0\\.0\\.1-[0-9]+;100000000000"));

  const int64_t too_late = CounterValue("/rpc_client/ping_too_late");
  FakeClock::SetNowMillis(100000 + 15500);
  peer.SendTo(client_->local_port(), Answer(ping.call_id, ping.token, 42));
  ASSERT_TRUE(Eventually([&] { return client_->outstanding_pings() == 0; }));
  ASSERT_TRUE(Eventually([&] {
    return CounterValue("/rpc_client/ping_too_late") == too_late + 1;
  }));
  EXPECT_TRUE(answers.starts().empty());
}

}  // namespace
}  // namespace ping_service_client_test
}  // namespace varnelo::rpc
