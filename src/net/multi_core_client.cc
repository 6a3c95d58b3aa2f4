// Copyright the libvarnelo authors.

#include "net/multi_core_client.h"

#include <utility>

#include "base/exceptions.h"
#include "base/no_destructor.h"
#include "net/client_request.h"
#include "net/connection_handle_factory.h"
#include "net/endpoint_monitor.h"
#include "tasks/registered_timer.h"

namespace varnelo::rpc {

namespace {

constexpr char kDefaultBackend[] = "asio";

// Registered while the library loads, so that "--features=new_net_client"
// is known before the first client is built.
[[maybe_unused]] const bool kFeatureRegisteredAtLoad =
    (NewNetClientFeature(), true);

}  // namespace

const FeatureFlag& NewNetClientFeature() {
  static NoDestructor<FeatureFlag> flag("new_net_client", false);
  return *flag;
}

MultiCoreClient::MultiCoreClient(int32_t connect_timeout_s,
                                 int32_t check_interval_s,
                                 int32_t linger_timeout_s,
                                 std::shared_ptr<SSLOptions> ssl_options,
                                 const std::string& backend)
    : check_timer_(std::make_shared<RegisteredTimer>(
          "MultiCoreClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); },
          /*non_blocking=*/true)),
      check_interval_s_(check_interval_s),
      connection_factory_(std::make_shared<ConnectionHandleFactory>(
          std::move(ssl_options), this, connect_timeout_s, backend)),
      connection_repository_(linger_timeout_s, connection_factory_) {
  GetDefaultTimer()->Schedule(check_timer_,
                              check_interval_s_ * kSecondsInMilliseconds);
}

MultiCoreClient::MultiCoreClient(int32_t connect_timeout_s,
                                 int32_t check_interval_s,
                                 int32_t linger_timeout_s,
                                 std::shared_ptr<SSLOptions> ssl_options)
    : MultiCoreClient(connect_timeout_s, check_interval_s, linger_timeout_s,
                      std::move(ssl_options), kDefaultBackend) {}

MultiCoreClient::~MultiCoreClient() { check_timer_->Cancel(); }

void MultiCoreClient::SendRequest(
    const std::shared_ptr<ClientRequest>& request) {
  connection_repository_.sendRequest(request);
}

std::shared_ptr<TargetConnectionPool> MultiCoreClient::GetTargetConnectionPool(
    const TargetDescriptor& target) {
  return connection_repository_.GetTargetConnectionPool(target);
}

std::shared_ptr<EndpointMonitor> MultiCoreClient::GetEndpointMonitor() {
  return connection_factory_->endpoint_monitor();
}

bool MultiCoreClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return connection_factory_->endpoint_monitor()->IsDead(host, port);
}

void MultiCoreClient::Stop() {
  check_timer_->Cancel();
  connection_repository_.Stop();
}

void MultiCoreClient::RunPeriodicChecks() {
  connection_repository_.RunPeriodicChecks();
  check_timer_->Reschedule(check_interval_s_ * kSecondsInMilliseconds);
}

bool MultiCoreClient::MaybeCancelRequest(uint32_t call_id,
                                         const std::string& received_on,
                                         const std::string& received_on_debug,
                                         const std::string& response) {
  return connection_repository_.MaybeCancelRequest(call_id, received_on,
                                                   received_on_debug, response);
}

}  // namespace varnelo::rpc
