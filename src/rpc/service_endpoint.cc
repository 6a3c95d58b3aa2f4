// Copyright the libvarnelo authors.

#include "rpc/service_endpoint.h"

#include <utility>

#include "base/log.h"
#include "foundation/RESOLVER.pb.h"
#include "net/host_and_port.h"
#include "net/target_descriptor.h"

namespace varnelo {

bool traffic_encryption_to_bool(TrafficEncryption encryption,
                                bool default_value) {
  switch (encryption) {
    case kTrafficEncrypted:
      return true;
    case kTrafficPlain:
      return false;
    case kTrafficUnspecified:
      return default_value;
  }
  VN_LOG(kLogEmergency) << "Unsupported value: " << encryption;
  return default_value;
}

QosSettings FromRpc(const resolver::QosSettings& message) {
  return QosSettings::FromMessage(message);
}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port)
    : ip_port_{std::move(ip), port} {}

ServiceEndpoint::ServiceEndpoint(std::string ip, uint16_t port,
                                 TrafficEncryption traffic_encryption,
                                 bool use_rdma)
    : ip_port_{std::move(ip), port},
      traffic_encryption_(traffic_encryption),
      use_rdma_(use_rdma) {}

ServiceEndpoint::ServiceEndpoint(const rpc::TargetDescriptor& target)
    : ip_port_{target.host(), target.port()},
      traffic_encryption_(target.encrypt_traffic() ? kTrafficEncrypted
                                                   : kTrafficPlain),
      use_rdma_(target.use_rdma()),
      qos_settings_(target.qos_settings()) {}

ServiceEndpoint::ServiceEndpoint(const resolver::NetworkEndpoint& endpoint)
    : ip_port_{endpoint.ip(),
               static_cast<uint16_t>(static_cast<uint32_t>(endpoint.port()) &
                                     0xffffu)},
      traffic_encryption_(!endpoint.has_encrypt_traffic() ? kTrafficUnspecified
                          : endpoint.encrypt_traffic()    ? kTrafficEncrypted
                                                          : kTrafficPlain),
      use_rdma_(endpoint.has_connection_type() &&
                endpoint.connection_type() == resolver::RDMA),
      qos_settings_(endpoint.has_qos_settings()
                        ? FromRpc(endpoint.qos_settings())
                        : QosSettings()) {}

void ServiceEndpoint::Clear() {
  ip_port_.ip.clear();
  ip_port_.port = 0;
}

std::string ServiceEndpoint::ToIpPortString() const {
  return ip_port_.ip + ":" + std::to_string(ip_port_.port);
}

Expected<ServiceEndpoint> ParseServiceEndpoint(const std::string& text) {
  auto parsed = ParseHostAndPort(text);
  if (!parsed.has_value()) return Unexpected(parsed.error());
  return ServiceEndpoint(std::move(parsed->first), parsed->second);
}

std::ostream& operator<<(std::ostream& os, const ServiceEndpoint& endpoint) {
  return os << "ServiceEndpoint{ip_port=" << endpoint.ToIpPortString()
            << ", traffic_encryption=" << endpoint.traffic_encryption()
            << ", use_rdma=" << (endpoint.use_rdma() ? "1" : "0")
            << ", qos_settings=" << endpoint.qos_settings().ToString() << "}";
}

}  // namespace varnelo
