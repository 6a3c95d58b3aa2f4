// Copyright the libvarnelo authors.

#include "rdma/verbs_contexts.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "base/string_utils.h"
#include "net/format_byte_size.h"
#include "rdma/mock_ibverbs.h"

namespace varnelo {
namespace {

std::atomic<VerbsContexts*> published{nullptr};

// Frees the device list whenever Initialize returns.
struct DeviceListHolder {
  ibv_device** list = nullptr;
  ~DeviceListHolder() {
    if (list != nullptr) IbVerbs::Get()->ibv_free_device_list(list);
  }
};

}  // namespace

VerbsContexts::VerbsContexts() = default;
VerbsContexts::~VerbsContexts() = default;

VerbsContexts* VerbsContexts::Get() { return published.load(); }

void VerbsContexts::Publish(VerbsContexts* contexts) { published = contexts; }

bool VerbsContexts::Initialize(const RdmaConfig& config,
                               const char* library_name) {
  VN_CHECK(verbs_contexts_.empty());
  if (!config.enabled_) return false;
  std::unique_ptr<IbVerbs> table = IbVerbs::Load(library_name);
  if (table == nullptr) {
    VN_LOG(kLogWarning)
        << "Could not load libibverbs.so. Disabling RDMA support.";
    return false;
  }
  IbVerbs::Install(std::move(table));

  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    VN_LOG(kLogWarning) << "Could not get memlock limit: "
                        << ErrnoToString(errno) << ". Disabling RDMA support.";
    return false;
  }
  const uint64_t required = rdma_flags::MemlockLimitCheckBytes().Get();
  if (limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(limit.rlim_cur) < required) {
    VN_LOG(kLogWarning)
        << "Locked memory limit too low for RDMA, disabling functionality. "
        << "We assume needing at least " << FormatByteSize(required, 2)
        << " for lockable memory (memlock). Current settings are "
        << limit.rlim_cur << ", maximum " << limit.rlim_max
        << ". Use ulimit -l 10000000 to increase it.";
    return false;
  }
  if (config.port_ <= 0 && config.port_ != RdmaConfig::PORT_UNSPECIFIED) {
    VN_LOG(kLogWarning) << "Invalid InfiniBand port " << config.port_
                        << ". Must be 1 or greater, or -1 for default. "
                        << "Disabling RDMA support.";
    return false;
  }
  if (config.gid_index_ < RdmaConfig::GID_INDEX_UNSPECIFIED) {
    VN_LOG(kLogWarning) << "Invalid InfiniBand GID index " << config.gid_index_
                        << ". Must be 0 or greater, or -1 for default."
                        << "Disabling RDMA support.";
    return false;
  }
  flow_label_ = config.flow_label_;

  DeviceListHolder devices;
  devices.list = IbVerbs::Get()->ibv_get_device_list(nullptr);
  if (devices.list == nullptr) {
    VN_LOG(kLogWarning) << "Did not find a RoCE/Infiniband/Omnipath device. "
                           "Disabling RDMA support.";
    return false;
  }
  const bool manual = (config.port_ == RdmaConfig::PORT_UNSPECIFIED &&
                       config.gid_index_ == RdmaConfig::GID_INDEX_UNSPECIFIED)
                          ? !config.device_.empty()
                          : true;
  const std::vector<NetworkInterface> interfaces = use_interfaces_for_testing_
                                                       ? interfaces_for_testing_
                                                       : GetNetworkInterfaces();
  GlobalIdSelection selection(devices.list, config);
  if (!manual) {
    for (const NetworkInterface& interface : interfaces) {
      AddInterfaceContexts(interface, &selection);
    }
    if (!address_map_.empty()) {
      VN_CHECK(!verbs_contexts_.empty());
      VN_LOG(kLogInfo)
          << "Using the following contexts for RDMA communication:";
      for (const auto& context : verbs_contexts_) {
        VN_LOG(kLogInfo) << context->id() << ": " << context->ToString();
      }
      fallback_context_id_ = 0;
      hardware_metrics_ = std::make_unique<HardwareMetrics>();
      return true;
    }
    VN_LOG(kLogWarning)
        << "Unable to automatically map IP addresses to RDMA devices. "
           "falling back to IP-independent selection. This should only "
           "happen if IPoIB is disabled. In this case a separate "
           "interface is required for IP and RDMA communication.";
  } else {
    VN_LOG(kLogInfo) << "rdma.device, rdma.port or rdma.gid_index configured "
                        "manually. Choosing a single RDMA context based on "
                        "these values.";
  }
  selection.AutoSelectConfiguration();
  if (!selection.success()) {
    VN_LOG(kLogWarning) << "Did not find a usable GID. Disabling RDMA support";
    VN_LOG(kLogWarning) << selection.ToString();
    return false;
  }
  VN_LOG(kLogInfo) << selection.ToString();
  if (AddContext(selection.chosen_confiuration(),
                 manual ? "Configured from config file or command line"
                        : "Fallback Context not mapped to Netlink interface") <
      0) {
    VN_LOG(kLogWarning)
        << "Unable to create context. Disabling RDMA support. If the "
           "chosen device, port or GID was wrong, you can override them "
           "using the rdma.device, rdma.port and rdma.gid_index "
           "configuration parameters.";
    return false;
  }
  hardware_metrics_ = std::make_unique<HardwareMetrics>();
  return true;
}

void VerbsContexts::AddInterfaceContexts(const NetworkInterface& interface,
                                         GlobalIdSelection* selection) {
  switch (interface.link_layer_address.type()) {
    case LinkLayerAddress::INFINIBAND: {
      const auto gid_bytes = interface.link_layer_address.GetInfinibandGid();
      selection->SelectByGid(GlobalId(gid_bytes.data()),
                             GlobalIdSelection::INFINIBAND);
      if (!selection->success()) return;
      const int id =
          AddContext(selection->chosen_confiuration(),
                     "InfiniBand/OmniPath interface " + interface.name);
      if (id < 0) return;
      for (const IpAddress& address : interface.addresses) {
        address_map_.emplace_back(address, id);
      }
      return;
    }
    case LinkLayerAddress::ETHERNET:
      for (const IpAddress& address : interface.addresses) {
        const IpAddress v6 = address.ToIpv6Address();
        selection->SelectByGid(GlobalId(v6.data()),
                               GlobalIdSelection::ETHERNET);
        if (!selection->success()) continue;
        const int id = AddContext(selection->chosen_confiuration(),
                                  "RoCE interface " + interface.name +
                                      ", IP Address " + address.ToString());
        if (id < 0) return;
        address_map_.emplace_back(address, id);
      }
      return;
    case LinkLayerAddress::LOOPBACK:
      return;
    default:
      VN_LOG(kLogWarning) << "Unable to detect link layer type of network "
                             "interface "
                          << interface.name;
  }
}

int VerbsContexts::AddContext(const ChosenConfiguration& chosen,
                              std::string description) {
  auto context = std::make_unique<VerbsContext>(count(), std::move(description),
                                                &flow_label_);
  if (!context->Initialize(chosen)) return -1;
  verbs_contexts_.push_back(std::move(context));
  return count() - 1;
}

void VerbsContexts::InitializeForTesting() {
  auto table = std::make_unique<IbVerbs>();
  FillSimulatedIbVerbs(table.get());
  IbVerbs::Install(std::move(table));
  simulated_ = true;
  for (int id = 0; id < kSimulatedContexts; ++id) {
    auto context = std::make_unique<VerbsContext>(
        id, "Test context" + std::to_string(id), &flow_label_);
    context->InitializeForTest();
    verbs_contexts_.push_back(std::move(context));
  }
  fallback_context_id_ = 0;
}

void VerbsContexts::Shutdown() {
  VN_CHECK(Get() != this)
      << "Buffer pool should not be active on VerbsContexts shutdown";
  for (const auto& context : verbs_contexts_) context->Shutdown();
  hardware_metrics_.reset();
}

VerbsContext* VerbsContexts::GetContext(int id) const {
  VN_CHECK(id >= 0 && id < count());
  return verbs_contexts_[id].get();
}

int VerbsContexts::LookUpAddress(const IpAddress& address) const {
  for (const auto& [mapped, id] : address_map_) {
    if (mapped == address) return id;
  }
  return -1;
}

int VerbsContexts::GetContextIdForRemoteAddress(const IpAddress& remote) const {
  if (simulated_) return kSimulatedRemoteContext;
  IpAddress local;
  GetRouteToHost(remote, &local);
  const int id = local.IsValid() ? LookUpAddress(local) : -1;
  if (id >= 0) {
    rdma_metrics::SuccessfulIpContextMap().Increment();
    return id;
  }
  if (!warned_unmapped_.exchange(true)) {
    VN_LOG(kLogWarning) << "Address " << local.ToString()
                        << " could not be mapped to an  ibverbs context";
  }
  rdma_metrics::NoIpContextMap().Increment();
  return fallback_context_id_;
}

std::vector<ibv_pd*> VerbsContexts::GetProtectionDomains() const {
  std::vector<ibv_pd*> domains;
  for (const auto& context : verbs_contexts_) domains.push_back(context->pd());
  return domains;
}

}  // namespace varnelo
