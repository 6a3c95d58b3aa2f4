// Copyright the libvarnelo authors.
//
// rpc::PingServiceClient: service pings over UDP. A ping is one request of
// the ping service (interface 10001, procedure 1) framed exactly like a
// request over TCP (record marker, checksummed header, checksummed
// pbrpc::ServicePingRequest) and sent as one datagram; the service answers
// with one datagram holding a pbrpc::ServicePingResponse in the same
// framing. Pings and answers are matched by a token that the client
// invents and the service echoes:
//
//   <host>-<port>;<monotonic nanoseconds of SendPing>
//
// An answer that arrives within 15 s calls the ping's callback with the
// time the ping was registered and the service's start time, which lets
// the endpoint monitor see both life and restarts.
//
// The token alone identifies the answer: a service may answer from any
// address of its host, and with or without checksum records. Of the answer
// only the header's message type, the token and the service start time
// are used; its checksums, call id, data length, marker version, sender
// and remote time are not examined. Answers come from the network and are
// untrusted all the same: a datagram is used only when it fits in the
// receive buffer, its marker's header and message lengths fit in what was
// received, both parts parse, the header is a successful response and the
// token is one that this client sent and still waits for. Everything else
// is dropped without effect.
//
//   PingServiceClient client(asio_service);
//   client.SendPing("192.0.2.7", 7861, [](long sent_ms, long started_ms) {
//     ...  // on an I/O thread
//   });
//   client.DropPingsOlderThan(15000);
//
// Thread-safety: SendPing and DropPingsOlderThan may be called from any
// thread. Completions and callbacks run on the I/O service's threads; one
// receive is outstanding at a time, so callbacks never run concurrently
// with each other. The client holds its I/O service, whose threads run
// until the destructor returns.

#ifndef VARNELO_NET_PING_SERVICE_CLIENT_H_
#define VARNELO_NET_PING_SERVICE_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/ip/udp.hpp>

#include "threads/concurrent_hashmap.h"
#include "threads/concurrent_queue.h"
#include "threads/reference_count.h"

namespace varnelo::rpc {

class AsioService;

class PingServiceClient {
 public:
  // Both buffers; a ping and its answer are each one datagram below this.
  static constexpr int64_t kPingBufferSize = 65536;
  // Answers older than this are counted and dropped.
  static constexpr int64_t kMaxPingAgeNanos = 15000000000;
  static constexpr uint32_t kPingInterfaceId = 10001;
  static constexpr uint32_t kPingProcId = 1;

  using Callback = std::function<void(long, long)>;

  // One outstanding ping.
  struct PingRequest {
    // NowRealtimeMillis when the ping was registered.
    int64_t sent_time_ms_ = 0;
    // Called with sent_time_ms_ and the answer's service start time.
    Callback callback_;
  };

  // A client that opens no socket and must not be asked to send.
  PingServiceClient();
  // Opens a UDP socket on the service's I/O context (IPv6 any-address, or
  // IPv4 where the host has no IPv6) and starts receiving. An empty
  // pointer makes the client above. Throws std::system_error when no
  // socket can be opened.
  explicit PingServiceClient(std::shared_ptr<AsioService> asio_service);
  // Cancels and closes the socket, waits for the receive loop and for the
  // send in flight to end, then drops outstanding pings without calling
  // them back.
  ~PingServiceClient();

  PingServiceClient(const PingServiceClient&) = delete;
  PingServiceClient& operator=(const PingServiceClient&) = delete;

  // Registers and queues one ping to a numeric IPv4 or IPv6 address (an
  // IPv6 address may carry a "%" scope); throws std::system_error with
  // EINVAL for anything else, registering nothing. `cb` must not be empty
  // (internal check). The callback runs later on an I/O thread, at most
  // once, and never for a ping that is dropped.
  void SendPing(const std::string& host, uint16_t port, Callback cb);

  // Forgets every ping registered more than `age_ms` ago; their callbacks
  // are destroyed without being called.
  void DropPingsOlderThan(int64_t age_ms);

  // Builds the datagram of one ping in send_buffer_ and returns its size.
  // Only the sending path calls it (see send_in_progress_).
  int32_t SerializePing(const std::string& token);

  bool has_socket() const { return socket_ != nullptr; }
  // The socket's local port; 0 without a socket.
  uint16_t local_port() const;
  // Pings registered and neither answered nor dropped.
  int64_t outstanding_pings() const { return ping_requests_.size(); }
  // Datagrams that settled no ping: short, malformed, not a successful
  // answer, with an unknown or unusable token, or too late.
  int64_t ignored_responses() const { return ignored_responses_.load(); }

 private:
  static void SetPingRequest(PingRequest* request, Callback cb);
  static bool IsOlderThan(const PingRequest& request, int64_t cutoff_ms);

  // Sends the next queued ping unless a send is in flight.
  void SendNextPing();
  // The same for the holder of send_in_progress_, which it passes on to
  // the send it starts or lets go when the queue is empty.
  void SendNextPingHoldingFlag();
  // Runs `task` on the socket's strand; false when it did not run within
  // the shutdown wait (the I/O context no longer runs).
  bool RunOnStrandAndWait(std::function<void()> task);
  void HandleSendCompletion(const asio::ip::udp::endpoint& endpoint,
                            const std::error_code& error,
                            size_t bytes_transferred);
  void StartReceive();
  // False ends the receive loop.
  bool HandleResponse(const std::error_code& error, size_t bytes_received);
  // Reads the answer in receive_buffer_; false when the datagram does not
  // parse as a successful answer within the bytes received.
  bool ParseAnswer(size_t bytes_received, std::string* token,
                   int64_t* service_start_ms) const;

  std::shared_ptr<AsioService> asio_service_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  // Written only by the receive in flight and read by its completion.
  asio::ip::udp::endpoint sender_endpoint_;
  std::unique_ptr<char[]> send_buffer_;
  std::unique_ptr<char[]> receive_buffer_;
  ConcurrentQueue<std::pair<asio::ip::udp::endpoint, std::string>> send_queue_;
  // Pings pushed and not yet popped. Read after send_in_progress_ is
  // cleared, so that a ping pushed while the sender was about to stop is
  // still sent.
  std::atomic<int64_t> queued_{0};
  // True while one datagram is being sent; only its holder touches
  // call_counter_ and send_buffer_.
  std::atomic<bool> send_in_progress_{false};
  ReferenceCount receive_references_;
  ConcurrentHashmap<std::string, PingRequest> ping_requests_;
  int32_t call_counter_ = 1;
  std::atomic<int64_t> ignored_responses_{0};
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_PING_SERVICE_CLIENT_H_
