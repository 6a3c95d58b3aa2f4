// Copyright the libvarnelo authors.
//
// Test-only: a started client core against the test cluster on loopback
// (registry, metadata service with the volume "v" and one data service,
// as a child process), and the calling thread acting as the test's own
// user.
//
//   ClusterClient cluster;
//   XAttrHandler handler(cluster.client(), cluster.options(), &access);
//
// Thread-safety: one test thread.

#ifndef VARNELO_POSIX_CLUSTER_CLIENT_FOR_TESTING_H_
#define VARNELO_POSIX_CLUSTER_CLIENT_FOR_TESTING_H_

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster_process.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "rpc/rpc_channel_factory.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"

namespace varnelo::test_support {

class ClusterClient {
 public:
  // `flags` go to the cluster program besides those of the services.
  explicit ClusterClient(std::vector<std::string> flags = {})
      : cluster_(WithServices(std::move(flags), metadata_dir_.path(),
                              data_dir_.path())) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options_.registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    factory_ = RpcChannelFactory::CreateWithTargetResolver(
        "cluster_client", options_.registry_addresses_,
        NetworkClientTimeouts{options_.connect_timeout,
                              options_.linger_timeout},
        options_.CreateRPCOptions(), options_.CreateSSLOptions(), true);
    factory_->Start();
    client_ = std::make_shared<ClientImplementation>(
        factory_.get(), &options_, dir::CLIENT, nullptr, nullptr);
    client_->Start();
  }
  ~ClusterClient() {
    client_->Shutdown();
    client_.reset();
    factory_->Stop();
  }

  FuseOptions* options() { return &options_; }
  // A command of the cluster's control input (cluster_process.h).
  void Control(const std::string& command) { cluster_.Control(command); }
  const std::shared_ptr<ClientImplementation>& client() const {
    return client_;
  }

 private:
  static std::vector<std::string> WithServices(std::vector<std::string> flags,
                                               const std::string& metadata_dir,
                                               const std::string& data_dir) {
    flags.insert(flags.end(),
                 {"--registry", "--metadata-service=" + metadata_dir,
                  "--data-service=1:" + data_dir, "--volume=v:replicated=1"});
    return flags;
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  FuseOptions options_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::shared_ptr<ClientImplementation> client_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_POSIX_CLUSTER_CLIENT_FOR_TESTING_H_
