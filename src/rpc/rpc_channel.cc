// Copyright the libvarnelo authors.

#include "rpc/rpc_channel.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/log.h"
#include "net/client_request_data.h"
#include "net/rpc_client.h"
#include "net/target_connection_pool.h"
#include "rpc/retry_context.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_target_selector.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

std::atomic<bool> rdma_and_encryption_warned{false};

bool IsRegistryTarget(const std::string& target) {
  return target == kRegistryTarget || target == kRegistryClientTarget;
}

}  // namespace

uint32_t NextCallId() {
  // Starts at 1 so that the first call of the process has id 1; wraps at
  // 2^32.
  static std::atomic<uint32_t> next_call_id{1};
  return next_call_id.fetch_add(1, std::memory_order_relaxed);
}

RpcChannel::RpcChannel(std::shared_ptr<RpcClient> client,
                       const std::vector<std::string>& targets,
                       TargetResolverInterface* resolver,
                       const RPCOptions& options)
    : client_(std::move(client)),
      selector_(std::make_unique<RpcTargetSelector>(resolver, targets)),
      options_(options) {}

RpcChannel::RpcChannel(const RpcChannel& other, int /*clone_tag*/)
    : prepare_cb_(other.prepare_cb_),
      client_(other.client_),
      selector_(std::make_unique<RpcTargetSelector>(*other.selector_)),
      options_(other.options_) {}

RpcChannel::~RpcChannel() { DropCachedConnection(); }

void RpcChannel::SendRequest(const char* method_name, uint32_t interface_id,
                             uint32_t proc_id,
                             google::protobuf::Message* request,
                             std::vector<BufferView> data, RpcControl* control,
                             uint32_t estimated_response_data_size) {
  const uint32_t call_id = NextCallId();
  // Only needs to differ between concurrent calls.
  const int64_t request_id =
      Clock::Get()->NowRealtimeNanos() ^
      static_cast<int64_t>(reinterpret_cast<uintptr_t>(request)) ^
      static_cast<int64_t>(call_id);
  auto request_data = std::make_shared<ClientRequestData>(
      interface_id, proc_id, call_id, request_id, control->user_credentials(),
      request, std::move(data), control->priority(), /*trace_call=*/false,
      estimated_response_data_size);
  // Owns itself from here on and deletes itself when the call has ended.
  auto* context =
      new RetryContext(this, method_name, std::move(request_data), control,
                       /*trace_context=*/nullptr, logging_details_cb_);
  context->Call();
}

::varnelo::RpcChannel* RpcChannel::Clone() { return new RpcChannel(*this, 0); }

void RpcChannel::SetTargets(const std::vector<std::string>& targets) {
  if (!selector_->SetTargets(targets)) DropCachedConnection();
}

int RpcChannel::GetTargetCount() {
  return static_cast<int>(selector_->GetTargetCount());
}

void RpcChannel::MoveToNextTarget() {
  selector_->MoveToNextTarget();
  DropCachedConnection();
}

void RpcChannel::SetPrepareCallback(PrepareRequestCallback cb) {
  std::swap(prepare_cb_, cb);
}

void RpcChannel::SetLoggingDetailsCallback(LoggingDetailsCallback cb) {
  std::swap(logging_details_cb_, cb);
}

std::string RpcChannel::GetLoggingDetails(
    const google::protobuf::Message& request) {
  VN_CHECK(logging_details_cb_);
  return logging_details_cb_(request);
}

void RpcChannel::SetErrorResponseCallback(ErrorResponseCallback cb) {
  std::swap(error_response_cb_, cb);
}

bool RpcChannel::IsEndpointDead(const std::string& host, uint16_t port) {
  return client_->IsEndpointDead(host, port);
}

int RpcChannel::GetEndpointCount() { return selector_->GetEndpointCount(); }

bool RpcChannel::AbsorbRedirect(const std::string& redirect_target) {
  const bool redirected_back = selector_->AbsorbRedirect(redirect_target);
  {
    MutexLock lock(&mutex_);
    // A "direct:" redirect names an endpoint without stated encryption,
    // which gets TLS anyway.
    if (options_.ssl_enabled &&
        TargetScheme(redirect_target) != std::string_view("direct")) {
      redirected_targets_.insert(redirect_target);
    }
    cached_connection_.reset();
  }
  return redirected_back;
}

void RpcChannel::ReportFailure(const TargetDescriptor& failed,
                               bool invalidate) {
  selector_->ReportFailure(failed.target(), ServiceEndpoint(failed),
                           invalidate);
  DropCachedConnection();
}

void RpcChannel::PrepareRequest(
    const PrepareRequestCallback& per_request_callback,
    google::protobuf::Message* request, const std::string& target,
    pbrpc::RPCHeader_ErrorResponse* error) {
  VN_CHECK(!(per_request_callback && prepare_cb_));
  if (prepare_cb_) {
    prepare_cb_(request, target, error);
  } else if (per_request_callback) {
    per_request_callback(request, target, error);
  } else {
    return;
  }
  MutexLock lock(&mutex_);
  if (cached_connection_ == nullptr || cached_connection_->target != target) {
    error->set_error_type(pbrpc::RETRY_OTHER_IMMEDIATELY);
    error->set_error_message("Current target " + target +
                             " is no longer valid");
  }
}

void RpcChannel::NotifyErrorResponse(
    google::protobuf::Message* request,
    const pbrpc::RPCHeader_ErrorResponse& error) {
  if (error_response_cb_) error_response_cb_(request, error);
}

void RpcChannel::SendViaCurrentTarget(RetryContext* context,
                                      TraceLog* trace_context) {
  std::shared_ptr<CachedConnection> cached;
  {
    MutexLock lock(&mutex_);
    cached = cached_connection_;
  }
  if (cached != nullptr) {
    context->SendRpc(std::move(cached));
    return;
  }
  selector_->ResolveCurrentTarget(
      [this, context](const std::string& target,
                      const ServiceEndpoint& endpoint) {
        OnTargetResolved(context, target, endpoint);
      },
      trace_context);
}

bool RpcChannel::ShouldEncrypt(const std::string& target,
                               const ServiceEndpoint& endpoint) {
  const TrafficEncryption stated = endpoint.traffic_encryption();
  if (!options_.ssl_enabled) return traffic_encryption_to_bool(stated, false);
  if (stated == kTrafficEncrypted) return true;
  if (stated == kTrafficPlain) {
    // Plain text only where the registry says so for a target the channel
    // chose itself: a redirect never moves a call off TLS.
    MutexLock lock(&mutex_);
    return redirected_targets_.count(target) != 0;
  }
  // Not stated: TLS, as configured. Only the registry may be exempted, and
  // only by setting the tunable.
  return !(IsRegistryTarget(target) &&
           ForceUnencryptedTrafficToRegistry().Get());
}

void RpcChannel::OnTargetResolved(RetryContext* context,
                                  const std::string& target,
                                  const ServiceEndpoint& endpoint) {
  if (!endpoint.IsValid()) {
    context->OnTargetUnresolvable(target, selector_->AllTargetsUnresolvable());
    return;
  }
  const bool encrypt = ShouldEncrypt(target, endpoint);
  bool use_rdma = endpoint.use_rdma();
  if (encrypt && use_rdma) {
    use_rdma = false;
    GetRpcMetrics().resolved_as_rdma_and_encrypted.Increment();
    if (!rdma_and_encryption_warned.exchange(true)) {
      VN_LOG(kLogWarning) << "Endpoint" << endpoint.ToIpPortString()
                          << " has both encryption and RDMA enabled. This is "
                             "not supported. Falling back to encryption "
                             "without RDMA.";
    }
  }
  TargetDescriptor descriptor(endpoint.ip(), endpoint.port(), target, encrypt,
                              use_rdma, endpoint.qos_settings());
  auto cached = std::make_shared<CachedConnection>();
  cached->target = target;
  cached->connection = client_->GetTargetConnectionPool(descriptor);
  cached->descriptor_text = descriptor.ToString();
  cached->descriptor = std::move(descriptor);
  {
    MutexLock lock(&mutex_);
    cached_connection_ = cached;
  }
  context->SendRpc(std::move(cached));
}

void RpcChannel::DropCachedConnection() {
  std::shared_ptr<CachedConnection> dropped;
  MutexLock lock(&mutex_);
  dropped = std::move(cached_connection_);
}

}  // namespace varnelo::rpc
