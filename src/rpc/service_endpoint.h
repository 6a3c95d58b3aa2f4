// Copyright the libvarnelo authors.
//
// ServiceEndpoint: one place where a target can be reached (address and
// port, traffic encryption, RDMA, QoS settings). Endpoints travel from the
// target resolver and its cache through the target selector to the
// channel, which turns them into connection targets.
//
// Equality compares the address and port only: a selector recognises "the
// same endpoint" again in a fresh resolution even when the registry has
// changed its transport choices meanwhile.
//
// Thread-safety: a plain value.

#ifndef VARNELO_RPC_SERVICE_ENDPOINT_H_
#define VARNELO_RPC_SERVICE_ENDPOINT_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "base/expected.h"
#include "net/qos_settings.h"

namespace varnelo {

namespace resolver {
class NetworkEndpoint;
class QosSettings;
}  // namespace resolver

namespace rpc {
class TargetDescriptor;
}  // namespace rpc

// 'E': encrypted (TLS), 'P': plain, '?': the source did not say, so the
// user of the endpoint applies its own default.
using TrafficEncryption = char;
inline constexpr TrafficEncryption kTrafficEncrypted = 'E';
inline constexpr TrafficEncryption kTrafficPlain = 'P';
inline constexpr TrafficEncryption kTrafficUnspecified = '?';

// 'E' gives true, 'P' false, '?' `default_value`. Any other character is
// an internal error (Emergency, ends the process): every constructor below
// only ever stores these three.
bool traffic_encryption_to_bool(TrafficEncryption encryption,
                                bool default_value);

// The QoS settings of a registry answer; throws VarneloException when one
// of the three fields is missing.
QosSettings FromRpc(const resolver::QosSettings& message);

class ServiceEndpoint {
 public:
  struct IpPort {
    std::string ip;
    uint16_t port = 0;
  };

  // Empty address, port 0, '?', no RDMA, zero QoS.
  ServiceEndpoint() = default;
  // A configured address: '?', no RDMA, zero QoS.
  ServiceEndpoint(std::string ip, uint16_t port);
  ServiceEndpoint(std::string ip, uint16_t port,
                  TrafficEncryption traffic_encryption, bool use_rdma);
  // The endpoint a connection went to ('E' or 'P' from its flag).
  explicit ServiceEndpoint(const rpc::TargetDescriptor& target);
  // An endpoint of a registry answer: the low 16 bits of the port, RDMA
  // only when the connection type says so, the QoS settings when present.
  // An answer that does not state its encryption gets '?', so that the
  // channel's configured default (TLS when TLS is configured) applies
  // rather than plain text. Throws VarneloException when the QoS settings
  // lack a field.
  explicit ServiceEndpoint(const resolver::NetworkEndpoint& endpoint);

  const std::string& ip() const { return ip_port_.ip; }
  uint16_t port() const { return ip_port_.port; }
  TrafficEncryption traffic_encryption() const { return traffic_encryption_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  void set_ip(std::string ip) { ip_port_.ip = std::move(ip); }
  void set_port(uint16_t port) { ip_port_.port = port; }
  void set_traffic_encryption(TrafficEncryption encryption) {
    traffic_encryption_ = encryption;
  }

  // A non-empty address and a port other than 0.
  bool IsValid() const { return !ip_port_.ip.empty() && ip_port_.port != 0; }
  // Empties the address and sets the port to 0; keeps the other fields.
  void Clear();

  // "ip:port", without brackets around an IPv6 address.
  std::string ToIpPortString() const;

  friend bool operator==(const ServiceEndpoint& a, const ServiceEndpoint& b) {
    return a.ip_port_.ip == b.ip_port_.ip && a.ip_port_.port == b.ip_port_.port;
  }
  friend bool operator!=(const ServiceEndpoint& a, const ServiceEndpoint& b) {
    return !(a == b);
  }

 private:
  IpPort ip_port_;
  TrafficEncryption traffic_encryption_ = kTrafficUnspecified;
  bool use_rdma_ = false;
  QosSettings qos_settings_;
};

// "host:port" (or "[ipv6]:port") as an endpoint with '?', or the reason
// the text is none.
Expected<ServiceEndpoint> ParseServiceEndpoint(const std::string& text);

// "ServiceEndpoint{ip_port=10.0.0.1:32638, traffic_encryption=E,
// use_rdma=0, qos_settings=QosSettings(...)}".
std::ostream& operator<<(std::ostream& os, const ServiceEndpoint& endpoint);

}  // namespace varnelo

#endif  // VARNELO_RPC_SERVICE_ENDPOINT_H_
