// Copyright the libvarnelo authors.

#include "rdma/global_id_selection.h"

#include <fstream>

#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

GlobalIdSelection::GlobalIdSelection(ibv_device** device_list,
                                     const RdmaConfig& config,
                                     std::string sysfs_root)
    : device_list_(device_list),
      input_config_(config),
      sysfs_root_(std::move(sysfs_root)) {
  VN_CHECK(input_config_.enabled_);
  for (int32_t i = 0; device_list_ != nullptr && device_list_[i] != nullptr;
       ++i) {
    DeviceEntry& device = devices_.emplace_back();
    device.name = device_list_[i]->name;
    device.index = i;
  }
  for (DeviceEntry& device : devices_) {
    CollectPorts(&device, device_list_[device.index]);
  }
}

void GlobalIdSelection::CollectPorts(DeviceEntry* device,
                                     ibv_device* verbs_device) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_context* context = verbs->ibv_open_device(verbs_device);
  if (context == nullptr) {
    VN_LOG(kLogError) << "Couldn't get context for " << device->name;
    return;
  }
  ibv_device_attr device_attributes{};
  if (verbs->ibv_query_device(context, &device_attributes) == 0) {
    device->port_count = device_attributes.phys_port_cnt;
  }
  for (int32_t number = 1; number <= device->port_count; ++number) {
    ibv_port_attr attributes;
    const int result =
        verbs->QueryPort(context, static_cast<uint8_t>(number), &attributes);
    if (result != 0) {
      VN_LOG(kLogError) << "Could not query port " << number << ": "
                        << ErrnoToString(result) << ", trying next";
      continue;
    }
    PortEntry& port = device->ports.emplace_back();
    port.device = device;
    port.port_number = number;
    port.active = attributes.state == IBV_PORT_ACTIVE;
    port.link_layer = attributes.link_layer;
    port.gid_table_length = attributes.gid_tbl_len;
    port.lid = attributes.lid;
  }
  for (PortEntry& port : device->ports) CollectGids(context, &port);
  verbs->ibv_close_device(context);
}

void GlobalIdSelection::CollectGids(ibv_context* context, PortEntry* port) {
  for (int32_t index = 0; index < port->gid_table_length; ++index) {
    ibv_gid gid{};
    IbVerbs::Get()->ibv_query_gid(
        context, static_cast<uint8_t>(port->port_number), index, &gid);
    GidEntry& entry = port->entries.emplace_back();
    entry.gid = GlobalId(gid.raw);
    entry.port = port;
    entry.index = index;
    if (port->link_layer == ETHERNET) {
      std::ifstream file(sysfs_root_ + "/" + port->device->name + "/ports/" +
                         std::to_string(port->port_number) +
                         "/gid_attrs/types/" + std::to_string(index));
      std::string line;
      if (file && std::getline(file, line)) entry.rocev2 = line == "RoCE v2";
    }
  }
}

void GlobalIdSelection::Reset() {
  success_ = false;
  error_.clear();
  default_gid_ = nullptr;
  best_gid_given_device_ = nullptr;
  best_gid_given_port_ = nullptr;
  chosen_gid_ = nullptr;
  chosen_device_ = nullptr;
  chosen_port_ = nullptr;
}

const char* GlobalIdSelection::LinkLayerName(int32_t link_layer) {
  switch (link_layer) {
    case UNSPECIFIED:
      return "unspecified";
    case INFINIBAND:
      return "Infiniband";
    case ETHERNET:
      return "Ethernet";
  }
  return "unknown";
}

bool GlobalIdSelection::IsUsable(const GidEntry& entry) {
  return entry.port->active && !entry.gid.IsZero();
}

bool GlobalIdSelection::IsBetterThan(const GidEntry& c, const GidEntry* b) {
  if (!IsUsable(c)) return false;
  if (b == nullptr) return true;
  const int32_t c_layer = c.port->link_layer;
  const int32_t b_layer = b->port->link_layer;
  if (c_layer != b_layer) {
    return c_layer == INFINIBAND ||
           (c_layer == ETHERNET && b_layer == UNSPECIFIED);
  }
  if (c_layer != ETHERNET) return false;
  if (c.rocev2 != b->rocev2) return c.rocev2;
  if (c.gid.IsLinkLocal() != b->gid.IsLinkLocal()) return !c.gid.IsLinkLocal();
  if (c.gid.IsIpv4Mapped() != b->gid.IsIpv4Mapped())
    return c.gid.IsIpv4Mapped();
  if (c.gid != b->gid) return c.gid < b->gid;
  return c.port == b->port && c.index == b->index + 1;
}

const GlobalIdSelection::GidEntry* GlobalIdSelection::BestGid(
    const DeviceEntry* device, const PortEntry* port) const {
  const GidEntry* best = nullptr;
  for (const DeviceEntry& d : devices_) {
    if (device != nullptr && &d != device) continue;
    for (const PortEntry& p : d.ports) {
      if (port != nullptr && &p != port) continue;
      for (const GidEntry& entry : p.entries) {
        if (IsBetterThan(entry, best)) best = &entry;
      }
    }
  }
  return best;
}

void GlobalIdSelection::AutoSelectConfiguration() {
  Reset();
  if (devices_.empty()) {
    error_ = "No ibverbs device found.";
    return;
  }
  bool any_active = false;
  for (const DeviceEntry& device : devices_) {
    for (const PortEntry& port : device.ports) any_active |= port.active;
  }
  if (!any_active) {
    error_ = "There is no active port on any ibverbs device.";
    return;
  }
  default_gid_ = BestGid(nullptr, nullptr);
  if (default_gid_ == nullptr) {
    error_ = "There is no non-null GID on an active port.";
    return;
  }
  const std::string& configured_device = input_config_.device_;
  if (!configured_device.empty()) {
    for (const DeviceEntry& device : devices_) {
      if (device.name == configured_device) chosen_device_ = &device;
    }
    if (chosen_device_ == nullptr) {
      error_ =
          "Device " + configured_device + " specified in config was not found.";
      return;
    }
    bool active = false;
    for (const PortEntry& port : chosen_device_->ports) active |= port.active;
    if (!active) {
      error_ = "There is no active port on the device " + configured_device +
               " specified in config.";
      return;
    }
    best_gid_given_device_ = BestGid(chosen_device_, nullptr);
    if (best_gid_given_device_ == nullptr) {
      error_ = "There is no non-null GID on an active port of the device " +
               configured_device + " specified in config.";
      return;
    }
  } else {
    best_gid_given_device_ = default_gid_;
    chosen_device_ = default_gid_->port->device;
  }
  const std::string& name = chosen_device_->name;
  const int32_t port_number = input_config_.port_;
  if (port_number == RdmaConfig::PORT_UNSPECIFIED) {
    best_gid_given_port_ = best_gid_given_device_;
    chosen_port_ = best_gid_given_device_->port;
  } else {
    if (chosen_device_->port_count < port_number) {
      error_ = "Port " + std::to_string(port_number) +
               " was specified in config, but device " + name + " has only " +
               std::to_string(chosen_device_->port_count) + " ports.";
      return;
    }
    for (const PortEntry& port : chosen_device_->ports) {
      if (port.port_number == port_number) chosen_port_ = &port;
    }
    if (chosen_port_ == nullptr) {
      error_ = "Device + " + name + " port " + std::to_string(port_number) +
               " specified in config was not queried.";
      return;
    }
    if (!chosen_port_->active) {
      error_ = "Device + " + name + " port " + std::to_string(port_number) +
               " specified in config is not active.";
      return;
    }
    best_gid_given_port_ = BestGid(chosen_device_, chosen_port_);
    if (best_gid_given_port_ == nullptr) {
      error_ = "There is no non-null GID on device + " + name + " port " +
               std::to_string(port_number) + " specified in config.";
      return;
    }
  }
  const int32_t gid_index = input_config_.gid_index_;
  if (gid_index == RdmaConfig::GID_INDEX_UNSPECIFIED) {
    chosen_gid_ = best_gid_given_port_;
  } else if (gid_index < chosen_port_->gid_table_length &&
             static_cast<size_t>(gid_index) < chosen_port_->entries.size()) {
    chosen_gid_ = &chosen_port_->entries[gid_index];
  } else {
    error_ = "GID index " + std::to_string(gid_index) +
             " was specified in config, but device " + name + " port " +
             std::to_string(chosen_port_->port_number) + " has only " +
             std::to_string(chosen_port_->gid_table_length) + " GIDs.";
    return;
  }
  success_ = true;
}

bool GlobalIdSelection::IsBetterMatch(const GidEntry& entry,
                                      const GidEntry* previous,
                                      const GlobalId& gid,
                                      int32_t link_layer) const {
  if (entry.gid != gid) return false;
  const PortEntry& port = *entry.port;
  if (!port.active) {
    VN_LOG(kLogWarning) << "GID " << gid.ToString()
                        << " exists on inactive port " << port.port_number
                        << " on device " << port.device->name;
    return false;
  }
  if (port.link_layer != link_layer) {
    VN_LOG(kLogWarning) << "GID " << gid.ToString() << " on port "
                        << port.port_number << " on device "
                        << port.device->name << ", which is "
                        << LinkLayerName(port.link_layer)
                        << ", while looking for " << LinkLayerName(link_layer);
    return false;
  }
  if (previous == nullptr) return true;
  if (link_layer == ETHERNET) {
    if (entry.rocev2 != previous->rocev2) return entry.rocev2;
    if (entry.port == previous->port && entry.index == previous->index + 1) {
      return true;
    }
  }
  VN_LOG(kLogWarning) << "Identical GID " << gid.ToString() << " found both at "
                      << previous->port->device->name << " port "
                      << previous->port->port_number << " gid_index "
                      << previous->index << " and " << port.device->name
                      << " port " << port.port_number << " gid_index "
                      << entry.index;
  return false;
}

void GlobalIdSelection::SelectByGid(const GlobalId& gid, int32_t link_layer) {
  Reset();
  const GidEntry* match = nullptr;
  for (const DeviceEntry& device : devices_) {
    for (const PortEntry& port : device.ports) {
      for (const GidEntry& entry : port.entries) {
        if (IsBetterMatch(entry, match, gid, link_layer)) match = &entry;
      }
    }
  }
  if (match == nullptr) return;
  chosen_gid_ = match;
  chosen_port_ = match->port;
  chosen_device_ = match->port->device;
  success_ = true;
}

ChosenConfiguration GlobalIdSelection::chosen_confiuration() const {
  VN_CHECK(success_);
  ChosenConfiguration chosen;
  chosen.device_index = chosen_device_->index;
  chosen.device = device_list_[chosen_device_->index];
  chosen.port = chosen_port_->port_number;
  chosen.gid_index = chosen_gid_->index;
  return chosen;
}

void GlobalIdSelection::AppendEntryReport(const GidEntry& entry,
                                          std::string* text) const {
  const PortEntry& port = *entry.port;
  const DeviceEntry& device = *port.device;
  const GidEntry* best_of_port = BestGid(&device, &port);
  *text += "       - ";
  if (&entry == chosen_gid_) {
    *text += "[Chosen]";
    if (input_config_.gid_index_ != RdmaConfig::GID_INDEX_UNSPECIFIED) {
      *text += "[From Config]";
    }
  }
  if (&entry == default_gid_) {
    *text += "[Default]";
  } else if (&entry == best_of_port) {
    *text += "[Default for port " + std::to_string(port.port_number) + "]";
  }
  *text += "GID index " + std::to_string(entry.index) + "\n";
  *text += "         " + entry.gid.ToString() + "\n";
  if (port.link_layer == INFINIBAND) {
    *text += "         InfiniBand\n";
  } else if (port.link_layer == ETHERNET) {
    *text += "         ";
    if (entry.rocev2) *text += "RoCEv2, ";
    *text += entry.gid.IsLinkLocal()    ? "Link-Local"
             : entry.gid.IsIpv4Mapped() ? "IPv4"
                                        : "IPv6";
    *text += "\n";
  }
  if (&entry != chosen_gid_) {
    *text +=
        "         use the following settings in config file to choose this "
        "GID:\n";
    const GidEntry* best_of_device = BestGid(&device, nullptr);
    if (default_gid_ != nullptr && default_gid_->port->device != &device) {
      *text += "           rdma.device=" + device.name + "\n";
    }
    if (best_of_device == nullptr || best_of_device->port != &port) {
      *text +=
          "           rdma.port=" + std::to_string(port.port_number) + "\n";
    }
    if (&entry != best_of_port) {
      *text +=
          "           rdma.gid_index=" + std::to_string(entry.index) + "\n";
    }
  }
  *text += "\n";
}

std::string GlobalIdSelection::ToString() const {
  std::string text;
  if (success_) {
    text = "Selected device " + chosen_device_->name + " port " +
           std::to_string(chosen_port_->port_number) + " GID index " +
           std::to_string(chosen_gid_->index) + " value " +
           chosen_gid_->gid.ToString();
  } else {
    text = "Failed to select a usable GID: " + error_;
  }
  text += "\n\nConsidered devices, ports and GIDs:\n\n";
  for (const DeviceEntry& device : devices_) {
    text += " * ";
    if (&device == chosen_device_) {
      text += "[Chosen]";
      if (!input_config_.device_.empty()) text += "[From Config]";
    }
    if (default_gid_ != nullptr && default_gid_->port->device == &device) {
      text += "[Default]";
    }
    text += "Device " + device.name + "\n\n";
    const GidEntry* best_of_device = BestGid(&device, nullptr);
    for (const PortEntry& port : device.ports) {
      text += "    * ";
      if (&port == chosen_port_) {
        text += "[Chosen]";
        if (input_config_.port_ != RdmaConfig::PORT_UNSPECIFIED) {
          text += "[From Config]";
        }
      }
      if (default_gid_ != nullptr && default_gid_->port == &port) {
        text += "[Default]";
      } else if (best_of_device != nullptr && best_of_device->port == &port) {
        text += "[Default for device " + device.name + "]";
      }
      text += "Port " + std::to_string(port.port_number) + "\n";
      text += std::string("      ") + (port.active ? "" : "not ") + "active, " +
              "LID: " + std::to_string(port.lid) + ", " +
              "link layer: " + LinkLayerName(port.link_layer) + "\n\n";
      if (!port.active) continue;
      for (const GidEntry& entry : port.entries) {
        if (!entry.gid.IsZero()) AppendEntryReport(entry, &text);
      }
    }
  }
  return text;
}

}  // namespace varnelo
