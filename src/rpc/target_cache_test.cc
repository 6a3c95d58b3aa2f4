// Copyright the libvarnelo authors.

#include "rpc/target_cache.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/log_capture_for_testing.h"
#include "time/fake_clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace target_cache_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Found = std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult>;

ServiceEndpoint Ep(const std::string& ip, uint16_t port = 7861,
                   TrafficEncryption encryption = kTrafficPlain,
                   bool rdma = false) {
  return ServiceEndpoint(ip, port, encryption, rdma);
}

std::vector<std::string> Addresses(const std::vector<ServiceEndpoint>& list) {
  std::vector<std::string> texts;
  for (const auto& e : list) texts.push_back(e.ToIpPortString());
  return texts;
}

TEST(TargetCacheTest, UpdateTellsWhetherAnEntryChanged) {
  TargetCache cache;
  EXPECT_TRUE(cache.Update("uuid", 0, {Ep("10.0.0.1"), Ep("10.0.0.2")}));
  // The same addresses in the same order, other transport choices: no
  // change, but the new choices are what is stored.
  EXPECT_FALSE(cache.Update(
      "uuid", 0,
      {Ep("10.0.0.1", 7861, kTrafficEncrypted, true), Ep("10.0.0.2")}));
  Found found;
  ASSERT_TRUE(cache.Lookup("uuid", &found));
  EXPECT_EQ(kTrafficEncrypted, found.first[0].traffic_encryption());
  EXPECT_TRUE(found.first[0].use_rdma());

  const struct {
    int32_t result;
    std::vector<ServiceEndpoint> endpoints;
    bool changed;
  } steps[] = {
      {0, {Ep("10.0.0.2"), Ep("10.0.0.1")}, true},     // order
      {0, {Ep("10.0.0.2"), Ep("10.0.0.1", 1)}, true},  // port
      {0, {Ep("10.0.0.2")}, true},                     // length
      {1, {Ep("10.0.0.2")}, true},                     // result
      {1, {Ep("10.0.0.2")}, false},
      {1, {}, true},
      {1, {}, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(step.changed, cache.Update("uuid", step.result, step.endpoints))
        << Addresses(step.endpoints).size() << " endpoints, " << step.result;
  }
}

TEST(TargetCacheTest, OutOfRangeResultIsAnErrorAndStoresNothing) {
  TargetCache cache;
  cache.Update("uuid", 0, {Ep("10.0.0.1")});
  for (int32_t bad : {2, -1, 1 << 30}) {
    EXPECT_THROW(cache.Update("uuid", bad, {}), VarneloException);
    EXPECT_THROW(cache.Update("new", bad, {}), VarneloException);
  }
  Found found;
  ASSERT_TRUE(cache.Lookup("uuid", &found));
  EXPECT_THAT(Addresses(found.first), ElementsAre("10.0.0.1:7861"));
  EXPECT_FALSE(cache.Lookup("new", &found));
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, ConvertResolveTargetResult(7));
}

TEST(TargetCacheTest, LookupAndInvalidate) {
  TargetCache cache;
  Found found{{Ep("1.1.1.1")}, ResolveTargetResult::NO_ENTITY};
  EXPECT_FALSE(cache.Lookup("absent", &found));
  EXPECT_THAT(Addresses(found.first), ElementsAre("1.1.1.1:7861"));
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, found.second);

  cache.Update("gone", 1, {});
  ASSERT_TRUE(cache.Lookup("gone", &found));
  EXPECT_THAT(found.first, IsEmpty());
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, found.second);

  cache.Invalidate("absent");
  cache.Invalidate("gone");
  EXPECT_FALSE(cache.Lookup("gone", &found));
}

TEST(TargetCacheTest, PreviouslyUnresolvableTargetIsLoggedOnce) {
  TargetCache cache;
  cache.Update("uuid", 0, {});
  const std::string first = test_support::LoggedBy(
      [&] { cache.Update("uuid", 0, {Ep("10.0.0.1")}); });
  EXPECT_THAT(first, HasSubstr("Resolver: resolved address for previously "
                               "unresolvable target uuid: 10.0.0.1:7861"));
  const std::string again = test_support::LoggedBy(
      [&] { cache.Update("uuid", 0, {Ep("10.0.0.2")}); });
  EXPECT_THAT(again, Not(HasSubstr("previously unresolvable")));
}

TEST(TargetCacheTest, RefreshCollectsAccessedEntriesAndDropsUnusedNegatives) {
  TargetCache cache;
  cache.Update("pos-used", 0, {Ep("10.0.0.1")});
  cache.Update("pos-idle", 0, {Ep("10.0.0.2")});
  cache.Update("no-entity", 1, {});
  cache.Update("no-endpoints", 0, {});  // negative as well
  cache.Update("neg-idle", 1, {});

  // Entries are born accessed: the first refresh of each kind takes them.
  EXPECT_THAT(cache.TakeTargetsToRefresh(false),
              UnorderedElementsAre("pos-used", "pos-idle"));
  EXPECT_THAT(cache.TakeTargetsToRefresh(true),
              UnorderedElementsAre("no-entity", "no-endpoints", "neg-idle"));

  Found found;
  ASSERT_TRUE(cache.Lookup("pos-used", &found));
  ASSERT_TRUE(cache.Lookup("no-entity", &found));
  std::vector<std::string> uncached;
  cache.GetUncachedTargets({"no-endpoints", "new", "direct:x:1", "new"},
                           &uncached);
  EXPECT_THAT(uncached, ElementsAre("new", "direct:x:1", "new"));

  EXPECT_THAT(cache.TakeTargetsToRefresh(false), ElementsAre("pos-used"));
  EXPECT_THAT(cache.TakeTargetsToRefresh(true),
              UnorderedElementsAre("no-entity", "no-endpoints"));
  // The idle negative entry is gone; the idle positive one stays.
  EXPECT_FALSE(cache.Lookup("neg-idle", &found));
  EXPECT_TRUE(cache.Lookup("pos-idle", &found));

  // Nothing used since: positives stay, negatives go.
  cache.TakeTargetsToRefresh(false);
  EXPECT_THAT(cache.TakeTargetsToRefresh(true), IsEmpty());
  EXPECT_FALSE(cache.Lookup("no-entity", &found));
  EXPECT_TRUE(cache.Lookup("pos-used", &found));
  EXPECT_TRUE(cache.Lookup("pos-idle", &found));
}

TEST(TargetCacheTest, UpdateKeepsTheAccessFlag) {
  TargetCache cache;
  cache.Update("t", 0, {Ep("10.0.0.1")});
  cache.TakeTargetsToRefresh(false);
  // A refresh answer replaces the entry without marking it used.
  cache.Update("t", 0, {Ep("10.0.0.9")});
  EXPECT_THAT(cache.TakeTargetsToRefresh(false), IsEmpty());
  // Turned negative by an answer and then unused: dropped.
  cache.Update("t", 0, {});
  EXPECT_THAT(cache.TakeTargetsToRefresh(true), IsEmpty());
  Found found;
  EXPECT_FALSE(cache.Lookup("t", &found));
}

TEST(TargetCacheTest, MarkRefreshedReadsTheLibraryClock) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(1000);
  TargetCache cache;
  cache.MarkRefreshed(true);
  FakeClock::SetNowSeconds(1010);
  cache.MarkRefreshed(false);
  EXPECT_EQ(10'000'000'000,
            cache.last_positive_refresh() - cache.last_negative_refresh());
  FakeClock::Shutdown();
}

TEST(TargetCacheDeathTest, UncachedTargetsNeedAnEmptyOutput) {
  TargetCache cache;
  std::vector<std::string> filled = {"x"};
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, &filled), "not_cached->empty()");
  EXPECT_DEATH(cache.GetUncachedTargets({"a"}, nullptr),
               "not_cached != nullptr");
}

TEST(ResolverStatuspageTest, ShowsTheRegisteredCache) {
  ResolverStatuspage page;
  EXPECT_EQ("/resolver", page.GetUri());
  EXPECT_EQ("Resolver", page.GetTitle());
  EXPECT_EQ("", page.GenerateStatusPage(""));
  {
    TargetCache cache;
    cache.Update("<b>uuid</b>", 0, {Ep("10.0.0.1"), Ep("10.0.0.2", 1)});
    page.SetTargetCache(&cache);
    EXPECT_EQ(
        "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
        "<tr style='font-weight: bold'><td>Target</td><td>Status</td>"
        "<td>Endpoints</td><td>Accessed</td></tr>"
        "<tr class=\"mainTable\"><td>&lt;b&gt;uuid&lt;/b&gt;</td>"
        "<td>RESOLVED</td><td>[10.0.0.1:7861, 10.0.0.2:1]</td>"
        "<td>true</td></tr></table></p>"
        "Last registry target resolution result: ",
        page.GenerateStatusPage(""));

    cache.Invalidate("<b>uuid</b>");
    cache.Update("gone", 1, {});
    cache.TakeTargetsToRefresh(true);
    cache.Update("gone", 1, {});
    EXPECT_THAT(page.GenerateStatusPage("/x"),
                HasSubstr("<td>gone</td><td>NO_ENTITY</td><td>[]</td>"
                          "<td>false</td>"));
    page.ClearTargetCache(&cache);
    EXPECT_EQ("", page.GenerateStatusPage(""));
  }
}

TEST(ResolverStatuspageTest, RegistryText) {
  TargetCache cache;
  cache.SetConfiguredRegistry("reg1:7861,reg2:7861");
  EXPECT_EQ("set to reg1:7861,reg2:7861", cache.GetRegistryResolutionText());
  EXPECT_THAT(ResolverStatuspage::Get()->GenerateStatusPage(""),
              HasSubstr("Last registry target resolution result: set to "
                        "reg1:7861,reg2:7861"));
  cache.Update(kRegistryTarget, 0, {Ep("10.0.0.1"), Ep("10.0.0.2")});
  // Also when the entry did not change.
  cache.Update(kRegistryTarget, 0, {Ep("10.0.0.1"), Ep("10.0.0.2")});
  EXPECT_EQ("resolved to 10.0.0.1:7861,10.0.0.2:7861",
            cache.GetRegistryResolutionText());
  cache.Update("registry-client:", 0, {Ep("10.0.0.3")});
  EXPECT_EQ("resolved to 10.0.0.1:7861,10.0.0.2:7861",
            cache.GetRegistryResolutionText());
}

TEST(ResolverStatuspageTest, DestroyedCacheIsNoLongerShown) {
  {
    TargetCache cache;
    cache.SetConfiguredRegistry("reg:7861");
    cache.Update("t", 0, {Ep("10.0.0.1")});
    EXPECT_THAT(ResolverStatuspage::Get()->GenerateStatusPage(""),
                HasSubstr("<td>t</td>"));
  }
  EXPECT_EQ("", ResolverStatuspage::Get()->GenerateStatusPage(""));
}

}  // namespace
}  // namespace target_cache_test
}  // namespace varnelo
