// Copyright the libvarnelo authors.
//
// rpc::ClientConnection: one TCP or TLS connection of a socket client
// (rpc::Client) to one target. The client makes it on the first request
// for a connection key and hands it every request for that key; the
// connection resolves and connects on demand, writes everything queued in
// one gather write, reads and checks each response frame, completes the
// request of its call id, times requests out, watches for keep-alives, and
// after a failure drains, fails its requests and reconnects with a
// doubling back-off on the next request.
//
// States (counted in the gauge array "/rpc_client/connection_state"):
//
//   INITIALIZED --request--> CONNECTING --connected--> IDLE <--> ACTIVE
//   any of those --Reset--> DRAIN_FOR_RESET --drained--> WAIT_FOR_RECONNECT
//   WAIT_FOR_RECONNECT --request after the back-off--> CONNECTING
//   any but CLOSED --Close--> DRAIN_FOR_CLOSE --drained--> CLOSED
//
// A reset or close never fails requests itself: it closes the channel and
// waits until the handler of every asynchronous operation it started has
// run (the drain), then fails every queued and in-flight request with its
// reason. So a completion of a replaced channel never reaches its
// successor, and every handler that runs finds its own channel; handlers
// also carry the channel's generation and check it. Each request leaves
// the request table before its callback is called, so it is completed
// exactly once whatever order completions, time-outs and resets come in.
//
// Everything the peer sends is checked before it is acted on: a record
// marker's lengths are bounded before anything is allocated, checksums
// and headers are verified (ParseRpcResponse), and a malformed frame or a
// response for a call id the connection did not send resets this
// connection and nothing else.
//
// A frame's header and message are read before its data: the call id
// tells whether the request's data sink (net/response_data_sink.h) takes
// the data of a final answer into memory of its own, shown to it in parts
// of at most kSinkStepSize as they arrive (what the socket already holds
// is read at once, without a trip through the loop, on a channel whose
// bytes travel bare), or a pool buffer does. While a sink's
// memory is being read into, its request is not failed from here (a
// cancellation waits for the answer, a time-out or reset for the read to
// return), so the memory is never written after the request has ended.
//
// A request may also be written on its caller's thread (WriteDirectly):
// a wake-up of the loop costs about as much as the whole round trip on
// loopback. Only a connection that is idle, with nothing queued or being
// written, takes it, so requests never overtake those queued before them;
// and only over a channel whose bytes travel bare, because a blocking
// write beside the loop's pending read would share a TLS object. The
// request goes into the direct-written list before its first byte leaves,
// so the loop, which takes that list over before it looks a call id up,
// fails or completes it like any other. The loop learns of the write only
// when it must: the writer wakes it after a failed write, or when the loop
// found requests queued behind the write.
//
// Thread-safety: every method runs on the owning client's loop thread,
// except WriteDirectly (any thread), which touches only what direct_mu_
// guards and the channel, OnEndpointStateChange, GetLocalPort and Describe
// (any thread), which touch only the descriptors (descriptors_mu_) and post
// the rest to the loop, and GetUtilization and the state getters
// (atomics). Callbacks run on the loop thread with no lock held.

#ifndef VARNELO_NET_CLIENT_CONNECTION_H_
#define VARNELO_NET_CLIENT_CONNECTION_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/expected.h"
#include "base/thread_annotations.h"
#include "metrics/utilization_monitor.h"
#include "net/abstract_socket_channel.h"
#include "net/buffer_view.h"
#include "net/clock_timer.h"
#include "net/endpoint_subscriber.h"
#include "net/response_data_sink.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo::rpc {

class Client;
class ClientRequest;
class EndpointMonitor;
class MonitoredEndpoint;
class SSLOptions;

// Spreads call ids over every slot of a hash table whatever their common
// factors: a socket client of a multi-client only sees call ids of one
// residue modulo the number of clients.
struct CallIdHash {
  size_t operator()(uint32_t call_id) const {
    return static_cast<size_t>((uint64_t{call_id} * 0x9E3779B97F4A7C15ull) >>
                               32);
  }
};

class ClientConnection : public EndpointSubscriber,
                         public std::enable_shared_from_this<ClientConnection> {
 public:
  enum State : int32_t {
    INITIALIZED = 0,
    CONNECTING = 1,
    IDLE = 2,
    ACTIVE = 3,
    DRAIN_FOR_RESET = 4,
    DRAIN_FOR_CLOSE = 5,
    CLOSED = 6,
    WAIT_FOR_RECONNECT = 7,
  };
  static const char* StateName(State state);

  // How long requests may be in flight without a response or keep-alive.
  static constexpr int64_t kKeepAliveTimeoutNanos = 15 * int64_t{1000000000};
  static constexpr int64_t kInitialBackoffNanos = 1000000000;

  // Runs on `io_context`, the loop of `client`. The connection shares the
  // loop: an endpoint monitor may hold it a moment after the client has
  // gone, and its timers and socket must not outlive their loop. `client`
  // outlives the connection's work on the loop. `endpoint_monitor` must
  // not be null.
  ClientConnection(const TargetDescriptor& target,
                   std::shared_ptr<asio::io_context> io_context,
                   int64_t connect_timeout_ns, int64_t max_backoff_ns,
                   std::shared_ptr<SSLOptions> ssl_options,
                   std::shared_ptr<EndpointMonitor> endpoint_monitor,
                   Client* client);
  // Only in CLOSED (internal check).
  ~ClientConnection() override;

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Queues the request and connects, writes or fails it as the state
  // demands. A call id already queued or in flight here is refused: the
  // new request fails at once.
  void EnqueueRequest(const std::shared_ptr<ClientRequest>& request);

  // Any thread: writes the request on the calling thread when the
  // connection is idle and its bytes travel bare; its deadline must have
  // started (ClientRequest::RequestSent). False when the connection did not
  // take it: hand it to EnqueueRequest on the loop then.
  bool WriteDirectly(const std::shared_ptr<ClientRequest>& request)
      EXCLUDES(direct_mu_);

  // Resets the connection when it holds a request under one of these call
  // ids, which other connections received responses for.
  void FailUnknownResponses(const std::vector<uint32_t>& call_ids);
  // The first request past its deadline resets the connection; cancelled
  // requests fail with CANCELLED.
  void CheckRequestTimeouts();
  // Resets the connection when requests are in flight and neither a
  // response nor a keep-alive came for kKeepAliveTimeoutNanos.
  void CheckKeepAlive();
  // Unused since `time_ns` (coarse monotonic) and nothing queued or in
  // flight.
  bool IsIdleSince(int64_t time_ns) const;
  void CloseInactive();

  // Begin a drain that ends in WAIT_FOR_RECONNECT or CLOSED and fails every
  // request with `type` and `reason`. A reset during a drain is ignored;
  // a close always wins over a pending reset.
  void Reset(pbrpc::ErrorType type, const std::string& reason);
  // Reset after a failed connect or handshake: AUTH_FAILED with the TLS
  // reason for a TLS failure, NETWORK_ERROR otherwise.
  void ResetAfterFailedConnect(const std::error_code& error);
  void Close(pbrpc::ErrorType type, const std::string& reason);

  State state() const { return state_.load(std::memory_order_acquire); }
  bool IsClosing() const;
  bool IsFullyClosed() const { return state() == CLOSED; }
  bool IsInDrainState() const;

  void RefreshUtilization() { utilization_.Refresh(); }
  int64_t GetUtilization() const { return utilization_.GetUtilization(); }

  // "target(remote{host:port} local{...} real_remote{...} filehandle{...})".
  std::string Describe() const EXCLUDES(descriptors_mu_);
  // "host:port" of the target.
  const std::string& HostAndPort() const { return host_and_port_; }
  // Completed connects; for tests and status.
  int64_t generation() const { return generation_; }

  // EndpointSubscriber: any thread; the reset is posted to the loop.
  void OnEndpointStateChange(bool alive, bool restarted) noexcept override;
  Expected<uint16_t> GetLocalPort() override EXCLUDES(descriptors_mu_);

 private:
  struct Descriptors {
    Expected<std::string> local_address;
    Expected<uint16_t> local_port;
    Expected<std::string> remote_address;
    Expected<uint16_t> remote_port;
    Expected<std::string> file_handle;
  };

  void SetState(State state);
  // IDLE, and open to direct writes when the channel allows them.
  void BecomeIdle() EXCLUDES(direct_mu_);
  // Takes the requests written on callers' threads into the request table
  // as in flight; before anything looks at the table or the sets. Looks at
  // the list only when its flag is set, unless `look_under_lock`.
  void AdoptDirectWrites(bool look_under_lock = false) EXCLUDES(direct_mu_);
  // After a direct write: its failure, or requests queued behind it.
  void AfterDirectWrite(int64_t generation, const std::error_code& error,
                        bool write_wanted);
  void DoProcess();
  void Connect();
  void PostResolve(const std::error_code& error,
                   const asio::ip::tcp::resolver::results_type& results,
                   int64_t resolve_start_ns, int64_t generation);
  void OnConnectTimeout(const std::error_code& error, int64_t generation);
  void PostConnect(const std::error_code& error, int64_t connect_start_ns,
                   int64_t generation);
  // Why monitoring could not be enabled; empty on success.
  std::string EnableConnectionMonitoring();

  void SendRequest();
  void PostWrite(const std::error_code& error, size_t requests_written,
                 int64_t bytes, int64_t generation);
  // Takes the next record marker from the read-ahead, reading more first
  // when it holds less than a marker.
  void ReadRecordMarker();
  void PostReadRecordMarker(const std::error_code& error, size_t bytes_read,
                            int64_t generation);
  size_t ReadAheadBytes() const { return read_ahead_end_ - read_ahead_begin_; }
  // Copies what the read-ahead holds of `parts` into them and lists what
  // is still to be read of each in `rest`.
  void TakeFromReadAhead(std::initializer_list<BufferView*> parts,
                         AbstractSocketChannel::ReadBufferList* rest);
  // Handles a failed or stale read of a frame's parts; true when it did
  // (the frame is dropped).
  bool ReceiveFailed(const std::error_code& error, int64_t generation);
  void PostReadHeaderAndMessage(const std::error_code& error,
                                int64_t generation);
  // Reads the data of the frame whose header is parsed: into the memory of
  // the request's data sink when it takes it, else into a pool buffer.
  void ReceiveData(int64_t generation);
  void ReadDataStep(int64_t generation);
  // Reads into the sink's memory, without waiting, what the socket already
  // holds of the frame's data (up to kMaxDataTakenPerTurn), and shows it
  // to the sink part by part.
  void TakeArrivedSinkData();
  void PostReadDataStep(const std::error_code& error, int64_t generation,
                        int64_t step);
  using RequestTable =
      std::unordered_map<uint32_t, std::shared_ptr<ClientRequest>, CallIdHash>;
  // The entry of `call_id` in request_table_, after adopting the requests
  // written directly; end() when the call id is unknown.
  RequestTable::iterator LookUpRequest(uint32_t call_id);
  // The request of `call_id` when it has been written and not answered.
  ClientRequest* FindRequestInFlight(uint32_t call_id);
  void PostReadMessage(const std::error_code& error, int64_t generation);
  void HandleResponse(const pbrpc::RPCHeader& header, int64_t receive_time_ns);
  // False when reading must stop (the connection was reset).
  bool HandleUnknownResponse(const pbrpc::RPCHeader& header);
  void ClearReceiveViews();

  void FailRequest(uint32_t call_id, pbrpc::ErrorType type,
                   const std::string& message);
  void FailAllRequests(pbrpc::ErrorType type, const std::string& message);

  void RegisterAsyncOperation(int count);
  void UnregisterAsyncOperation();
  void ScheduleDrain();
  void PostDrain();
  void PrepareReconnect();
  void CreateChannel() EXCLUDES(descriptors_mu_);
  void CancelPendingOperations();
  void Unsubscribe();
  void SetDescriptors(const std::string& reason) EXCLUDES(descriptors_mu_);
  // The monitored endpoint's TCP information for this connection, or
  // `fallback`.
  std::string TcpInformation(const std::string& fallback);
  std::string RequestCounts() const;

  void BeginBusy(bool* flag);
  void EndBusy(bool* flag);

  Client* const client_;
  // Before every I/O object here: destroyed after them.
  const std::shared_ptr<asio::io_context> io_context_;
  const std::string target_name_;
  const std::string host_;
  const std::string port_;
  const std::string host_and_port_;
  const bool traffic_encryption_;
  const int64_t connect_timeout_ns_;
  const int64_t max_backoff_ns_;
  const std::shared_ptr<SSLOptions> ssl_options_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;

  std::atomic<State> state_{INITIALIZED};
  int32_t num_async_operations_ = 0;
  bool drain_scheduled_ = false;
  // One more after every drain that replaced the channel.
  int64_t generation_ = 0;
  // The channel's number (net/connection_epoch.h), which its answers
  // carry; taken when its first answer arrives, 0 before.
  int64_t connection_number_ = 0;
  // What its answers had read when they left (ConnectionEpoch::answered),
  // made anew with every channel.
  std::shared_ptr<std::atomic<int64_t>> answered_ =
      std::make_shared<std::atomic<int64_t>>(0);
  pbrpc::ErrorType reset_type_ = pbrpc::NETWORK_ERROR;
  std::string reset_reason_;

  asio::ip::tcp::resolver resolver_;
  ClockTimer connect_timer_;
  // Shared with a direct writer, which may still be in its blocking write
  // when the loop replaces the channel.
  std::shared_ptr<AbstractSocketChannel> channel_;
  // Whether the connected channel carries bare bytes, so that a blocking
  // write may run beside the loop's pending read.
  bool bare_channel_ = false;
  // Why no channel could be made (TLS set-up); empty with a channel.
  std::string channel_error_;
  pbrpc::ErrorType channel_error_type_ = pbrpc::NETWORK_ERROR;
  bool has_endpoint_ = false;
  asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<MonitoredEndpoint> monitored_endpoint_;
  // The service start time of monitored_endpoint_'s newest ping answer
  // (0: none or not monitored).
  int64_t PingedRun() const;

  int64_t backoff_ns_ = kInitialBackoffNanos;
  int64_t connect_start_ns_ = 0;
  int64_t reconnect_time_ns_ = 0;
  int64_t last_used_ns_;
  int64_t keep_alive_time_ns_;

  RequestTable request_table_;
  std::deque<uint32_t> requests_to_send_;
  std::vector<uint32_t> requests_being_written_;
  // Hold the frames of the write in progress.
  std::vector<std::shared_ptr<ClientRequest>> writing_;
  AbstractSocketChannel::WriteBufferList write_buffers_;
  std::set<uint32_t> pending_calls_;

  // Responses are read in chunks of up to this size, each read taking a
  // small frame whole with its marker (one read instead of two), and a
  // large one's first bytes; the rest of a large frame goes straight into
  // its own buffers. There is room for the answer to a read of a few
  // blocks with its header: such an answer arrives in one read, not in a
  // read of its first bytes and another of the rest.
  static constexpr size_t kReadAheadSize = 16 * 1024;
  // Bytes read past the frame in hand: read_ahead_[begin, end) are the
  // next frames' first bytes.
  std::array<char, kReadAheadSize> read_ahead_{};
  size_t read_ahead_begin_ = 0;
  size_t read_ahead_end_ = 0;
  BufferView receive_hdr_;
  BufferView receive_msg_;
  BufferView receive_data_;
  // The frame in hand: its parsed header once header and message are in,
  // its data length, and how much of its data has arrived.
  pbrpc::RPCHeader receive_header_;
  uint32_t receive_data_length_ = 0;
  int64_t receive_data_received_ = 0;
  // A sink is shown the data in parts of this size as they arrive.
  static constexpr int64_t kSinkStepSize = int64_t{128} << 10;
  // What one turn of the loop reads without waiting, so that one
  // connection's large answer does not hold a loop that others share.
  static constexpr int64_t kMaxDataTakenPerTurn = int64_t{4} << 20;
  // The sink whose memory receive_data_ is, and the call id it belongs to:
  // that request is not failed from here while its data is being read.
  ResponseDataSink* receive_sink_ = nullptr;
  std::optional<uint32_t> receive_sink_call_id_;

  UtilizationMonitor utilization_;
  bool busy_connecting_ = false;
  bool busy_writing_ = false;
  bool busy_reading_ = false;

  struct DirectWrite {
    std::shared_ptr<ClientRequest> request;
    int64_t written_ns;  // coarse monotonic
  };
  Mutex direct_mu_;
  // Set by the loop while the connection is idle and may take a direct
  // write; cleared by the loop before it writes or leaves IDLE.
  bool direct_open_ GUARDED_BY(direct_mu_) = false;
  bool direct_writing_ GUARDED_BY(direct_mu_) = false;
  // The loop found requests to write while a direct write ran.
  bool write_wanted_ GUARDED_BY(direct_mu_) = false;
  std::shared_ptr<AbstractSocketChannel> direct_channel_ GUARDED_BY(direct_mu_);
  int64_t direct_generation_ GUARDED_BY(direct_mu_) = 0;
  // monitored_endpoint_ while direct_channel_ is set, for the run a direct
  // write leaves under.
  std::shared_ptr<MonitoredEndpoint> direct_endpoint_ GUARDED_BY(direct_mu_);
  std::vector<DirectWrite> direct_written_ GUARDED_BY(direct_mu_);
  // Whether direct_written_ may hold requests: the loop's cheap test.
  std::atomic<bool> has_direct_written_{false};

  mutable ReaderWriterMutex descriptors_mu_;
  Descriptors descriptors_ GUARDED_BY(descriptors_mu_);
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLIENT_CONNECTION_H_
