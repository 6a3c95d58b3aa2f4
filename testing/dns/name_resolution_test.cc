// Copyright the libvarnelo authors.
//
// Name resolution against a DNS server of the test's own on loopback.

#include "net/name_resolution.h"

#include <arpa/inet.h>
#include <resolv.h>

#include <chrono>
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
using testing_dns::Bytes;
using testing_dns::DnsResponder;

class DnsResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_dns::UseResponderOnThisThread(dns_); }

  DnsResponder dns_;
};

TEST_F(DnsResolutionTest, SrvRecordsInAnswerOrder) {
  dns_.AddSrv("_registry._tcp.cluster.test", 10, 60, 7861, "reg2.cluster.test");
  dns_.AddSrv("_registry._tcp.cluster.test", 0, 5, 7862, "reg1.cluster.test");
  dns_.AddSrv("_registry._tcp.cluster.test", 65535, 65535, 65535, "r3.test");
  EXPECT_THAT(ResolveSrvRecord("_registry._tcp.cluster.test"),
              ElementsAre("reg2.cluster.test:7861", "reg1.cluster.test:7862",
                          "r3.test:65535"));
  EXPECT_GE(dns_.queries(), 1);
}

TEST_F(DnsResolutionTest, UnknownNameAndNoSrvGiveNothing) {
  dns_.AddA("plain.cluster.test", "192.0.2.1");
  EXPECT_TRUE(ResolveSrvRecord("_none._tcp.cluster.test").empty());
  EXPECT_TRUE(ResolveSrvRecord("plain.cluster.test").empty());
}

TEST_F(DnsResolutionTest, OtherRecordTypesAreSkippedWithALog) {
  // A CNAME in an SRV answer, as a resolving server may add one.
  // A known name without SRV records: the reply is its question alone.
  dns_.AddA("_svc._tcp.mixed.test", "192.0.2.7");
  dns_.SetRewriter([](const Bytes&, const Bytes& reply) {
    Bytes out = reply;
    out[7] = 2;  // two answers: a CNAME, then an SRV
    const Bytes alias = testing_dns::EncodeName("alias.test");
    const uint8_t cname[] = {0xc0, 12, 0, 5,
                             0,    1,  0, 0,
                             0,    60, 0, static_cast<uint8_t>(alias.size())};
    out.insert(out.end(), cname, cname + sizeof(cname));
    out.insert(out.end(), alias.begin(), alias.end());
    const Bytes target = testing_dns::EncodeName("node.test");
    const uint8_t srv[] = {
        0xc0, 12, 0, 33, 0,    1,
        0,    0,  0, 60, 0,    static_cast<uint8_t>(6 + target.size()),
        0,    1,  0, 1,  0x1e, 0x15};
    out.insert(out.end(), srv, srv + sizeof(srv));
    out.insert(out.end(), target.begin(), target.end());
    return out;
  });
  std::vector<std::string> result;
  const std::string logged = test_support::LoggedBy(
      [&] { result = ResolveSrvRecord("_svc._tcp.mixed.test"); });
  EXPECT_THAT(result, ElementsAre("node.test:7701"));
  EXPECT_THAT(logged, HasSubstr("Found entry, but not of type SRV record "
                                "_svc._tcp.mixed.test 5"));
}

TEST_F(DnsResolutionTest, HostileAnswersNeverReadBeyondWhatArrived) {
  dns_.AddSrv("_h._tcp.test", 1, 1, 9000, "good.test");
  dns_.AddSrv("_h._tcp.test", 1, 1, 9001, "second.test");
  const struct {
    const char* name;
    std::function<Bytes(const Bytes&, const Bytes&)> rewrite;
    std::vector<std::string> expected;
  } kCases[] = {
      {"more answers announced than sent",
       [](const Bytes&, const Bytes& r) {
         Bytes o = r;
         o[7] = 200;
         return o;
       },
       {"good.test:9000", "second.test:9001"}},
      {"data length beyond the answer",
       [](const Bytes&, const Bytes& r) {
         Bytes o = r;
         const size_t rdlength = 12 + 18 + 2 + 10 - 2;  // first record's
         o[rdlength] = 0xff;
         return o;
       },
       {}},
      {"target name pointing at itself",
       [](const Bytes&, const Bytes& r) {
         Bytes o = r;
         const size_t target = 12 + 18 + 2 + 10 + 6;
         o[target] = static_cast<uint8_t>(0xc0);
         o[target + 1] = static_cast<uint8_t>(target);
         return o;
       },
       {}},
      {"answer cut inside the second record",
       [](const Bytes&, const Bytes& r) {
         return Bytes(r.begin(), r.end() - 7);
       },
       {"good.test:9000"}},
      {"cut inside the question",
       [](const Bytes&, const Bytes& r) {
         Bytes o(r.begin(), r.begin() + 20);
         return o;
       },
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    dns_.SetRewriter(c.rewrite);
    std::vector<std::string> result;
    test_support::LoggedBy([&] { result = ResolveSrvRecord("_h._tcp.test"); });
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(DnsResolutionTest, SilentServerGivesNothing) {
  dns_.AddSrv("_quiet._tcp.test", 1, 1, 1, "q.test");
  dns_.SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ResolveSrvRecord("_quiet._tcp.test").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(DnsResolutionTest, HostNameWithBothFamilies) {
  dns_.AddA("both.cluster.test", "192.0.2.10");
  dns_.AddAaaa("both.cluster.test", "2001:db8::10");
  dns_.AddA("v4only.cluster.test", "192.0.2.11");
  EXPECT_THAT(ResolveHostname("both.cluster.test"),
              ElementsAre("192.0.2.10", "2001:db8::10"));
  EXPECT_THAT(ResolveHostname("v4only.cluster.test"),
              ElementsAre("192.0.2.11"));
  std::set<std::string> none;
  const std::string logged = test_support::LoggedBy(
      [&] { none = ResolveHostname("missing.cluster.test"); });
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(logged, HasSubstr("Could not resolve missing.cluster.test: "));
}

}  // namespace
}  // namespace varnelo
