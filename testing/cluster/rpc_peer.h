// Copyright the libvarnelo authors.
//
// RpcPeer: the test cluster's RPC service. It listens on loopback for RPC
// frames over TCP and, given a certificate and key, over TLS, and for ping
// datagrams over UDP; it checks every frame with its own framing and
// checksum code, answers each request from the handler that the test
// registered for its (interface id, procedure id), and misbehaves on demand
// (Faults). A test runs it in-process on its own I/O threads; the program
// varnelo_test_cluster runs the same class as a child process.
//
//   RpcPeer peer(PeerOptions{});
//   peer.Register<pbrpc::ServicePingRequest>(10001, 1,
//       [](const pbrpc::ServicePingRequest& request, const Call&) {...});
//   peer.Start();
//   ... connect to 127.0.0.1:peer.tcp_port() ...
//   peer.SetFaults({.delay = std::chrono::milliseconds(200)});
//
// Requests without a handler are answered INVALID_INTERFACE_ID, or
// INVALID_PROC_ID when the interface has other procedures. A signed request
// whose signature does not check out against the access keys given with
// AddAccessKey is answered AUTH_FAILED. The ping procedure (10001, 1) is
// registered from the start and answers with the token and the time the
// peer was (last) started, over UDP and TCP alike.
//
// Thread-safety: all methods may be called from any thread except that
// Start, Stop and the destructor must not run concurrently with each other.
// Handlers run possibly several at once, one at a time per connection: on
// the connection's own receiving thread (a TCP connection, while fewer
// than kMaxReceivingThreads have one), else on the peer's I/O threads. A
// handler that blocks holds up its connection, and where it runs on an
// I/O thread that thread too, so delays belong in Faults rather than in
// handlers.

#ifndef VARNELO_TESTING_CLUSTER_RPC_PEER_H_
#define VARNELO_TESTING_CLUSTER_RPC_PEER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "faults.h"
#include "frame.h"
#include "peer_state.h"

namespace asio {
class io_context;
}  // namespace asio

namespace varnelo::cluster {

inline constexpr uint32_t kPingInterfaceId = 10001;
inline constexpr uint32_t kPingProcId = 1;

struct PeerOptions {
  std::string address = "127.0.0.1";
  // 0 picks a free port at the first Start; later starts reuse it.
  uint16_t tcp_port = 0;
  bool udp = true;
  // 0: the TCP port's number where it is free (clients ping a service on
  // the port they connect to), else any.
  uint16_t udp_port = 0;
  // Pings are taken on the TCP port's number (udp_port is then ignored),
  // where a client that knows only the service's address sends them.
  bool udp_on_tcp_port = false;
  // TLS listens only when both files are given.
  std::string certificate_chain_file;  // PEM, server certificate first
  std::string private_key_file;        // PEM
  uint16_t tls_port = 0;
  // Threads of the event loops that run timers, the rest of large answers,
  // TLS connections and the plain ones beyond kMaxReceivingThreads;
  // connections are spread over them.
  int io_threads = 2;
  FrameLimits limits;
};

class RpcPeer {
 public:
  explicit RpcPeer(PeerOptions options);
  ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  // Binds and starts serving; a peer started again after Stop binds the
  // same ports and reports a new service start time, as a restarted
  // service would. Throws std::system_error when a port cannot be bound
  // and asio's errors for unusable certificate files.
  void Start();
  // Closes listeners and every connection (without a reset) and stops the
  // I/O threads. Handlers, keys and faults stay.
  void Stop();
  bool running() const { return !threads_.empty(); }

  uint16_t tcp_port() const { return options_.tcp_port; }
  uint16_t tls_port() const { return options_.tls_port; }
  uint16_t udp_port() const { return options_.udp_port; }
  int64_t service_start_ms() const { return state_->service_start_ms(); }

  void Register(uint32_t interface_id, uint32_t proc_id, Handler handler);
  // A handler on the parsed request message; a message that does not parse
  // is answered INVALID_ARGUMENTS without calling it.
  template <typename Request>
  void Register(uint32_t interface_id, uint32_t proc_id,
                std::function<Reply(const Request&, const Call&)> handler) {
    Register(interface_id, proc_id,
             [handler = std::move(handler)](const Call& call) {
               Request request;
               if (!request.ParseFromString(call.message)) {
                 return Reply::Error(pbrpc::INVALID_ARGUMENTS,
                                     "request message does not parse");
               }
               return handler(request, call);
             });
  }
  // From now on, the data of each frame is checksummed chunk by chunk as
  // it arrives, as `layout_for` says from the frame's unchecked header and
  // message (see chunk_crcs.h); handlers find the checksums in
  // Call::chunk_crcs.
  void SetChunkLayoutFor(ChunkLayoutFor layout_for);
  // Answers with the request's message and data unchanged.
  void RegisterEcho(uint32_t interface_id, uint32_t proc_id);

  void AddAccessKey(std::string key_id, std::string secret);

  // Scripted answers, for tests of retries and redirects. The next requests
  // of the method (interface id, proc id) take the scripted replies one
  // each, in order, ahead of the handler; once they are used up, the
  // standing reply (when set) answers every request, else the handler does.
  // A reply of Reply::Pass() lets the handler answer, Reply::Pass()
  // .WithDelay(d) lets it answer d late:
  //
  //   peer.Script(11001, 1, {Reply::Error(pbrpc::ERRNO, "busy",
  //                                       pbrpc::POSIX_ERROR_EAGAIN),
  //                          Reply::Redirect("direct:127.0.0.1:7000"),
  //                          Reply::Pass().WithDelay(milliseconds(300)),
  //                          Reply::None()});
  //   peer.SetStandingReply(11001, 1, Reply::Error(pbrpc::TIMEOUT, "slow"));
  //   ... peer.requests_for(11001, 1) counts the attempts that arrived.
  //
  // Scripts apply to signed requests only after the signature checks out;
  // a method without handler may be scripted too.
  void Script(uint32_t interface_id, uint32_t proc_id,
              std::vector<Reply> replies);
  // Unset with std::nullopt.
  void SetStandingReply(uint32_t interface_id, uint32_t proc_id,
                        std::optional<Reply> reply);
  // Drops every script and standing reply.
  void ClearScripts();
  size_t scripted_left(uint32_t interface_id, uint32_t proc_id) const {
    return state_->scripted_left(interface_id, proc_id);
  }
  // Requests of the method received so far, answered or not.
  int64_t requests_for(uint32_t interface_id, uint32_t proc_id) const {
    return state_->requests_for(interface_id, proc_id);
  }

  void SetFaults(const Faults& faults);
  Faults faults() const;
  // 0 sends none. Open connections follow the new interval at once.
  void SetKeepAliveInterval(std::chrono::milliseconds interval);

  // Resets every connection accepted so far, as a crashing service would;
  // one the kernel holds but the peer has not accepted yet is spared.
  void ResetConnections();
  // A new run of the service without a restart of the peer (a crash in
  // place): pings answer a start time later than every earlier one.
  void BeginNewRun();
  size_t open_connections() const { return state_->open_connections(); }
  PeerStats stats() const { return state_->stats(); }

 private:
  class Listeners;

  void RegisterPing();

  PeerOptions options_;
  const std::shared_ptr<PeerState> state_;
  // One event loop per I/O thread: a connection lives on one of them, so
  // that the thread woken by its socket runs its handlers instead of
  // handing them to another.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::unique_ptr<Listeners> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_RPC_PEER_H_
