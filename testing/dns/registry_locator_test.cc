// Copyright the libvarnelo authors.
//
// Finding the registry through DNS SRV records and host names, against a
// name server of the test's own on loopback.

#include "rpc/registry_locator.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "dns_responder.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_dns::DnsResponder;

// The local domain is the machine's; the test names its own.
class LocatorInDomain : public RegistryLocator {
 public:
  LocatorInDomain(std::vector<std::string> addresses, TargetCache* cache,
                  std::string domain)
      : RegistryLocator(std::move(addresses), cache),
        domain_(std::move(domain)) {}
  std::string GetLocalDomainName() override { return domain_; }

 private:
  const std::string domain_;
};

std::vector<std::string> Addresses(const std::vector<ServiceEndpoint>& list) {
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(e.ToIpPortString());
  return texts;
}

std::vector<ServiceEndpoint> Keep(const std::vector<ServiceEndpoint>& list) {
  return list;
}

class RegistryLocatorDnsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_dns::UseResponderOnThisThread(dns_); }

  DnsResponder dns_;
  TargetCache cache_;
};

TEST_F(RegistryLocatorDnsTest, SrvRecordsNameTheRegistryWithTheirPorts) {
  dns_.AddSrv("_varnelo._tcp.registry.cluster.test", 0, 0, 7000,
              "reg1.cluster.test");
  dns_.AddSrv("_varnelo._tcp.registry.cluster.test", 0, 0, 7001,
              "reg2.cluster.test");
  dns_.AddA("reg1.cluster.test", "192.0.2.1");
  dns_.AddA("reg2.cluster.test", "192.0.2.2");
  dns_.AddA("reg2.cluster.test", "192.0.2.12");
  LocatorInDomain locator({"registry.cluster.test:7861"}, &cache_, "");
  std::string log;
  std::vector<ServiceEndpoint> endpoints;
  log = test_support::LoggedBy(
      [&] { endpoints = locator.ResolveRegistryAddresses(Keep); });
  // The first address of a host in text order; the SRV answer's ports.
  EXPECT_THAT(Addresses(endpoints),
              ElementsAre("192.0.2.1:7000", "192.0.2.12:7001"));
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  ASSERT_TRUE(cache_.Lookup(kRegistryTarget, &cached));
  EXPECT_THAT(Addresses(cached.first),
              ElementsAre("192.0.2.1:7000", "192.0.2.12:7001"));
  EXPECT_EQ("resolved to 192.0.2.1:7000,192.0.2.12:7001",
            cache_.GetRegistryResolutionText());

  EXPECT_THAT(locator.LookupSrvRecords("registry.cluster.test", true),
              ElementsAre("reg1.cluster.test:7000", "reg2.cluster.test:7001"));
  log = test_support::LoggedBy(
      [&] { locator.LookupSrvRecords("registry.cluster.test", true); });
  EXPECT_THAT(log, HasSubstr("Found SRV record for _varnelo._tcp.registry."
                             "cluster.test with reg1.cluster.test:7000,"
                             "reg2.cluster.test:7001"));

  // The name server goes quiet: the last SRV answer stands.
  dns_.SetSilent(true);
  EXPECT_THAT(Addresses(locator.ResolveRegistryAddresses(Keep)),
              ElementsAre("192.0.2.1:7000", "192.0.2.12:7001"));
}

TEST_F(RegistryLocatorDnsTest, SrvVariantsInOrder) {
  // Only the domain's own record exists: every earlier candidate is asked
  // first.
  dns_.AddSrv("_varnelo._tcp.cluster.test", 0, 0, 7100, "reg.cluster.test");
  dns_.AddA("reg.cluster.test", "192.0.2.7");
  LocatorInDomain locator({"registry"}, &cache_, "cluster.test");
  const std::string log = test_support::LoggedBy([&] {
    EXPECT_THAT(locator.LookupSrvRecords("registry", true),
                ElementsAre("reg.cluster.test:7100"));
  });
  EXPECT_THAT(log, HasSubstr("Found SRV record for _varnelo._tcp.cluster.test "
                             "with reg.cluster.test:7100"));
  EXPECT_EQ(3, dns_.queries());
  // A name with a dot is itself a candidate.
  dns_.AddSrv("svc.cluster.test", 0, 0, 7200, "reg.cluster.test");
  EXPECT_THAT(locator.LookupSrvRecords("svc.cluster.test", false),
              ElementsAre("reg.cluster.test:7200"));
  // An address without port: the whole text is the host, port 7861.
  EXPECT_THAT(Addresses(locator.ResolveRegistryAddresses(Keep)),
              ElementsAre("192.0.2.7:7100"));
}

TEST_F(RegistryLocatorDnsTest, WithoutSrvTheHostsAddressesAndConfiguredPort) {
  dns_.AddA("registry.cluster.test", "192.0.2.30");
  dns_.AddA("registry.cluster.test", "192.0.2.4");
  dns_.AddAaaa("registry.cluster.test", "2001:db8::5");
  LocatorInDomain locator({"registry.cluster.test:9000"}, &cache_, "");
  EXPECT_THAT(
      Addresses(locator.ResolveRegistryAddresses(Keep)),
      ElementsAre("192.0.2.30:9000", "192.0.2.4:9000", "2001:db8::5:9000"));
  for (const ServiceEndpoint& e : locator.ResolveRegistryAddresses(Keep)) {
    EXPECT_EQ(kTrafficUnspecified, e.traffic_encryption());
  }
  // The name stops resolving: the last answer stands.
  dns_.SetSilent(true);
  EXPECT_THAT(
      Addresses(locator.ResolveRegistryAddresses(Keep)),
      ElementsAre("192.0.2.30:9000", "192.0.2.4:9000", "2001:db8::5:9000"));
}

TEST_F(RegistryLocatorDnsTest, NothingResolvesGivesNothing) {
  LocatorInDomain locator({"nowhere.cluster.test:7861"}, &cache_, "");
  EXPECT_THAT(locator.ResolveRegistryAddresses(Keep), IsEmpty());
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(cache_.Lookup(kRegistryTarget, &cached));
}

TEST_F(RegistryLocatorDnsTest, SeveralAddressesAreLookedUpEachTime) {
  dns_.AddA("reg1.cluster.test", "192.0.2.1");
  dns_.AddA("reg3.cluster.test", "192.0.2.3");
  LocatorInDomain locator({"reg1.cluster.test:7861", "reg2.cluster.test:7862",
                           "reg3.cluster.test:7863", "bad"},
                          &cache_, "");
  std::vector<ServiceEndpoint> endpoints;
  const std::string log = test_support::LoggedBy(
      [&] { endpoints = locator.ResolveRegistryAddresses(Keep); });
  EXPECT_THAT(Addresses(endpoints),
              ElementsAre("192.0.2.1:7861", "192.0.2.3:7863"));
  EXPECT_THAT(log, HasSubstr("Could not resolve registry address "
                             "reg2.cluster.test, ignoring"));
  EXPECT_THAT(log, HasSubstr("Could not parse registry address bad"));
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(cache_.Lookup(kRegistryTarget, &cached));
  dns_.AddA("reg2.cluster.test", "192.0.2.2");
  EXPECT_THAT(
      Addresses(locator.ResolveRegistryAddresses(Keep)),
      ElementsAre("192.0.2.1:7861", "192.0.2.2:7862", "192.0.2.3:7863"));
}

// A numeric registry address is no name of any zone: of the SRV names,
// only those in the local domain are asked for, and none without one
// (where the name server does not answer, each name would cost a time-out
// at every start). A record in the local domain still names the registry.
TEST_F(RegistryLocatorDnsTest, NumericAddressesAskOnlyInTheLocalDomain) {
  dns_.AddSrv("_varnelo._tcp.cluster.test", 0, 0, 7100, "reg.cluster.test");
  dns_.AddA("reg.cluster.test", "192.0.2.7");
  struct Case {
    std::string configured;
    std::string host;
    std::string domain;
    int srv_queries;
    std::vector<std::string> srv_records;
    std::string endpoint;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", "", 0, {}, "127.0.0.1:7000"},
      {"192.0.2.9", "192.0.2.9", "", 0, {}, "192.0.2.9:7861"},
      {"192.0.2.9:7000",
       "192.0.2.9",
       "cluster.test",
       2,
       {"reg.cluster.test:7100"},
       "192.0.2.7:7100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " in '" + c.domain + "'");
    TargetCache cache;
    LocatorInDomain locator({c.configured}, &cache, c.domain);
    const int before = dns_.queries();
    EXPECT_EQ(locator.LookupSrvRecords(c.host, false), c.srv_records);
    EXPECT_EQ(dns_.queries() - before, c.srv_queries);
    EXPECT_THAT(Addresses(locator.ResolveRegistryAddresses(Keep)),
                ElementsAre(c.endpoint));
  }
  LocatorInDomain locator({"127.0.0.1:7000"}, &cache_, "");
  const int before = dns_.queries();
  for (const char* address : {"::1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    EXPECT_THAT(locator.LookupSrvRecords(address, true), IsEmpty()) << address;
  }
  EXPECT_EQ(dns_.queries(), before);
  // A name that only looks numeric in part is asked for as any name.
  EXPECT_THAT(locator.LookupSrvRecords("192.0.2.9.cluster.test", false),
              IsEmpty());
  EXPECT_EQ(dns_.queries(), before + 2);
}

}  // namespace
}  // namespace varnelo
