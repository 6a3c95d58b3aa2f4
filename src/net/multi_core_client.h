// Copyright the libvarnelo authors.
//
// rpc::MultiCoreClient: the network client chosen with the feature flag
// "new_net_client". It owns no event loop of its own: requests go to
// per-target connection pools (ConnectionRepository) whose connections are
// connection handles on one shared I/O service with two threads per CPU
// (ConnectionHandleFactory). The timer "MultiCoreClient::RunPeriodicChecks"
// runs the pools' checks (idle connections, keep-alives, request
// time-outs) every check interval.
//
//   auto client = std::make_shared<rpc::MultiCoreClient>(
//       connect_timeout_s, 10, linger_timeout_s, ssl_options, "asio");
//   client->SendRequest(request);  // completes through its callback
//   client->Stop();
//
// The client is usable from construction; Start does nothing. After Stop,
// SendRequest and GetTargetConnectionPool throw ClientStoppedException.
//
// Thread-safety: every method may be called from any thread; Stop once,
// before destruction.

#ifndef VARNELO_NET_MULTI_CORE_CLIENT_H_
#define VARNELO_NET_MULTI_CORE_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/feature_flag.h"
#include "net/connection_repository.h"
#include "net/rpc_client.h"
#include "net/ssl_options.h"

namespace varnelo {
class RegisteredTimer;
}  // namespace varnelo

namespace varnelo::rpc {

class ConnectionHandleFactory;

// "new_net_client": the call layer builds a MultiCoreClient instead of the
// multi-client (unless RDMA is set up). Off by default.
const FeatureFlag& NewNetClientFeature();

class MultiCoreClient : public RpcClient {
 public:
  // `backend` "dummy" makes connections over the dummy transport; any
  // other name (also empty) the asio transport.
  MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s,
                  int32_t linger_timeout_s,
                  std::shared_ptr<SSLOptions> ssl_options,
                  const std::string& backend);
  MultiCoreClient(int32_t connect_timeout_s, int32_t check_interval_s,
                  int32_t linger_timeout_s,
                  std::shared_ptr<SSLOptions> ssl_options);
  // Cancels the check timer; the owner has stopped the client.
  ~MultiCoreClient() override;

  MultiCoreClient(const MultiCoreClient&) = delete;
  MultiCoreClient& operator=(const MultiCoreClient&) = delete;

  // RpcClient.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override;
  std::shared_ptr<TargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override {}
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  void Start() override {}
  void Stop() override;

  // The timer's work: the repository's periodic checks, then the next run.
  void RunPeriodicChecks();

  // A connection of this client received a response for `call_id` it
  // does not hold: asks the other connections (see
  // ConnectionRepository::MaybeCancelRequest).
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_debug,
                          const std::string& response);

 private:
  const std::shared_ptr<RegisteredTimer> check_timer_;
  const int32_t check_interval_s_;
  std::shared_ptr<ConnectionHandleFactory> connection_factory_;
  ConnectionRepository connection_repository_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_MULTI_CORE_CLIENT_H_
