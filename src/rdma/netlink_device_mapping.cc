// Copyright the libvarnelo authors.

#include "rdma/netlink_device_mapping.h"

#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <functional>

#include "base/log.h"

namespace varnelo {
namespace {

constexpr size_t kHeaderBytes = sizeof(nlmsghdr);
constexpr size_t kLinkAttributesOffset = kHeaderBytes + sizeof(ifinfomsg);
constexpr size_t kAddressAttributesOffset = kHeaderBytes + sizeof(ifaddrmsg);
constexpr size_t kRouteAttributesOffset = kHeaderBytes + sizeof(rtmsg);
constexpr uint16_t kAttributeHeaderBytes = sizeof(rtattr);

void PutU16(std::vector<uint8_t>* bytes, size_t offset, uint16_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

void PutU32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes->data() + offset, &value, sizeof(value));
}

void PutHeader(std::vector<uint8_t>* bytes, uint16_t type, uint16_t flags) {
  PutU32(bytes, 0, static_cast<uint32_t>(bytes->size()));
  PutU16(bytes, 4, type);
  PutU16(bytes, 6, flags);
}

// Walks the attributes of one message from `offset`; calls `wanted` with
// the attribute's payload and stops at the first attribute of `type`.
// False (logged) when the message is malformed and must be dropped.
bool FindAttribute(
    const uint8_t* message, uint32_t size, size_t offset, uint16_t type,
    const std::function<void(const uint8_t*, uint16_t)>& wanted) {
  if (offset > size) {
    VN_LOG(kLogError) << "malformed message from Netlink: message of " << size
                      << " bytes is shorter than its headers";
    return false;
  }
  while (size - offset >= kAttributeHeaderBytes) {
    rtattr attribute;
    std::memcpy(&attribute, message + offset, sizeof(attribute));
    if (offset + attribute.rta_len > size) {
      VN_LOG(kLogError) << "malformed message from Netlink: attribute offset "
                        << offset << " size " << attribute.rta_len
                        << "reaches beyond message size: " << size;
      return false;
    }
    if (attribute.rta_len < kAttributeHeaderBytes) {
      VN_LOG(kLogError) << "malformed message from Netlink: attribute offset "
                        << offset << " size " << attribute.rta_len
                        << "is too small to contain the attribute header";
      return false;
    }
    if (attribute.rta_type == type) {
      wanted(message + offset + kAttributeHeaderBytes, attribute.rta_len);
      return true;
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return true;
}

// An IFA_ADDRESS or RTA_PREFSRC attribute of `length` bytes, header
// included; invalid (logged) for a length of neither family.
IpAddress ReadAddress(const uint8_t* payload, uint16_t length) {
  if (length == kAttributeHeaderBytes + 4) {
    in_addr address;
    std::memcpy(&address, payload, sizeof(address));
    return IpAddress::FromIpv4(address);
  }
  if (length == kAttributeHeaderBytes + 16) {
    in6_addr address;
    std::memcpy(&address, payload, sizeof(address));
    return IpAddress::FromIpv6(address);
  }
  VN_LOG(kLogError) << "IFA_ADDRESS of size " << length
                    << " matches neither IPv4 nor IPv6 address";
  return IpAddress();
}

}  // namespace

std::vector<uint8_t> LinkDumpRequest() {
  std::vector<uint8_t> bytes(40, 0);
  PutHeader(&bytes, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  PutU16(&bytes, 32, 8);
  PutU16(&bytes, 34, IFLA_EXT_MASK);
  PutU32(&bytes, 36, RTEXT_FILTER_VF);
  return bytes;
}

std::vector<uint8_t> AddressDumpRequest() {
  std::vector<uint8_t> bytes(24, 0);
  PutHeader(&bytes, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  return bytes;
}

std::vector<uint8_t> RouteRequest(const IpAddress& remote) {
  const bool v4 = remote.version() == 4;
  const size_t address_bytes = v4 ? 4 : 16;
  std::vector<uint8_t> bytes(32 + address_bytes, 0);
  PutHeader(&bytes, RTM_GETROUTE, NLM_F_REQUEST);
  bytes[16] = v4 ? AF_INET : AF_INET6;
  bytes[17] = v4 ? 32 : 128;
  PutU32(&bytes, 24, RTM_F_LOOKUP_TABLE);
  PutU16(&bytes, 28, static_cast<uint16_t>(4 + address_bytes));
  PutU16(&bytes, 30, RTA_DST);
  std::memcpy(bytes.data() + 32, remote.data(), address_bytes);
  return bytes;
}

std::vector<NetworkInterface> GetInterfaces(NetlinkSocket* socket) {
  std::vector<NetworkInterface> interfaces;
  const std::vector<uint8_t> request = LinkDumpRequest();
  if (!socket->Send(request.data(), request.size())) {
    VN_LOG(kLogError) << "Sending RTM_GETLINK request failed";
    return interfaces;
  }
  const bool received =
      socket->Receive(RTM_NEWLINK, [&](const nlmsghdr* header, uint32_t size) {
        const auto* message = reinterpret_cast<const uint8_t*>(header);
        if (size < kLinkAttributesOffset) {
          VN_LOG(kLogError) << "malformed message from Netlink: link message "
                               "of "
                            << size << " bytes";
          return;
        }
        ifinfomsg info;
        std::memcpy(&info, message + kHeaderBytes, sizeof(info));
        NetworkInterface interface;
        interface.index = info.ifi_index;
        bool malformed = false;
        const bool parsed = FindAttribute(
            message, size, kLinkAttributesOffset, IFLA_ADDRESS,
            [&](const uint8_t* payload, uint16_t length) {
              const size_t bytes = length - kAttributeHeaderBytes;
              switch (info.ifi_type) {
                case ARPHRD_INFINIBAND:
                  if (bytes !=
                      LinkLayerAddress::INFINIBAND_COMBINED_ADDRESS_SIZE) {
                    malformed = true;
                    return;
                  }
                  interface.link_layer_address =
                      LinkLayerAddress::FromInfiniband(payload);
                  break;
                case ARPHRD_LOOPBACK:
                  interface.link_layer_address = LinkLayerAddress::Loopback();
                  break;
                case ARPHRD_ETHER:
                  if (bytes != LinkLayerAddress::MAC_ADDRESS_SIZE) {
                    malformed = true;
                    return;
                  }
                  interface.link_layer_address =
                      LinkLayerAddress::FromEthernet(payload);
                  break;
                default:
                  VN_LOG(kLogWarning)
                      << "Unknown interface type: " << info.ifi_type;
              }
            });
        if (!parsed) return;
        if (malformed) {
          VN_LOG(kLogError) << "malformed message from Netlink: hardware "
                               "address of interface "
                            << info.ifi_index << " has the wrong length";
          return;
        }
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(info.ifi_index), name) ==
            nullptr) {
          VN_LOG(kLogError)
              << "Could not get interface name for ID " << info.ifi_index;
          name[0] = '\0';
        }
        interface.name = name;
        if (interface.link_layer_address.type() == LinkLayerAddress::NONE) {
          VN_LOG(kLogWarning)
              << "Unable to get interface information for interface "
              << interface.name << " (type " << info.ifi_type << ")";
          return;
        }
        interfaces.push_back(std::move(interface));
      });
  if (!received) VN_LOG(kLogError) << "Receiving the RTM_GETLINK reply failed";
  return interfaces;
}

std::vector<NetworkInterface> GetInterfaces() {
  NetlinkSocket socket;
  return GetInterfaces(&socket);
}

std::vector<std::pair<int, IpAddress>> GetIpAddresses(NetlinkSocket* socket) {
  std::vector<std::pair<int, IpAddress>> addresses;
  const std::vector<uint8_t> request = AddressDumpRequest();
  if (!socket->Send(request.data(), request.size())) {
    VN_LOG(kLogError) << "Failed to send RTM_GETADDR request";
    return addresses;
  }
  const bool received =
      socket->Receive(RTM_NEWADDR, [&](const nlmsghdr* header, uint32_t size) {
        const auto* message = reinterpret_cast<const uint8_t*>(header);
        if (size < kAddressAttributesOffset) {
          VN_LOG(kLogError) << "malformed message from Netlink: address "
                               "message of "
                            << size << " bytes";
          return;
        }
        ifaddrmsg info;
        std::memcpy(&info, message + kHeaderBytes, sizeof(info));
        FindAttribute(message, size, kAddressAttributesOffset, IFA_ADDRESS,
                      [&](const uint8_t* payload, uint16_t length) {
                        IpAddress address = ReadAddress(payload, length);
                        if (address.IsValid()) {
                          addresses.emplace_back(info.ifa_index, address);
                        }
                      });
      });
  if (!received) VN_LOG(kLogError) << "Receiving the RTM_GETADDR reply failed";
  return addresses;
}

std::vector<std::pair<int, IpAddress>> GetIpAddresses() {
  NetlinkSocket socket;
  return GetIpAddresses(&socket);
}

std::vector<NetworkInterface> GetNetworkInterfaces() {
  std::vector<NetworkInterface> interfaces = GetInterfaces();
  for (const auto& [index, address] : GetIpAddresses()) {
    for (NetworkInterface& interface : interfaces) {
      if (interface.index == index) {
        interface.addresses.push_back(address);
        break;
      }
    }
  }
  return interfaces;
}

bool GetRouteToHost(NetlinkSocket* socket, const IpAddress& remote,
                    IpAddress* local) {
  *local = IpAddress();
  if (remote.version() != 4 && remote.version() != 6) return false;
  const std::vector<uint8_t> request = RouteRequest(remote);
  if (!socket->Send(request.data(), request.size())) {
    VN_LOG(kLogError) << "Failed to send RTM_GETROUTE request";
    return false;
  }
  socket->Receive(RTM_NEWROUTE, [&](const nlmsghdr* header, uint32_t size) {
    const auto* message = reinterpret_cast<const uint8_t*>(header);
    FindAttribute(message, size, kRouteAttributesOffset, RTA_PREFSRC,
                  [&](const uint8_t* payload, uint16_t length) {
                    *local = ReadAddress(payload, length);
                  });
  });
  return local->IsValid();
}

bool GetRouteToHost(const IpAddress& remote, IpAddress* local) {
  NetlinkSocket socket;
  return GetRouteToHost(&socket, remote, local);
}

}  // namespace varnelo
