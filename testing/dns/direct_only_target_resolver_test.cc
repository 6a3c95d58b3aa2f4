// Copyright the libvarnelo authors.
//
// The direct-only target resolver against a name server of the test's own
// on loopback: a host name with several addresses.

#include "rpc/direct_only_target_resolver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_responder.h"

namespace varnelo {
namespace {

std::vector<ServiceEndpoint> Resolve(const std::string& target) {
  DirectOnlyTargetResolver resolver;
  std::vector<ServiceEndpoint> answer;
  int calls = 0;
  resolver.ResolveTarget(
      target, [&](const std::string&, const ResolveTargetResult& result,
                  const std::vector<ServiceEndpoint>& endpoints) {
        ++calls;
        EXPECT_EQ(ResolveTargetResult::RESOLVED, result);
        answer = endpoints;
      });
  EXPECT_EQ(1, calls);
  return answer;
}

TEST(DirectOnlyTargetResolverDnsTest, OneEndpointPerAddressInTextOrder) {
  testing_dns::DnsResponder dns;
  testing_dns::UseResponderOnThisThread(dns);
  // Numerically .3 comes first; in text order "192.0.2.30" does.
  dns.AddA("osd.cluster.test", "192.0.2.4");
  dns.AddA("osd.cluster.test", "192.0.2.30");
  std::vector<ServiceEndpoint> endpoints =
      Resolve("direct:osd.cluster.test:32640");
  ASSERT_EQ(2u, endpoints.size());
  EXPECT_EQ("192.0.2.30:32640", endpoints[0].ToIpPortString());
  EXPECT_EQ("192.0.2.4:32640", endpoints[1].ToIpPortString());
  for (const ServiceEndpoint& endpoint : endpoints) {
    EXPECT_FALSE(endpoint.use_rdma());
    EXPECT_EQ(kTrafficUnspecified, endpoint.traffic_encryption());
  }

  endpoints = Resolve("rdma:osd.cluster.test:20");
  ASSERT_EQ(2u, endpoints.size());
  EXPECT_TRUE(endpoints[0].use_rdma());
  EXPECT_TRUE(endpoints[1].use_rdma());

  // A name without addresses: resolved, but nowhere to go.
  EXPECT_TRUE(Resolve("direct:missing.cluster.test:1").empty());
}

}  // namespace
}  // namespace varnelo
