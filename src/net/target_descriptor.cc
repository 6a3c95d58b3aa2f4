// Copyright the libvarnelo authors.

#include "net/target_descriptor.h"

#include <sstream>
#include <utility>

#include <boost/container_hash/hash.hpp>

namespace varnelo::rpc {

TargetDescriptor::TargetDescriptor(std::string host, uint16_t port,
                                   std::string target, bool encrypt_traffic,
                                   bool use_rdma, QosSettings qos_settings)
    : target_(std::move(target)),
      host_(std::move(host)),
      port_(port),
      encrypt_traffic_(encrypt_traffic),
      use_rdma_(use_rdma),
      qos_settings_(qos_settings) {}

TargetDescriptor::TargetDescriptor(
    const std::pair<std::string, uint16_t>& host_and_port, std::string target,
    bool encrypt_traffic, bool use_rdma, QosSettings qos_settings)
    : TargetDescriptor(host_and_port.first, host_and_port.second,
                       std::move(target), encrypt_traffic, use_rdma,
                       qos_settings) {}

Expected<TargetDescriptor> TargetDescriptor::FromAddress(
    const std::string& address, const std::string& target,
    bool encrypt_traffic) {
  Expected<std::pair<std::string, uint16_t>> host_and_port =
      ParseHostAndPort(address);
  if (!host_and_port) return tl::make_unexpected(host_and_port.error());
  return TargetDescriptor(*host_and_port, target, encrypt_traffic, false);
}

bool TargetDescriptor::IsValid() const {
  return !target_.empty() && !host_.empty() && port_ != 0;
}

std::string TargetDescriptor::HostAndPort() const {
  return host_ + ":" + std::to_string(port_);
}

std::string TargetDescriptor::ToString() const {
  // Built by appending: every call of the call layer names its target,
  // and a string stream costs more than the text itself.
  const std::string port = std::to_string(port_);
  std::string text;
  text.reserve(target_.size() + host_.size() + port.size() + 10);
  text += target_;
  text += '@';
  text += host_;
  text += ':';
  text += port;
  text += encrypt_traffic_ ? "(E" : "(P";
  if (use_rdma_) text += ", RDMA";
  text += ')';
  return text;
}

bool operator==(const TargetDescriptor& a, const TargetDescriptor& b) {
  return a.port_ == b.port_ && a.target_ == b.target_ && a.host_ == b.host_ &&
         a.encrypt_traffic_ == b.encrypt_traffic_;
}

std::ostream& operator<<(std::ostream& os, const TargetDescriptor& target) {
  os << target.target() << "@" << target.host() << ":" << target.port()
     << (target.encrypt_traffic() ? "(E" : "(P");
  if (target.use_rdma()) os << ", RDMA";
  return os << ")";
}

size_t HashTargetDescriptor(const TargetDescriptor& target) {
  size_t seed = 0;
  boost::hash_combine(seed, std::hash<std::string>()(target.target()));
  boost::hash_combine(seed, target.port());
  boost::hash_combine(seed, std::hash<std::string>()(target.host()));
  return seed;
}

size_t HashConnectionKey(const ConnectionKey& key) {
  size_t seed = 0;
  boost::hash_combine(seed, HashTargetDescriptor(key.target_descriptor_));
  boost::hash_combine(seed, key.priority_);
  return seed;
}

}  // namespace varnelo::rpc
