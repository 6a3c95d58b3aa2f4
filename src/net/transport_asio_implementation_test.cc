// Copyright the libvarnelo authors.
//
// The asio transport against the test cluster's RPC peer, and against a
// raw loopback writer for byte streams no well-behaved peer sends.

#include "net/transport_asio_implementation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/peer_test_support.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_certificates.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace transport_asio_implementation_test {
namespace {

using testing_peer::kDeadline;
using testing_peer::RequestFrame;
using testing_peer::TokenOf;
using testing_peer::Waiter;

constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;

std::string Bytes(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.memory(), view.size());
}

// What the receive handler saw.
class Received {
 public:
  struct Message {
    std::string header, message, data;
    long generation;
  };
  struct Error {
    TransportInterface::TransportError error;
    std::string text;
    long generation;
  };

  TransportInterface::ReceiveHandler Handler() {
    return [this](TransportInterface::TransportError error,
                  const std::string& text, const BufferView& header,
                  const BufferView& message, const BufferView& data,
                  long generation, int response_number, TraceLog*) {
      EXPECT_EQ(TransportInterface::NO_RESPONSE_NUMBER, response_number);
      std::lock_guard<std::mutex> lock(mu_);
      if (error == TransportInterface::SUCCESS) {
        messages_.push_back(
            {Bytes(header), Bytes(message), Bytes(data), generation});
      } else {
        EXPECT_TRUE(header.empty() && message.empty() && data.empty());
        errors_.push_back({error, text, generation});
      }
      cond_.notify_all();
    };
  }

  bool WaitForMessages(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cond_.wait_for(lock, kDeadline,
                          [&] { return messages_.size() >= n; });
  }
  bool WaitForErrors(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cond_.wait_for(lock, kDeadline, [&] { return errors_.size() >= n; });
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<Error> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<Message> messages_;
  std::vector<Error> errors_;
};

struct Outcome {
  TransportInterface::TransportError error;
  std::string text;
};

Outcome Connect(TransportInterface* transport) {
  Waiter<Outcome> done;
  transport->AsyncConnect(
      [&](TransportInterface::TransportError error, const std::string& text) {
        done.Set({error, text});
      },
      [] {}, 0);
  return done.Wait().value_or(Outcome{TransportInterface::FAILED, "no answer"});
}

std::shared_ptr<ClientRequest> EchoRequest(const TargetDescriptor& target,
                                           uint32_t call_id,
                                           const std::string& token,
                                           const std::string& data = "") {
  std::vector<BufferView> buffers = {
      RequestFrame(call_id, kEchoInterface, kEchoProc, token,
                   static_cast<uint32_t>(data.size()))};
  if (!data.empty()) {
    BufferView view =
        GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
    buffers.push_back(std::move(view));
  }
  return std::make_shared<ClientRequest>(target, call_id, 0, false,
                                         std::move(buffers), 30000, nullptr);
}

struct SendOutcome {
  std::vector<unsigned int> call_ids;
  TransportInterface::TransportError error;
  std::string text;
  long generation;
};

TransportInterface::SendCallback Into(Waiter<SendOutcome>* waiter) {
  return [waiter](const std::vector<unsigned int>& ids,
                  TransportInterface::TransportError error,
                  const std::string& text, long generation) {
    waiter->Set({ids, error, text, generation});
  };
}

class TransportAsioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.RegisterEcho(kEchoInterface, kEchoProc);
    peer_.Start();
    target_ =
        TargetDescriptor("127.0.0.1", peer_.tcp_port(), "peer", false, false);
  }

  std::unique_ptr<TransportAsioImplementation> MakeTransport(
      const TargetDescriptor& target, Received* received, int timeout_s = 20) {
    auto transport = std::make_unique<TransportAsioImplementation>(
        service_, target, timeout_s);
    transport->SetReceiveHandler(received->Handler());
    return transport;
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> service_ =
      std::make_shared<AsioService>(nullptr, 2);
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  TargetDescriptor target_;
};

TEST_F(TransportAsioTest, EchoesSmallAndChunkExceedingFramesWithTheirViews) {
  Received received;
  auto transport = MakeTransport(target_, &received);
  EXPECT_EQ("No endpoint", transport->GetEndpointPort().error());
  ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
  EXPECT_EQ(peer_.tcp_port(), transport->GetEndpointPort().value_or(0));
  EXPECT_EQ("127.0.0.1", transport->GetEndpointAddress().value_or(""));
  EXPECT_EQ(peer_.tcp_port(), transport->GetRemotePort().value_or(0));
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer_.tcp_port()),
            transport->GetTargetString());

  const std::string mebibyte(1 << 20, 'm');
  std::string pattern(100000, ' ');
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(i * 7);
  Waiter<SendOutcome> sent;
  transport->AsyncSendRequest({1, 2, 3},
                              {EchoRequest(target_, 1, "small"),
                               EchoRequest(target_, 2, "big", mebibyte),
                               EchoRequest(target_, 3, "pattern", pattern)},
                              Into(&sent));
  const std::optional<SendOutcome> outcome = sent.Wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(TransportInterface::SUCCESS, outcome->error) << outcome->text;
  EXPECT_EQ((std::vector<unsigned int>{1, 2, 3}), outcome->call_ids);
  EXPECT_EQ(0, outcome->generation);

  ASSERT_TRUE(received.WaitForMessages(3));
  std::map<uint32_t, Received::Message> by_call;
  for (const Received::Message& m : received.messages()) {
    BufferView header = GetBufferPool()->AllocateView(m.header.size());
    header.CopyIn(Range(0, m.header.size()), m.header.data());
    BufferView message = GetBufferPool()->AllocateView(m.message.size());
    message.CopyIn(Range(0, m.message.size()), m.message.data());
    pbrpc::RPCHeader parsed;
    std::string error;
    ASSERT_EQ(0, ParseRpcResponse(header, message, "peer", &parsed, &error))
        << error;
    by_call[parsed.call_id()] = m;
    EXPECT_EQ(0, m.generation);
  }
  ASSERT_EQ(3u, by_call.size());
  EXPECT_EQ("", by_call[1].data);
  EXPECT_EQ(mebibyte, by_call[2].data);
  EXPECT_EQ(pattern, by_call[3].data);
  EXPECT_TRUE(received.errors().empty());
}

TEST_F(TransportAsioTest, KeepAliveAndSyncSendsReachThePeer) {
  Received received;
  auto transport = MakeTransport(target_, &received);
  ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
  const int64_t before = peer_.stats().keep_alives_received;
  ASSERT_TRUE(transport->SendEmptyRPC().has_value());
  Waiter<SendOutcome> sent;
  transport->SyncSendRequest({9}, {EchoRequest(target_, 9, "sync")},
                             Into(&sent));
  EXPECT_EQ(TransportInterface::SUCCESS, sent.Wait()->error);
  ASSERT_TRUE(received.WaitForMessages(1));
  // The peer's own framing read twelve zero bytes as one keep-alive.
  EXPECT_EQ(before + 1, peer_.stats().keep_alives_received);
}

TEST_F(TransportAsioTest, ConnectFailuresAndClosedTransport) {
  Received received;
  {
    auto nowhere = MakeTransport(
        TargetDescriptor("host.invalid", 1, "peer", false, false), &received);
    const Outcome outcome = Connect(nowhere.get());
    EXPECT_EQ(TransportInterface::FAILED, outcome.error);
    EXPECT_EQ(0u, outcome.text.find("Connection failed ")) << outcome.text;
  }
  asio::ip::tcp::endpoint unused;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io,
                                     {asio::ip::make_address("127.0.0.1"), 0});
    unused = acceptor.local_endpoint();
  }
  {
    auto refused = MakeTransport(
        TargetDescriptor("127.0.0.1", unused.port(), "peer", false, false),
        &received);
    const Outcome outcome = Connect(refused.get());
    EXPECT_EQ(TransportInterface::FAILED, outcome.error);
    EXPECT_EQ("Connection refused", outcome.text);
  }
  auto transport = MakeTransport(target_, &received);
  Waiter<bool> closed;
  transport->AsyncClose([&] { closed.Set(true); });
  ASSERT_TRUE(closed.Wait().has_value());
  Waiter<SendOutcome> sent;
  transport->AsyncSendRequest({4}, {EchoRequest(target_, 4, "late")},
                              Into(&sent));
  EXPECT_EQ(TransportInterface::ABORTED, sent.Wait()->error);
  EXPECT_EQ("Connection closed", sent.Wait()->text);
  EXPECT_EQ(0, sent.Wait()->generation);
  const Outcome outcome = Connect(transport.get());
  EXPECT_EQ(TransportInterface::ABORTED, outcome.error);
  EXPECT_EQ("Connection closed", outcome.text);
  EXPECT_EQ("No socket", transport->GetRemotePort().error());
}

TEST_F(TransportAsioTest, ErrorsOfAReplacedChannelKeepTheirGeneration) {
  Received received;
  auto transport = MakeTransport(target_, &received);
  ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
  int64_t generation = -1;
  // The completion may use the transport: it runs under no transport lock.
  bool reset = false;
  transport->AsyncReset(&generation, [&] {
    EXPECT_EQ("No endpoint", transport->GetEndpointPort().error());
    reset = true;
  });
  EXPECT_TRUE(reset);
  EXPECT_EQ(1, generation);
  // The old channel's pending read ends with an error under generation 0.
  ASSERT_TRUE(received.WaitForErrors(1));
  for (const Received::Error& e : received.errors()) {
    EXPECT_EQ(0, e.generation) << e.text;
  }
  ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
  Waiter<SendOutcome> sent;
  transport->AsyncSendRequest({5}, {EchoRequest(target_, 5, "new")},
                              Into(&sent));
  EXPECT_EQ(1, sent.Wait()->generation);
  ASSERT_TRUE(received.WaitForMessages(1));
  EXPECT_EQ(1, received.messages()[0].generation);
  const std::string bytes = received.messages()[0].message;
  BufferView view = GetBufferPool()->AllocateView(bytes.size());
  view.CopyIn(Range(0, bytes.size()), bytes.data());
  EXPECT_EQ("new", TokenOf(view));
}

TEST_F(TransportAsioTest, MisbehavingPeerFaultsDeliverEveryResponse) {
  const struct {
    const char* name;
    cluster::Faults faults;
  } cases[] = {
      {"dribble",
       [] {
         cluster::Faults f;
         f.dribble = true;
         f.dribble_gap = std::chrono::microseconds(50);
         return f;
       }()},
      {"coalesce",
       [] {
         cluster::Faults f;
         f.coalesce = 6;
         return f;
       }()},
      {"jitter",
       [] {
         cluster::Faults f;
         f.jitter = std::chrono::milliseconds(20);
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetFaults(c.faults);
    Received received;
    auto transport = MakeTransport(target_, &received);
    ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
    constexpr unsigned kRequests = 12;
    for (unsigned id = 1; id <= kRequests; ++id) {
      Waiter<SendOutcome> sent;
      std::string text = "t";
      text += std::to_string(id);
      transport->AsyncSendRequest(
          {id}, {EchoRequest(target_, id, text, std::string(id * 900, 'd'))},
          Into(&sent));
      ASSERT_EQ(TransportInterface::SUCCESS, sent.Wait()->error);
    }
    ASSERT_TRUE(received.WaitForMessages(kRequests));
    std::vector<size_t> sizes;
    for (const auto& m : received.messages()) sizes.push_back(m.data.size());
    std::sort(sizes.begin(), sizes.end());
    for (unsigned id = 1; id <= kRequests; ++id)
      EXPECT_EQ(id * 900, sizes[id - 1]);
    EXPECT_TRUE(received.errors().empty());
    peer_.SetFaults(cluster::Faults{});
  }
}

TEST_F(TransportAsioTest, PeerResettingMidFrameIsAnErrorOfThatConnection) {
  cluster::Faults faults;
  faults.reset_mid_frame = true;
  peer_.SetFaults(faults);
  Received received;
  auto transport = MakeTransport(target_, &received);
  ASSERT_EQ(TransportInterface::SUCCESS, Connect(transport.get()).error);
  Waiter<SendOutcome> sent;
  transport->AsyncSendRequest(
      {1}, {EchoRequest(target_, 1, "x", std::string(50000, 'x'))},
      Into(&sent));
  ASSERT_TRUE(received.WaitForErrors(1));
  // The send's own report arrives too; the waiter must outlive it.
  ASSERT_TRUE(sent.Wait().has_value());
  EXPECT_TRUE(received.messages().empty());
  const Received::Error error = received.errors()[0];
  EXPECT_NE(TransportInterface::SUCCESS, error.error);
  EXPECT_EQ(0, error.generation);
}

// A loopback server under the test's control that writes whatever bytes
// the test gives it, in pieces of the test's choosing.
class RawServer {
 public:
  RawServer()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        socket_(io_) {}

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Accept() { acceptor_.accept(socket_); }
  bool Write(const std::string& bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
};

std::string Marker(uint32_t header, uint32_t message, uint32_t data) {
  char bytes[RecordMarker::kSize];
  RecordMarker(header, message, data).Serialize(bytes);
  return std::string(bytes, sizeof(bytes));
}

std::string MarkerWithRawLengths(uint32_t first, uint32_t message,
                                 uint32_t data) {
  std::string bytes(RecordMarker::kSize, '\0');
  const uint32_t words[] = {first, message, data};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) {
      bytes[w * 4 + b] = static_cast<char>(words[w] >> (24 - 8 * b));
    }
  }
  return bytes;
}

TEST_F(TransportAsioTest,
       RandomFramesSplitAndCoalescedAtRandomPointsArriveWhole) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    RawServer server;
    Received received;
    auto transport = MakeTransport(
        TargetDescriptor("127.0.0.1", server.port(), "raw", false, false),
        &received);
    Waiter<Outcome> connected;
    transport->AsyncConnect(
        [&](TransportInterface::TransportError e, const std::string& t) {
          connected.Set({e, t});
        },
        [] {}, 0);
    server.Accept();
    ASSERT_EQ(TransportInterface::SUCCESS, connected.Wait()->error);

    // Frames of every size class: within a chunk, across chunks, larger
    // than a chunk, and empty parts. The header starts with the index.
    std::vector<Received::Message> sent;
    std::string stream;
    const int frames = 40;
    for (int i = 0; i < frames; ++i) {
      const uint32_t limits[] = {16, 3000, 9000, 70000};
      const uint32_t limit = limits[random() % 4];
      Received::Message m;
      m.header = std::string(reinterpret_cast<const char*>(&i), sizeof(i)) +
                 std::string(random() % limit, static_cast<char>('a' + i % 26));
      m.message = std::string(random() % 3 == 0 ? 0 : random() % limit, 'M');
      m.data = std::string(random() % 2 == 0 ? 0 : random() % limit, 'D');
      for (char& c : m.data) c = static_cast<char>(random());
      stream += Marker(m.header.size(), m.message.size(), m.data.size()) +
                m.header + m.message + m.data;
      sent.push_back(m);
    }
    // Pieces from one byte to several frames long.
    for (size_t at = 0; at < stream.size();) {
      const size_t kinds[] = {1, 7, 13, 600, 5000, 100000};
      const size_t piece =
          std::min(stream.size() - at, 1 + random() % kinds[random() % 6]);
      ASSERT_TRUE(server.Write(stream.substr(at, piece)));
      at += piece;
    }
    ASSERT_TRUE(received.WaitForMessages(frames));
    std::vector<Received::Message> got = received.messages();
    ASSERT_EQ(sent.size(), got.size());
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
      int ia, ib;
      std::memcpy(&ia, a.header.data(), sizeof(ia));
      std::memcpy(&ib, b.header.data(), sizeof(ib));
      return ia < ib;
    });
    for (int i = 0; i < frames; ++i) {
      EXPECT_EQ(sent[i].header, got[i].header) << i;
      EXPECT_EQ(sent[i].message, got[i].message) << i;
      EXPECT_EQ(sent[i].data, got[i].data) << i;
    }
    EXPECT_TRUE(received.errors().empty());
  }
}

TEST_F(TransportAsioTest, HostileStreamsEndOnlyTheirConnection) {
  const struct {
    const char* name;
    std::string bytes;
    bool close_after;
    TransportInterface::TransportError error;
    const char* text_start;
    size_t messages;
  } cases[] = {
      {"message length beyond the limit",
       Marker(10, 0, 0) + std::string(10, 'h') +
           MarkerWithRawLengths(10, 0xFFFFFFFFu, 0),
       false, TransportInterface::FAILED, "Refused frame from ", 1},
      {"data length beyond the limit", MarkerWithRawLengths(10, 0, 0xFFFFFFF0u),
       false, TransportInterface::FAILED, "Refused frame from ", 0},
      {"version other than 0", MarkerWithRawLengths(0x01000010u, 0, 0), false,
       TransportInterface::FAILED, "Refused frame from ", 0},
      {"truncated frame", Marker(100, 0, 0) + std::string(40, 'h'), true,
       TransportInterface::ABORTED, "Connection failed", 0},
      {"truncated large frame",
       Marker(10, 0, 1 << 20) + std::string(20000, 'd'), true,
       TransportInterface::ABORTED, "Connection failed", 0},
      {"truncated marker", std::string(5, '\0'), true,
       TransportInterface::ABORTED, "Connection failed", 0},
      {"keep-alive then vanish", Marker(0, 0, 0), true,
       TransportInterface::ABORTED, "Connection failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    Received received;
    auto transport = MakeTransport(
        TargetDescriptor("127.0.0.1", server.port(), "raw", false, false),
        &received);
    Waiter<Outcome> connected;
    transport->AsyncConnect(
        [&](TransportInterface::TransportError e, const std::string& t) {
          connected.Set({e, t});
        },
        [] {}, 0);
    server.Accept();
    ASSERT_EQ(TransportInterface::SUCCESS, connected.Wait()->error);
    ASSERT_TRUE(server.Write(c.bytes));
    if (c.close_after) server.Close();
    ASSERT_TRUE(received.WaitForErrors(1));
    const Received::Error error = received.errors()[0];
    EXPECT_EQ(c.error, error.error) << error.text;
    EXPECT_EQ(0u, error.text.find(c.text_start)) << error.text;
    EXPECT_EQ(c.messages, received.messages().size());
  }
}

TEST_F(TransportAsioTest, HalfAFrameDoesNotHoldTheOnlyIoThread) {
  auto single = std::make_shared<AsioService>(nullptr, 1);
  RawServer server;
  Received received;
  TransportAsioImplementation transport(
      single, TargetDescriptor("127.0.0.1", server.port(), "raw", false, false),
      20);
  transport.SetReceiveHandler(received.Handler());
  Waiter<Outcome> connected;
  transport.AsyncConnect(
      [&](TransportInterface::TransportError e, const std::string& t) {
        connected.Set({e, t});
      },
      [] {}, 0);
  server.Accept();
  ASSERT_EQ(TransportInterface::SUCCESS, connected.Wait()->error);
  // Half of a small frame and half of a large one: neither may park the
  // thread in a blocking read.
  for (const std::string& half :
       {Marker(100, 0, 0) + std::string(30, 'h'), std::string(70, 'h') +
                                                      Marker(10, 0, 1 << 20) +
                                                      std::string(1000, 'd')}) {
    ASSERT_TRUE(server.Write(half));
    Waiter<bool> ran;
    single->Post([&] { ran.Set(true); });
    EXPECT_TRUE(ran.Wait().has_value());
  }
  ASSERT_TRUE(received.WaitForMessages(1));
  ASSERT_TRUE(server.Write(std::string((1 << 20) + 10 - 1000, 'd')));
  ASSERT_TRUE(received.WaitForMessages(2));
  EXPECT_EQ(size_t{1} << 20, received.messages()[1].data.size());
  transport.AsyncClose([] {});
}

TEST_F(TransportAsioTest,
       ConnectAndItsTimeOutInTheSameEventLoopPassReportOnce) {
  auto single = std::make_shared<AsioService>(nullptr, 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Received received;
    TransportAsioImplementation transport(single, target_, 1);
    transport.SetReceiveHandler(received.Handler());
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::condition_variable cond;
    transport.AsyncConnect(
        [&](TransportInterface::TransportError e, const std::string& t) {
          std::lock_guard<std::mutex> lock(mu);
          outcomes.push_back({e, t});
          cond.notify_all();
        },
        [&] {
          // Runs just before the connect starts and the time-out is set:
          // hold the only I/O thread until the time-out has passed, so the
          // connect's completion and the expired timer are ready together.
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(1300);
          single->Post([until] {
            while (std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          });
        },
        0);
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(
          cond.wait_for(lock, kDeadline, [&] { return !outcomes.empty(); }));
    }
    // Let every handler that was ready run.
    for (int pass = 0; pass < 3; ++pass) {
      Waiter<bool> drained;
      single->Post([&] { drained.Set(true); });
      ASSERT_TRUE(drained.Wait().has_value());
    }
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(1u, outcomes.size());
    const Outcome outcome = outcomes[0];
    EXPECT_TRUE(outcome.error == TransportInterface::SUCCESS ||
                outcome.error == TransportInterface::CONNECT_TIMEOUT)
        << outcome.text;
    if (outcome.error == TransportInterface::SUCCESS) {
      Waiter<SendOutcome> sent;
      transport.AsyncSendRequest({1}, {EchoRequest(target_, 1, "ok")},
                                 Into(&sent));
      EXPECT_EQ(TransportInterface::SUCCESS, sent.Wait()->error);
      EXPECT_TRUE(received.WaitForMessages(1));
    }
  }
}

TEST_F(TransportAsioTest, TlsTargetsVerifyTheServer) {
  cluster::ScopedTempDir dir;
  const cluster::TestCertificates certificates =
      cluster::MakeTestCertificates(dir.path());
  auto tls_service = std::make_shared<AsioService>(
      std::make_shared<SSLOptions>(true, certificates.ca, "", "", "", "", "",
                                   "", "", "", "", false),
      2);
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good);
    cluster::PeerOptions options;
    options.udp = false;
    options.certificate_chain_file = good ? certificates.server.certificate
                                          : certificates.wrong_host.certificate;
    options.private_key_file =
        good ? certificates.server.key : certificates.wrong_host.key;
    cluster::RpcPeer peer(options);
    peer.RegisterEcho(kEchoInterface, kEchoProc);
    peer.Start();
    const TargetDescriptor target("localhost", peer.tls_port(), "peer", true,
                                  false);
    Received received;
    TransportAsioImplementation transport(tls_service, target, 20);
    transport.SetReceiveHandler(received.Handler());
    const Outcome outcome = Connect(&transport);
    if (!good) {
      EXPECT_EQ(TransportInterface::TLS_FAILURE, outcome.error);
      EXPECT_EQ("certificate verify failed: hostname mismatch", outcome.text);
      continue;
    }
    ASSERT_EQ(TransportInterface::SUCCESS, outcome.error) << outcome.text;
    EXPECT_TRUE(transport.GetSecurityInformation()->data_encryption);
    Waiter<SendOutcome> sent;
    transport.SyncSendRequest(
        {3}, {EchoRequest(target, 3, "tls", std::string(300000, 's'))},
        Into(&sent));
    EXPECT_EQ(TransportInterface::SUCCESS, sent.Wait()->error);
    ASSERT_TRUE(transport.SendEmptyRPC().has_value());
    ASSERT_TRUE(received.WaitForMessages(1));
    EXPECT_EQ(300000u, received.messages()[0].data.size());
  }
}

}  // namespace
}  // namespace transport_asio_implementation_test
}  // namespace varnelo::rpc
