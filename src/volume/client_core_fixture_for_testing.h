// Copyright the libvarnelo authors.
//
// The fixture of the client core's tests: a registry (the test cluster's
// registry services on an in-process peer, on loopback) and a client core
// of a chosen service type made over a channel factory that knows it. The
// client is shut down and destroyed before the peer stops.

#ifndef VARNELO_VOLUME_CLIENT_CORE_FIXTURE_FOR_TESTING_H_
#define VARNELO_VOLUME_CLIENT_CORE_FIXTURE_FOR_TESTING_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry_services.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "test_registry.h"
#include "volume/client_implementation.h"

namespace varnelo::test_support {

// Polls `condition` every 2 ms for up to 20 s; whether it came true.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A registry on an in-process peer and a client core of service type
// `type` made over a channel factory that knows it.
class ClientCoreFixture : public ::testing::Test {
 protected:
  ClientCoreFixture()
      : peer_(cluster::PeerOptions{}), registry_(&peer_), services_(&peer_) {
    peer_.Start();
    // Two addresses: a single one is first looked up as a DNS service
    // record, which waits for a name server this machine may not have.
    const std::string address = "127.0.0.1:" + std::to_string(peer_.tcp_port());
    options_.registry_addresses_ = {address, address};
    options_.canonical_mount_point_ = "/mnt/client-core-test";
    options_.mount_point_ = options_.canonical_mount_point_;
    options_.uuid = "client-core-test-uuid";
    options_.no_statuspage_server = true;
    options_.no_metric_pushes = true;
    options_.hostname = "localhost";
    RPCOptions rpc;
    rpc.max_attempts = 2;
    rpc.retry_delay_s = 1;
    rpc.request_timeout_s = 10;
    factory_ = RpcChannelFactory::CreateWithTargetResolver(
        "client", options_.registry_addresses_, {5, 600}, rpc,
        std::make_shared<rpc::SSLOptions>(), true);
    factory_->Start();
  }

  ~ClientCoreFixture() override {
    if (client_ != nullptr) {
      client_->Shutdown();
      client_.reset();
    }
    factory_->Stop();
    peer_.Stop();
  }

  ClientImplementation* MakeClient(
      int32_t service_type = ClientImplementation::kClientServiceType) {
    client_ = std::make_unique<ClientImplementation>(
        factory_.get(), &options_, service_type, nullptr, nullptr);
    return client_.get();
  }

  ClientImplementation* StartClient(
      int32_t service_type = ClientImplementation::kClientServiceType) {
    MakeClient(service_type);
    client_->Start();
    return client_.get();
  }

  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  cluster::RpcPeer peer_;
  cluster::TestRegistry registry_;
  cluster::RegistryServices services_;
  Options options_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<ClientImplementation> client_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_VOLUME_CLIENT_CORE_FIXTURE_FOR_TESTING_H_
