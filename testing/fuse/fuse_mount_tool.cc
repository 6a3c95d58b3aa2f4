// Copyright the libvarnelo authors.
//
// Mounts the volume "v" of a fresh test cluster on loopback with the FUSE
// bridge and serves it until SIGINT or SIGTERM, for suites that are run by
// hand through the kernel:
//
//   varnelo_fuse_mount MOUNT_POINT [LAYOUT] [--no-cache-mappings]
//
// LAYOUT is the volume's layout text as the test cluster's --volume flag
// reads it (default "replicated=1"), e.g.
// "replicated=1,mapping=USE_NUMERIC_ID_FOR_UNKNOWN". With
// --no-cache-mappings every request maps its caller's ids afresh. Prints
// "mounted" once the mount serves, and unmounts before it ends.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cluster_process.h"
#include "fuse_bridge.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace {

int Serve(const std::string& mount_point, const std::string& layout,
          bool cache_mappings) {
  using varnelo::cluster::ClusterProcess;
  using varnelo::cluster::ScopedTempDir;
  // Blocked before any thread starts, so that every thread inherits the
  // mask and only sigwait below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  varnelo::ScopedGlobalBufferPool buffer_pool;
  ScopedTempDir metadata_dir;
  ScopedTempDir data_dir;
  ClusterProcess cluster(
      {"--registry", "--metadata-service=" + metadata_dir.path(),
       "--data-service=1:" + data_dir.path(), "--volume=v:" + layout});
  varnelo::OperationContext context;
  context.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
  varnelo::ScopedOperationContext scope(&context);
  varnelo::FuseOptions options;
  options.registry_addresses_ = {"127.0.0.1:" +
                                 std::to_string(cluster.tcp_port())};
  options.no_timesync = true;
  options.no_metric_pushes = true;
  options.cache_mappings = cache_mappings;
  options.volume_ = "v";
  options.volume_name = "v";
  options.mount_point_ = mount_point;
  varnelo::LowlevelAdapter adapter(&options, varnelo::dir::CLIENT,
                                   varnelo::LowlevelAdapterOptions{});
  adapter.Start();
  int result = 0;
  {
    varnelo::testing_fuse::FuseBridge bridge(&adapter, "v");
    std::string why;
    if (bridge.Mount(mount_point, &why)) {
      std::printf("mounted\n");
      std::fflush(stdout);
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
    } else {
      std::fprintf(stderr, "cannot mount %s: %s\n", mount_point.c_str(),
                   why.c_str());
      result = 1;
    }
  }
  adapter.Stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool cache_mappings = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-cache-mappings") == 0) {
      cache_mappings = false;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::fprintf(stderr,
                 "usage: %s MOUNT_POINT [LAYOUT] [--no-cache-mappings]\n",
                 argv[0]);
    return 2;
  }
  try {
    return Serve(positional[0],
                 positional.size() > 1 ? positional[1] : "replicated=1",
                 cache_mappings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
