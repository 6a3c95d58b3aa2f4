// Copyright the libvarnelo authors.

#include "net/qos_settings.h"

namespace varnelo {

std::string QosSettings::ToString() const {
  return "QosSettings(ib_traffic_class: " + std::to_string(ib_traffic_class_) +
         ", ib_service_level: " + std::to_string(ib_service_level_) +
         ", roce_dscp: " + std::to_string(roce_dscp_) + ")";
}

}  // namespace varnelo
