// Copyright the libvarnelo authors.

#include "net/qos_settings.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "foundation/RESOLVER.pb.h"
#include "pbrpc/VERBS.pb.h"

namespace varnelo {
namespace {

TEST(QosSettingsTest, TextNamesTheFieldsInOrder) {
  EXPECT_EQ(
      QosSettings().ToString(),
      "QosSettings(ib_traffic_class: 0, ib_service_level: 0, roce_dscp: 0)");
  EXPECT_EQ(
      QosSettings(3, 5, -1).ToString(),
      "QosSettings(ib_traffic_class: 3, ib_service_level: 5, roce_dscp: -1)");
}

template <typename Message>
void ExpectConversion() {
  Message message;
  message.set_ib_traffic_class(3);
  message.set_ib_service_level(5);
  message.set_roce_dscp(26);
  EXPECT_EQ(QosSettings::FromMessage(message), QosSettings(3, 5, 26));
  // All three fields zero is a value, not a missing field.
  Message zeros;
  zeros.set_ib_traffic_class(0);
  zeros.set_ib_service_level(0);
  zeros.set_roce_dscp(0);
  EXPECT_EQ(QosSettings::FromMessage(zeros), QosSettings());
  for (int missing = 0; missing < 3; ++missing) {
    Message partial = message;
    if (missing == 0) partial.clear_ib_traffic_class();
    if (missing == 1) partial.clear_ib_service_level();
    if (missing == 2) partial.clear_roce_dscp();
    EXPECT_THROW(QosSettings::FromMessage(partial), VarneloException)
        << missing;
  }
  EXPECT_THROW(QosSettings::FromMessage(Message()), VarneloException);
}

TEST(QosSettingsTest, FromBothWireMessagesOnlyWithAllThreeFields) {
  ExpectConversion<resolver::QosSettings>();
  ExpectConversion<pbrpc::QosSettings>();
}

}  // namespace
}  // namespace varnelo
