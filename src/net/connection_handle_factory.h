// Copyright the libvarnelo authors.
//
// rpc::ConnectionHandleFactory: makes the connections of the multi-core
// client's pools. Every connection is a ConnectionHandle over its own
// transport on the factory's I/O service (two threads per CPU, with the
// client's TLS options), watched by the factory's endpoint monitor, and
// starts connecting as it is made.
//
// Thread-safety: every method may be called from any thread.

#ifndef VARNELO_NET_CONNECTION_HANDLE_FACTORY_H_
#define VARNELO_NET_CONNECTION_HANDLE_FACTORY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/global_constant.h"
#include "net/ssl_options.h"
#include "net/target_connection_factory.h"

namespace varnelo::rpc {

class AsioService;
class EndpointMonitor;
class MultiCoreClient;

// "connection_batch_send": when not 0, connections complete requests on
// their receiving thread instead of handing the completion on.
const GlobalConstant<int>& ConnectionBatchSend();

class ConnectionHandleFactory : public TargetConnectionFactory {
 public:
  // `owner` is asked about responses that a connection cannot place; it
  // must outlive the connections. `backend` "dummy" selects the dummy
  // transport, anything else the asio transport.
  ConnectionHandleFactory(std::shared_ptr<SSLOptions> ssl_options,
                          MultiCoreClient* owner, int32_t connect_timeout_s,
                          const std::string& backend);
  ~ConnectionHandleFactory() override;

  ConnectionHandleFactory(const ConnectionHandleFactory&) = delete;
  ConnectionHandleFactory& operator=(const ConnectionHandleFactory&) = delete;

  // TargetConnectionFactory.
  std::shared_ptr<TargetConnection> CreateConnection(
      const TargetDescriptor& target, std::function<void()> on_close) override;
  bool HasTlsSetup() override { return tls_set_up_; }

  const std::shared_ptr<EndpointMonitor>& endpoint_monitor() const {
    return endpoint_monitor_;
  }
  const std::shared_ptr<AsioService>& asio_service() const {
    return asio_service_;
  }
  bool uses_dummy_backend() const { return dummy_backend_; }

 private:
  static constexpr int64_t kMonitorRefreshIntervalMs = 20000;
  static constexpr int64_t kMonitorPingTimeoutMs = 15000;

  const std::shared_ptr<AsioService> asio_service_;
  const std::shared_ptr<EndpointMonitor> endpoint_monitor_;
  MultiCoreClient* const owner_;
  const int32_t connect_timeout_s_;
  const bool tls_set_up_;
  const bool dummy_backend_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CONNECTION_HANDLE_FACTORY_H_
