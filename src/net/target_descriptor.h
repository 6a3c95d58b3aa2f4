// Copyright the libvarnelo authors.
//
// rpc::TargetDescriptor says where an RPC goes: the service's identity
// (sent as rpc_target), the endpoint's host and port, and the transport
// choices for it. rpc::ConnectionKey adds the request's priority and FIFO
// flag; every client keys its connections by it.
//
// Equality includes the encryption flag, so a connection to a target that
// requires encryption is never shared with a plaintext request to the same
// endpoint. Equal descriptors always hash equal (the hash mixes fewer
// fields than equality compares).
//
// Thread-safety: plain values.

#ifndef VARNELO_NET_TARGET_DESCRIPTOR_H_
#define VARNELO_NET_TARGET_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "net/host_and_port.h"
#include "net/qos_settings.h"

namespace varnelo::rpc {

class TargetDescriptor {
 public:
  TargetDescriptor() = default;
  TargetDescriptor(std::string host, uint16_t port, std::string target,
                   bool encrypt_traffic, bool use_rdma,
                   QosSettings qos_settings = QosSettings());
  TargetDescriptor(const std::pair<std::string, uint16_t>& host_and_port,
                   std::string target, bool encrypt_traffic, bool use_rdma,
                   QosSettings qos_settings = QosSettings());

  // A descriptor (RDMA off, default QoS) for "host:port" or "[ipv6]:port",
  // or the reason the address is none.
  static Expected<TargetDescriptor> FromAddress(const std::string& address,
                                                const std::string& target,
                                                bool encrypt_traffic);

  const std::string& target() const { return target_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool encrypt_traffic() const { return encrypt_traffic_; }
  bool use_rdma() const { return use_rdma_; }
  const QosSettings& qos_settings() const { return qos_settings_; }

  // Target and host non-empty, port not 0.
  bool IsValid() const;
  // "host:port".
  std::string HostAndPort() const;
  // "target@host:port(P)", "(E)" when encrypted, "(E, RDMA)" with RDMA.
  std::string ToString() const;

  // Port, target, host and the encryption flag.
  friend bool operator==(const TargetDescriptor& a, const TargetDescriptor& b);

 private:
  std::string target_;
  std::string host_;
  uint16_t port_ = 0;
  bool encrypt_traffic_ = false;
  bool use_rdma_ = false;
  QosSettings qos_settings_;
};

std::ostream& operator<<(std::ostream& os, const TargetDescriptor& target);

// Boost's hash_combine from 0 over the target, the port and the host.
size_t HashTargetDescriptor(const TargetDescriptor& target);

struct ConnectionKey {
  TargetDescriptor target_descriptor_;
  int32_t priority_ = 0;
  bool is_fifo_ = false;

  friend bool operator==(const ConnectionKey& a, const ConnectionKey& b) {
    return a.target_descriptor_ == b.target_descriptor_ &&
           a.priority_ == b.priority_ && a.is_fifo_ == b.is_fifo_;
  }
};

// The descriptor's hash combined with the priority; not the FIFO flag.
size_t HashConnectionKey(const ConnectionKey& key);

}  // namespace varnelo::rpc

template <>
struct std::hash<varnelo::rpc::TargetDescriptor> {
  size_t operator()(const varnelo::rpc::TargetDescriptor& target) const {
    return varnelo::rpc::HashTargetDescriptor(target);
  }
};

template <>
struct std::hash<varnelo::rpc::ConnectionKey> {
  size_t operator()(const varnelo::rpc::ConnectionKey& key) const {
    return varnelo::rpc::HashConnectionKey(key);
  }
};

#endif  // VARNELO_NET_TARGET_DESCRIPTOR_H_
