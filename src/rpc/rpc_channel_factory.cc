// Copyright the libvarnelo authors.

#include "rpc/rpc_channel_factory.h"

#include <algorithm>
#include <utility>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/rpc_client.h"
#include "net/ssl_options.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_status_page.h"
#include "rdma/verbs_contexts.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/queue_pair_connector.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver.h"
#include "rpc/target_resolver_interface.h"
#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

const GlobalConstant<int>& RdmaClientHandlerThreads() {
  static const NoDestructor<GlobalConstant<int>> constant(
      "rdma.client_handler_threads", 4,
      "Number of threads handling completions");
  return *constant;
}

GaugeMetric& RdmaEnabledGauge() {
  static NoDestructor<GaugeMetric> gauge(
      "/rpc_client/rdma_enabled", "RPC client is RDMA capable", NoteFilters{});
  return *gauge;
}

[[maybe_unused]] const bool kRpcChannelFactoryRegisteredAtLoad =
    (RdmaClientHandlerThreads(), RdmaEnabledGauge(), true);

}  // namespace

struct RpcChannelFactory::RdmaState {
  ~RdmaState() {
    repository.reset();
    completion_handler.reset();
    executor.reset();
  }

  VerbsContexts* verbs_contexts = nullptr;
  std::unique_ptr<QueuePairRepository> repository;
  std::unique_ptr<CompletionHandler> completion_handler;
  std::unique_ptr<ThreadPoolExecutor> executor;
  bool queues_destroyed = false;
};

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
  factory->MaybeSetupRdma();
  factory->CreateClient(timeouts);
  // The loops start once the clients that own the queue pairs exist.
  if (completion_handler_pool && factory->rdma_ != nullptr) {
    factory->CreateCompletionHandlerExecutor();
  }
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

RpcChannelFactory::~RpcChannelFactory() {
  // The last reference destroys the queue-pair clients, which require the
  // repository.
  client_.reset();
  if (rdma_ != nullptr && rdma_->executor != nullptr &&
      !rdma_->queues_destroyed) {
    StopAndDestroyCompletionHandlerExecutor();
    rdma_->completion_handler->DestroyCompletionQueues();
  }
  rdma_.reset();
}

void RpcChannelFactory::MaybeSetupRdma() {
  VerbsContexts* contexts = VerbsContexts::Get();
  if (contexts == nullptr) {
    VN_LOG(kLogInfo) << "RDMA is not available in this client, using sockets";
    return;
  }
  rdma_.reset();
  auto state = std::make_unique<RdmaState>();
  state->verbs_contexts = contexts;
  state->repository = std::make_unique<QueuePairRepository>(contexts->count());
  state->completion_handler =
      std::make_unique<CompletionHandler>(contexts, state->repository.get());
  if (!state->completion_handler->Initialize()) {
    VN_LOG(kLogError) << "RDMA Completion Handler initialization failed. "
                         "Falling back to Sockets client";
    return;
  }
  rdma_ = std::move(state);
  RdmaEnabledGauge().Set(1);
  VN_LOG(kLogInfo) << "Configured RPC over RDMA";
}

void RpcChannelFactory::CreateCompletionHandlerExecutor() {
  VN_CHECK(rdma_->executor == nullptr) << "executor == nullptr";
  const int threads = std::max(1, RdmaClientHandlerThreads().Get());
  rdma_->executor = std::make_unique<ThreadPoolExecutor>(
      name_ + "_rdma_completion_handler", threads);
  rdma_->executor->Start();
  CompletionHandler* handler = rdma_->completion_handler.get();
  for (int i = 0; i < threads; ++i) {
    rdma_->executor->Add("CompletionHandler::Run",
                         [handler] { handler->Run(); });
  }
}

void RpcChannelFactory::StopAndDestroyCompletionHandlerExecutor() {
  VN_CHECK(rdma_->executor != nullptr)
      << "qp_client_holder_->completion_handler_executor_ != nullptr";
  VN_CHECK(rdma_->completion_handler != nullptr)
      << "qp_client_holder_->completion_handler_ != nullptr";
  rdma_->completion_handler->Stop();
  rdma_->executor->WaitUntilIdle();
}

QueuePairRepository* RpcChannelFactory::queue_pair_repository() const {
  return rdma_ == nullptr ? nullptr : rdma_->repository.get();
}

CompletionHandler* RpcChannelFactory::completion_handler() const {
  return rdma_ == nullptr ? nullptr : rdma_->completion_handler.get();
}

void RpcChannelFactory::CreateClient(const NetworkClientTimeouts& timeouts) {
  VN_LOG(kLogInfo) << "Setting up sockets network client,"
                   << " connect timeout (s): " << timeouts.connect_timeout_s
                   << " linger timeout (s): " << timeouts.linger_timeout_s
                   << " request timeout granularity (s): "
                   << kRequestTimeoutGranularitySeconds;
  rpc::InitializeOpenSsl();
  if (ssl_options_ != nullptr) ssl_options_->SetupCipherLists();
  if (rpc::NewNetClientFeature().IsEnabled() && rdma_ != nullptr) {
    VN_LOG(kLogWarning) << "New Client with RDMA is not supported";
  } else if (rpc::NewNetClientFeature().IsEnabled()) {
    client_ = std::make_shared<rpc::MultiCoreClient>(
        timeouts.connect_timeout_s, kRequestTimeoutGranularitySeconds,
        timeouts.linger_timeout_s, ssl_options_,
        rpc_options_.net_backend != nullptr ? *rpc_options_.net_backend
                                            : std::string());
    return;
  }
  rpc::QueuePairClientSetup setup;
  if (rdma_ != nullptr) {
    RdmaState* rdma = rdma_.get();
    setup.make_client = [rdma](std::shared_ptr<rpc::EndpointMonitor> monitor) {
      return std::make_unique<QueuePairClient>(
          rdma->verbs_contexts, rdma->completion_handler.get(),
          rdma->repository.get(), std::move(monitor), ConnectQueuePairOverRpc);
    };
    setup.register_repository = [rdma] {
      QueuePairStatusPage::Get()->RegisterRepository(rdma->repository.get());
    };
    setup.unregister_repository = [rdma] {
      QueuePairStatusPage::Get()->UnregisterRepository(rdma->repository.get());
    };
  }
  client_ = std::make_shared<rpc::MultiClient>(
      timeouts.connect_timeout_s, kRequestTimeoutGranularitySeconds,
      timeouts.linger_timeout_s, ssl_options_, std::move(setup));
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
  if (rdma_ != nullptr && rdma_->executor != nullptr &&
      !rdma_->queues_destroyed) {
    StopAndDestroyCompletionHandlerExecutor();
    rdma_->completion_handler->DestroyCompletionQueues();
    rdma_->queues_destroyed = true;
  }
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
