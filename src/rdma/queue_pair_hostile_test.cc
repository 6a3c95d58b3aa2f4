// Copyright the libvarnelo authors.
//
// A peer that breaks the protocol: whatever it sends is never delivered as
// a message, the queue pair reports the break to its transport, and the
// process goes on.

#include <arpa/inet.h>

#include <iterator>

#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "net/record_marker.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_fabric_test_support.h"

namespace varnelo {
namespace queue_pair_hostile_test {
namespace {

using test_support::MakeFrame;
using test_support::QueuePairFabric;
using test_support::Received;

std::vector<uint8_t> Header(
    int byte0, uint16_t parts, uint64_t total,
    const std::vector<MessageFormatRdmaEntry>& entries) {
  std::vector<uint8_t> bytes(MessageFormat::HeaderSize(parts), 0);
  MessageFormat header(bytes.data());
  bytes[0] = static_cast<uint8_t>(byte0);
  header.set_num_rdma_parts(parts);
  header.set_packet_id(1);
  header.set_response_number(0);
  header.set_total_rdma_data_size(total);
  for (size_t i = 0; i < entries.size(); ++i) header.SetEntry(i, entries[i]);
  return bytes;
}

std::vector<uint8_t> DirectPacket(const std::vector<BufferView>& frame) {
  std::vector<uint8_t> bytes = Header(0x10, 0, 0, {});
  for (const BufferView& view : frame) {
    bytes.insert(bytes.end(), view.memory(), view.memory() + view.size());
  }
  return bytes;
}

uint32_t MessageImmediate(uint32_t id) {
  return htonl(AckId::MESSAGE_FLAG | id);
}

class QueuePairHostileTest : public QueuePairFabric {
 protected:
  // Injects one packet into the client and waits for the error report.
  Received Inject(const std::vector<uint8_t>& bytes, bool with_immediate,
                  uint32_t immediate) {
    const size_t before = transport_.CountReceived();
    fabric_.InjectReceive(client_->GetQueuePairNumber(), bytes, with_immediate,
                          immediate);
    EXPECT_TRUE(transport_.WaitFor(
        [&](const auto& heard) { return heard.received.size() > before; }));
    return transport_.received().back();
  }
};

TEST_F(QueuePairHostileTest, BrokenPacketsAreReportedNeverDelivered) {
  Connect();
  const std::vector<BufferView> response =
      MakeFrame(9, pbrpc::RPC_RESPONSE_SUCCESS, "x", {}, 1);
  std::vector<uint8_t> long_marker = DirectPacket(response);
  long_marker.push_back(0);
  std::vector<uint8_t> bad_checksum = DirectPacket(response);
  bad_checksum[MessageFormat::kSize + RecordMarker::kSize + 3] ^= 0xff;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool with_immediate;
    uint32_t immediate;
    const char* reported;
  } cases[] = {
      {"garbage", {1, 2, 3, 4, 5}, false, 0, "Packet too short qp="},
      {"empty", {}, false, 0, "Packet too short qp="},
      {"version 2", Header(0x20, 0, 0, {}), false, 0, "Packet too short qp="},
      {"entries beyond the packet",
       [] {
         std::vector<uint8_t> bytes = Header(0x10, 3, 30, {});
         bytes.resize(40);
         return bytes;
       }(),
       true, MessageImmediate(1), "Packet too short qp="},
      {"header only", Header(0x10, 0, 0, {}), false, 0,
       "too short for a record marker"},
      {"marker disagrees", long_marker, false, 0, "Received bytes "},
      {"bad checksum", bad_checksum, false, 0, "Could not parse RPC header"},
      {"request at a client",
       DirectPacket(MakeFrame(9, pbrpc::RPC_REQUEST, "x", {}, 1)), false, 0,
       "Received request as client"},
      {"direct packet with immediate data", DirectPacket(response), true,
       MessageImmediate(1),
       "Messages without RDMA are not acknowledged by ACK"},
      {"parts without immediate data", Header(0x10, 1, 10, {{0x1000, 10, 5}}),
       false, 0, "need to be acknowledged"},
      {"parts with an acknowledgement's id",
       Header(0x10, 1, 10, {{0x1000, 10, 5}}), true, htonl(3),
       "byte_count == 0"},
      {"parts with an id out of range", Header(0x10, 1, 10, {{0x1000, 10, 5}}),
       true, MessageImmediate(17), "Invalid ACK ID"},
      {"part of length zero", Header(0x10, 1, 0, {{0x1000, 0, 5}}), true,
       MessageImmediate(1), "sg->length > 0"},
      {"huge announced size",
       Header(0x10, 1, uint64_t{1} << 40, {{0x1000, 10, 5}}), true,
       MessageImmediate(1), "more than accepted"},
      {"parts larger than announced",
       Header(0x10, 2, 10, {{0x1000, 10, 5}, {0x2000, 10, 5}}), true,
       MessageImmediate(1), "disagree with the announced"},
      {"table of wrong length",
       [] {
         std::vector<uint8_t> bytes = Header(0x11, 700, 700, {{0x1000, 5, 5}});
         return bytes;
       }(),
       true, MessageImmediate(1), "Extended parts table of wrong length"},
      {"acknowledgement carrying bytes",
       {1, 2, 3},
       true,
       htonl(5),
       "byte_count == 0"},
  };
  for (const Case& c : cases) {
    Received report;
    test_support::LoggedBy(
        [&] { report = Inject(c.bytes, c.with_immediate, c.immediate); });
    EXPECT_EQ(report.error, rpc::TransportInterface::FAILED) << c.name;
    EXPECT_NE(report.text.find(c.reported), std::string::npos)
        << c.name << ": " << report.text;
  }
  // An acknowledgement for nothing is only logged.
  fabric_.InjectReceive(client_->GetQueuePairNumber(), {}, true, htonl(4));

  // The queue pair still works.
  client_->SendMessage(MakeFrame(77, pbrpc::RPC_REQUEST, "x", {5000}, 1), 77,
                       rpc::TransportInterface::NO_RESPONSE_NUMBER, nullptr);
  ASSERT_TRUE(transport_.WaitFor([&](const auto& heard) {
    return !heard.received.empty() && heard.received.back().call_id == 77;
  }));
  for (const Received& received : transport_.received()) {
    if (received.error == rpc::TransportInterface::SUCCESS) {
      EXPECT_EQ(received.call_id, 77u) << "a broken packet was delivered";
    }
  }
}

// A second connected pair beside the fixture's, over the same devices and
// echo server; closed again when it goes.
class SecondPair {
 public:
  SecondPair(VerbsContexts* contexts, CompletionHandler* handler,
             test_support::EchoServer* server, QueuePairRepository* repository)
      : repository_(repository) {
    client_ = QueuePair::CreateForClient(
        contexts->GetContext(0), handler->GetCompletionQueue(0), "server:2",
        /*is_fifo=*/true, QosSettings());
    client_->SetTransport(&transport_);
    client_->SetLocalPsn(0x654321);
    repository_->Add(client_);
    server_ = QueuePair::CreateForServer(
        server, contexts->GetContext(1), handler->GetCompletionQueue(1),
        server->srq(), "target", /*is_fifo=*/true, QosSettings());
    repository_->Add(server_);
    connected_ =
        server_->Connect(client_->GetAddress(), 0) == QueuePair::SUCCESS &&
        client_->Connect(server_->GetAddress(), client_->generation_id()) ==
            QueuePair::SUCCESS;
  }
  ~SecondPair() {
    client_->Close(true);
    EXPECT_TRUE(transport_.WaitFor(
        [](const auto& heard) { return heard.close_completes > 0; }));
    server_->Close(true);
    // The server side tells no transport; its drain ends on a completion
    // thread.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(test_support::kWaitMs);
    while (!server_->IsFullyClosed() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(server_->IsFullyClosed());
    for (const auto& queue_pair : {client_, server_}) {
      repository_->Remove(queue_pair->GetVerbsContextId(),
                          queue_pair->GetQueuePairNumber());
    }
  }

  bool connected() const { return connected_; }
  QueuePair* client() { return client_.get(); }
  test_support::RecordingTransport* transport() { return &transport_; }

 private:
  QueuePairRepository* const repository_;
  test_support::RecordingTransport transport_;
  std::shared_ptr<QueuePair> client_;
  std::shared_ptr<QueuePair> server_;
  bool connected_ = false;
};

// Sends a request and waits for its answer; true once it was delivered.
bool RoundTrip(QueuePair* client, test_support::RecordingTransport* transport,
               uint32_t call_id) {
  client->SendMessage(MakeFrame(call_id, pbrpc::RPC_REQUEST, "x", {}, 1),
                      call_id, rpc::TransportInterface::NO_RESPONSE_NUMBER,
                      nullptr);
  return transport->WaitFor([call_id](const auto& heard) {
    for (const Received& received : heard.received) {
      if (received.error == rpc::TransportInterface::SUCCESS &&
          received.call_id == call_id) {
        return true;
      }
    }
    return false;
  });
}

// A FIFO queue pair orders what it hands on by packet id, which the peer
// writes. A 43-byte packet whose id lies far ahead (as a mutated or
// wrapping id does) is reported at once rather than left waiting for
// predecessors that never come, and it moves nothing: the queue pair goes
// on delivering its peer's answers, and the pair beside it is untouched.
TEST_F(QueuePairHostileTest, FarPacketIdsAreReportedAndTheStreamGoesOn) {
  Connect(/*fifo=*/true);
  SecondPair other(contexts_, &handler_, server_.get(), &repository_);
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(RoundTrip(client_.get(), &transport_, 100));

  // One answer was delivered: ids count from there.
  const uint32_t far_ids[] = {
      static_cast<uint32_t>(QueuePair::kMaxPacketsAhead) + 2,  // just beyond
      0x80000000u,  // half the period of packet ids ahead
      0xf0000000u,  // nearest to the highest seen only after a wrap
  };
  uint32_t call_id = 101;
  for (const uint32_t id : far_ids) {
    SCOPED_TRACE(id);
    // Header, record marker and a frame of 12 bytes that would not parse.
    std::vector<uint8_t> packet = Header(0x10, 0, 0, {});
    MessageFormat(packet.data()).set_packet_id(id);
    packet.resize(43, 0x41);
    RecordMarker(6, 6, 0).Serialize(reinterpret_cast<char*>(packet.data()) +
                                    MessageFormat::kSize);
    const size_t before = transport_.CountReceived();
    bool heard = false;
    test_support::LoggedBy([&] {
      fabric_.InjectReceive(client_->GetQueuePairNumber(), packet, false, 0);
      heard = transport_.WaitFor(
          [before](const auto& seen) { return seen.received.size() > before; });
    });
    ASSERT_TRUE(heard) << "nothing heard of the packet";
    const Received report = transport_.received()[before];
    EXPECT_EQ(report.error, rpc::TransportInterface::FAILED);
    EXPECT_NE(report.text.find("beyond the last one delivered"),
              std::string::npos)
        << report.text;
    ASSERT_TRUE(RoundTrip(client_.get(), &transport_, call_id++));
  }
  // Once a report came, only answers followed.
  size_t reports = 0;
  for (const Received& received : transport_.received()) {
    if (received.error != rpc::TransportInterface::SUCCESS) ++reports;
  }
  EXPECT_EQ(reports, std::size(far_ids));
  ASSERT_TRUE(RoundTrip(other.client(), other.transport(), 200));
  EXPECT_EQ(other.transport()->CountReceived(), 1u);
}

TEST_F(QueuePairHostileTest, PeerCannotReadMemoryNotOfferedToIt) {
  Connect();
  // A pool buffer of this process, registered for local use only.
  BufferView secret = GetBufferPool()->AllocateView(4096);
  std::memset(secret.memory(), 0x5a, 4096);
  ASSERT_TRUE(RegisteredBufferAllocator::IsRegistered(secret.buffer()));
  const ibv_mr* region =
      RegisteredBufferAllocator::GetMemoryRegions(secret.buffer())[1];
  // The client's peer is on context 1: a hostile server names the region.
  std::vector<uint8_t> packet = Header(
      0x10, 1, 100,
      {{reinterpret_cast<uint64_t>(secret.memory()), 100, region->rkey}});
  Received report;
  test_support::LoggedBy(
      [&] { report = Inject(packet, true, MessageImmediate(2)); });
  EXPECT_EQ(report.error, rpc::TransportInterface::FAILED);
  EXPECT_NE(report.text.find("IBV_WC_REM_ACCESS_ERR"), std::string::npos)
      << report.text;
  EXPECT_EQ(fabric_.remote_access_errors(), 1);
}

TEST_F(QueuePairHostileTest, KeepAliveReachesTheTransportAsAnEmptyMessage) {
  Connect();
  const int64_t before = client_->metrics()->keep_alive_received.Get();
  const Received received = Inject({}, true, 0);
  EXPECT_EQ(received.error, rpc::TransportInterface::SUCCESS);
  EXPECT_EQ(received.response_number,
            rpc::TransportInterface::NO_RESPONSE_NUMBER);
  EXPECT_TRUE(received.message.empty());
  EXPECT_EQ(client_->metrics()->keep_alive_received.Get(), before + 1);
}

}  // namespace
}  // namespace queue_pair_hostile_test
}  // namespace varnelo
