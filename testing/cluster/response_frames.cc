// Copyright the libvarnelo authors.

#include "response_frames.h"

#include "frame.h"

namespace varnelo::cluster {
namespace {

constexpr size_t kHeaderRecordOffset = kRecordMarkerSize;

void CorruptChecksums(const Faults& faults, std::string* frame) {
  if (frame->empty()) {
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame->data());
  const RecordMarker marker = ParseRecordMarker(bytes);
  // Byte 2 of a record is the checksum's lowest byte.
  if (faults.corrupt_header_crc) {
    (*frame)[kHeaderRecordOffset + 2] ^= 0x01;
  }
  if (faults.corrupt_message_crc && marker.message_length != 0) {
    (*frame)[kHeaderRecordOffset + marker.header_length + 2] ^= 0x01;
  }
}

std::string EncodeHead(const pbrpc::RPCHeader& header, std::string_view message,
                       size_t data_length, const Faults& faults) {
  std::string head =
      EncodeFrameHead(header, message, static_cast<uint32_t>(data_length));
  CorruptChecksums(faults, &head);
  return head;
}

}  // namespace

ResponseFrames EncodeResponse(uint32_t call_id, Reply&& reply,
                              const Faults& faults, std::string head_memory) {
  const uint32_t answered_id =
      faults.unknown_call_id ? call_id + kUnknownCallIdOffset : call_id;
  ResponseFrames frames;
  if (reply.kind() != Reply::Kind::kError && reply.interim().empty() &&
      faults.interim == 0) {
    // Most answers: a success alone, whose header needs no message.
    frames.final_head = EncodeSuccessFrameHead(
        answered_id, reply.message(), static_cast<uint32_t>(reply.data_size()),
        std::move(head_memory));
    CorruptChecksums(faults, &frames.final_head);
    frames.final_shared = reply.shared_data();
    frames.final_slice = reply.shared_slice();
    frames.final_data = reply.TakeData();
    return frames;
  }
  pbrpc::RPCHeader header;
  header.set_call_id(answered_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);

  std::vector<std::string> interim = reply.interim();
  for (int32_t i = 0; i < faults.interim; ++i) {
    interim.push_back(reply.message());
  }
  header.set_interim_response(true);
  for (const std::string& message : interim) {
    frames.interim.push_back(EncodeHead(header, message, 0, faults));
  }
  header.clear_interim_response();

  if (reply.kind() == Reply::Kind::kError) {
    header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
    *header.mutable_error_response() = reply.error();
  }
  frames.final_head =
      EncodeHead(header, reply.message(), reply.data_size(), faults);
  frames.final_shared = reply.shared_data();
  frames.final_slice = reply.shared_slice();
  frames.final_data = reply.TakeData();
  return frames;
}

}  // namespace varnelo::cluster
