// Copyright the libvarnelo authors.
//
// GlobalId: a 16-byte GID in network order, as ports, InfiniBand
// interfaces and queue-pair addresses carry it. Printed as eight groups of
// four lowercase hex digits, an IPv4-mapped GID followed by its dotted
// form in parentheses:
//   fe80:0000:0000:0000:0202:c9ff:fe01:0203
//   0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)
//
// A plain value; thread-compatible.

#ifndef VARNELO_RDMA_GLOBAL_ID_H_
#define VARNELO_RDMA_GLOBAL_ID_H_

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace varnelo {

class GlobalId {
 public:
  static constexpr size_t kSize = 16;

  GlobalId() { bytes_.fill(0); }
  explicit GlobalId(const void* raw);

  bool IsZero() const;
  // Exactly the prefix fe80:0000, not the wider fe80::/10.
  bool IsLinkLocal() const;
  bool IsIpv4Mapped() const;

  const uint8_t* data() const { return bytes_.data(); }
  std::string ToString() const;

  bool operator==(const GlobalId&) const = default;
  // Bytewise as unsigned bytes from the first.
  std::strong_ordering operator<=>(const GlobalId& other) const {
    return bytes_ <=> other.bytes_;
  }

 private:
  std::array<uint8_t, kSize> bytes_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_GLOBAL_ID_H_
