// Copyright the libvarnelo authors.
//
// rpc::MultiClient: the default network client. It owns a fixed set of
// socket clients (rpc::Client, "multiclient_nr_clients" of them, each with
// its worker thread "V-rpc-wrk<i>") and spreads requests over them by call
// id, so that every attempt of a call stays on one client while a retry,
// which gets a new call id, may land on another. All clients share one
// endpoint monitor, whose pings run on a one-thread I/O service. The
// multi-client keeps the unknown-response records of its connections
// (rpc::UnknownResponses) and refreshes the load metrics with the timer
// "MultiClient::RefreshMetrics".
//
// When RDMA is set up, requests for RDMA targets go to queue-pair clients
// ("multiclient_nr_queue_pair_clients" of them): a FIFO request always to
// the first, any other by call id. The RDMA layer lies above this one, so
// the owner of the RDMA state passes the maker of those clients. A target
// that requires encryption stays on the socket clients, whose TLS protects
// it; RDMA traffic is not encrypted.
//
//   auto client = std::make_shared<rpc::MultiClient>(connect_s, 10,
//                                                    linger_s, ssl_options);
//   client->Start();
//   client->SendRequest(request);
//   client->Stop();
//
// Thread-safety: SendRequest takes no lock (the client arrays never change
// after construction); the unknown-response records lock themselves.
// Start and Stop once each by the owner, who stops the client before
// destroying it.

#ifndef VARNELO_NET_MULTI_CLIENT_H_
#define VARNELO_NET_MULTI_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/rpc_client.h"
#include "net/unknown_responses.h"

namespace varnelo {
class RegisteredTimer;
}  // namespace varnelo

namespace varnelo::rpc {

class AsioService;
class Client;
class SSLOptions;

// How a multi-client gets its queue-pair clients; empty functions without
// RDMA.
struct QueuePairClientSetup {
  // One queue-pair client over the shared endpoint monitor.
  std::function<std::unique_ptr<RpcClient>(std::shared_ptr<EndpointMonitor>)>
      make_client;
  // Run once the clients exist, and in the destructor before they go
  // (the status page's list of repositories).
  std::function<void()> register_repository;
  std::function<void()> unregister_repository;
};

class MultiClient : public RpcClient {
 public:
  // Durations in whole seconds. Throws std::system_error when the
  // endpoint monitor's ping socket cannot be opened.
  MultiClient(int64_t connect_timeout_s, int64_t check_interval_s,
              int64_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options,
              QueuePairClientSetup rdma = QueuePairClientSetup());
  ~MultiClient() override;

  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // To socket client call id mod N, or the request's socket client turn
  // mod N when it has one (ClientRequest::socket_client_turn), whose
  // index the request's answer tells (ConnectionEpoch::socket_client). Throws
  // ClientStoppedException from a stopped client, and when there is no
  // socket client at all ("multiclient_nr_clients" below 1). A FIFO
  // request is a programming error.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  std::shared_ptr<TargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  void Start() override;
  void Stop() override;

  // The unknown-response records (called by the socket clients).
  void RegisterUnknownResponse(uint32_t call_id, std::string receiver_name,
                               std::string receiver_details,
                               std::string response);
  std::vector<uint32_t> GetUnknownCallIds() const;
  void FoundUnknownResponse(const ClientRequest& request,
                            const std::string& sender_name,
                            const std::string& sender_details);
  void DropExpiredUnknownResponses();

  // The timer's work: load metrics and expired records; reschedules.
  void RefreshMetrics();

  int client_count() const { return static_cast<int>(clients_.size()); }
  int queue_pair_client_count() const {
    return static_cast<int>(queue_pair_clients_.size());
  }
  Client* client(int i) const { return clients_.at(i).get(); }

 private:
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::shared_ptr<AsioService> asio_service_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::vector<std::unique_ptr<Client>> clients_;
  // Where requests for RDMA targets go; empty without RDMA.
  std::vector<std::unique_ptr<RpcClient>> queue_pair_clients_;
  std::function<void()> unregister_repository_;
  UnknownResponses unknown_responses_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_MULTI_CLIENT_H_
