// Copyright the libvarnelo authors.
//
// rpc::Client: one socket client of the default network client. It owns a
// worker thread ("V-rpc-wrk" and the client's index) with its own asio
// event loop, a queue of requests waiting for that thread, and the TCP or
// TLS connections (rpc::ClientConnection) that the thread opens, one per
// connection key, on first use. Every check interval the thread checks its
// connections for unknown responses, idleness, missing keep-alives,
// time-outs and cancellations.
//
//   rpc::Client client(connect_s, 10, linger_s, ssl_options, "V-rpc-wrk0",
//                      endpoint_monitor, nullptr);
//   client.Start();
//   client.SendRequest(request);  // completes through its callback
//   client.Stop();
//
// Every request that SendRequest accepts has its callback called exactly
// once, on the worker thread, with no lock of the client held; the call
// layer may send again from inside it.
//
// A request for an idle connection is written on the caller's thread
// (ClientConnection::WriteDirectly) instead of waking the worker thread,
// when nothing waits in the queue before it and the caller is no worker
// thread itself; the response is still read and completed on the worker
// thread. Such a caller may block in the write while the peer is slow to
// read, until the connection's keep-alive or time-out check resets it.
//
// Thread-safety: SendRequest, IsEndpointDead, UpdateLoad and the getters
// may be called from any thread; Start and Stop once each by the owner.
// queue_mu_ guards the request queue and the stopped flag; connection_mu_
// guards the two connection containers, which only the worker thread
// changes. The two are never held together, and neither while a
// connection or a callback runs.

#ifndef VARNELO_NET_CLIENT_H_
#define VARNELO_NET_CLIENT_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>

#include "base/thread_annotations.h"
#include "net/clock_timer.h"
#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace varnelo::rpc {

class ClientConnection;
class MultiClient;
class SSLOptions;

class Client : public RpcClient {
 public:
  static constexpr const char* kThreadName = "V-rpc-wrk";

  // Durations in whole seconds. `endpoint_monitor` must not be null;
  // `multi_client` (may be null) keeps the unknown-response records and
  // outlives the client. Starts stopped.
  Client(int64_t connect_timeout_s, int64_t check_interval_s,
         int64_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options,
         std::string name, std::shared_ptr<EndpointMonitor> endpoint_monitor,
         MultiClient* multi_client);
  // Named kThreadName alone.
  Client(int64_t connect_timeout_s, int64_t check_interval_s,
         int64_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options,
         std::shared_ptr<EndpointMonitor> endpoint_monitor,
         MultiClient* multi_client);
  // The owner stops the client first.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws ClientStoppedException "RPC client stopped" before Start and
  // after Stop.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override
      EXCLUDES(queue_mu_);
  std::shared_ptr<TargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  // Not offered by a single socket client (the multi-client answers it):
  // calling it ends the process.
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  // Throws std::system_error ("thread") when the thread cannot be made.
  void Start() override EXCLUDES(queue_mu_);
  // Closes every connection with CANCELLED "Cancelled during shutdown",
  // aborts the requests still queued and joins the thread. A second call
  // only logs a warning.
  void Stop() override EXCLUDES(queue_mu_, connection_mu_);

  // Called by this client's connections, on the worker thread; forwarded
  // to the multi-client, which must exist (internal check).
  void RegisterUnknownResponse(uint32_t call_id, std::string receiver_name,
                               std::string receiver_details,
                               std::string response);
  void FoundUnknownResponse(const ClientRequest& request,
                            const std::string& sender_name,
                            const std::string& sender_details);

  // Recomputes the load from the connections' utilization and adds each
  // connection's load to "/rpc/connection_load".
  void UpdateLoad() EXCLUDES(connection_mu_);
  // Empties "/rpc/connection_load" before the clients fill it again.
  static void ResetConnectionLoadMetric();
  // Average utilization of the connections in percent, as of UpdateLoad.
  int32_t load() const { return load_.load(std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  // The loop every connection of this client runs on.
  asio::io_context& io_context() { return *io_context_; }
  // Connections in the map, and taken out of it but not yet closed.
  size_t open_connection_count() const EXCLUDES(connection_mu_);
  size_t closing_connection_count() const EXCLUDES(connection_mu_);

 private:
  using ConnectionMap =
      std::unordered_map<ConnectionKey, std::shared_ptr<ClientConnection>>;

  static void* ThreadMain(void* client);
  void Run() EXCLUDES(queue_mu_);
  void ArmCheckTimer();
  // One wake-up: hands every queued request to its connection.
  void SendInternalRequest() EXCLUDES(queue_mu_, connection_mu_);
  void Dispatch(const std::shared_ptr<ClientRequest>& request)
      EXCLUDES(connection_mu_);
  void CheckConnections(const std::error_code& error) EXCLUDES(connection_mu_);
  void CheckConnectionsOnce() EXCLUDES(connection_mu_);
  void ShutdownConnections() EXCLUDES(connection_mu_);
  // Moves the connection under `key` to the closing connections.
  void RetireConnection(const ConnectionKey& key,
                        const std::shared_ptr<ClientConnection>& connection)
      EXCLUDES(connection_mu_);
  std::shared_ptr<ClientConnection> FindConnection(const ConnectionKey& key)
      EXCLUDES(connection_mu_);
  static void AbortRequest(ClientRequest* request, const std::string& message);

  MultiClient* const multi_client_;
  const std::string name_;
  const int64_t check_interval_ns_;
  const int64_t connect_timeout_ns_;
  const int64_t linger_timeout_ns_;
  const std::shared_ptr<SSLOptions> ssl_options_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;

  // Shared with the connections, which may outlive us for a moment in an
  // endpoint monitor's hands.
  const std::shared_ptr<asio::io_context> io_context_;
  ClockTimer check_timer_;

  pthread_t thread_{};
  bool has_thread_ = false;  // owner's thread only
  bool joined_ = false;      // owner's thread only
  ReferenceCount start_references_;
  // Wake-ups of the loop posted outside queue_mu_ and not yet through.
  ReferenceCount wake_references_;

  mutable Mutex connection_mu_;
  ConnectionMap connections_ GUARDED_BY(connection_mu_);
  std::vector<std::shared_ptr<ClientConnection>> closing_connections_
      GUARDED_BY(connection_mu_);

  Mutex queue_mu_;
  std::deque<std::shared_ptr<ClientRequest>> request_queue_
      GUARDED_BY(queue_mu_);
  bool stopped_ GUARDED_BY(queue_mu_) = true;
  // The worker holds a request taken from the queue that has not reached
  // its connection yet: a direct write now could overtake it.
  bool dispatching_ GUARDED_BY(queue_mu_) = false;

  // Worker thread only.
  bool shutting_down_ = false;
  std::atomic<int32_t> load_{0};
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLIENT_H_
