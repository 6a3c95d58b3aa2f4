// Copyright the libvarnelo authors.

#include "rpc/service_endpoint.h"

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "foundation/RESOLVER.pb.h"
#include "net/target_descriptor.h"

namespace varnelo {
namespace {

std::string Print(const ServiceEndpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

TEST(ServiceEndpointTest, DefaultIsInvalidAndUnspecified) {
  ServiceEndpoint endpoint;
  EXPECT_FALSE(endpoint.IsValid());
  EXPECT_EQ(kTrafficUnspecified, endpoint.traffic_encryption());
  EXPECT_EQ(":0", endpoint.ToIpPortString());
  EXPECT_EQ(
      "ServiceEndpoint{ip_port=:0, traffic_encryption=?, use_rdma=0, "
      "qos_settings=QosSettings(ib_traffic_class: 0, ib_service_level: 0, "
      "roce_dscp: 0)}",
      Print(endpoint));
}

TEST(ServiceEndpointTest, ValidityNeedsAddressAndPort) {
  EXPECT_TRUE(ServiceEndpoint("10.0.0.1", 1).IsValid());
  EXPECT_FALSE(ServiceEndpoint("", 32638).IsValid());
  EXPECT_FALSE(ServiceEndpoint("10.0.0.1", 0).IsValid());
}

TEST(ServiceEndpointTest, EqualityIgnoresTransportChoices) {
  const ServiceEndpoint plain("10.0.0.1", 32638, kTrafficPlain, false);
  const ServiceEndpoint rdma("10.0.0.1", 32638, kTrafficEncrypted, true);
  EXPECT_EQ(plain, rdma);
  EXPECT_NE(plain, ServiceEndpoint("10.0.0.1", 32639, kTrafficPlain, false));
  EXPECT_NE(plain, ServiceEndpoint("10.0.0.2", 32638, kTrafficPlain, false));
}

TEST(ServiceEndpointTest, ClearKeepsTransportChoices) {
  ServiceEndpoint endpoint("10.0.0.1", 32638, kTrafficEncrypted, true);
  endpoint.Clear();
  EXPECT_FALSE(endpoint.IsValid());
  EXPECT_EQ("", endpoint.ip());
  EXPECT_EQ(0, endpoint.port());
  EXPECT_EQ(kTrafficEncrypted, endpoint.traffic_encryption());
  EXPECT_TRUE(endpoint.use_rdma());
}

TEST(ServiceEndpointTest, TrafficEncryptionToBool) {
  EXPECT_TRUE(traffic_encryption_to_bool('E', false));
  EXPECT_FALSE(traffic_encryption_to_bool('P', true));
  EXPECT_TRUE(traffic_encryption_to_bool('?', true));
  EXPECT_FALSE(traffic_encryption_to_bool('?', false));
}

TEST(ServiceEndpointDeathTest, UnknownEncryptionCharacterIsAnInternalError) {
  EXPECT_DEATH(traffic_encryption_to_bool('x', false), "Unsupported value: x");
}

TEST(ServiceEndpointTest, FromTargetDescriptor) {
  const rpc::TargetDescriptor tls("10.0.0.9", 7861, "uuid", true, false,
                                  QosSettings(1, 2, 3));
  const ServiceEndpoint encrypted(tls);
  EXPECT_EQ("10.0.0.9:7861", encrypted.ToIpPortString());
  EXPECT_EQ(kTrafficEncrypted, encrypted.traffic_encryption());
  EXPECT_FALSE(encrypted.use_rdma());
  EXPECT_EQ(QosSettings(1, 2, 3), encrypted.qos_settings());

  const ServiceEndpoint plain(
      rpc::TargetDescriptor("10.0.0.9", 7861, "uuid", false, true));
  EXPECT_EQ(kTrafficPlain, plain.traffic_encryption());
  EXPECT_TRUE(plain.use_rdma());
}

// What the registry sends is outside input: every field may be missing or
// out of range.
TEST(ServiceEndpointTest, FromRegistryAnswer) {
  struct Case {
    const char* name;
    std::function<void(resolver::NetworkEndpoint*)> fill;
    std::string ip_port;
    TrafficEncryption encryption;
    bool use_rdma;
    QosSettings qos;
  };
  const Case cases[] = {
      {"bare", [](resolver::NetworkEndpoint*) {}, ":0", '?', false, {}},
      {"encrypted",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("10.1.1.1");
         e->set_port(32638);
         e->set_encrypt_traffic(true);
       },
       "10.1.1.1:32638",
       'E',
       false,
       {}},
      {"stated plain",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("10.1.1.1");
         e->set_port(1);
         e->set_encrypt_traffic(false);
       },
       "10.1.1.1:1",
       'P',
       false,
       {}},
      // Unstated encryption is left to the channel's configured default,
      // so a cluster with TLS configured is never talked to in plain text.
      {"unstated encryption",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("10.1.1.1");
         e->set_port(1);
       },
       "10.1.1.1:1",
       '?',
       false,
       {}},
      {"port keeps its low 16 bits",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("h");
         e->set_port(65536 + 80);
       },
       "h:80",
       '?',
       false,
       {}},
      {"port 65536 is 0",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("h");
         e->set_port(65536);
       },
       "h:0",
       '?',
       false,
       {}},
      {"negative port",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("h");
         e->set_port(-1);
       },
       "h:65535",
       '?',
       false,
       {}},
      {"rdma with qos",
       [](resolver::NetworkEndpoint* e) {
         e->set_ip("fe80::1");
         e->set_port(20);
         e->set_connection_type(resolver::RDMA);
         e->mutable_qos_settings()->set_ib_traffic_class(4);
         e->mutable_qos_settings()->set_ib_service_level(5);
         e->mutable_qos_settings()->set_roce_dscp(-6);
       },
       "fe80::1:20", '?', true, QosSettings(4, 5, -6)},
      {"tcp stated",
       [](resolver::NetworkEndpoint* e) {
         e->set_connection_type(resolver::TCP);
         e->set_service_uuid("ignored");
         e->set_failure_domain_path("/ignored");
       },
       ":0",
       '?',
       false,
       {}},
  };
  for (const Case& c : cases) {
    resolver::NetworkEndpoint message;
    c.fill(&message);
    const ServiceEndpoint endpoint(message);
    EXPECT_EQ(c.ip_port, endpoint.ToIpPortString()) << c.name;
    EXPECT_EQ(c.encryption, endpoint.traffic_encryption()) << c.name;
    EXPECT_EQ(c.use_rdma, endpoint.use_rdma()) << c.name;
    EXPECT_EQ(c.qos, endpoint.qos_settings()) << c.name;
  }
  // An unknown connection type number is parsed into the unknown fields
  // and reads as TCP.
  resolver::NetworkEndpoint unknown_type;
  const std::string wire("\x38\x07", 2);  // field 7, varint 7
  ASSERT_TRUE(unknown_type.ParseFromString(wire));
  EXPECT_FALSE(ServiceEndpoint(unknown_type).use_rdma());
}

TEST(ServiceEndpointTest, IncompleteQosFromTheRegistryIsAnErrorNotAnEnd) {
  resolver::NetworkEndpoint message;
  message.set_ip("10.0.0.1");
  message.set_port(1);
  message.mutable_qos_settings()->set_ib_traffic_class(1);
  message.mutable_qos_settings()->set_roce_dscp(1);
  EXPECT_THROW(ServiceEndpoint{message}, VarneloException);
}

TEST(ServiceEndpointTest, ParseServiceEndpoint) {
  auto v4 = ParseServiceEndpoint("10.0.0.1:32638");
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ("10.0.0.1:32638", v4->ToIpPortString());
  EXPECT_EQ(kTrafficUnspecified, v4->traffic_encryption());
  EXPECT_FALSE(v4->use_rdma());

  auto v6 = ParseServiceEndpoint("[fe80::1]:7861");
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ("fe80::1", v6->ip());
  EXPECT_EQ(7861, v6->port());
  EXPECT_EQ("fe80::1:7861", v6->ToIpPortString());

  for (const char* bad : {"10.0.0.1", "h:65536", "h:x", "[::1:80", ""}) {
    auto parsed = ParseServiceEndpoint(bad);
    EXPECT_FALSE(parsed.has_value()) << bad;
  }
}

TEST(ServiceEndpointTest, StreamOutput) {
  EXPECT_EQ(
      "ServiceEndpoint{ip_port=10.0.0.1:7861, traffic_encryption=E, "
      "use_rdma=1, qos_settings=QosSettings(ib_traffic_class: 3, "
      "ib_service_level: 5, roce_dscp: -1)}",
      Print(ServiceEndpoint(rpc::TargetDescriptor(
          "10.0.0.1", 7861, "t", true, true, QosSettings(3, 5, -1)))));
}

}  // namespace
}  // namespace varnelo
