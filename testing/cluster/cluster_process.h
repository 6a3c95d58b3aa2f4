// Copyright the libvarnelo authors.
//
// ClusterProcess: runs varnelo_test_cluster as a child process for a test,
// with the flags the test gives (see varnelo_test_cluster.cc), waits until
// it listens and reads its ports from the port file. The child dies with
// the thread that started it, so a crashed test leaves no peer behind.
//
//   ClusterProcess peer({"--echo=7:1", "--fault=delay_ms=50"});
//   ... connect to 127.0.0.1:peer.tcp_port() ...
//   peer.Control("fault silent=1");
//   peer.Restart();  // same ports, new service start time
//
// Each service listens on an endpoint of its own (see
// varnelo_test_cluster.cc): the program's port (tcp_port) serves the
// registry and the echoes; service_port("metadata") and
// data_port(ID) are the others, kept by a restart too.
//
// A data service of two replicas and a registry that resolves them
// ("storage_device:1" and "storage_device:2" at their endpoints):
//
//   ScopedTempDir dir;
//   ClusterProcess cluster({"--registry", "--data-service=1:" + dir.path(),
//                           "--data-service=2:" + dir.path()});
//   cluster.Control("data-fault device=1 method=read corrupt_data=1 count=2");
//   cluster.Control("data-crash");  // unsynced writes are lost
//   cluster.Restart();              // likewise, by SIGKILL
//
// Coded stripes: EC_LEASE locks run out after --data-lease-timeout-ms of
// the registry's global time, so moving the registry's clock ends them; a
// stripe is lost on demand by a device that stays down, a storage file
// lost on a device, or a device that serves another file's data:
//
//   ClusterProcess cluster({"--registry", "--data-lease-timeout-ms=5000",
//                           "--data-service=1:" + dir1.path(),
//                           "--data-service=2:" + dir2.path()});
//   cluster.Control("time-offset 6000");  // every lease has run out
//   cluster.Control("data-down 2");       // DEVICE_NOT_AVAILABLE ...
//   cluster.Control("data-up 2");         // ... until brought up again
//   cluster.Control("data-lose 1 f#0,1"); // ENTITY_NOT_FOUND until reset
//   cluster.Control("data-swap 1 f#0,0 g#0,0");
//
// A whole cluster from one command: registry, metadata service (its
// namespace in a directory that survives Restart) and data services that
// check the capabilities the metadata service signs; each volume is the
// resolver target "volume:uuid-NAME" at the metadata service's endpoint:
//
//   ClusterProcess cluster({"--registry", "--metadata-service=" + meta.path(),
//                           "--data-service=1:" + d1.path(),
//                           "--data-service=2:" + d2.path(),
//                           "--data-service=3:" + d3.path(),
//                           "--data-service=4:" + d1.path(),
//                           "--data-service=5:" + d1.path(),
//                           "--volume=v:replicated=3@1,4,5",
//                           "--volume=ec:rs=2+1@1,2,3"});
//   cluster.Control("metadata-fault method=createOrOpen "
//                   "error=CONCURRENT_MODIFICATION count=1");
//   cluster.Control("registry-streaming 0");  // stream: INVALID_PROC_ID
//
// Thread-safety: one thread at a time.

#ifndef VARNELO_TESTING_CLUSTER_CLUSTER_PROCESS_H_
#define VARNELO_TESTING_CLUSTER_CLUSTER_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scoped_temp_dir.h"

namespace varnelo::cluster {

// The flags of the cluster `make demo` starts (scripts/demo.sh keeps the
// same), its folders made under `directory`: registry, metadata service,
// the volume "coded" (rs=2+1) on data services 1 to 3, each with a store
// of its own, and the volume "replicated" (replicated=3) on data services
// 4 to 6, which share one store as replicas hold the same data.
std::vector<std::string> DemoClusterFlags(const std::string& directory);

class ClusterProcess {
 public:
  // Starts the program; throws std::runtime_error when it does not come up
  // within 20 s.
  explicit ClusterProcess(std::vector<std::string> flags = {});
  ~ClusterProcess();
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t tls_port() const { return tls_port_; }
  uint16_t udp_port() const { return udp_port_; }
  int64_t service_start_ms() const { return start_ms_; }
  // The TCP port of a service the port file lists ("registry", "metadata",
  // "storage_device:ID"); 0 for one not served.
  uint16_t service_port(const std::string& name) const;
  uint16_t metadata_port() const { return service_port("metadata"); }
  uint16_t data_port(int64_t device) const {
    return service_port("storage_device:" + std::to_string(device));
  }
  // Every service the port file lists, by name.
  const std::map<std::string, uint16_t>& service_ports() const {
    return service_ports_;
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // One command line of the program's control input; throws
  // std::runtime_error with the program's answer unless it is "ok".
  void Control(const std::string& command);

  // Sends the signal and reaps the child; returns its wait status.
  int Kill(int signal);
  // Kills the child and starts it again on the same ports.
  void Restart();

 private:
  void Spawn();
  void ReadPortFile();

  std::vector<std::string> flags_;
  ScopedTempDir dir_;
  pid_t pid_ = -1;
  int control_fd_ = -1;  // the child's standard input
  int answer_fd_ = -1;   // the child's standard output
  std::string answers_;
  uint16_t tcp_port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t udp_port_ = 0;
  int64_t start_ms_ = 0;
  std::map<std::string, uint16_t> service_ports_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CLUSTER_PROCESS_H_
