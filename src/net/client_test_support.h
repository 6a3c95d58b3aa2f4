// Copyright the libvarnelo authors.
//
// Test support for the socket client's tests: requests framed by the
// library's own code (echoed back by the test peer), and waiting for a
// condition with a generous deadline.

#ifndef VARNELO_NET_CLIENT_TEST_SUPPORT_H_
#define VARNELO_NET_CLIENT_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/rpc_frame.h"
#include "net/target_descriptor.h"

namespace varnelo::rpc::client_testing {

// Long enough for a loaded machine under the sanitizers; only a failing
// test waits that long.
inline constexpr std::chrono::seconds kDeadline{90};

inline constexpr uint32_t kEchoInterface = 7;
inline constexpr uint32_t kEchoProc = 1;

// Process-wide, like the call layer's counter: no two requests of a test
// binary share a call id.
inline uint32_t NextCallId() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1);
}

inline TargetDescriptor LoopbackTarget(uint16_t port, bool encrypt = false) {
  return TargetDescriptor("127.0.0.1", port, "peer-under-test", encrypt,
                          /*use_rdma=*/false);
}

// A request to the echo procedure whose message carries `token` and which
// sends `data` behind it.
inline std::shared_ptr<ClientRequest> EchoRequest(
    const TargetDescriptor& target, uint32_t call_id, const std::string& token,
    ClientRequestCallback* callback, int32_t timeout_ms = 60000,
    const std::string& data = "", int32_t priority = 0,
    uint32_t interface_id = kEchoInterface) {
  pbrpc::ServicePingRequest message;
  message.set_token(token);
  std::vector<BufferView> data_views;
  if (!data.empty()) {
    BufferView view =
        GetBufferPool()->AllocateView(static_cast<int64_t>(data.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
    data_views.push_back(std::move(view));
  }
  ClientRequestData request(interface_id, kEchoProc, call_id, call_id, nullptr,
                            &message, std::move(data_views), priority, false,
                            0);
  request.SetRpcTarget(target.target());
  EXPECT_TRUE(request.SerializeToInternalBuffer());
  return std::make_shared<ClientRequest>(target, call_id, priority, false,
                                         request.GetSendBuffers(), timeout_ms,
                                         callback);
}

// The token of an echoed message part (checksum record, then message).
inline std::string TokenOf(const std::string& message_part) {
  pbrpc::ServicePingRequest message;
  if (message_part.size() < kChecksumRecordSize ||
      !message.ParseFromString(message_part.substr(kChecksumRecordSize))) {
    return "<unparsable>";
  }
  return message.token();
}

// Polls `condition` until it holds or kDeadline passed.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varnelo::rpc::client_testing

#endif  // VARNELO_NET_CLIENT_TEST_SUPPORT_H_
