// Copyright the libvarnelo authors.
//
// QosSettings: the quality-of-service values of a connection (InfiniBand
// traffic class and service level, RoCE DSCP), all 0 by default. Resolved
// endpoints and queue-pair requests carry the same three fields in their
// wire messages; a message converts only when it carries all three.
//
// Thread-safety: a plain value.

#ifndef VARNELO_NET_QOS_SETTINGS_H_
#define VARNELO_NET_QOS_SETTINGS_H_

#include <cstdint>
#include <string>

namespace varnelo {

namespace pbrpc {
class QosSettings;
}  // namespace pbrpc
namespace resolver {
class QosSettings;
}  // namespace resolver

class QosSettings {
 public:
  QosSettings() = default;
  QosSettings(int32_t ib_traffic_class, int32_t ib_service_level,
              int32_t roce_dscp)
      : ib_traffic_class_(ib_traffic_class),
        ib_service_level_(ib_service_level),
        roce_dscp_(roce_dscp) {}

  // The values of a wire message; throws VarneloException when one of
  // the three fields is missing (the message comes from a peer).
  static QosSettings FromMessage(const resolver::QosSettings& message);
  static QosSettings FromMessage(const pbrpc::QosSettings& message);

  int32_t ib_traffic_class() const { return ib_traffic_class_; }
  int32_t ib_service_level() const { return ib_service_level_; }
  int32_t roce_dscp() const { return roce_dscp_; }

  // "QosSettings(ib_traffic_class: 3, ib_service_level: 5, roce_dscp: -1)".
  std::string ToString() const;

  friend bool operator==(const QosSettings& a, const QosSettings& b) = default;

 private:
  int32_t ib_traffic_class_ = 0;
  int32_t ib_service_level_ = 0;
  int32_t roce_dscp_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_NET_QOS_SETTINGS_H_
