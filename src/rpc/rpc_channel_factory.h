// Copyright the libvarnelo authors.
//
// RpcChannelFactory: the root of the RPC layer of one client. It owns the
// network client that carries every request (the multi-client of socket
// clients, or the multi-core client when the feature flag "new_net_client"
// is on), the target resolver, the TLS options and a copy of the RPC
// options. Whatever talks to a service asks it for a channel for its
// targets; every channel gets a target selector of its own over the
// factory's resolver and shares the factory's network client.
//
//   std::unique_ptr<RpcChannelFactory> factory =
//       RpcChannelFactory::CreateWithTargetResolver(
//           "client", registry_addresses, timeouts, options, ssl, true);
//   factory->Start();
//   std::unique_ptr<RpcChannel> channel = factory->CreateChannel({uuid});
//   ...
//   factory->Stop();  // before the factory goes, after its channels' calls
//
// RDMA: when the buffer pool's owner opened RDMA devices (VerbsContexts::
// Get()), the factory makes one queue-pair repository and the completion
// handler, the multi-client gets queue-pair clients over them, and the
// library's factory runs the completion loops on its pool "<name>_rdma_
// completion_handler". Without devices, or when the completion queues
// cannot be made (logged), every request travels over sockets.
//
// Thread-safety: creation, Start, Stop and destruction run on the thread
// that starts or tears down the client. CreateChannel and the getters may
// run on any thread; they only read fields that do not change after
// creation. The factory (and with it the resolver) outlives every channel
// it made, and Stop runs before it is destroyed.

#ifndef VARNELO_RPC_RPC_CHANNEL_FACTORY_H_
#define VARNELO_RPC_RPC_CHANNEL_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/common/rpc_options.h"
#include "rpc/rpc_channel.h"

namespace varnelo {

class CompletionHandler;
class QueuePairRepository;
class TargetResolverInterface;
class ThreadPoolExecutor;

namespace rpc {
class RpcClient;
class SSLOptions;
}  // namespace rpc

// From the options "connect-timeout" and "linger-timeout".
struct NetworkClientTimeouts {
  int32_t connect_timeout_s = 0;
  int32_t linger_timeout_s = 0;
};

class RpcChannelFactory {
 public:
  // Passed to either network client: how often it checks its requests'
  // time-outs and cancellations.
  static constexpr int32_t kRequestTimeoutGranularitySeconds = 10;

  // With a TargetResolver over `registry_addresses` ("host:port" texts).
  static std::unique_ptr<RpcChannelFactory> CreateWithTargetResolver(
      const std::string& name,
      const std::vector<std::string>& registry_addresses,
      const NetworkClientTimeouts& timeouts, const RPCOptions& options,
      std::shared_ptr<rpc::SSLOptions> ssl_options, bool resolve_for_client);
  // `completion_handler_pool` asks for the RDMA completion loops, which
  // exist only when RDMA is set up.
  static std::unique_ptr<RpcChannelFactory> Create(
      const std::string& name, const NetworkClientTimeouts& timeouts,
      const RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options,
      std::shared_ptr<TargetResolverInterface> resolver,
      bool completion_handler_pool);
  // "standalone_client" and "java_rpc_client": "direct:" and "rdma:"
  // targets only, no registry.
  static std::unique_ptr<RpcChannelFactory> CreateStandalone(
      const NetworkClientTimeouts& timeouts, const RPCOptions& options,
      std::shared_ptr<rpc::SSLOptions> ssl_options);
  static std::unique_ptr<RpcChannelFactory> CreateDirectOnlyClient(
      const NetworkClientTimeouts& timeouts, const RPCOptions& options,
      std::shared_ptr<rpc::SSLOptions> ssl_options);

  virtual ~RpcChannelFactory();

  RpcChannelFactory(const RpcChannelFactory&) = delete;
  RpcChannelFactory& operator=(const RpcChannelFactory&) = delete;

  // Hands the factory to the client, makes a non-zero retry mode of the
  // options the process's default, starts the resolver (which takes its
  // registry channel from here) and then the client's threads.
  void Start();
  // Stops the client and the resolver and clears the "/rpc" records.
  void Stop();

  // A channel with the factory's options, or with `options`.
  virtual std::unique_ptr<RpcChannel> CreateChannel(
      const std::vector<std::string>& targets);
  std::unique_ptr<RpcChannel> CreateChannel(
      const std::vector<std::string>& targets, const RPCOptions& options);

  std::shared_ptr<rpc::SSLOptions> GetSSLOptions() const {
    return ssl_options_;
  }
  std::vector<std::string> GetRegistryAddresses();
  void SetFailureDomain(const std::string& path);

  const std::string& name() const { return name_; }
  const RPCOptions& rpc_options() const { return rpc_options_; }
  const std::shared_ptr<rpc::RpcClient>& client() const { return client_; }
  // Null without RDMA.
  QueuePairRepository* queue_pair_repository() const;
  CompletionHandler* completion_handler() const;

 private:
  // The RDMA state, destroyed after the network client: repository, then
  // completion handler, then the pool of completion threads.
  struct RdmaState;

  RpcChannelFactory(const std::string& name, const RPCOptions& options,
                    std::shared_ptr<rpc::SSLOptions> ssl_options,
                    std::shared_ptr<TargetResolverInterface> resolver);

  void CreateClient(const NetworkClientTimeouts& timeouts);
  void MaybeSetupRdma();
  void CreateCompletionHandlerExecutor();
  void StopAndDestroyCompletionHandlerExecutor();

  const std::string name_;
  const std::shared_ptr<TargetResolverInterface> resolver_;
  std::shared_ptr<rpc::RpcClient> client_;
  const std::shared_ptr<rpc::SSLOptions> ssl_options_;
  RPCOptions rpc_options_;
  std::unique_ptr<RdmaState> rdma_;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_RPC_CHANNEL_FACTORY_H_
