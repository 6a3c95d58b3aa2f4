// Copyright the libvarnelo authors.
//
// What a handler of the test peer sees (Call) and what it answers (Reply).
//
// Thread-safety: plain values.

#ifndef VARNELO_TESTING_CLUSTER_CALL_H_
#define VARNELO_TESTING_CLUSTER_CALL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "request_signature.h"

namespace varnelo::cluster {

// One request as the peer received it, checksums already verified.
struct Call {
  uint64_t connection_id = 0;  // 0 for a datagram
  bool tls = false;
  pbrpc::RPCHeader header;
  std::string message;  // serialized request message
  std::string data;
  SignatureCheck signature = SignatureCheck::kUnsigned;

  uint32_t interface_id() const { return header.request_header().interface_id(); }
  uint32_t proc_id() const { return header.request_header().proc_id(); }
};

class Reply {
 public:
  enum class Kind { kSuccess, kError, kNone };

  static Reply Success(const google::protobuf::MessageLite& message,
                       std::string data = {});
  static Reply Raw(std::string message, std::string data = {});
  static Reply Error(pbrpc::ErrorType type, std::string text,
                     pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE);
  // The peer reads the request and never answers it.
  static Reply None();

  // Interim responses sent ahead of this one, in order.
  Reply& WithInterim(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& data() const { return data_; }
  const pbrpc::RPCHeader::ErrorResponse& error() const { return error_; }
  const std::vector<std::string>& interim() const { return interim_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string message_;
  std::string data_;
  pbrpc::RPCHeader::ErrorResponse error_;
  std::vector<std::string> interim_;
};

using Handler = std::function<Reply(const Call&)>;

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CALL_H_
