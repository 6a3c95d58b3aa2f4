// Copyright the libvarnelo authors.

#include "net/qos_settings.h"

#include "base/exceptions.h"
#include "foundation/RESOLVER.pb.h"
#include "pbrpc/VERBS.pb.h"

namespace varnelo {

namespace {

template <typename Message>
QosSettings FromWire(const Message& message) {
  VN_THROW_UNLESS(message.has_ib_traffic_class() &&
                      message.has_ib_service_level() && message.has_roce_dscp(),
                  "QoS settings lack a field (traffic class "
                      << message.has_ib_traffic_class() << ", service level "
                      << message.has_ib_service_level() << ", DSCP "
                      << message.has_roce_dscp() << ")");
  return QosSettings(message.ib_traffic_class(), message.ib_service_level(),
                     message.roce_dscp());
}

}  // namespace

QosSettings QosSettings::FromMessage(const resolver::QosSettings& message) {
  return FromWire(message);
}

QosSettings QosSettings::FromMessage(const pbrpc::QosSettings& message) {
  return FromWire(message);
}

std::string QosSettings::ToString() const {
  return "QosSettings(ib_traffic_class: " + std::to_string(ib_traffic_class_) +
         ", ib_service_level: " + std::to_string(ib_service_level_) +
         ", roce_dscp: " + std::to_string(roce_dscp_) + ")";
}

}  // namespace varnelo
