// Copyright the libvarnelo authors.

#include "rpc/resolver_answers.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Found = std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult>;

std::vector<ServiceEndpoint> Keep(const std::vector<ServiceEndpoint>& list) {
  return list;
}

std::vector<std::string> Addresses(const std::vector<ServiceEndpoint>& list) {
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(e.ToIpPortString());
  return texts;
}

void AddEndpoint(
    google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>* list,
    const std::string& ip, int32_t port) {
  resolver::NetworkEndpoint* endpoint = list->Add();
  endpoint->set_ip(ip);
  endpoint->set_port(port);
}

Found Cached(TargetCache* cache, const std::string& target) {
  Found found;
  EXPECT_TRUE(cache->Lookup(target, &found)) << target;
  return found;
}

TEST(ResolverAnswersTest, SingleAnswerIsStoredReorderedAndReturned) {
  TargetCache cache;
  resolver::ResolveTargetResponse response;
  AddEndpoint(response.mutable_address(), "10.0.0.1", 32640);
  AddEndpoint(response.mutable_address(), "10.0.0.2", 32640);
  auto answer = StoreResolveTargetResponse(
      &cache, "uuid", response, [](const std::vector<ServiceEndpoint>& list) {
        return std::vector<ServiceEndpoint>(list.rbegin(), list.rend());
      });
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(ResolveTargetResult::RESOLVED, answer->first);
  EXPECT_THAT(Addresses(answer->second),
              ElementsAre("10.0.0.2:32640", "10.0.0.1:32640"));
  EXPECT_THAT(Addresses(Cached(&cache, "uuid").first),
              ElementsAre("10.0.0.2:32640", "10.0.0.1:32640"));
}

TEST(ResolverAnswersTest, EmptyAnswersAreLoggedWhenTheyChangeTheEntry) {
  TargetCache cache;
  resolver::ResolveTargetResponse gone;
  gone.set_result(resolver::NO_ENTITY);
  std::string log = test_support::LoggedBy([&] {
    auto answer = StoreResolveTargetResponse(&cache, "uuid", gone, Keep);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ResolveTargetResult::NO_ENTITY, answer->first);
    EXPECT_THAT(answer->second, IsEmpty());
  });
  EXPECT_THAT(log, HasSubstr("Resolver: target uuid does no longer exist"));
  log = test_support::LoggedBy(
      [&] { StoreResolveTargetResponse(&cache, "uuid", gone, Keep); });
  EXPECT_THAT(log, Not(HasSubstr("does no longer exist")));
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, Cached(&cache, "uuid").second);

  log = test_support::LoggedBy([&] {
    StoreResolveTargetResponse(&cache, "idle",
                               resolver::ResolveTargetResponse(), Keep);
  });
  EXPECT_THAT(log, HasSubstr("Resolver: target idle has currently no "
                             "registered network endpoints"));
}

// Answers the registry should not give are errors for the call; the cache
// keeps what it had.
TEST(ResolverAnswersTest, UnsoundSingleAnswersStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(resolver::ResolveTargetResponse*)> fill;
  };
  const Case cases[] = {
      {"incomplete QoS",
       [](resolver::ResolveTargetResponse* r) {
         AddEndpoint(r->mutable_address(), "10.0.0.1", 1);
         AddEndpoint(r->mutable_address(), "10.0.0.2", 1);
         r->mutable_address(1)->mutable_qos_settings()->set_roce_dscp(3);
       }},
      {"NO_ENTITY with endpoints",
       [](resolver::ResolveTargetResponse* r) {
         r->set_result(resolver::NO_ENTITY);
         AddEndpoint(r->mutable_address(), "10.0.0.1", 1);
       }},
  };
  for (const Case& c : cases) {
    TargetCache cache;
    resolver::ResolveTargetResponse old;
    AddEndpoint(old.mutable_address(), "10.9.9.9", 9);
    ASSERT_TRUE(
        StoreResolveTargetResponse(&cache, "uuid", old, Keep).has_value());
    resolver::ResolveTargetResponse response;
    c.fill(&response);
    EXPECT_FALSE(
        StoreResolveTargetResponse(&cache, "uuid", response, Keep).has_value())
        << c.name;
    EXPECT_THAT(Addresses(Cached(&cache, "uuid").first),
                ElementsAre("10.9.9.9:9"))
        << c.name;
  }
}

TEST(ResolverAnswersTest, UnusableEndpointsAreDropped) {
  TargetCache cache;
  resolver::ResolveTargetResponse response;
  AddEndpoint(response.mutable_address(), "", 1);
  AddEndpoint(response.mutable_address(), "10.0.0.1", 65536);  // port 0
  AddEndpoint(response.mutable_address(), "10.0.0.2", 1);
  auto answer = StoreResolveTargetResponse(&cache, "uuid", response, Keep);
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(Addresses(answer->second), ElementsAre("10.0.0.2:1"));
}

TEST(ResolverAnswersTest, OutOfRangeResultOnTheWireReadsAsResolved) {
  // Field 2 (result) = 7: kept among the unknown fields by the parser.
  resolver::ResolveTargetResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x10\x07", 2)));
  TargetCache cache;
  auto answer = StoreResolveTargetResponse(&cache, "uuid", response, Keep);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ResolveTargetResult::RESOLVED, answer->first);
}

TEST(ResolverAnswersTest, BatchStoresEveryRequestedTarget) {
  TargetCache cache;
  resolver::ResolveTargetBatchResponse response;
  auto* b = response.add_resolved_target();  // any order
  b->set_target("B");
  b->set_result(resolver::NO_ENTITY);
  auto* a = response.add_resolved_target();
  a->set_target("A");
  AddEndpoint(a->mutable_endpoints(), "10.0.0.1", 1);
  auto* stranger = response.add_resolved_target();
  stranger->set_target("not-asked");
  AddEndpoint(stranger->mutable_endpoints(), "10.6.6.6", 1);

  ASSERT_TRUE(
      StoreResolveTargetBatchResponse(&cache, {"A", "B", "C"}, response, Keep)
          .has_value());
  EXPECT_THAT(Addresses(Cached(&cache, "A").first), ElementsAre("10.0.0.1:1"));
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, Cached(&cache, "B").second);
  const Found c = Cached(&cache, "C");  // left out: resolved, no endpoints
  EXPECT_EQ(ResolveTargetResult::RESOLVED, c.second);
  EXPECT_THAT(c.first, IsEmpty());
  Found found;
  EXPECT_FALSE(cache.Lookup("not-asked", &found));
}

TEST(ResolverAnswersTest, UnsoundBatchStoresNothing) {
  resolver::ResolveTargetBatchResponse twice;
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    auto* entry = twice.add_resolved_target();
    entry->set_target("A");
    AddEndpoint(entry->mutable_endpoints(), ip, 1);
  }
  resolver::ResolveTargetBatchResponse bad_qos;
  auto* ok = bad_qos.add_resolved_target();
  ok->set_target("B");
  AddEndpoint(ok->mutable_endpoints(), "10.0.0.3", 1);
  auto* bad = bad_qos.add_resolved_target();
  bad->set_target("A");
  AddEndpoint(bad->mutable_endpoints(), "10.0.0.1", 1);
  bad->mutable_endpoints(0)->mutable_qos_settings()->set_ib_service_level(1);

  for (const auto* response : {&twice, &bad_qos}) {
    TargetCache cache;
    cache.Update("A", 0, {ServiceEndpoint("10.9.9.9", 9)});
    auto stored =
        StoreResolveTargetBatchResponse(&cache, {"A", "B"}, *response, Keep);
    EXPECT_FALSE(stored.has_value());
    EXPECT_THAT(Addresses(Cached(&cache, "A").first),
                ElementsAre("10.9.9.9:9"));
    Found found;
    EXPECT_FALSE(cache.Lookup("B", &found));
  }
}

}  // namespace
}  // namespace varnelo
