// Copyright the libvarnelo authors.
//
// Targets that need no name server; host names with several addresses
// are resolved against a name server of the tests' own in testing/dns.

#include "rpc/direct_only_target_resolver.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace direct_only_target_resolver_test {
namespace {

using ::testing::HasSubstr;

struct Answer {
  int calls = 0;
  std::string target;
  ResolveTargetResult result = ResolveTargetResult::NO_ENTITY;
  std::vector<ServiceEndpoint> endpoints;
};

Answer Resolve(DirectOnlyTargetResolver* resolver, const std::string& target,
               std::string* log = nullptr) {
  Answer answer;
  const std::string lines = test_support::LoggedBy([&] {
    resolver->ResolveTarget(
        target, [&](const std::string& t, const ResolveTargetResult& result,
                    const std::vector<ServiceEndpoint>& endpoints) {
          ++answer.calls;
          answer.target = t;
          answer.result = result;
          answer.endpoints = endpoints;
        });
  });
  if (log != nullptr) *log = lines;
  // Exactly once, before ResolveTarget returns, whatever the path.
  EXPECT_EQ(1, answer.calls) << target;
  EXPECT_EQ(target, answer.target);
  EXPECT_EQ(ResolveTargetResult::RESOLVED, answer.result) << target;
  return answer;
}

TEST(DirectOnlyTargetResolverTest, LiteralAddresses) {
  DirectOnlyTargetResolver resolver;
  Answer direct = Resolve(&resolver, "direct:192.0.2.1:7861");
  ASSERT_EQ(1u, direct.endpoints.size());
  EXPECT_EQ("192.0.2.1:7861", direct.endpoints[0].ToIpPortString());
  EXPECT_FALSE(direct.endpoints[0].use_rdma());
  // The channel applies its configured encryption.
  EXPECT_EQ(kTrafficUnspecified, direct.endpoints[0].traffic_encryption());

  Answer rdma = Resolve(&resolver, "rdma:192.0.2.1:20");
  ASSERT_EQ(1u, rdma.endpoints.size());
  EXPECT_EQ("192.0.2.1:20", rdma.endpoints[0].ToIpPortString());
  EXPECT_TRUE(rdma.endpoints[0].use_rdma());
  EXPECT_EQ(QosSettings(), rdma.endpoints[0].qos_settings());
}

TEST(DirectOnlyTargetResolverTest, OtherTargetsHaveNoEndpoints) {
  DirectOnlyTargetResolver resolver;
  const struct {
    std::string target;
    std::string log;
  } cases[] = {
      {"registry:",
       "Can only resolve direct: and rdma: targets, but not registry:"},
      {"registry-client:", "but not registry-client:"},
      {"b6a7f3c0-5b8e-4a52-9c1d-0e0f3c2a1b9d", "but not b6a7f3c0"},
      {"direct", "but not direct\n"},
      {"directly:1.2.3.4:5", "but not directly:1.2.3.4:5"},
      {"", "but not \n"},
      {"direct:1.2.3.4",
       "Can only resolve host:port, but not 1.2.3.4: 1.2.3.4 doesn't contain a "
       "':'"},
      {"direct:1.2.3.4:99999",
       "Can only resolve host:port, but not 1.2.3.4:99999: "},
      {"rdma:[::1:5", "Not a valid IPv6 (missing ])"},
      {"direct:", "Can only resolve host:port, but not : "},
  };
  for (const auto& c : cases) {
    std::string log;
    Answer answer = Resolve(&resolver, c.target, &log);
    EXPECT_TRUE(answer.endpoints.empty()) << c.target;
    EXPECT_THAT(log, HasSubstr("[ E |")) << c.target;
    EXPECT_THAT(log, HasSubstr(c.log)) << c.target;
  }
  // An empty host has no addresses and is no error.
  Answer empty_host = Resolve(&resolver, "direct::80");
  EXPECT_TRUE(empty_host.endpoints.empty());
}

TEST(DirectOnlyTargetResolverTest, KeepsTargetsAndIgnoresTheRest) {
  DirectOnlyTargetResolver resolver;
  const std::vector<std::string> targets = {"direct:b:1", "direct:a:1"};
  EXPECT_EQ(targets, resolver.MaybeReorderTargets(targets));
  resolver.SetFailureDomain("/dc1/rack2");
  resolver.InvalidateTarget("direct:a:1");
  resolver.Start(nullptr);
  resolver.Shutdown();
}

TEST(DirectOnlyTargetResolverDeathTest, HasNoRegistryAddresses) {
  DirectOnlyTargetResolver resolver;
  EXPECT_DEATH(resolver.GetRegistryAddresses(),
               "Can only resolve direct targets, but not registry:");
}

}  // namespace
}  // namespace direct_only_target_resolver_test
}  // namespace varnelo
