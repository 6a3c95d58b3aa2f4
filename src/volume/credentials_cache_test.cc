// Copyright the libvarnelo authors.

#include "volume/credentials_cache.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "threads/mutex.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;

// A database of a few users and groups that counts its lookups.
class FakeDatabase {
 public:
  UserMappingFunctions Functions() {
    return UserMappingFunctions{
        [this](uint32_t uid, bool strict) -> std::string {
          ++uid_lookups;
          const auto found = users.find(uid);
          if (found != users.end()) return found->second;
          if (strict)
            throw PosixErrorException(
                EPERM, "no mapping for uid " + std::to_string(uid));
          return std::to_string(uid);
        },
        [this](const std::string& name) -> uint32_t {
          ++name_lookups;
          for (const auto& [uid, user] : users) {
            if (user == name) return uid;
          }
          return 65534;
        },
        [this](uint32_t gid, bool strict) -> std::string {
          ++gid_lookups;
          const auto found = groups.find(gid);
          if (found != groups.end()) return found->second;
          if (strict)
            throw PosixErrorException(
                EPERM, "no mapping for gid " + std::to_string(gid));
          return std::to_string(gid);
        },
        [this](const std::string& name) -> uint32_t {
          ++name_lookups;
          for (const auto& [gid, group] : groups) {
            if (group == name) return gid;
          }
          return 65534;
        },
    };
  }

  std::map<uint32_t, std::string> users = {{1000, "alice"}, {1001, "bob"}};
  std::map<uint32_t, std::string> groups = {
      {100, "users"}, {200, "staff"}, {4, "adm"}};
  std::atomic<int> uid_lookups{0};
  std::atomic<int> gid_lookups{0};
  std::atomic<int> name_lookups{0};
};

class CredentialsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowSeconds(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  CredentialsLookupRequest Request(uint32_t uid, uint32_t gid) {
    return {uid, gid, [this, gid](std::vector<gid_t>* groups) {
              ++supplier_calls_;
              EXPECT_TRUE(groups->empty());
              groups->push_back(gid);  // as GetGroups does: the primary first
              groups->push_back(4);
              groups->push_back(999);  // no name
            }};
  }

  FakeDatabase database_;
  std::atomic<int> supplier_calls_{0};
};

TEST_F(CredentialsCacheTest, CredentialsLiveFiveMinutesPerGid) {
  CredentialsCacheUnix cache(true, database_.Functions());
  const pbrpc::UserCredentials first = cache.Lookup(Request(1000, 100));
  EXPECT_EQ(first.username(), "alice");
  EXPECT_THAT(first.groups(), ElementsAre("users", "users", "adm", "999"));
  EXPECT_FALSE(first.has_tenant_domain());

  FakeClock::SetNowSeconds(1300);  // exactly 300 s later: still fresh
  EXPECT_EQ(cache.Lookup(Request(1000, 100)).SerializeAsString(),
            first.SerializeAsString());
  EXPECT_EQ(supplier_calls_, 1);

  EXPECT_THAT(cache.Lookup(Request(1000, 200)).groups(),
              ElementsAre("staff", "staff", "adm", "999"));
  EXPECT_EQ(supplier_calls_, 2);
  cache.Lookup(Request(1000, 200));
  EXPECT_EQ(supplier_calls_, 2);  // the entry was replaced

  FakeClock::SetNowSeconds(1601);  // 301 s after the rebuild
  cache.Lookup(Request(1000, 200));
  EXPECT_EQ(supplier_calls_, 3);
}

TEST_F(CredentialsCacheTest, DisabledCacheStoresNothing) {
  CredentialsCacheUnix cache(false, database_.Functions());
  cache.Lookup(Request(1000, 100));
  cache.Lookup(Request(1000, 100));
  EXPECT_EQ(supplier_calls_, 2);
  cache.UidToUsername(1000);
  cache.UidToUsername(1000);
  EXPECT_EQ(database_.uid_lookups, 4);
  cache.GroupnameToGID("users");
  cache.GroupnameToGID("users");
  EXPECT_EQ(database_.name_lookups, 2);
}

TEST_F(CredentialsCacheTest, MappingPolicyDecidesUnknownUids) {
  CredentialsCacheUnix cache(true, database_.Functions());
  try {
    cache.Lookup(Request(4711, 100));
    ADD_FAILURE();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EPERM);
    EXPECT_STREQ(e.what(), "no mapping for uid 4711");
  }
  EXPECT_THROW(cache.UidToUsername(4711), PosixErrorException);
  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  cache.SetSecurityConfiguration(numeric);
  EXPECT_TRUE(
      cache.GetSecurityConfiguration().has_user_and_group_mapping_policy());
  EXPECT_EQ(cache.Lookup(Request(4711, 100)).username(), "4711");
  const int calls = supplier_calls_;
  cache.Lookup(Request(4711, 100));
  EXPECT_EQ(supplier_calls_, calls);  // cached
  EXPECT_EQ(cache.UidToUsername(4711), "4711");
}

TEST_F(CredentialsCacheTest, NameMapsFlushEveryThirtySecondsSinceTheLastFlush) {
  CredentialsCacheUnix cache(true, database_.Functions());
  EXPECT_EQ(cache.UidToUsername(1000), "alice");
  EXPECT_EQ(cache.GidToGroupname(100), "users");
  FakeClock::SetNowSeconds(1029);
  EXPECT_EQ(cache.UsernameToUID("bob"), 1001u);  // stored 29 s after the flush
  FakeClock::SetNowSeconds(1030);
  EXPECT_EQ(cache.UsernameToUID("bob"), 1001u);
  EXPECT_EQ(database_.name_lookups, 1);
  // Id-to-name answers stay however old until a flush.
  FakeClock::SetNowSeconds(5000);
  EXPECT_EQ(cache.UidToUsername(1000), "alice");
  EXPECT_EQ(database_.uid_lookups, 1);
  // The first name-to-id call past the 30 s empties all four maps.
  EXPECT_EQ(cache.UsernameToUID("bob"), 1001u);
  EXPECT_EQ(database_.name_lookups, 2);
  cache.UidToUsername(1000);
  cache.GidToGroupname(100);
  EXPECT_EQ(database_.uid_lookups, 2);
  EXPECT_EQ(database_.gid_lookups, 2);
}

TEST_F(CredentialsCacheTest, ASlowLookupBlocksNoOtherTranslation) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  UserMappingFunctions functions = database_.Functions();
  const auto plain = functions.username_to_uid;
  functions.username_to_uid = [&, plain](const std::string& name) {
    if (name == "slow") {
      entered.set_value();
      released.wait();  // a name service retrying with back-off
    }
    return plain(name);
  };
  CredentialsCacheUnix cache(true, functions);
  EXPECT_EQ(cache.UidToUsername(1000), "alice");
  EXPECT_EQ(cache.UsernameToUID("bob"), 1001u);

  std::thread slow([&] { EXPECT_EQ(cache.UsernameToUID("slow"), 65534u); });
  entered.get_future().wait();
  // Hits and other misses go on meanwhile.
  auto others = std::async(std::launch::async, [&] {
    return cache.UidToUsername(1000) + cache.GidToGroupname(200) +
           std::to_string(cache.UsernameToUID("bob")) +
           cache.Lookup(Request(1001, 100)).username();
  });
  EXPECT_EQ(others.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  release.set_value();
  slow.join();
  EXPECT_EQ(others.get(), "alicestaff1001bob");
}

TEST_F(CredentialsCacheTest, ConcurrentLookups) {
  CredentialsCacheUnix cache(true, database_.Functions());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const uint32_t uid = (i + t) % 2 == 0 ? 1000 : 1001;
        EXPECT_EQ(cache.Lookup(Request(uid, 100)).username(),
                  uid == 1000 ? "alice" : "bob");
        EXPECT_EQ(cache.GroupnameToGID("staff"), 200u);
        EXPECT_EQ(cache.GidToGroupname(4), "adm");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace varnelo
