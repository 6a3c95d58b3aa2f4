// Copyright the libvarnelo authors.
//
// LinkLayerAddress holds the hardware address of a network interface: an
// Ethernet MAC (6 bytes), an InfiniBand address (20 bytes: a 4-byte prefix,
// then the 16-byte GID) or the loopback interface's (none). The RDMA
// transport matches interfaces to devices by it.
//
// Thread-safety: a value type.

#ifndef VARNELO_NET_LINK_LAYER_ADDRESS_H_
#define VARNELO_NET_LINK_LAYER_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelo {

class LinkLayerAddress {
 public:
  enum Type : int32_t { NONE = 0, ETHERNET = 1, INFINIBAND = 2, LOOPBACK = 3 };

  static constexpr size_t MAC_ADDRESS_SIZE = 6;
  static constexpr size_t INFINIBAND_COMBINED_ADDRESS_SIZE = 20;
  static constexpr size_t MAX_SIZE = 20;
  static constexpr size_t kInfinibandGidSize = 16;

  // Type NONE, all bytes zero.
  LinkLayerAddress() = default;
  // The type and the first `size` bytes from `data`, the rest zero. With
  // size 0 `data` is not read (and may be null); otherwise it must not be
  // null and size at most MAX_SIZE (internal checks).
  LinkLayerAddress(Type type, const void* data, size_t size);

  static LinkLayerAddress FromEthernet(const void* mac);
  static LinkLayerAddress FromInfiniband(const void* combined);
  static LinkLayerAddress Loopback();

  Type type() const { return type_; }
  // The MAX_SIZE data bytes.
  const uint8_t* data() const { return data_.data(); }
  // The 16 bytes after the first 4: the GID of an InfiniBand address.
  std::array<uint8_t, kInfinibandGidSize> GetInfinibandGid() const;

  // The address as the kernel's tools print it: lower-case hexadecimal
  // bytes separated by ":" (6 for Ethernet and loopback, 20 for
  // InfiniBand); empty for NONE.
  std::string ToString() const;

 private:
  Type type_ = NONE;
  std::array<uint8_t, MAX_SIZE> data_ = {};
};

}  // namespace varnelo

#endif  // VARNELO_NET_LINK_LAYER_ADDRESS_H_
