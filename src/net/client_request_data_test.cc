// Copyright the libvarnelo authors.

#include "net/client_request_data.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "time/fake_clock.h"

namespace varnelo::rpc {
namespace {

constexpr uint32_t kInterfaceId = 20001;
constexpr uint32_t kProcId = 5;
const std::string kSecret = "0123456789abcdef";

// The header in a frame, parsed as a receiver would parse it.
pbrpc::RPCHeader HeaderOf(const BufferView& frame) {
  const RecordMarker marker(frame.memory());
  BufferView header =
      frame.CreateView(Range(RecordMarker::kSize, marker.header_len()));
  BufferView message = frame.CreateView(Range(
      RecordMarker::kSize + marker.header_len(), marker.message_length()));
  pbrpc::RPCHeader parsed;
  std::string error;
  EXPECT_EQ(0, ParseRpcResponse(header, message, "peer", &parsed, &error))
      << error;
  return parsed;
}

// The receiver's check of a signature, with the TLS library's SipHash.
std::string ExpectedTag(pbrpc::RPCHeader header, const std::string& secret) {
  header.clear_request_header_signature();
  header.clear_crc_iscsi();
  const std::string bytes = header.SerializeAsString();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end()};
  unsigned char tag[8];
  size_t length = 0;
  EXPECT_EQ(1,
            EVP_MAC_init(context,
                         reinterpret_cast<const unsigned char*>(secret.data()),
                         secret.size(), params));
  EXPECT_EQ(1,
            EVP_MAC_update(context,
                           reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()));
  EXPECT_EQ(1, EVP_MAC_final(context, tag, &length, sizeof(tag)));
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(tag), length);
}

class ClientRequestDataTest : public ::testing::Test {
 protected:
  ClientRequestDataTest() {
    credentials_.set_username("alice");
    credentials_.add_groups("staff");
    message_.set_username("payload");
  }

  ClientRequestData Make(std::vector<BufferView> data = {},
                         const pbrpc::UserCredentials* credentials = nullptr) {
    return ClientRequestData(kInterfaceId, kProcId, 7, 123456789, credentials,
                             &message_, std::move(data), -2, false, 0);
  }

  ScopedGlobalBufferPool pool_;
  pbrpc::UserCredentials credentials_;
  pbrpc::UserCredentials message_;
};

TEST_F(ClientRequestDataTest, HeaderCarriesWhatTheCallerGave) {
  ClientRequestData plain = Make();
  const pbrpc::RPCHeader& header = plain.header();
  EXPECT_EQ(7u, header.call_id());
  EXPECT_EQ(pbrpc::RPC_REQUEST, header.message_type());
  EXPECT_EQ(kInterfaceId, plain.interface_id());
  EXPECT_EQ(kProcId, plain.proc_id());
  EXPECT_EQ(-2, header.request_header().priority());
  EXPECT_EQ(123456789, header.request_header().request_id());
  EXPECT_FALSE(header.request_header().has_trace_call());
  EXPECT_FALSE(
      header.request_header().has_estimated_response_data_size_bytes());
  EXPECT_FALSE(header.request_header().has_delegation_credentials());
  EXPECT_FALSE(header.request_header().has_rpc_target());

  ClientRequestData traced(1, 2, 3, 4, &credentials_, &message_, {}, 0, true,
                           65536);
  EXPECT_TRUE(traced.header().request_header().trace_call());
  EXPECT_EQ(
      65536,
      traced.header().request_header().estimated_response_data_size_bytes());
  EXPECT_EQ(
      "alice",
      traced.header().request_header().delegation_credentials().username());
  traced.SetRpcTarget("uuid-9");
  EXPECT_EQ("uuid-9", traced.rpc_target());
}

TEST_F(ClientRequestDataTest, FrameIsReusedUntilANewCallId) {
  std::vector<BufferView> data = {pool_.pool()->AllocateView(100),
                                  pool_.pool()->AllocateView(28)};
  ClientRequestData request = Make(data);
  EXPECT_EQ(128, request.data_size());
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  std::vector<BufferView> buffers = request.GetSendBuffers();
  ASSERT_EQ(3u, buffers.size());
  EXPECT_EQ(data[0].memory(), buffers[1].memory());
  EXPECT_EQ(data[1].memory(), buffers[2].memory());
  const RecordMarker marker(buffers[0].memory());
  EXPECT_EQ(128u, marker.data_length());
  EXPECT_EQ(7u, HeaderOf(buffers[0]).call_id());

  const char* first_frame = buffers[0].memory();
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(first_frame, request.GetSendBuffers()[0].memory());

  request.SetCallId(8);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  EXPECT_EQ(8u, HeaderOf(request.GetSendBuffers()[0]).call_id());
  // The old send buffers keep the old frame intact.
  EXPECT_EQ(7u, HeaderOf(buffers[0]).call_id());

  ClientRequestData no_data = Make();
  ASSERT_TRUE(no_data.SerializeToInternalBuffer());
  EXPECT_EQ(1u, no_data.GetSendBuffers().size());
  EXPECT_EQ(0u,
            RecordMarker(no_data.GetSendBuffers()[0].memory()).data_length());
}

TEST_F(ClientRequestDataTest, IncompleteMessageFailsTheAttemptOnly) {
  pbrpc::RPCHeader incomplete;  // lacks its required fields
  ClientRequestData request(1, 2, 3, 4, nullptr, &incomplete, {}, 0, false, 0);
  EXPECT_FALSE(request.SerializeToInternalBuffer());
}

TEST_F(ClientRequestDataTest, SignatureIsTheSipHashOfTheUnsignedHeader) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(1700000000);
  ClientRequestData request = Make({}, &credentials_);
  request.SetRpcTarget("uuid-9");
  request.SignWithAccessKey("key-1", kSecret);
  const pbrpc::RPCHeader& header = request.header();
  EXPECT_EQ("key-1",
            header.request_header().delegation_credentials().access_key_id());
  EXPECT_EQ(1700000000, header.request_header().timestamp_s());
  EXPECT_EQ(pbrpc::MessageSignature::SIPHASH_16,
            header.request_header_signature().signature_type());
  const std::string first_tag = header.request_header_signature().signature();
  EXPECT_EQ(ExpectedTag(header, kSecret), first_tag);

  // Signing again replaces the signature; the tag never covers an old one.
  FakeClock::SetNowSeconds(1700000005);
  request.SignWithAccessKey("key-1", kSecret);
  EXPECT_EQ(ExpectedTag(request.header(), kSecret),
            request.header().request_header_signature().signature());
  EXPECT_NE(first_tag, request.header().request_header_signature().signature());

  // A retry with a new call id is signed anew, and the frame carries it.
  request.SetCallId(9);
  request.SignWithAccessKey("key-1", kSecret);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const pbrpc::RPCHeader sent = HeaderOf(request.GetSendBuffers()[0]);
  EXPECT_EQ(9u, sent.call_id());
  EXPECT_EQ(ExpectedTag(sent, kSecret),
            sent.request_header_signature().signature());
  FakeClock::Shutdown();
}

TEST_F(ClientRequestDataTest, HeaderTextHidesKeyIdAndSignature) {
  ClientRequestData request = Make({}, &credentials_);
  request.SignWithAccessKey("key-id-in-clear", kSecret);
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  const std::string text = GetRPCHeaderAsString(request.GetSendBuffers());
  EXPECT_NE(std::string::npos, text.find("call_id: 7")) << text;
  EXPECT_EQ(std::string::npos, text.find("key-id-in-clear")) << text;
  const std::string tag =
      request.header().request_header_signature().signature();
  EXPECT_EQ(std::string::npos, text.find(tag)) << text;
}

TEST_F(ClientRequestDataTest, CorruptFrameGivesMarkerAndHexDump) {
  ClientRequestData request = Make();
  ASSERT_TRUE(request.SerializeToInternalBuffer());
  std::vector<BufferView> buffers = request.GetSendBuffers();
  std::memset(buffers[0].memory() + 12, 0xff, 8);
  const std::string text = GetRPCHeaderAsString(buffers);
  const RecordMarker marker(buffers[0].memory());
  std::ostringstream expected_start;
  expected_start
      << "ClientRequest::GetRPCHeaderAsString() can't parse header from "
      << marker << " ";
  EXPECT_EQ(0u, text.find(expected_start.str())) << text;
  EXPECT_NE(std::string::npos, text.find("FF FF FF FF")) << text;
}

TEST_F(ClientRequestDataTest, SigningPreconditionsEndTheProcess) {
  ClientRequestData without_credentials = Make();
  EXPECT_DEATH(without_credentials.SignWithAccessKey("k", kSecret),
               "has_delegation_credentials");
  ClientRequestData short_secret = Make({}, &credentials_);
  EXPECT_DEATH(short_secret.SignWithAccessKey("k", "fifteen bytes!!"),
               "access_key_secret.size\\(\\) == kSipHashKeySize");
  ClientRequestData serialized = Make({}, &credentials_);
  ASSERT_TRUE(serialized.SerializeToInternalBuffer());
  EXPECT_DEATH(serialized.SignWithAccessKey("k", kSecret),
               "serialized_header_.memory\\(\\) == nullptr");
  EXPECT_DEATH(GetRPCHeaderAsString({}), "Not serialized yet\\?");
}

}  // namespace
}  // namespace varnelo::rpc
