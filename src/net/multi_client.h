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
// Requests for RDMA targets would go to queue-pair clients; none are made
// in this build, so they travel over the socket clients like the rest.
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

class MultiClient : public RpcClient {
 public:
  // Durations in whole seconds. Throws std::system_error when the
  // endpoint monitor's ping socket cannot be opened.
  MultiClient(int64_t connect_timeout_s, int64_t check_interval_s,
              int64_t linger_timeout_s, std::shared_ptr<SSLOptions> ssl_options);
  ~MultiClient() override;

  MultiClient(const MultiClient&) = delete;
  MultiClient& operator=(const MultiClient&) = delete;

  // To socket client call id mod N. Throws ClientStoppedException from a
  // stopped client, and when there is no socket client at all
  // ("multiclient_nr_clients" below 1). A FIFO request is a programming
  // error.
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
  Client* client(int i) const { return clients_.at(i).get(); }

 private:
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  std::shared_ptr<AsioService> asio_service_;
  std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  std::vector<std::unique_ptr<Client>> clients_;
  // Where requests for RDMA targets would go; empty without RDMA.
  std::vector<std::unique_ptr<RpcClient>> queue_pair_clients_;
  UnknownResponses unknown_responses_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_MULTI_CLIENT_H_
