// Copyright the libvarnelo authors.
//
// GlobalIdSelection: chooses the verbs device, port and GID-table index
// for RDMA. It collects every device of the verbs device list, every port
// and every GID entry (marking RoCE version 2 entries from sysfs), then
// either picks by a fixed preference order narrowed by the configured
// rdma.device / rdma.port / rdma.gid_index (AutoSelectConfiguration), or
// finds where a given GID lives (SelectByGid). ToString renders all it
// considered with the chosen and default entries marked and the settings
// that would choose each other entry.
//
// Preference among usable entries (active port, non-zero GID): InfiniBand
// over RoCE over unspecified link layers; among RoCE entries RoCE v2, then
// not link-local, then IPv4-mapped, then the smaller GID.
//
// Thread-compatible; used on the thread that initialises the verbs
// contexts. Opens each device once while collecting and closes it again.

#ifndef VARNELO_RDMA_GLOBAL_ID_SELECTION_H_
#define VARNELO_RDMA_GLOBAL_ID_SELECTION_H_

#include <cstdint>
#include <deque>
#include <string>

#include "rdma/global_id.h"
#include "rdma/ibverbs_wrapper.h"
#include "rdma/rdma_config.h"

namespace varnelo {

struct ChosenConfiguration {
  int32_t device_index = -1;
  ibv_device* device = nullptr;
  int32_t port = -1;
  int32_t gid_index = -1;
};

class GlobalIdSelection {
 public:
  enum LinkLayer : int32_t { UNSPECIFIED = 0, INFINIBAND = 1, ETHERNET = 2 };

  struct DeviceEntry;
  struct PortEntry;
  struct GidEntry {
    GlobalId gid;
    PortEntry* port = nullptr;
    int32_t index = 0;
    bool rocev2 = false;
  };
  struct PortEntry {
    DeviceEntry* device = nullptr;
    int32_t port_number = 0;
    bool active = false;
    int32_t link_layer = UNSPECIFIED;
    int32_t gid_table_length = 0;
    uint16_t lid = 0;
    std::deque<GidEntry> entries;
  };
  struct DeviceEntry {
    std::string name;
    int32_t index = 0;
    int32_t port_count = 0;
    std::deque<PortEntry> ports;
  };

  // Collects devices, ports and GIDs; `device_list` stays the caller's.
  // `sysfs_root` is where the GID type files are looked for.
  GlobalIdSelection(ibv_device** device_list, const RdmaConfig& config,
                    std::string sysfs_root = "/sys/class/infiniband");

  void Reset();
  void AutoSelectConfiguration();
  void SelectByGid(const GlobalId& gid, int32_t link_layer);

  bool success() const { return success_; }
  const std::string& error() const { return error_; }
  ChosenConfiguration chosen_confiuration() const;
  std::string ToString() const;

  static const char* LinkLayerName(int32_t link_layer);

 private:
  static bool IsUsable(const GidEntry& entry);
  static bool IsBetterThan(const GidEntry& candidate, const GidEntry* best);
  bool IsBetterMatch(const GidEntry& entry, const GidEntry* previous,
                     const GlobalId& gid, int32_t link_layer) const;
  const GidEntry* BestGid(const DeviceEntry* device,
                          const PortEntry* port) const;
  void CollectPorts(DeviceEntry* device, ibv_device* verbs_device);
  void CollectGids(ibv_context* context, PortEntry* port);
  void AppendEntryReport(const GidEntry& entry, std::string* text) const;

  ibv_device** device_list_;
  RdmaConfig input_config_;
  std::string sysfs_root_;
  std::deque<DeviceEntry> devices_;
  bool success_ = false;
  std::string error_;
  const GidEntry* default_gid_ = nullptr;
  const GidEntry* best_gid_given_device_ = nullptr;
  const GidEntry* best_gid_given_port_ = nullptr;
  const GidEntry* chosen_gid_ = nullptr;
  const DeviceEntry* chosen_device_ = nullptr;
  const PortEntry* chosen_port_ = nullptr;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_GLOBAL_ID_SELECTION_H_
