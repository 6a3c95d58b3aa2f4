// Copyright the libvarnelo authors.
//
// rpc::ConnectionHandle: one logical connection of the multi-core client to
// one target. It owns a transport and drives it: connects, keeps the
// requests that wait to be sent (requests_to_send_) and those in flight
// (request_table_, by call id), matches each received response to its
// request, times requests out, watches for a silent peer, reacts to the
// endpoint monitor, and after every failure resets the transport, fails
// what was queued or in flight, and reconnects after a growing delay (1, 2,
// 4 ... s up to a cap, counted from the start of the last attempt; back to
// 1 s after a successful connect).
//
// States (also the indices of "/rpc_client/refactored_connection_state"):
//
//   INITIALIZED --Connect--> CONNECTING --connected--> ALIVE
//   CONNECTING, ALIVE --failure--> WAIT_FOR_RECONNECT --delay--> CONNECTING
//   any but CLOSED --Close--> WAIT_FOR_CLOSE --transport closed--> CLOSED
//
// CLOSED is final, and once WAIT_FOR_CLOSE is reached only CLOSED follows.
// Requests that arrive before the connection is alive wait in the queue;
// those that arrive while it waits to reconnect or closes fail at once.
//
// Completion: every request handed to SendRequest ends exactly once through
// its callback. Whoever removes a request from the queue (TryPop) or from
// the table (Erase, UpdateAndMaybeErase) completes it; nobody else touches
// it afterwards. So a response, a time-out and a reset that race for one
// request complete it once, in whichever order they run.
//
// Generations: every reset gives the transport a new generation, and every
// transport callback carries the generation it belongs to. Callbacks of an
// older generation (a connect that was overtaken, a send or read error of a
// replaced channel, a response on it) change nothing. Deferred work (the
// reconnect timer, the endpoint monitor's verdicts, time-outs) checks by
// state and generation that what it was meant for is still there.
//
// Thread-safety: every public method may be called from any thread. mutex_
// guards the state transitions, the monitored endpoint and the back-off; it
// is held only for those decisions, never while the handle resets, fails
// requests, sends, calls its transport, the endpoint monitor or a request's
// callback. The table and the queue lock themselves. The handle is always
// owned by a std::shared_ptr; the callbacks it hands to its transport hold
// a plain pointer, and the destructor waits for those still running
// (num_async_operations_).

#ifndef VARNELO_NET_CONNECTION_HANDLE_H_
#define VARNELO_NET_CONNECTION_HANDLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/endpoint_subscriber.h"
#include "net/request_queue.h"
#include "net/target_connection.h"
#include "net/target_descriptor.h"
#include "net/transport_interface.h"
#include "pbrpc/RPC.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/trace_log.h"
#include "util/logging/latency_log.h"

namespace varnelo {
class MessageSorter;
class RegisteredTimer;
}  // namespace varnelo

namespace varnelo::rpc {

class ClientRequest;
class EndpointMonitor;
class MonitoredEndpoint;

class ConnectionHandle : public std::enable_shared_from_this<ConnectionHandle>,
                         public EndpointSubscriber,
                         public TargetConnection {
 public:
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    ALIVE = 2,
    WAIT_FOR_CLOSE = 3,
    CLOSED = 4,
    WAIT_FOR_RECONNECT = 5,
  };

  // Interim responses of one request may be delivered on several receiving
  // threads while another thread ends the request (its final response, a
  // failure, a time-out). The gate holds the end back until the interim
  // deliveries under way have returned, so the callback never sees an
  // interim response after the end, nor two calls at once.
  struct InterimGate {
    Mutex mutex;
    int32_t delivering GUARDED_BY(mutex) = 0;
    // The end of the request, waiting for the last delivery to return.
    std::function<void()> completion GUARDED_BY(mutex);
  };

  struct RequestTableEntry {
    std::shared_ptr<ClientRequest> request;
    // Made on the first response of the request that needs ordering.
    std::shared_ptr<MessageSorter> sorter;
    // Made on the first interim response delivered.
    std::shared_ptr<InterimGate> gate;
  };

  // The request table finds a key's slot by the low bits of its hash. Call
  // ids come from one counter and are mostly consecutive: a hash that
  // leaves low bits constant (a shift) would crowd them into a fraction of
  // the slots and stripe locks, so the id is mixed over all 64 bits.
  struct RequestTableKeyHash {
    size_t operator()(uint32_t call_id) const;
  };
  using RequestTable =
      ConcurrentHashmap<uint32_t, RequestTableEntry, RequestTableKeyHash>;
  static constexpr size_t kRequestTableSlots = 256;
  static constexpr size_t kRequestTableStripes = 32;

  // A request table of this many entries makes the connection busy.
  static constexpr int64_t kBusyRequests = 100;
  // With requests in flight, this long without any message from the peer
  // makes the keep-alive check reset the connection.
  static constexpr int64_t kKeepAliveTimeoutNs = 15'000'000'000;

  // Asks the other connections of the owning client whether one of them
  // sent `call_id` (and makes that one reset itself); true when one did.
  // Arguments: call id, this connection's description, its debug
  // information, the response header as text.
  using OtherConnectionLookup = std::function<bool(
      uint32_t call_id, const std::string& received_on,
      const std::string& received_on_debug, const std::string& response)>;

  // `endpoint_monitor` may be empty (the connection is then not monitored);
  // `other_connections` may be empty (no other connection can hold a
  // request: an unknown response only counts as probably cancelled).
  // `close_callback` runs once when the connection becomes CLOSED.
  ConnectionHandle(const TargetDescriptor& target,
                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                   std::unique_ptr<TransportInterface> transport,
                   int64_t max_reconnect_backoff_s, int32_t send_batch_size,
                   bool inline_callbacks,
                   OtherConnectionLookup other_connections,
                   std::function<void()> close_callback);
  // Precondition: CLOSED (unless the transport was never set). Fails what
  // is left, waits up to 5 s for outstanding callbacks, then destroys the
  // transport.
  ~ConnectionHandle() override;

  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  // Starts connecting from INITIALIZED or WAIT_FOR_RECONNECT; does nothing
  // while connecting or closing. Any other state is a programming error.
  void Connect() EXCLUDES(mutex_);

  // TargetConnection.
  void Close(pbrpc::ErrorType error, const std::string& reason) override
      EXCLUDES(mutex_);
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override
      EXCLUDES(mutex_);
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_debug,
                          const std::string& response) override
      EXCLUDES(mutex_);
  bool IsBusy() override;
  std::string GetTargetString() override;
  bool IsIdleSince(int64_t steady_ns) override;
  void CloseInactive() override EXCLUDES(mutex_);
  bool IsClosed() override;
  void CheckKeepAlive() override EXCLUDES(mutex_);
  void CheckTimeouts() override EXCLUDES(mutex_);

  // EndpointSubscriber. Takes no lock and returns at once: the reaction
  // (a reset) runs on the timer pool, for the generation current now.
  void OnEndpointStateChange(bool alive, bool restarted) noexcept override;
  Expected<uint16_t> GetLocalPort() override;

  // Resets the connection after a failure of `generation` (-1: whatever is
  // current): fails every queued and in-flight request with `error` and
  // `reason` and reconnects after the back-off. Ignored while waiting to
  // reconnect or closing, and for a generation that is no longer current.
  void ResetGeneration(pbrpc::ErrorType error, const std::string& reason,
                       int64_t generation) EXCLUDES(mutex_);

  // One line naming the target and the addresses of both ends.
  std::string DescribeEndpoints();

  State state() const { return connection_state_.load(); }
  // The transport's generation after the last reset; 0 before any.
  int64_t reset_generation() const { return last_reset_generation_.load(); }
  // Requests filed under their call id and not yet answered or failed.
  int64_t requests_in_flight() const { return request_table_.size(); }
  // Owned by the handle; null only when it was never given one.
  TransportInterface* transport() const { return transport_.get(); }
  // The delay of the next reconnect before it is shortened by the time the
  // last attempt already took, in seconds.
  int64_t reconnect_backoff_s() const EXCLUDES(mutex_);

 private:
  // Changes the state, keeping the gauge in step; CLOSED is final and
  // WAIT_FOR_CLOSE leads only to CLOSED.
  void SetStateUnmutexed(State state) REQUIRES(mutex_);
  std::shared_ptr<MonitoredEndpoint> CopyMonitoredEndpoint() EXCLUDES(mutex_);

  // Transport callbacks.
  void PostResolve() EXCLUDES(mutex_);
  void PostConnect(TransportInterface::TransportError error,
                   const std::string& text, int64_t generation)
      EXCLUDES(mutex_);
  // The work after the transport's reset; runs without any lock, once both
  // AsyncReset has returned and its completion has run.
  void PostReset(pbrpc::ErrorType error, const std::string& reason)
      EXCLUDES(mutex_);
  void CloseHandler(pbrpc::ErrorType error, const std::string& reason)
      EXCLUDES(mutex_);
  void ReceiveHandler(TransportInterface::TransportError error,
                      const std::string& text, const BufferView& header,
                      const BufferView& message, const BufferView& data,
                      int64_t generation, int32_t response_number,
                      TraceLog* trace) noexcept EXCLUDES(mutex_);
  void SendHandler(const std::vector<unsigned int>& call_ids,
                   TransportInterface::TransportError error,
                   const std::string& text, int64_t generation,
                   int64_t sent_generation, int32_t remaining) EXCLUDES(mutex_);

  // Timer callbacks.
  void ReconnectAfterBackoff() EXCLUDES(mutex_);
  // Resets that must not run on the thread that asked for them (it holds
  // the endpoint monitor's or a connection pool's locks) run on the timer
  // pool, for the generation current when they were asked for.
  void ScheduleDeferredReset(int32_t what, uint32_t call_id);
  void RunDeferredReset() EXCLUDES(mutex_);

  // Sending.
  bool InternalSendRequest(std::shared_ptr<ClientRequest> request,
                           int32_t nr_sync_sends) EXCLUDES(mutex_);
  // Fails what is queued when the state no longer lets it be sent; closes
  // the window between a sender's look at the state and its push.
  void FailQueuedIfNotSendable() EXCLUDES(mutex_);

  // Failing. The request must be out of the table (and queue).
  void FailRequest(const std::shared_ptr<ClientRequest>& request,
                   pbrpc::ErrorType error, const std::string& reason);
  void FailInFlightRequest(const RequestTableEntry& entry,
                           pbrpc::ErrorType error, const std::string& reason)
      EXCLUDES(mutex_);
  void FailAllRequests(pbrpc::ErrorType error, const std::string& reason)
      EXCLUDES(mutex_);
  // Runs `complete` (the end of a request taken out of the table) now, or
  // when the interim deliveries of the request under way have returned.
  void CompleteAfterInterims(const RequestTableEntry& entry,
                             std::function<void()> complete);
  static bool DropIfCancelledOrTimedOut(RequestTableEntry* entry,
                                        int64_t now_ms, bool* dropped);

  // Receiving.
  // Delivers one response of `request`: an interim one leaves the request
  // in the table, a final one removes it (unless a failure or time-out did
  // first, which then completed it).
  void ProcessOrderedResponse(bool interim, uint32_t call_id,
                              const pbrpc::RPCHeader& header,
                              const BufferView& message, const BufferView& data,
                              const std::shared_ptr<ClientRequest>& request,
                              int64_t received_ns) EXCLUDES(mutex_);
  void HandleUnknownResponse(uint32_t call_id, const pbrpc::RPCHeader& header,
                             int64_t generation) EXCLUDES(mutex_);

  std::atomic<State> connection_state_{INITIALIZED};
  // Written under mutex_ after each reset; read anywhere.
  std::atomic<int64_t> last_reset_generation_{0};
  const std::string target_;
  mutable Mutex mutex_;
  RequestTable request_table_;
  RequestQueue<std::shared_ptr<ClientRequest>> requests_to_send_;
  std::atomic<int64_t> requests_between_to_send_and_request_table_{0};
  const int64_t max_reconnect_backoff_s_;
  const int32_t send_batch_size_;
  const bool inline_callbacks_;
  int64_t last_connect_attempt_s_ GUARDED_BY(mutex_) = -1;
  int64_t reconnect_backoff_s_ GUARDED_BY(mutex_) = 1;
  std::atomic<int64_t> last_send_ns_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_ GUARDED_BY(mutex_);
  // The alive channel's number (net/connection_epoch.h), which its answers
  // carry: taken before it turns ALIVE, 0 from its reset on. Written under
  // mutex_.
  std::atomic<int64_t> connection_number_{0};
  std::atomic<int64_t> last_receive_ns_;
  std::unique_ptr<TransportInterface> transport_;
  std::shared_ptr<RegisteredTimer> connect_timer_;
  // The generation the pending reconnect was scheduled for.
  int64_t backoff_generation_ GUARDED_BY(mutex_) = -1;
  std::shared_ptr<RegisteredTimer> deferred_reset_timer_;
  // What the deferred reset is to do (0: nothing), the call id it names and
  // the generation it was asked for.
  std::atomic<int32_t> pending_deferred_reset_{0};
  std::atomic<uint32_t> deferred_call_id_{0};
  std::atomic<int64_t> deferred_reset_generation_{-1};
  std::atomic<int64_t> last_tcp_statistics_refresh_ns_{0};
  const bool is_rdma_;
  std::atomic<bool> sending_{false};
  std::atomic<int32_t> num_sending_{0};
  std::atomic<int32_t> num_async_operations_{0};
  // Where the transport writes the generation of a reset in progress, and
  // the meeting point of AsyncReset's return and its completion: the second
  // of the two runs PostReset. One reset is in progress at a time (only
  // CONNECTING and ALIVE reset, and only PostReset leaves the reset).
  int64_t transport_generation_ = 0;
  std::atomic<int32_t> reset_arrivals_{0};
  LatencyLog latency_log_;
  const OtherConnectionLookup other_connections_;
  std::function<void()> close_callback_ GUARDED_BY(mutex_);
};

std::ostream& operator<<(std::ostream& os, ConnectionHandle& handle);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CONNECTION_HANDLE_H_
