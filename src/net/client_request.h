// Copyright the libvarnelo authors.
//
// rpc::ClientRequest: one attempt of an RPC as the network clients see it:
// its connection key, call id, the buffers to write (frame, then data), its
// time-out, whom to tell when it ends, and whether the caller cancelled it.
// The call layer owns it through a shared pointer for the attempt; clients
// and connections hold plain pointers and drop them once they have called
// the callback's Finish or OnFailure.
//
// Thread-safety: built on the caller's thread; send time and deadline are
// written by the client before the request reaches its connection, the
// interim flag by the connection's thread. Only the cancelled flag is
// written by another thread while the request is in flight; mu_ guards it.

#ifndef VARNELO_NET_CLIENT_REQUEST_H_
#define VARNELO_NET_CLIENT_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/client_request_callback.h"
#include "net/connection_epoch.h"
#include "net/response_data_sink.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

class ClientRequest {
 public:
  // `request_timeout_ms` below 1000 is a programming error.
  ClientRequest(const TargetDescriptor& target, uint32_t call_id,
                int32_t priority, bool is_fifo,
                std::vector<BufferView> send_buffers,
                int32_t request_timeout_ms, ClientRequestCallback* callback);

  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  const ConnectionKey& connection_key() const { return connection_key_; }
  const TargetDescriptor& target_descriptor() const {
    return connection_key_.target_descriptor_;
  }
  int32_t priority() const { return connection_key_.priority_; }
  uint32_t call_id() const { return call_id_; }
  // The socket client that a MultiClient hands the request to, `turn` mod
  // their number; -1 (the default): by call id. Set before the request is
  // handed to a client.
  void set_socket_client_turn(int64_t turn) { socket_client_turn_ = turn; }
  int64_t socket_client_turn() const { return socket_client_turn_; }
  // The socket client the MultiClient handed the request to, which its
  // answer tells (ConnectionEpoch::socket_client). Set before the request
  // is handed to it.
  void set_socket_client(int64_t index) {
    connection_epoch_.socket_client = index;
  }
  ClientRequestCallback* callback() const { return callback_; }
  const std::vector<BufferView>& send_buffers() const { return send_buffers_; }
  int32_t request_timeout_ms() const { return request_timeout_ms_; }
  // Precise monotonic ns when a client took the request; 0 before.
  int64_t send_time_ns() const { return send_time_ns_; }
  // Monotonic ms after which the request has timed out; 0 before sending.
  int64_t deadline_ms() const { return deadline_ms_; }

  // The client takes the request: sets send time and deadline, and reads
  // the newest connection number (before the first byte leaves).
  void RequestSent();
  // No interim response yet and the deadline lies before the coarse
  // monotonic now.
  bool HasTimedOut() const;

  void SetInterimResponseReceived() {
    interim_response_received_.store(true, std::memory_order_release);
  }
  bool interim_response_received() const {
    return interim_response_received_.load(std::memory_order_acquire);
  }

  // Where the final response's data goes (net/response_data_sink.h); null
  // for a pool buffer. Set before the request is handed to a client.
  void set_data_sink(ResponseDataSink* sink) { data_sink_ = sink; }
  ResponseDataSink* data_sink() const { return data_sink_; }

  void Cancel() EXCLUDES(mu_);
  bool IsCancelled() const EXCLUDES(mu_);

  // What the final response tells of the run of the service that gave it
  // (net/connection_epoch.h): newest_at_send is read by RequestSent, the
  // rest set by the connection's thread before it hands the response on
  // (endpoint 0 when the connection cannot tell).
  void SetAnsweringConnection(
      const std::shared_ptr<MonitoredEndpoint>& endpoint, int64_t connection,
      std::shared_ptr<const std::atomic<int64_t>> answered = nullptr);
  const ConnectionEpoch& connection_epoch() const { return connection_epoch_; }
  // The connection reads the newest connection number again just before
  // the request's first byte leaves (a later value than RequestSent's),
  // and the run its endpoint's pings knew then (0: none).
  void set_sent_under(int64_t newest, int64_t run) {
    connection_epoch_.newest_at_send = newest;
    connection_epoch_.run_at_send = run;
  }

 private:
  const ConnectionKey connection_key_;
  ClientRequestCallback* const callback_;
  const uint32_t call_id_;
  const std::vector<BufferView> send_buffers_;
  const int32_t request_timeout_ms_;
  int64_t send_time_ns_ = 0;
  int64_t deadline_ms_ = 0;
  ConnectionEpoch connection_epoch_;
  int64_t socket_client_turn_ = -1;
  ResponseDataSink* data_sink_ = nullptr;
  mutable Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  // Set by the connection's thread, read by whoever checks time-outs.
  std::atomic<bool> interim_response_received_{false};
};

// The header of the request's frame as text, for diagnostics.
std::string GetRPCHeaderAsString(const ClientRequest& request);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLIENT_REQUEST_H_
