// Copyright the libvarnelo authors.
//
// Test support for the network tests that talk to the test cluster's RPC
// peer: request frames made with the library's own framing, and a waiter
// for one result of an asynchronous call with a generous deadline.

#ifndef VARNELO_NET_PEER_TEST_SUPPORT_H_
#define VARNELO_NET_PEER_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "net/buffer_view.h"
#include "net/rpc_frame.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::testing_peer {

// Long enough for a loaded machine under the sanitizers; only a failing
// test waits that long.
inline constexpr std::chrono::seconds kDeadline{60};

inline pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id,
                                      uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(interface_id);
  header.mutable_request_header()->set_proc_id(proc_id);
  return header;
}

// Marker, header and a ping request carrying `token`; announces
// `data_length` data bytes that the caller sends behind it.
inline BufferView RequestFrame(uint32_t call_id, uint32_t interface_id,
                               uint32_t proc_id, const std::string& token,
                               uint32_t data_length = 0) {
  pbrpc::ServicePingRequest message;
  message.set_token(token);
  BufferView frame;
  EXPECT_TRUE(
      SerializeRpcMessageToBuffer(RequestHeader(call_id, interface_id, proc_id),
                                  message, data_length, &frame));
  return frame;
}

// The token of a ping message part (checksum record and message).
inline std::string TokenOf(const BufferView& message_part) {
  pbrpc::ServicePingRequest message;
  if (message_part.size() < kChecksumRecordSize) return "<no message>";
  if (!message.ParseFromArray(
          message_part.memory() + kChecksumRecordSize,
          static_cast<int>(message_part.size() - kChecksumRecordSize))) {
    return "<unparsable>";
  }
  return message.token();
}

// One value handed over from a callback thread.
template <typename T>
class Waiter {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_.has_value()) value_ = std::move(value);
    cond_.notify_all();
  }
  // The value, or nothing when none arrived within kDeadline.
  std::optional<T> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cond_.wait_for(lock, kDeadline, [&] { return value_.has_value(); });
    return value_;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::optional<T> value_;
};

}  // namespace varnelo::testing_peer

#endif  // VARNELO_NET_PEER_TEST_SUPPORT_H_
