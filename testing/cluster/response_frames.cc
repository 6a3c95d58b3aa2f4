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

std::string EncodeOne(pbrpc::RPCHeader* header, std::string_view message,
                      std::string_view data, const Faults& faults) {
  std::string frame = EncodeFrame(*header, message, data);
  CorruptChecksums(faults, &frame);
  return frame;
}

}  // namespace

ResponseFrames EncodeResponse(uint32_t call_id, const Reply& reply,
                              const Faults& faults) {
  pbrpc::RPCHeader header;
  header.set_call_id(faults.unknown_call_id ? call_id + kUnknownCallIdOffset
                                            : call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);

  ResponseFrames frames;
  std::vector<std::string> interim = reply.interim();
  for (int32_t i = 0; i < faults.interim; ++i) {
    interim.push_back(reply.message());
  }
  header.set_interim_response(true);
  for (const std::string& message : interim) {
    frames.interim.push_back(EncodeOne(&header, message, {}, faults));
  }
  header.clear_interim_response();

  if (reply.kind() == Reply::Kind::kError) {
    header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
    *header.mutable_error_response() = reply.error();
  }
  frames.final_frame = EncodeOne(&header, reply.message(), reply.data(), faults);
  return frames;
}

}  // namespace varnelo::cluster
