// Copyright the libvarnelo authors.

#include "rpc/rpc_channel_factory.h"

#include <utility>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/rpc_client.h"
#include "net/ssl_options.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver.h"
#include "rpc/target_resolver_interface.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

const GlobalConstant<int>& RdmaClientHandlerThreads() {
  static const NoDestructor<GlobalConstant<int>> constant(
      "rdma.client_handler_threads", 4, "Number of threads handling completions");
  return *constant;
}

GaugeMetric& RdmaEnabledGauge() {
  static NoDestructor<GaugeMetric> gauge("/rpc_client/rdma_enabled",
                                         "RPC client is RDMA capable",
                                         NoteFilters{});
  return *gauge;
}

[[maybe_unused]] const bool kRegisteredAtLoad =
    (RdmaClientHandlerThreads(), RdmaEnabledGauge(), true);

}  // namespace

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateWithTargetResolver(
    const std::string& name, const std::vector<std::string>& registry_addresses,
    const NetworkClientTimeouts& timeouts, const RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options, bool resolve_for_client) {
  auto resolver = std::make_shared<TargetResolver>(
      registry_addresses, resolve_for_client, options.preferred_subnets);
  return Create(name, timeouts, options, std::move(ssl_options),
                std::move(resolver), /*completion_handler_pool=*/true);
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::Create(
    const std::string& name, const NetworkClientTimeouts& timeouts,
    const RPCOptions& options, std::shared_ptr<rpc::SSLOptions> ssl_options,
    std::shared_ptr<TargetResolverInterface> resolver,
    bool completion_handler_pool) {
  std::unique_ptr<RpcChannelFactory> factory(new RpcChannelFactory(
      name, options, std::move(ssl_options), std::move(resolver)));
  factory->CreateClient(timeouts);
  // The completion loops exist only with RDMA, which this build lacks.
  return factory;
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateStandalone(
    const NetworkClientTimeouts& timeouts, const RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options) {
  return Create("standalone_client", timeouts, options, std::move(ssl_options),
                std::make_shared<DirectOnlyTargetResolver>(),
                /*completion_handler_pool=*/true);
}

std::unique_ptr<RpcChannelFactory> RpcChannelFactory::CreateDirectOnlyClient(
    const NetworkClientTimeouts& timeouts, const RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options) {
  return Create("java_rpc_client", timeouts, options, std::move(ssl_options),
                std::make_shared<DirectOnlyTargetResolver>(),
                /*completion_handler_pool=*/false);
}

RpcChannelFactory::RpcChannelFactory(
    const std::string& name, const RPCOptions& options,
    std::shared_ptr<rpc::SSLOptions> ssl_options,
    std::shared_ptr<TargetResolverInterface> resolver)
    : name_(name),
      resolver_(std::move(resolver)),
      ssl_options_(std::move(ssl_options)),
      rpc_options_(options) {
  if (ssl_options_ != nullptr && ssl_options_->enabled()) {
    rpc_options_.ssl_enabled = true;
  }
}

RpcChannelFactory::~RpcChannelFactory() = default;

void RpcChannelFactory::CreateClient(const NetworkClientTimeouts& timeouts) {
  VN_LOG(kLogInfo) << "RDMA is not available in this client, using sockets";
  VN_LOG(kLogInfo) << "Setting up sockets network client,"
                   << " connect timeout (s): " << timeouts.connect_timeout_s
                   << " linger timeout (s): " << timeouts.linger_timeout_s
                   << " request timeout granularity (s): "
                   << kRequestTimeoutGranularitySeconds;
  rpc::InitializeOpenSsl();
  if (ssl_options_ != nullptr) ssl_options_->SetupCipherLists();
  if (rpc::NewNetClientFeature().IsEnabled()) {
    client_ = std::make_shared<rpc::MultiCoreClient>(
        timeouts.connect_timeout_s, kRequestTimeoutGranularitySeconds,
        timeouts.linger_timeout_s, ssl_options_,
        rpc_options_.net_backend != nullptr ? *rpc_options_.net_backend
                                            : std::string());
    return;
  }
  client_ = std::make_shared<rpc::MultiClient>(
      timeouts.connect_timeout_s, kRequestTimeoutGranularitySeconds,
      timeouts.linger_timeout_s, ssl_options_);
}

void RpcChannelFactory::Start() {
  VN_CHECK(client_ != nullptr);
  client_->SetRpcChannelFactory(this);
  if (rpc_options_.retry_mode != kRpcRetryModeUndefined) {
    SetDefaultRpcRetryMode(rpc_options_.retry_mode);
  }
  resolver_->Start(this);
  client_->Start();
}

void RpcChannelFactory::Stop() {
  client_->Stop();
  resolver_->Shutdown();
  RpcStatusPage::Get()->Clear();
}

std::unique_ptr<RpcChannel> RpcChannelFactory::CreateChannel(
    const std::vector<std::string>& targets) {
  return CreateChannel(targets, rpc_options_);
}

std::unique_ptr<RpcChannel> RpcChannelFactory::CreateChannel(
    const std::vector<std::string>& targets, const RPCOptions& options) {
  RPCOptions channel_options = options;
  // Options made by the caller cannot switch a channel off TLS.
  channel_options.ssl_enabled |= rpc_options_.ssl_enabled;
  return std::make_unique<rpc::RpcChannel>(client_, targets, resolver_.get(),
                                           channel_options);
}

std::vector<std::string> RpcChannelFactory::GetRegistryAddresses() {
  return resolver_->GetRegistryAddresses();
}

void RpcChannelFactory::SetFailureDomain(const std::string& path) {
  resolver_->SetFailureDomain(path);
}

}  // namespace varnelo
