// Copyright the libvarnelo authors.
//
// VerbsContexts: the process's opened RDMA device ports. Initialize loads
// the verbs library, checks the locked-memory limit and the configured
// port and GID index, and opens one context per RDMA-capable interface
// (or one chosen by GID selection); every refusal logs its reason at
// Warning and leaves RDMA off, so the library uses sockets. It also maps
// each local IP address to the context of its device, and finds the
// context for a remote address by asking the kernel for the route.
//
// The set in use is published by its owner (ScopedRdmaBufferPool) and
// reached through VerbsContexts::Get().
//
// Thread-safety: Initialize, InitializeForTesting and Shutdown run on one
// thread before any RDMA thread starts and after all have stopped; between
// them the set is read-only and may be read from any thread.

#ifndef VARNELO_RDMA_VERBS_CONTEXTS_H_
#define VARNELO_RDMA_VERBS_CONTEXTS_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/ip_address.h"
#include "rdma/hardware_metrics.h"
#include "rdma/netlink_device_mapping.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_context.h"

namespace varnelo {

class VerbsContexts {
 public:
  static constexpr int kSimulatedContexts = 6;
  static constexpr int kSimulatedRemoteContext = 5;

  VerbsContexts();
  ~VerbsContexts();

  VerbsContexts(const VerbsContexts&) = delete;
  VerbsContexts& operator=(const VerbsContexts&) = delete;

  // The published set, or null when RDMA is off.
  static VerbsContexts* Get();
  // Makes `contexts` (may be null) the published set.
  static void Publish(VerbsContexts* contexts);

  // True when RDMA is on and at least one context is usable.
  // `library_name` is for tests.
  bool Initialize(const RdmaConfig& config,
                  const char* library_name = "libibverbs.so.1");
  void InitializeForTesting();
  void Shutdown();

  int count() const { return static_cast<int>(verbs_contexts_.size()); }
  bool simulated() const { return simulated_; }
  VerbsContext* GetContext(int id) const;
  int GetContextIdForRemoteAddress(const IpAddress& remote) const;
  std::vector<ibv_pd*> GetProtectionDomains() const;
  // A new context, or -1 (logged) when it cannot be opened.
  int AddContext(const ChosenConfiguration& chosen, std::string description);

  // The local interfaces, for tests that play the kernel's part.
  void set_interfaces_for_testing(std::vector<NetworkInterface> interfaces) {
    interfaces_for_testing_ = std::move(interfaces);
    use_interfaces_for_testing_ = true;
  }

 private:
  void AddInterfaceContexts(const NetworkInterface& interface,
                            GlobalIdSelection* selection);
  int LookUpAddress(const IpAddress& address) const;

  bool simulated_ = false;
  FlowLabelConfig flow_label_;
  std::vector<std::unique_ptr<VerbsContext>> verbs_contexts_;
  std::vector<std::pair<IpAddress, int>> address_map_;
  int fallback_context_id_ = 0;
  std::unique_ptr<HardwareMetrics> hardware_metrics_;
  mutable std::atomic<bool> warned_unmapped_{false};
  bool use_interfaces_for_testing_ = false;
  std::vector<NetworkInterface> interfaces_for_testing_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_VERBS_CONTEXTS_H_
