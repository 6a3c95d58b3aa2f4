// Copyright the libvarnelo authors.
//
// rpc::ClientRequestData: one outgoing request of a call. It fills the
// pbrpc::RPCHeader, signs it when an access key applies, and serializes
// marker, checksummed header and checksummed message into one pool buffer
// (net/rpc_frame.h); the caller's data views follow that frame unchanged in
// the send-buffer list.
//
//   rpc::ClientRequestData request(interface_id, proc_id, call_id, request_id,
//                                  &credentials, &message, data, priority,
//                                  false, 0);
//   request.SetRpcTarget(target);
//   if (!request.SerializeToInternalBuffer()) ... fail the attempt
//   std::vector<BufferView> buffers = request.GetSendBuffers();
//
// A serialized frame is reused until SetCallId or ClearSerialized drops it.
//
// Thread-safety: none; the object belongs to one call, which fills, signs
// and serializes it one attempt at a time. The send buffers hold their own
// references, so connections never touch the object.

#ifndef VARNELO_NET_CLIENT_REQUEST_DATA_H_
#define VARNELO_NET_CLIENT_REQUEST_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {

class ClientRequestData {
 public:
  // `credentials` (may be null) is copied into the header;
  // `request_message` must outlive the call; the data views are copied.
  // `trace_call` and a non-zero `estimated_response_size` set their
  // header fields; priority and request id are always set.
  ClientRequestData(uint32_t interface_id, uint32_t proc_id, uint32_t call_id,
                    int64_t request_id,
                    const pbrpc::UserCredentials* credentials,
                    const google::protobuf::Message* request_message,
                    std::vector<BufferView> data, int32_t priority,
                    bool trace_call, uint32_t estimated_response_size);

  ClientRequestData(const ClientRequestData&) = delete;
  ClientRequestData& operator=(const ClientRequestData&) = delete;

  uint32_t call_id() const { return send_header_.call_id(); }
  uint32_t interface_id() const {
    return send_header_.request_header().interface_id();
  }
  uint32_t proc_id() const { return send_header_.request_header().proc_id(); }
  std::string rpc_target() const {
    return send_header_.request_header().rpc_target();
  }
  const google::protobuf::Message* request_message() const {
    return request_message_;
  }
  const pbrpc::RPCHeader& header() const { return send_header_; }
  int64_t data_size() const { return data_size_; }

  void SetRpcTarget(const std::string& target);
  // A new attempt: the next serialization carries the new call id.
  void SetCallId(uint32_t call_id);
  // Drops the serialized frame.
  void ClearSerialized() { serialized_header_.Clear(); }
  // Drops the data views and the frame, once the call has finished.
  void ReleaseBuffers();

  // Signs the header with the access key: sets the key id and the signing
  // time, then puts the SipHash-2-4 tag of the header (without signature
  // and checksum) under the secret into request_header_signature. Signing
  // a serialized request, a header without delegation credentials or a
  // secret that is not 16 bytes long is a programming error.
  void SignWithAccessKey(const std::string& access_key_id,
                         const std::string& access_key_secret);

  // Serializes the frame unless one exists; false when the message cannot
  // be serialized (missing required fields, too large).
  bool SerializeToInternalBuffer();

  // The frame, then every data view, each a new reference.
  std::vector<BufferView> GetSendBuffers() const;

 private:
  const google::protobuf::Message* const request_message_;
  std::vector<BufferView> data_;
  int64_t data_size_ = 0;
  pbrpc::RPCHeader send_header_;
  BufferView serialized_header_;
};

// The header of serialized send buffers as one line of text (secrets
// redacted), for diagnostics; a header that does not parse gives a text
// with the marker and a hex dump of the frame. Send buffers that were never
// serialized are a programming error.
std::string GetRPCHeaderAsString(const std::vector<BufferView>& send_buffers);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLIENT_REQUEST_DATA_H_
