// Copyright the libvarnelo authors.

#include "net/rpc_frame.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "net/buffer_pool.h"
#include "net/record_marker.h"

namespace varnelo {
namespace {

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string Record(const std::string& covered) {
  return std::string("\xd5\x29", 2) +
         Le32(Crc32c(covered.data(), static_cast<int32_t>(covered.size())));
}

class RpcFrameTest : public ::testing::Test {
 protected:
  // A header that serializes to exactly 30 bytes: call id (5), message
  // type (2) and a request header of 23 (2 + ids 10 + target 2 + 9).
  static pbrpc::RPCHeader ThirtyByteHeader() {
    pbrpc::RPCHeader header;
    header.set_call_id(7);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(20001);
    header.mutable_request_header()->set_proc_id(3);
    header.mutable_request_header()->set_rpc_target("target-09");
    return header;
  }

  // Copies bytes [begin, begin + size) of a frame into their own view.
  BufferView Part(const BufferView& frame, int64_t begin, int64_t size) {
    return frame.CreateView(Range(begin, size));
  }

  // A response frame built by the library's own serializer; returns the
  // frame and cuts header and message views as a reader would.
  BufferView Response(const google::protobuf::Message& message,
                      BufferView* header, BufferView* body) {
    pbrpc::RPCHeader response;
    response.set_call_id(99);
    response.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
    BufferView frame;
    EXPECT_TRUE(SerializeRpcMessageToBuffer(response, message, 0, &frame));
    const RecordMarker marker(frame.memory());
    *header = Part(frame, RecordMarker::kSize, marker.header_len());
    *body = Part(frame, RecordMarker::kSize + marker.header_len(),
                 marker.message_length());
    return frame;
  }

  ScopedGlobalBufferPool pool_;
};

TEST_F(RpcFrameTest, ThirtyByteHeaderAndTenByteMessageMakeSixtyFourBytes) {
  const pbrpc::RPCHeader header = ThirtyByteHeader();
  pbrpc::UserCredentials message;
  message.set_username("8charsss");
  const std::string header_bytes = header.SerializeAsString();
  const std::string message_bytes = message.SerializeAsString();
  ASSERT_EQ(30u, header_bytes.size());
  ASSERT_EQ(10u, message_bytes.size());

  BufferView frame;
  ASSERT_TRUE(SerializeRpcMessageToBuffer(header, message, 0, &frame));
  const std::string expected =
      std::string("\x00\x00\x00\x24\x00\x00\x00\x10\x00\x00\x00\x00", 12) +
      Record(header_bytes) + header_bytes + Record(message_bytes) +
      message_bytes;
  ASSERT_EQ(64, frame.size());
  EXPECT_EQ(expected, std::string(frame.memory(), frame.size()));
}

TEST_F(RpcFrameTest, EmptyMessageStillCarriesItsChecksumRecord) {
  const pbrpc::RPCHeader header = ThirtyByteHeader();
  pbrpc::UserCredentials empty;
  BufferView frame;
  ASSERT_TRUE(SerializeRpcMessageToBuffer(header, empty, 4096, &frame));
  ASSERT_EQ(12 + 36 + 6, frame.size());
  const RecordMarker marker(frame.memory());
  EXPECT_EQ(6u, marker.message_length());
  EXPECT_EQ(4096u, marker.data_length());
  // The CRC-32C of no bytes is 0.
  EXPECT_EQ(std::string("\xd5\x29\x00\x00\x00\x00", 6),
            std::string(frame.memory() + 48, 6));
}

TEST_F(RpcFrameTest, IncompleteMessageIsAFailedSerializationNotACrash) {
  pbrpc::RPCHeader incomplete;  // call_id and message_type are required
  BufferView frame;
  EXPECT_FALSE(
      SerializeRpcMessageToBuffer(ThirtyByteHeader(), incomplete, 0, &frame));
}

TEST_F(RpcFrameTest, SoundResponsesParse) {
  pbrpc::UserCredentials message;
  message.set_username("someone");
  BufferView header, body;
  BufferView frame = Response(message, &header, &body);
  pbrpc::RPCHeader parsed;
  std::string error;
  EXPECT_EQ(0, ParseRpcResponse(header, body, "svc@h:1", &parsed, &error));
  EXPECT_EQ(99u, parsed.call_id());
  EXPECT_EQ(pbrpc::RPC_RESPONSE_SUCCESS, parsed.message_type());
  EXPECT_EQ("", error);

  // A response without message part has no message checksum record.
  EXPECT_EQ(0,
            ParseRpcResponse(header, BufferView(), "svc@h:1", &parsed, &error));
}

// Every way a peer can spoil a response: the parser names it and never
// throws or ends the process.
TEST_F(RpcFrameTest, SpoiledResponsesAreNamedAndRefused) {
  pbrpc::UserCredentials message;
  message.set_username("someone");
  BufferView header, body;
  BufferView frame = Response(message, &header, &body);
  const std::string header_bytes(header.memory(), header.size());
  const std::string body_bytes(body.memory(), body.size());

  pbrpc::RPCHeader plain;
  plain.set_call_id(1);
  plain.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);

  const struct {
    const char* name;
    std::string header;
    std::string body;
    pbrpc::ErrorType type;
    const char* text;
  } cases[] = {
      {"flipped header bit",
       header_bytes.substr(0, 8) + static_cast<char>(header_bytes[8] ^ 0x10) +
           header_bytes.substr(9),
       body_bytes, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header (crc mismatch, expected "},
      {"header without record", plain.SerializeAsString(), body_bytes,
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response header has no checksum, from '"},
      {"truncated header", header_bytes.substr(0, header_bytes.size() - 3),
       body_bytes, pbrpc::NETWORK_ERROR, "received garbage header from '"},
      {"garbage header", "\xff\xff\xff\xff\xff\xff\xff\xff", body_bytes,
       pbrpc::NETWORK_ERROR, "received garbage header from '"},
      {"empty header", "", body_bytes, pbrpc::NETWORK_ERROR,
       "received garbage header from '"},
      {"flipped message bit", header_bytes,
       body_bytes.substr(0, 7) + static_cast<char>(body_bytes[7] ^ 1) +
           body_bytes.substr(8),
       pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response (crc mismatch, expected "},
      {"message of 3 bytes", header_bytes, body_bytes.substr(0, 3),
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum), from '"},
      {"message record of another field", header_bytes,
       std::string("\x08\x01\x08\x01\x08\x01", 6) + "xyz",
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message has no checksum, from '"},
  };
  for (const auto& c : cases) {
    BufferView spoiled_header = pool_.pool()->AllocateView(c.header.size());
    if (!c.header.empty()) {
      spoiled_header.CopyIn(Range(0, c.header.size()), c.header.data());
    }
    BufferView spoiled_body = pool_.pool()->AllocateView(c.body.size());
    spoiled_body.CopyIn(Range(0, c.body.size()), c.body.data());
    pbrpc::RPCHeader parsed;
    std::string error;
    EXPECT_EQ(c.type, ParseRpcResponse(spoiled_header, spoiled_body, "svc@h:1",
                                       &parsed, &error))
        << c.name;
    EXPECT_EQ(0u, error.find(c.text)) << c.name << ": " << error;
    EXPECT_NE(std::string::npos, error.find("svc@h:1', closing connection"))
        << c.name << ": " << error;
  }
}

TEST_F(RpcFrameTest, RandomBytesNeverCrashTheParser) {
  std::mt19937 random(42);
  pbrpc::UserCredentials message;
  message.set_username("someone");
  BufferView header, body;
  BufferView frame = Response(message, &header, &body);
  for (int round = 0; round < 3000; ++round) {
    // Either random bytes or the sound parts with random damage.
    const bool damage = round % 2 == 0;
    const int64_t header_size = damage ? header.size() : random() % 64;
    const int64_t body_size = damage ? body.size() : random() % 64;
    BufferView h = pool_.pool()->AllocateView(header_size);
    BufferView b = pool_.pool()->AllocateView(body_size);
    if (damage) {
      std::memcpy(h.memory(), header.memory(), header_size);
      std::memcpy(b.memory(), body.memory(), body_size);
      h[random() % header_size] ^= static_cast<char>(1 + random() % 255);
    } else {
      for (int64_t i = 0; i < header_size; ++i)
        h[i] = static_cast<char>(random());
      for (int64_t i = 0; i < body_size; ++i)
        b[i] = static_cast<char>(random());
    }
    pbrpc::RPCHeader parsed;
    std::string error;
    const pbrpc::ErrorType type =
        ParseRpcResponse(h, b, "svc@h:1", &parsed, &error);
    if (damage) {
      EXPECT_NE(0, type);
    }
  }
}

}  // namespace
}  // namespace varnelo
