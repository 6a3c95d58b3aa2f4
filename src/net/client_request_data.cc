// Copyright the libvarnelo authors.

#include "net/client_request_data.h"

#include <limits>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "net/hex_dump.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/siphash.h"
#include "rpc/common/partial_serialize.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

constexpr int kSignatureSize = 8;

// The header's text for diagnostics. The access key id and the signature
// are no secrets to the schema, but a log line carries neither.
std::string HeaderText(pbrpc::RPCHeader header) {
  const std::string placeholder(kSecretPlaceholder);
  if (header.request_header().delegation_credentials().has_access_key_id()) {
    header.mutable_request_header()
        ->mutable_delegation_credentials()
        ->set_access_key_id(placeholder);
  }
  if (header.request_header_signature().has_signature()) {
    header.mutable_request_header_signature()->set_signature(placeholder);
  }
  return ToShortTextRedacted(header);
}

}  // namespace

ClientRequestData::ClientRequestData(
    uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
    int64_t request_id, const pbrpc::UserCredentials* credentials,
    const google::protobuf::Message* request_message,
    std::vector<BufferView> data, int32_t priority, bool trace_call,
    uint32_t estimated_response_size)
    : request_message_(request_message), data_(std::move(data)) {
  for (const BufferView& view : data_) data_size_ += view.size();
  send_header_.set_call_id(call_id);
  send_header_.set_message_type(pbrpc::RPC_REQUEST);
  pbrpc::RPCHeader::RequestHeader* request =
      send_header_.mutable_request_header();
  request->set_interface_id(interface_id);
  request->set_proc_id(proc_id);
  if (credentials != nullptr) {
    *request->mutable_delegation_credentials() = *credentials;
  }
  if (trace_call) request->set_trace_call(true);
  if (estimated_response_size != 0) {
    request->set_estimated_response_data_size_bytes(estimated_response_size);
  }
  request->set_priority(priority);
  request->set_request_id(request_id);
}

void ClientRequestData::SetRpcTarget(const std::string& target) {
  send_header_.mutable_request_header()->set_rpc_target(target);
}

void ClientRequestData::SetCallId(uint32_t call_id) {
  send_header_.set_call_id(call_id);
  serialized_header_.Clear();
}

void ClientRequestData::ReleaseBuffers() {
  data_.clear();
  serialized_header_.Clear();
}

void ClientRequestData::SignWithAccessKey(
    const std::string& access_key_id, const std::string& access_key_secret) {
  VN_CHECK(serialized_header_.memory() == nullptr);
  VN_CHECK(send_header_.request_header().has_delegation_credentials());
  VN_CHECK(access_key_secret.size() == kSipHashKeySize);
  pbrpc::RPCHeader::RequestHeader* request =
      send_header_.mutable_request_header();
  request->mutable_delegation_credentials()->set_access_key_id(access_key_id);
  request->set_timestamp_s(Clock::Get()->NowRealtimeSeconds());
  // The tag covers the header as the service sees it without signature
  // and checksum.
  send_header_.clear_request_header_signature();
  send_header_.clear_crc_iscsi();
  const std::string signed_bytes = SerializePartialToString(send_header_);
  const uint64_t tag =
      SipHash24(reinterpret_cast<const uint8_t*>(access_key_secret.data()),
                signed_bytes.data(), signed_bytes.size());
  std::string tag_bytes(kSignatureSize, '\0');
  for (int i = 0; i < kSignatureSize; ++i) {
    tag_bytes[i] = static_cast<char>(tag >> (8 * i));
  }
  pbrpc::MessageSignature* signature =
      send_header_.mutable_request_header_signature();
  signature->set_signature(tag_bytes);
  signature->set_signature_type(pbrpc::MessageSignature::SIPHASH_16);
}

bool ClientRequestData::SerializeToInternalBuffer() {
  VN_CHECK(request_message_ != nullptr);
  if (serialized_header_.memory() != nullptr) return true;
  if (data_size_ > std::numeric_limits<uint32_t>::max()) return false;
  return SerializeRpcMessageToBuffer(send_header_, *request_message_,
                                     static_cast<uint32_t>(data_size_),
                                     &serialized_header_);
}

std::vector<BufferView> ClientRequestData::GetSendBuffers() const {
  std::vector<BufferView> buffers;
  buffers.reserve(data_.size() + 1);
  buffers.push_back(serialized_header_);
  for (const BufferView& view : data_) buffers.push_back(view);
  return buffers;
}

std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers) {
  VN_CHECK(!send_buffers.empty()) << "Not serialized yet?";
  const BufferView& frame = send_buffers[0];
  VN_CHECK(frame.size() >= RecordMarker::get_size())
      << "Too small serialized RPC, size: " << frame.size();
  const RecordMarker marker(frame.memory());
  pbrpc::RPCHeader header;
  const int64_t available = frame.size() - RecordMarker::kSize;
  if (marker.header_len() <= available &&
      header.ParseFromArray(frame.memory() + RecordMarker::kSize,
                            static_cast<int>(marker.header_len()))) {
    return HeaderText(std::move(header));
  }
  std::ostringstream text;
  text << "ClientRequest::GetRPCHeaderAsString() can't parse header from "
       << marker << " " << HexDump(frame);
  return text.str();
}

}  // namespace varnelo::rpc
