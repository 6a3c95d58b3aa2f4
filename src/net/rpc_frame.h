// Copyright the libvarnelo authors.
//
// The RPC frame on TCP and TLS, the same for requests and responses:
//
//   offset      size  content
//   0           12    record marker (net/record_marker.h)
//   12          6     header checksum record: D5 29, CRC-32C of the header
//   18          H     the serialized pbrpc::RPCHeader
//   18 + H      6     message checksum record: D5 29, CRC-32C of the message
//   24 + H      M     the serialized message
//   24 + H + M  D     data bytes, unchecked, sent from their own views
//
// Each checksum record is a serialized pbrpc::RPCHeaderChecksum (field 666,
// little-endian fixed32). pbrpc::RPCHeader declares the same field, so the
// record and the header behind it parse as one header whose crc_iscsi is
// the checksum.
//
// Thread-safety: pure functions; the messages must not change meanwhile.

#ifndef VARNELO_NET_RPC_FRAME_H_
#define VARNELO_NET_RPC_FRAME_H_

#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo {

// The size of a checksum record.
constexpr int64_t kChecksumRecordSize = 6;

// Serializes marker, checksummed header and checksummed message into one
// pool buffer of exactly the frame's size (data excluded; the marker
// announces `data_length` bytes to follow) and moves its view to `out`.
// False when the message lacks required fields or either part cannot be
// serialized (too large for the wire).
bool SerializeRpcMessageToBuffer(const pbrpc::RPCHeader& header,
                                 const google::protobuf::Message& message,
                                 uint32_t data_length, BufferView* out);

// Checks a received response: `header` is the frame's header part
// (checksum record and header, header_len bytes), `message` its message
// part (message_length bytes, possibly empty). Parses the header into
// `*parsed` and returns 0 when both checksums hold; otherwise returns
// RPC_CHECKSUM_ERROR (a missing or wrong checksum) or NETWORK_ERROR (a
// header that does not parse) and sets `*error` to a text naming `target`.
// Whatever the peer sent, the result is one of these: nothing throws.
pbrpc::ErrorType ParseRpcResponse(const BufferView& header,
                                  const BufferView& message,
                                  const std::string& target,
                                  pbrpc::RPCHeader* parsed, std::string* error);

}  // namespace varnelo

#endif  // VARNELO_NET_RPC_FRAME_H_
