// Copyright the libvarnelo authors.

#include "rpc/endpoint_preference.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

ServiceEndpoint Ep(const std::string& ip, uint16_t port = 1) {
  return ServiceEndpoint(ip, port, kTrafficPlain, false);
}

std::vector<std::string> Ips(const std::vector<ServiceEndpoint>& endpoints) {
  std::vector<std::string> ips;
  for (const auto& e : endpoints) ips.push_back(e.ip());
  return ips;
}

class EndpointPreferenceTest : public ::testing::Test {
 protected:
  std::vector<ServiceEndpoint> Order(const std::vector<IpSubnet>& preferences,
                                     const std::vector<ServiceEndpoint>& list) {
    return MaybeReorderEndpointsByPreference(
        preferences, list, [this](const std::string& ip, uint16_t port) {
          ++liveness_queries_;
          return dead_.count(ip + ":" + std::to_string(port)) > 0;
        });
  }
  std::vector<std::string> OrderTargets(
      const std::vector<IpSubnet>& preferences,
      const std::vector<std::string>& targets) {
    return ReorderTargetsByPreference(
        preferences, targets,
        [this](const std::string& target) {
          resolved_.push_back(target);
          return table_[target];
        },
        [this](const std::string& ip, uint16_t port) {
          return dead_.count(ip + ":" + std::to_string(port)) > 0;
        });
  }

  std::set<std::string> dead_;
  std::map<std::string, std::vector<ServiceEndpoint>> table_;
  std::vector<std::string> resolved_;
  int liveness_queries_ = 0;
};

TEST_F(EndpointPreferenceTest, PreferencesAreLocalAddressesThenSubnets) {
  std::vector<IpSubnet> preferences;
  const std::string log = test_support::LoggedBy([&] {
    preferences = BuildSubnetPreferences(
        {"127.0.0.1", "::1", "not-an-address"},
        {"10.0.0.0/8", "10.0.0.0/33", "10.0.0.0/", " 192.168.0.0/16",
         "192.168.0.0/16", "fd00::/8"});
  });
  std::vector<std::string> texts;
  for (const auto& p : preferences) texts.push_back(p.text);
  EXPECT_THAT(texts, ElementsAre("127.0.0.1", "::1", "10.0.0.0/8",
                                 "192.168.0.0/16", "fd00::/8"));
  EXPECT_THAT(log, HasSubstr("Failed parsing local address not-an-address: "));
  EXPECT_THAT(log, HasSubstr("Failed parsing subnet 10.0.0.0/33: "));
  EXPECT_THAT(log, HasSubstr("Failed parsing subnet 10.0.0.0/: "));
  EXPECT_THAT(log, HasSubstr("Failed parsing subnet  192.168.0.0/16: "));
}

TEST_F(EndpointPreferenceTest, EndpointsByRankThenLiveThenDead) {
  const auto preferences =
      BuildSubnetPreferences({"127.0.0.1"}, {"192.168.0.0/16", "10.0.0.0/8"});
  dead_ = {"10.0.0.9:1", "172.16.0.2:1"};
  EXPECT_THAT(
      Ips(Order(preferences, {Ep("172.16.0.1"), Ep("10.0.0.9"), Ep("10.0.0.1"),
                              Ep("172.16.0.2"), Ep("192.168.3.3"),
                              Ep("10.0.0.2"), Ep("127.0.0.1")})),
      ElementsAre("127.0.0.1", "192.168.3.3", "10.0.0.1", "10.0.0.2",
                  "172.16.0.1", "10.0.0.9", "172.16.0.2"));
}

TEST_F(EndpointPreferenceTest, EndpointTakesItsBestRank) {
  const auto preferences =
      BuildSubnetPreferences({}, {"10.0.0.0/8", "192.168.0.0/16", "10.1.2.3"});
  EXPECT_THAT(Ips(Order(preferences, {Ep("192.168.0.1"), Ep("10.1.2.3")})),
              ElementsAre("10.1.2.3", "192.168.0.1"));
}

TEST_F(EndpointPreferenceTest, NothingToOrderOrNothingParsable) {
  const auto preferences = BuildSubnetPreferences({"127.0.0.1"}, {});
  EXPECT_THAT(Ips(Order(preferences, {Ep("127.0.0.1")})),
              ElementsAre("127.0.0.1"));
  EXPECT_EQ(0, liveness_queries_);
  // A host name instead of an address: left as it is.
  dead_ = {"10.0.0.1:1"};
  EXPECT_THAT(Ips(Order(preferences,
                        {Ep("10.0.0.1"), Ep("osd.example"), Ep("127.0.0.1")})),
              ElementsAre("10.0.0.1", "osd.example", "127.0.0.1"));
  // Without preferences only the dead move.
  EXPECT_THAT(Ips(Order({}, {Ep("10.0.0.1"), Ep("10.0.0.2")})),
              ElementsAre("10.0.0.2", "10.0.0.1"));
}

TEST_F(EndpointPreferenceTest, Ipv6Preferences) {
  const auto preferences = BuildSubnetPreferences({}, {"fd00::/8"});
  EXPECT_THAT(Ips(Order(preferences,
                        {Ep("10.0.0.1"), Ep("2001:db8::1"), Ep("fd12::1")})),
              ElementsAre("fd12::1", "10.0.0.1", "2001:db8::1"));
  const auto everything = BuildSubnetPreferences({}, {"::/0"});
  EXPECT_THAT(Ips(Order(everything, {Ep("fe80::1%3"), Ep("10.0.0.1")})),
              ElementsAre("10.0.0.1", "fe80::1%3"));
}

TEST_F(EndpointPreferenceTest, TargetsNoneMatchingKeepOrderUnreachableLast) {
  table_ = {{"A", {Ep("172.16.0.1")}},
            {"B", {Ep("172.16.0.2")}},
            {"C", {Ep("172.16.0.3")}}};
  const auto preferences = BuildSubnetPreferences({}, {"10.0.0.0/8"});
  EXPECT_THAT(OrderTargets(preferences, {"A", "B", "C"}),
              ElementsAre("A", "B", "C"));
  dead_ = {"172.16.0.2:1"};
  EXPECT_THAT(OrderTargets(preferences, {"A", "B", "C"}),
              ElementsAre("A", "C", "B"));
  table_["C"] = {};  // resolves to nothing
  EXPECT_THAT(OrderTargets(preferences, {"A", "B", "C"}),
              ElementsAre("A", "B", "C"));  // both unreachable keep their order
}

TEST_F(EndpointPreferenceTest, MatchingTargetsFirstByRankThenDescendingText) {
  table_ = {{"A", {Ep("10.0.0.1")}},
            {"B", {Ep("10.0.0.2")}},
            {"C", {Ep("172.16.0.1")}},
            {"D", {Ep("192.168.0.1")}}};
  const auto preferences =
      BuildSubnetPreferences({}, {"10.0.0.0/8", "192.168.0.0/16"});
  EXPECT_THAT(OrderTargets(preferences, {"C", "A", "D", "B"}),
              ElementsAre("B", "A", "D", "C"));
}

TEST_F(EndpointPreferenceTest, DirectTargetsScoreZeroAndAreNotResolved) {
  table_ = {{"A", {Ep("10.0.0.1")}},
            {"B", {Ep("172.16.0.1")}},
            {"C", {Ep("172.16.0.2")}}};
  const auto preferences = BuildSubnetPreferences({}, {"10.0.0.0/8"});
  // B scores 2, C (last) and the direct target 0: descending text between
  // them puts "direct:..." before "C".
  EXPECT_THAT(OrderTargets(preferences, {"direct:10.9.9.9:1", "B", "A", "C"}),
              ElementsAre("A", "B", "direct:10.9.9.9:1", "C"));
  EXPECT_THAT(resolved_, ElementsAre("B", "A", "C"));
}

TEST_F(EndpointPreferenceTest, LastMatchingLiveEndpointDecides) {
  table_ = {{"A", {Ep("10.0.0.1"), Ep("192.168.0.1")}},
            {"B", {Ep("192.168.0.2"), Ep("10.0.0.2")}},
            {"C", {Ep("10.0.0.3"), Ep("not-an-address"), Ep("192.168.0.3")}}};
  const auto preferences =
      BuildSubnetPreferences({}, {"10.0.0.0/8", "192.168.0.0/16"});
  std::vector<std::string> order;
  const std::string log = test_support::LoggedBy([&] {
    order = OrderTargets(preferences, {"A", "B", "C"});
  });
  // B and C (stopped at the unparsable address) rank as 10/8; A as 192.168/16.
  EXPECT_THAT(order, ElementsAre("C", "B", "A"));
  EXPECT_THAT(log, HasSubstr("Failed to parse address ServiceEndpoint{ip_port="
                             "not-an-address:1"));
}

TEST_F(EndpointPreferenceTest, DuplicateTargetsKeepBothPlaces) {
  table_ = {{"A", {Ep("10.0.0.1")}}, {"B", {Ep("172.16.0.1")}}};
  const auto preferences = BuildSubnetPreferences({}, {"10.0.0.0/8"});
  EXPECT_THAT(OrderTargets(preferences, {"A", "B", "A"}),
              ElementsAre("A", "A", "B"));
  EXPECT_THAT(OrderTargets(preferences, {"B"}), ElementsAre("B"));
}

}  // namespace
}  // namespace varnelo
