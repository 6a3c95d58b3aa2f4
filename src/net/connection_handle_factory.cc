// Copyright the libvarnelo authors.

#include "net/connection_handle_factory.h"

#include <utility>

#include "base/no_destructor.h"
#include "base/system_info.h"
#include "net/asio_service.h"
#include "net/connection_handle.h"
#include "net/endpoint_monitor.h"
#include "net/multi_core_client.h"
#include "net/transport_asio_implementation.h"

namespace varnelo::rpc {

namespace {

constexpr char kDummyBackend[] = "dummy";
constexpr int32_t kSendBatchSize = 1;
constexpr int kThreadsPerCpu = 2;

[[maybe_unused]] const bool kConnectionHandleFactoryTunablesRegisteredAtLoad =
    (ConnectionBatchSend(), true);

bool TlsEnabled(const std::shared_ptr<SSLOptions>& options) {
  return options != nullptr && options->enabled();
}

}  // namespace

const GlobalConstant<int>& ConnectionBatchSend() {
  static NoDestructor<GlobalConstant<int>> tunable(
      "connection_batch_send", 20,
      "Maximum number of synchronously executed sends before the worker "
      "stops.");
  return *tunable;
}

ConnectionHandleFactory::ConnectionHandleFactory(
    std::shared_ptr<SSLOptions> ssl_options, MultiCoreClient* owner,
    int32_t connect_timeout_s, const std::string& backend)
    : asio_service_(std::make_shared<AsioService>(
          ssl_options, kThreadsPerCpu * std::max(1, GetNumberOfUsableCpus()))),
      endpoint_monitor_(std::make_shared<EndpointMonitor>(
          asio_service_, kMonitorRefreshIntervalMs, kMonitorPingTimeoutMs)),
      owner_(owner),
      connect_timeout_s_(connect_timeout_s),
      tls_set_up_(TlsEnabled(ssl_options)),
      dummy_backend_(backend == kDummyBackend) {}

ConnectionHandleFactory::~ConnectionHandleFactory() = default;

std::shared_ptr<TargetConnection> ConnectionHandleFactory::CreateConnection(
    const TargetDescriptor& target, std::function<void()> on_close) {
  std::unique_ptr<TransportInterface> transport;
  if (dummy_backend_) {
    transport = std::make_unique<TransportDummyImplementation>(
        asio_service_, target, connect_timeout_s_);
  } else {
    transport = std::make_unique<TransportAsioImplementation>(
        asio_service_, target, connect_timeout_s_);
  }
  MultiCoreClient* owner = owner_;
  auto handle = std::make_shared<ConnectionHandle>(
      target, endpoint_monitor_, std::move(transport),
      /*max_reconnect_backoff_s=*/connect_timeout_s_, kSendBatchSize,
      /*inline_callbacks=*/ConnectionBatchSend().Get() != 0,
      [owner](uint32_t call_id, const std::string& received_on,
              const std::string& received_on_debug,
              const std::string& response) {
        return owner->MaybeCancelRequest(call_id, received_on,
                                         received_on_debug, response);
      },
      std::move(on_close));
  handle->Connect();
  return handle;
}

}  // namespace varnelo::rpc
