// Copyright the libvarnelo authors.

#include "volume/lowlevel_metadata_cache.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_tunable_for_testing.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_for_testing.h"
#include "volume/lowlevel_metadata_cache_settings.h"
#include "volume/metadata_cache_user_key.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace lowlevel_metadata_cache_test {
namespace {

using test_support::FakeClockTest;
using test_support::kDirMode;
using test_support::LoggedBy;
using test_support::MakeStat;
using test_support::ScopedTunable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kTtl = 10000;
constexpr char kUuid[] = "volume-uuid";
constexpr char kAlice[] = "alice";
constexpr char kBob[] = "bob";
constexpr file_id_t kRoot{1};
constexpr file_id_t kDir{20};

file_id_t Id(uint64_t id) { return file_id_t{id}; }

LowlevelMetadataCacheOptions NoTimer() {
  LowlevelMetadataCacheOptions options;
  options.start_cleanup_timer = false;
  return options;
}

// A readdir answer whose entries carry stats with file ids from 100 on.
pbrpc::ReaddirResponse Listing(const std::vector<std::string>& names,
                               const std::string& cursor = "") {
  pbrpc::ReaddirResponse response;
  int64_t id = 100;
  for (const std::string& name : names) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    *entry->mutable_stbuf() = MakeStat(name == "." ? kDir.value() : id);
    ++id;
  }
  response.set_iteration_cursor(
      ToNetworkIterationCursor(IterationCursor(kDir.value(), cursor)));
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return response;
}

// What a listing callback received.
struct Delivered {
  std::string name;
  bool last;
  std::string next;
};

class MetadataCacheTest : public FakeClockTest {
 protected:
  MetadataCacheTest() : cache_(kUuid, 1000, kTtl, NoTimer()) {}

  void Store(file_id_t id, const pbrpc::Stat& stat,
             const std::string& user = kAlice,
             const std::string& address = "") {
    cache_.UpdateStat(user, address, 0, id, stat, {});
  }
  void StoreNamed(file_id_t parent, const std::string& name,
                  const pbrpc::Stat& stat, const std::string& user = kAlice) {
    cache_.UpdateStatWithName(user, "", 0, Id(stat.file_id()), parent, name,
                              stat, {});
  }
  bool Served(file_id_t id, const std::string& user = kAlice,
              const std::string& address = "", pbrpc::Stat* out = nullptr) {
    pbrpc::Stat scratch;
    file_id_t latest = id;
    return cache_.GetStat(user, address, 0, id, out ? out : &scratch, {},
                          nullptr, &latest);
  }
  // 1 served, 0 a miss, -1 ENOENT with the message in `message`.
  int LookupResult(file_id_t parent, const std::string& name,
                   std::string* message = nullptr,
                   const std::string& user = kAlice) {
    pbrpc::Stat out;
    try {
      // As the inode operations ask: attributes without xattrs and ACL.
      return cache_.Lookup(user, "", 0, parent, name, &out, {false, true, true},
                           nullptr)
                 ? 1
                 : 0;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(ENOENT, e.posix_errno());
      if (message != nullptr) *message = e.what();
      return -1;
    }
  }
  void CacheListing(file_id_t dir, const pbrpc::ReaddirResponse& response,
                    const std::string& start = "", int64_t issued_at = 0,
                    std::vector<Delivered>* delivered = nullptr) {
    LowlevelMetadataCache::ListingCallback callback;
    if (delivered != nullptr) {
      callback = [delivered](const pbrpc::DirectoryEntry& entry, int64_t,
                             int64_t, bool last, const std::string& next) {
        delivered->push_back({entry.name(), last, next});
        return true;
      };
    }
    cache_.UpdateDirEntriesAndFillResult(kAlice, 0, dir, start, response,
                                         callback, {}, issued_at);
  }
  bool CachedListing(file_id_t dir, std::vector<Delivered>* delivered,
                     const std::string& start = "", std::string* next = nullptr,
                     int refuse_at = -1) {
    int count = 0;
    return cache_.GetDirEntries(
        kAlice, 0, dir, {}, start, next,
        [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool last,
            const std::string& after) {
          if (count++ == refuse_at) return false;
          delivered->push_back({entry.name(), last, after});
          return true;
        });
  }

  LowlevelMetadataCache cache_;
};

// --- Structure, configuration, cleanup and eviction -------------------------

TEST(MetadataCacheSizeTest, SizeFromMemory) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    int64_t memory;
    int64_t size;
  };
  const Case cases[] = {
      {4 * kGiB - 1, 100000}, {4 * kGiB, 200000},      {6 * kGiB, 200000},
      {8 * kGiB, 500000},     {16 * kGiB - 1, 500000}, {16 * kGiB, 1000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, LowlevelMetadataCache::CacheSizeForMemory(c.memory))
        << c.memory;
  }
  EXPECT_EQ(0, LowlevelMetadataCache::ComputeCacheSize(0));
  EXPECT_EQ(1234, LowlevelMetadataCache::ComputeCacheSize(1234));
  EXPECT_GE(LowlevelMetadataCache::ComputeCacheSize(-1), 100000);
}

TEST(MetadataCacheSizeTest, ValidityInWholeSeconds) {
  struct Case {
    int64_t ttl_ms;
    int64_t seconds;
  };
  for (const Case& c : {Case{10000, 10}, Case{1500, 1}, Case{999, 0}}) {
    LowlevelMetadataCache cache(kUuid, 10, c.ttl_ms, NoTimer());
    EXPECT_EQ(c.seconds, cache.GetTtlSeconds()) << c.ttl_ms;
    EXPECT_EQ(10, cache.GetNegativeTtlSeconds());
  }
}

TEST(MetadataCacheSizeTest, SizeGaugeReturnsWhenTheCacheGoes) {
  GaugeMetricWithStats& gauge = GetMetadataCacheMetrics().size;
  int64_t before = gauge.Get();
  {
    LowlevelMetadataCache cache(kUuid, 10, kTtl, NoTimer());
    cache.UpdateStat(kAlice, "", 0, Id(5), MakeStat(5), {});
    cache.RecordAccess(0, Id(6), kAlice, 0);
    EXPECT_EQ(before + 2, gauge.Get());
  }
  EXPECT_EQ(before, gauge.Get());
}

TEST(MetadataCacheSizeTest, DisabledCacheStoresAndAnswersNothing) {
  struct Case {
    int64_t size;
    int64_t ttl;
  };
  for (const Case& c : {Case{0, kTtl}, Case{100, 0}}) {
    LowlevelMetadataCache cache(kUuid, c.size, c.ttl, NoTimer());
    EXPECT_FALSE(cache.IsEnabled());
    cache.UpdateStat(kAlice, "", 0, Id(5), MakeStat(5), {});
    cache.AddNegativeLookup(kAlice, 0, kRoot, "x");
    EXPECT_EQ(0, cache.GetSize());
    pbrpc::Stat out;
    file_id_t latest = Id(5);
    EXPECT_FALSE(
        cache.GetStat(kAlice, "", 0, Id(5), &out, {}, nullptr, &latest));
    std::string path;
    EXPECT_EQ("name",
              cache.UpdateAfterFileOpen(kAlice, 0, Id(5), kRoot, "name",
                                        MakeStat(5), true, 1024, &path, {}));
  }
}

TEST_F(MetadataCacheTest, ReconfigureEnablesAndLogsOnlyChanges) {
  SetLogLevelThreshold(kLogInfo);
  pbrpc::FileMetadataCacheConfiguration off;
  off.set_cache_ttl_ms(0);
  cache_.Reconfigure(off);
  EXPECT_FALSE(cache_.IsEnabled());
  pbrpc::FileMetadataCacheConfiguration on;
  on.set_cache_ttl_ms(5000);
  on.set_negative_cache_ttl_ms(2000);
  cache_.Reconfigure(on);
  EXPECT_TRUE(cache_.IsEnabled());
  EXPECT_EQ(5, cache_.GetTtlSeconds());
  EXPECT_EQ(2, cache_.GetNegativeTtlSeconds());
  EXPECT_EQ("", LoggedBy([&] { cache_.Reconfigure(on); }));
  pbrpc::FileMetadataCacheConfiguration write_back = on;
  write_back.set_enable_write_back_cache(true);
  std::string logged = LoggedBy([&] { cache_.Reconfigure(write_back); });
  SetLogLevelThreshold(kLogWarning);
  EXPECT_THAT(logged,
              HasSubstr("Changed metadata cache configuration for volume "
                        "volume-uuid to cache_ttl_ms: 5000"));
  EXPECT_TRUE(cache_.write_back_cache_enabled());
}

TEST_F(MetadataCacheTest, CleanupDropsOnlyExpiredEntries) {
  Store(Id(5), MakeStat(5));
  Advance(5000);
  Store(Id(6), MakeStat(6));
  cache_.AddNegativeLookup(kAlice, 0, Id(7), "x");
  Advance(5001);
  GaugeMetricWithStats& gauge = GetMetadataCacheMetrics().size;
  int64_t before = gauge.Get();
  cache_.PerformPeriodicCleanup();
  EXPECT_EQ(2, cache_.GetSize());
  EXPECT_EQ(before - 1, gauge.Get());
  EXPECT_FALSE(Served(Id(5)));
}

TEST(MetadataCacheEvictionTest,
     ForcedEvictionGoesByUseAndStopsAfterAThreshold) {
  FakeClock::Install();
  FakeClock::SetNowMillis(test_support::kStartMs);
  {
    LowlevelMetadataCache cache(kUuid, 1000, kTtl, NoTimer());
    // 300 little used entries and 900 that survive every threshold-10 pass
    // (40 uses, 10 lost per kept pass) but not a threshold-250 pass.
    for (uint64_t id = 1; id <= 1200; ++id) {
      cache.UpdateStat(kAlice, "", 0, Id(id), MakeStat(id), {});
    }
    for (uint64_t id = 301; id <= 1200; ++id) {
      for (int use = 0; use < 40; ++use) {
        pbrpc::Stat out;
        file_id_t latest = Id(id);
        cache.GetStat(kAlice, "", 0, Id(id), &out, {}, nullptr, &latest);
      }
    }
    FakeClock::SetNowMillis(test_support::kStartMs + 7000);
    DynamicQualifiedCounterMetric& too_small =
        GetMetadataCacheMetrics().too_small;
    int64_t before = too_small.Get("volume-uuid=volume-uuid");
    cache.ForceEvict();
    EXPECT_EQ(900, cache.GetSize());  // 300 >= 210: no threshold-250 pass
    EXPECT_EQ(before + 1, too_small.Get("volume-uuid=volume-uuid"));
    cache.ForceEvict();  // below the maximum: nothing
    EXPECT_EQ(900, cache.GetSize());
  }
  FakeClock::Shutdown();
}

TEST(MetadataCacheEvictionTest,
     TooSmallMessageNamesTheTtlPolicyAboveOneMinute) {
  EXPECT_EQ(
      "The size of the metadata cache may be too small for efficient use with "
      "metadata "
      "heavy workloads. It had to evict entries before their time-to-live of "
      "60 seconds "
      "ended, because it reached its maximum size of 1000 entries. Increase "
      "the size "
      "with --metadata-cache-size  if needed.",
      LowlevelMetadataCache::TooSmallMessage(60000, 1000));
  EXPECT_THAT(
      LowlevelMetadataCache::TooSmallMessage(60001, 1000),
      HasSubstr(
          "--metadata-cache-size  or reduce the time-to-live with a policy "
          "if needed."));
}

// The cleanup runs on the timer wheel about every 10 s, also for a cache
// of size 0, and again after each run.
TEST(MetadataCacheEvictionTest, CleanupTimerDropsExpiredEntries) {
  FakeClock::Install();
  FakeClock::SetNowMillis(test_support::kStartMs);
  {
    LowlevelMetadataCache cache(kUuid, 100, kTtl);
    LowlevelMetadataCache disabled(kUuid, 0, kTtl);
    auto wait_for_size = [&cache](int64_t size) {
      for (int i = 0; i < 1000 && cache.GetSize() != size; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return cache.GetSize() == size;
    };
    cache.UpdateStat(kAlice, "", 0, Id(5), MakeStat(5), {});
    FakeClock::SetNowMillis(test_support::kStartMs + 9000);
    cache.UpdateStat(kAlice, "", 0, Id(6), MakeStat(6), {});
    FakeClock::SetNowMillis(test_support::kStartMs + 10100);
    EXPECT_TRUE(wait_for_size(1));
    FakeClock::SetNowMillis(test_support::kStartMs + 20200);
    EXPECT_TRUE(wait_for_size(0));
  }
  FakeClock::Shutdown();
}

TEST(MetadataCacheEvictionTest, PeriodicCleanupEvictsWhenOverTheMaximum) {
  FakeClock::Install();
  FakeClock::SetNowMillis(test_support::kStartMs);
  {
    LowlevelMetadataCache cache(kUuid, 100, kTtl, NoTimer());
    for (uint64_t id = 1; id <= 150; ++id) {
      cache.UpdateStat(kAlice, "", 0, Id(id), MakeStat(id), {});
    }
    FakeClock::SetNowMillis(test_support::kStartMs + 4000);
    cache.PerformPeriodicCleanup();
    EXPECT_LE(cache.GetSize(), 99);
  }
  FakeClock::Shutdown();
}

// --- Answers
// ------------------------------------------------------------------

TEST_F(MetadataCacheTest, CallerAddressIsAdmittedByAStoredStat) {
  Store(Id(5), MakeStat(5));
  EXPECT_TRUE(Served(Id(5)));
  EXPECT_FALSE(Served(Id(5), kAlice, "10.1.1.1"));
  Store(Id(5), MakeStat(5), kAlice, "10.1.1.1");
  EXPECT_TRUE(Served(Id(5), kAlice, "10.1.1.1"));
}

// Two processes of one user with different groups, and access-key callers
// without a name, hold rights of their own (they once shared the name's).
TEST_F(MetadataCacheTest, RightsFollowTheCallersIdentity) {
  pbrpc::UserCredentials staff;
  staff.set_username("alice");
  staff.add_groups("staff");
  pbrpc::UserCredentials admin = staff;
  admin.add_groups("admin");
  pbrpc::UserCredentials key_one;
  key_one.set_access_key_id("key-1");
  pbrpc::UserCredentials key_two;
  key_two.set_access_key_id("key-2");
  Store(Id(5), MakeStat(5), MetadataCacheUserKey(staff));
  Store(Id(6), MakeStat(6), MetadataCacheUserKey(key_one));
  EXPECT_TRUE(Served(Id(5), MetadataCacheUserKey(staff)));
  EXPECT_FALSE(Served(Id(5), MetadataCacheUserKey(admin)));
  EXPECT_TRUE(Served(Id(6), MetadataCacheUserKey(key_one)));
  EXPECT_FALSE(Served(Id(6), MetadataCacheUserKey(key_two)));
}

TEST_F(MetadataCacheTest, LookupOfANameMissingFromACompleteListing) {
  cache_.UpdateStat(kAlice, "", 0, kDir, MakeStat(kDir.value(), kDirMode), {});
  CacheListing(kDir, Listing({"..", ".", "present"}));
  CounterMetric& counter = GetMetadataCacheMetrics().enoent_dentries;
  struct Case {
    std::string name;
    int result;
  };
  const Case cases[] = {
      {"abc", -1}, {"a", 0}, {"ab", 0}, {"file#2", 0}, {"present", 1}};
  for (const Case& c : cases) {
    int64_t before = counter.Get();
    std::string message;
    EXPECT_EQ(c.result, LookupResult(kDir, c.name, &message)) << c.name;
    if (c.result == -1) {
      EXPECT_EQ("No such file " + c.name + " in metadata cache", message);
      EXPECT_EQ(before + 1, counter.Get());
    }
  }
  {
    ScopedTunable delimiter("file-version-delimiter", "_");
    EXPECT_EQ(0, LookupResult(kDir, "file_2"));
    EXPECT_EQ(-1, LookupResult(kDir, "file#2"));
  }
  {
    ScopedTunable disabled("disable-lookup-cache", "true");
    EXPECT_EQ(0, LookupResult(kDir, "abc"));
    EXPECT_EQ(0, LookupResult(kDir, "present"));
  }
  // InvalidateName drops the listing: no ENOENT from it any more.
  cache_.InvalidateName(0, kDir, "other");
  EXPECT_EQ(0, LookupResult(kDir, "abc"));
}

TEST_F(MetadataCacheTest, LookupOfAKnownNameNeedsTheChildsFreshStat) {
  StoreNamed(kDir, "a", MakeStat(30));
  EXPECT_EQ(1, LookupResult(kDir, "a"));
  EXPECT_EQ(0, LookupResult(kDir, "a", nullptr, kBob));
  Advance(kTtl + 1);
  EXPECT_EQ(0, LookupResult(kDir, "a"));
  // Negative answers of the service.
  cache_.AddNegativeLookup(kAlice, 0, kDir, "gone");
  std::string message;
  EXPECT_EQ(-1, LookupResult(kDir, "gone", &message));
  EXPECT_EQ("cached result", message);
  // A negative answer for a known name removes it (it was once kept and
  // answered from the stale id).
  StoreNamed(kDir, "b", MakeStat(31));
  cache_.AddNegativeLookup(kAlice, 0, kDir, "b");
  EXPECT_EQ(-1, LookupResult(kDir, "b"));
}

TEST_F(MetadataCacheTest, NameThatNowLeadsToAnotherFileAnswersTheNewOne) {
  StoreNamed(kDir, "a", MakeStat(30));
  StoreNamed(kDir, "a", MakeStat(31));
  pbrpc::Stat out;
  ASSERT_TRUE(cache_.Lookup(kAlice, "", 0, kDir, "a", &out, {}, nullptr));
  EXPECT_EQ(31, out.file_id());
}

TEST_F(MetadataCacheTest, VersionChains) {
  Store(Id(5), MakeStat(5));
  cache_.AbsorbNewSnapshot(0, Id(5), MakeStat(6));
  pbrpc::Stat out;
  file_id_t latest = Id(5);
  EXPECT_FALSE(
      cache_.GetStat(kAlice, "", 0, Id(5), &out, {}, nullptr, &latest));
  EXPECT_EQ(Id(6), latest);
  EXPECT_EQ(Id(6), cache_.ResolveLatestKnownVersion(0, Id(5)));
  EXPECT_EQ(Id(5), cache_.ResolveLatestKnownVersion(3, Id(5)));
  Store(Id(6), MakeStat(6));
  latest = Id(5);
  ASSERT_TRUE(cache_.GetStat(kAlice, "", 0, Id(5), &out, {}, nullptr, &latest));
  EXPECT_EQ(6, out.file_id());
  cache_.ClearNextVersion(Id(5));
  EXPECT_EQ(Id(5), cache_.ResolveLatestKnownVersion(0, Id(5)));
}

TEST_F(MetadataCacheTest, NewVersionNeedsANewFileId) {
  Store(Id(5), MakeStat(5));
  EXPECT_THROW(cache_.AbsorbNewSnapshot(0, Id(5), MakeStat(5)),
               VarneloException);
  pbrpc::Stat no_id = MakeStat(6);
  no_id.set_file_id(0);
  EXPECT_THROW(cache_.AbsorbNewSnapshot(0, Id(5), no_id), VarneloException);
  EXPECT_TRUE(Served(Id(5)));
}

// A loop of versions ends the walk (it once went on for ever).
TEST_F(MetadataCacheTest, VersionLoopIsFollowedOnlyToABound) {
  Store(Id(5), MakeStat(5));
  Store(Id(6), MakeStat(6));
  cache_.AbsorbNewSnapshot(0, Id(5), MakeStat(6));
  cache_.AbsorbNewSnapshot(0, Id(6), MakeStat(5));
  pbrpc::Stat out;
  file_id_t latest = Id(5);
  EXPECT_FALSE(
      cache_.GetStat(kAlice, "", 0, Id(5), &out, {}, nullptr, &latest));
  // The walk stops after its bound of steps, where the loop took it: back
  // at 5 after an even number of them.
  const file_id_t stopped =
      LowlevelMetadataCache::kMaxVersionChain % 2 == 0 ? Id(5) : Id(6);
  EXPECT_EQ(stopped, cache_.ResolveLatestKnownVersion(0, Id(5)));
}

TEST_F(MetadataCacheTest, AbsorbedSnapshotRepointsTheParentsNames) {
  StoreNamed(kDir, "a", MakeStat(5));
  cache_.AbsorbNewSnapshot(0, Id(5), MakeStat(6));
  StoreNamed(kDir, "b", MakeStat(6));  // the new version's stat
  pbrpc::Stat out;
  ASSERT_TRUE(cache_.Lookup(kAlice, "", 0, kDir, "a", &out, {}, nullptr));
  EXPECT_EQ(6, out.file_id());
}

TEST_F(MetadataCacheTest, PathComponents) {
  Store(kRoot, MakeStat(1, kDirMode));
  CachePathComponents root = cache_.GetPathComponents(0, kRoot);
  EXPECT_TRUE(root.complete);
  EXPECT_TRUE(root.names.empty());
  StoreNamed(kRoot, "d", MakeStat(kDir.value(), kDirMode));
  StoreNamed(kDir, "f", MakeStat(30));
  CachePathComponents two = cache_.GetPathComponents(0, Id(30));
  EXPECT_TRUE(two.complete);
  EXPECT_THAT(two.names, ElementsAre("d", "f"));
  // An open names parent 40 without caching it.
  std::string path;
  cache_.UpdateAfterFileOpen(kAlice, 0, Id(41), Id(40), "g", MakeStat(41),
                             false, 1024, &path, {});
  CachePathComponents broken = cache_.GetPathComponents(0, Id(41));
  EXPECT_FALSE(broken.complete);
  EXPECT_THAT(broken.names, ElementsAre("g"));
}

TEST_F(MetadataCacheTest, PathLoopEndsTheWalk) {
  StoreNamed(Id(50), "x", MakeStat(51, kDirMode));
  StoreNamed(Id(51), "y", MakeStat(50, kDirMode));
  CachePathComponents looped = cache_.GetPathComponents(0, Id(51));
  EXPECT_FALSE(looped.complete);
}

TEST_F(MetadataCacheTest, AccessChecks) {
  EXPECT_FALSE(cache_.CheckAccess(0, Id(5), kAlice, pbrpc::ACCESS_FLAGS_R_OK));
  cache_.RecordAccess(0, Id(5), kAlice, pbrpc::ACCESS_FLAGS_R_OK);
  EXPECT_TRUE(cache_.CheckAccess(0, Id(5), kAlice, pbrpc::ACCESS_FLAGS_R_OK));
  EXPECT_FALSE(cache_.CheckAccess(0, Id(5), kBob, pbrpc::ACCESS_FLAGS_R_OK));
}

TEST_F(MetadataCacheTest, WriteResponseNeedsSizeAndEpoch) {
  Store(Id(5), MakeStat(5));
  pbrpc::OSDWriteResponse partial;
  partial.set_size_in_bytes(1 << 20);
  cache_.UpdateStatFromOSDWriteResponse(0, Id(5), partial, 0);
  pbrpc::Stat out;
  ASSERT_TRUE(Served(Id(5), kAlice, "", &out));
  EXPECT_EQ(4096, out.posix_attrs().size());
  pbrpc::OSDWriteResponse full = partial;
  full.set_truncate_epoch(1);
  cache_.UpdateStatFromOSDWriteResponse(0, Id(5), full, 0);
  ASSERT_TRUE(Served(Id(5), kAlice, "", &out));
  EXPECT_EQ(1 << 20, out.posix_attrs().size());
}

// --- Updates
// --------------------------------------------------------------------

TEST_F(MetadataCacheTest, StatWithoutPosixAttributes) {
  pbrpc::Stat bare = MakeStat(5);
  bare.clear_posix_attrs();
  Store(Id(5), bare);
  EXPECT_EQ(0, cache_.GetSize());
  std::string path;
  cache_.UpdateAfterFileOpen(kAlice, 0, Id(5), kDir, "f", bare, false, 1024,
                             &path, {});
  EXPECT_EQ(1, cache_.GetSize());
}

TEST_F(MetadataCacheTest, DotNamesAddNoNameToTheParent) {
  cache_.UpdateStatWithName(kAlice, "", 0, Id(30), kDir, "..", MakeStat(30),
                            {});
  EXPECT_TRUE(Served(Id(30)));
  EXPECT_EQ(1, cache_.GetSize());
  EXPECT_TRUE(cache_.GetLinks(0, Id(30)).empty());
}

// The dot entries of a listing refresh stats, not names: listing the root,
// whose ".." is the root itself, once made its path "/.." and the paths of
// the files created in it "/../name".
TEST_F(MetadataCacheTest, DotEntriesOfAListingKeepNamesAndPaths) {
  Store(kRoot, MakeStat(1, kDirMode));
  pbrpc::ReaddirResponse root_listing;
  for (const char* name : {"..", "."}) {
    pbrpc::DirectoryEntry* entry = root_listing.add_entries();
    entry->set_name(name);
    *entry->mutable_stbuf() = MakeStat(1, kDirMode);
  }
  pbrpc::DirectoryEntry* d = root_listing.add_entries();
  d->set_name("d");
  *d->mutable_stbuf() = MakeStat(kDir.value(), kDirMode);
  root_listing.set_entry_order(pbrpc::ORDER_UNSIGNED);
  CacheListing(kRoot, root_listing);
  std::string path;
  cache_.UpdateAfterFileOpen(kAlice, 0, Id(103), kRoot, "g", MakeStat(103),
                             true, 1024, &path, {false, true, true});
  EXPECT_EQ("/g", path);
  cache_.UpdateAfterFileOpen(kAlice, 0, Id(104), kDir, "h", MakeStat(104), true,
                             1024, &path, {false, true, true});
  EXPECT_EQ("/d/h", path);
  EXPECT_THAT(cache_.GetPathComponents(0, Id(104)).names,
              ElementsAre("d", "h"));
}

// Answers that cannot be stored are refused whole, never fatal.
TEST_F(MetadataCacheTest, ServiceAnswersThatCannotBeStoredAreRefused) {
  pbrpc::Stat no_id = MakeStat(5);
  no_id.set_file_id(0);
  EXPECT_THROW(Store(Id(5), no_id), VarneloException);
  EXPECT_THROW(cache_.AddDirEntry(kAlice, 0, kDir, "x", no_id, 1024),
               VarneloException);
  pbrpc::Stat valueless = MakeStat(5);
  valueless.mutable_xattrs()->add_xattrs()->set_name("user.a");
  EXPECT_THROW(Store(Id(5), valueless), VarneloException);
  EXPECT_THROW(
      cache_.UpdateXAttrs(kAlice, 0, Id(5), valueless.xattrs().xattrs()),
      VarneloException);
  pbrpc::ReaddirResponse entry_without_id = Listing({"..", ".", "a"});
  entry_without_id.mutable_entries(2)->mutable_stbuf()->set_file_id(0);
  EXPECT_THROW(CacheListing(kDir, entry_without_id), VarneloException);
  EXPECT_THROW(CacheListing(kDir, Listing({"..", ".", "b", "a"})),
               VarneloException);
  EXPECT_EQ(0, cache_.GetSize());
  pbrpc::Stat no_system = MakeStat(5);
  no_system.clear_system_attrs();
  Store(Id(5), no_system);
  EXPECT_FALSE(Served(Id(5)));
}

TEST_F(MetadataCacheTest, ListingChunkStoresAtMostTheMaximumOfStats) {
  LowlevelMetadataCache small(kUuid, 4, kTtl, NoTimer());
  std::vector<std::string> names = {"..", "."};
  for (char c = 'a'; c < 'i'; ++c) names.push_back(std::string(1, c));
  std::vector<Delivered> delivered;
  small.UpdateDirEntriesAndFillResult(
      kAlice, 0, kDir, "", Listing(names, "k"),
      [&](const pbrpc::DirectoryEntry& entry, int64_t name_ms, int64_t attr_ms,
          bool last, const std::string& next) {
        EXPECT_EQ(kTtl, name_ms);
        EXPECT_EQ(kTtl, attr_ms);
        delivered.push_back({entry.name(), last, next});
        return true;
      },
      {}, 0);
  ASSERT_EQ(10u, delivered.size());
  EXPECT_EQ("k", delivered.back().next);
  EXPECT_TRUE(delivered.back().last);
  EXPECT_EQ(".", delivered[0].next);
  EXPECT_FALSE(delivered[0].last);
  // The directory itself, from ".", and "a" and "b" of the first four.
  pbrpc::Stat out;
  file_id_t latest{0};
  EXPECT_TRUE(small.GetStat(kAlice, "", 0, kDir, &out, {}, nullptr, &latest));
  EXPECT_TRUE(
      small.GetStat(kAlice, "", 0, Id(103), &out, {}, nullptr, &latest));
  EXPECT_FALSE(
      small.GetStat(kAlice, "", 0, Id(104), &out, {}, nullptr, &latest));
}

TEST_F(MetadataCacheTest, PrefetchedChunkAfterALocalChangeIsDropped) {
  int64_t issued = MetadataCacheSteadyNow();
  cache_.UpdateTimes(0, kDir, 1, pbrpc::SETATTR_MTIME);  // not cached: nothing
  cache_.UpdateStat(kAlice, "", 0, kDir, MakeStat(kDir.value(), kDirMode), {});
  cache_.UpdateTimes(0, kDir, 200,
                     pbrpc::SETATTR_MTIME);  // a local change, same instant
  std::vector<Delivered> delivered;
  CacheListing(kDir, Listing({"..", ".", "a"}), "", issued, &delivered);
  EXPECT_TRUE(delivered.empty());
  EXPECT_FALSE(CachedListing(kDir, &delivered));
  Advance(1);
  CacheListing(kDir, Listing({"..", ".", "a"}), "", MetadataCacheSteadyNow(),
               &delivered);
  EXPECT_EQ(3u, delivered.size());
}

TEST_F(MetadataCacheTest, CachedListingStopsAtTheFirstStaleStat) {
  CacheListing(kDir, Listing({"..", ".", "a", "b", "c"}));
  Store(Id(100), MakeStat(100));  // ".."
  std::vector<Delivered> delivered;
  ASSERT_TRUE(CachedListing(kDir, &delivered));
  EXPECT_EQ(5u, delivered.size());
  EXPECT_TRUE(delivered.back().last);
  EXPECT_EQ("", delivered.back().next);
  // "a" (id 102) is forgotten: the answer ends before it.
  cache_.Invalidate(0, Id(102));
  delivered.clear();
  std::string next;
  ASSERT_TRUE(CachedListing(kDir, &delivered, "", &next));
  ASSERT_EQ(2u, delivered.size());
  EXPECT_TRUE(delivered[1].last);
  EXPECT_EQ("a", delivered[1].next);
  EXPECT_EQ("a", next);
  CounterMetric& counter = GetMetadataCacheMetrics().no_stat_for_cached_dentry;
  int64_t before = counter.Get();
  delivered.clear();
  EXPECT_FALSE(CachedListing(kDir, &delivered, "a"));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(before + 1, counter.Get());
}

TEST_F(MetadataCacheTest, RefusedFirstEntryNamesTheSecondAsCursor) {
  CacheListing(kDir, Listing({"..", ".", "a"}));
  Store(Id(100), MakeStat(100));
  std::vector<Delivered> delivered;
  std::string next;
  EXPECT_TRUE(CachedListing(kDir, &delivered, "", &next, 0));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(".", next);
  {
    ScopedTunable disabled("disable-dentry-cache", "true");
    EXPECT_FALSE(CachedListing(kDir, &delivered));
  }
  // A service cursor (it may start with NUL) names no cached entry: a miss
  // (it once ended the process).
  EXPECT_FALSE(CachedListing(kDir, &delivered, std::string("\0\x05", 2)));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(MetadataCacheTest, CreatedFileGetsItsPathAndAdvancesTheParent) {
  StoreNamed(kRoot, "d", MakeStat(kDir.value(), kDirMode, 100, 100));
  CacheListing(kDir, Listing({"..", "."}));
  std::string path;
  std::string name = cache_.UpdateAfterFileOpen(
      kAlice, 0, Id(30), kDir, "new", MakeStat(30, 0100644, 500, 500), true,
      1024, &path, {false, true, true});
  EXPECT_EQ("new", name);
  EXPECT_EQ("/d/new", path);
  pbrpc::Stat dir;
  ASSERT_TRUE(Served(kDir, kAlice, "", &dir));
  EXPECT_EQ(500, dir.posix_attrs().mtime_s());
  EXPECT_EQ(500, dir.posix_attrs().ctime_s());
  EXPECT_EQ(1, LookupResult(kDir, "new"));
  struct Case {
    file_id_t parent;
    const char* path;
  };
  // A child of the root, and of a parent that is not cached.
  for (const Case& c : {Case{kRoot, "/top"}, Case{Id(77), "/top"}}) {
    Store(kRoot, MakeStat(1, kDirMode));
    std::string created;
    cache_.UpdateAfterFileOpen(kAlice, 0, Id(31), c.parent, "top", MakeStat(31),
                               true, 1024, &created, {});
    EXPECT_EQ(c.path, created);
  }
}

TEST_F(MetadataCacheTest, OpenOfAFileWithoutAKnownPath) {
  std::string path;
  EXPECT_EQ("<not cached>",
            cache_.UpdateAfterFileOpen(kAlice, 0, Id(30), Id(0), "",
                                       MakeStat(30), false, 1024, &path, {}));
  EXPECT_EQ("", path);
}

TEST_F(MetadataCacheTest, NewDirectoryNeedsTheParentsAttributes) {
  cache_.InitializeNewDirectory(kAlice, 0, kRoot, kDir,
                                MakeStat(kDir.value(), kDirMode), false);
  EXPECT_EQ(0, cache_.GetSize());
  Store(kRoot, MakeStat(1, kDirMode));
  cache_.InitializeNewDirectory(kAlice, 0, kRoot, kDir,
                                MakeStat(kDir.value(), kDirMode), false);
  Store(kDir, MakeStat(kDir.value(), kDirMode));
  std::vector<Delivered> delivered;
  ASSERT_TRUE(CachedListing(kDir, &delivered));
  ASSERT_EQ(2u, delivered.size());
  EXPECT_EQ("..", delivered[0].name);
  EXPECT_EQ(-1, LookupResult(kDir, "anything"));
}

TEST_F(MetadataCacheTest, StatFs) {
  dir::StatVolumeResponse_StatRecord out;
  EXPECT_FALSE(cache_.GetStatFs(&out));
  dir::StatVolumeResponse_StatRecord record;
  record.set_bsize(4096);
  record.set_blocks(12);
  cache_.UpdateStatFs(record);
  ASSERT_TRUE(cache_.GetStatFs(&out));
  EXPECT_EQ(12u, out.blocks());
  Advance(kTtl);
  EXPECT_TRUE(cache_.GetStatFs(&out));
  Advance(1);
  EXPECT_FALSE(cache_.GetStatFs(&out));
}

// --- Extended attributes and ACLs
// -----------------------------------------------

TEST_F(MetadataCacheTest, ExtendedAttributes) {
  google::protobuf::RepeatedPtrField<pbrpc::XAttr> list;
  pbrpc::XAttr* xattr = list.Add();
  xattr->set_name("user.a");
  xattr->set_value("1");
  cache_.SetXAttr(0, Id(5), "user.a", "2", 0);  // never fetched: nothing
  EXPECT_EQ(0, cache_.GetSize());
  cache_.UpdateXAttrs(kAlice, 0, Id(5), list);
  pbrpc::XAttrs out;
  file_id_t latest = Id(5);
  EXPECT_TRUE(cache_.GetXAttrs(kAlice, 0, Id(5), &out, &latest));
  EXPECT_FALSE(cache_.GetXAttrs(kBob, 0, Id(5), &out, &latest));
  std::string value = "unchanged";
  bool cached = false;
  EXPECT_TRUE(
      cache_.GetXAttr(kAlice, 0, Id(5), "user.none", &value, &cached, &latest));
  EXPECT_EQ("unchanged", value);
  cache_.SetXAttr(0, Id(5), "user.a", "2", 0);
  EXPECT_TRUE(
      cache_.GetXAttr(kAlice, 0, Id(5), "user.a", &value, &cached, &latest));
  EXPECT_EQ("2", value);
  std::string three = "3";
  cache_.SetXAttrs(0, Id(5),
                   {XAttrSetItem{"user.a", nullptr, 0, 0},
                    XAttrSetItem{"user.b", three.data(), three.size(), 0}},
                   0);
  ASSERT_TRUE(cache_.GetXAttrs(kAlice, 0, Id(5), &out, &latest));
  ASSERT_EQ(1, out.xattrs_size());
  EXPECT_EQ("user.b", out.xattrs(0).name());
  cache_.RemoveXAttr(0, Id(5), "user.b", 0);
  ASSERT_TRUE(cache_.GetXAttrs(kAlice, 0, Id(5), &out, &latest));
  EXPECT_EQ(0, out.xattrs_size());
}

TEST_F(MetadataCacheTest, Acls) {
  pbrpc::AccessControlList acl;
  acl.add_entries()->set_principal(std::string(300, 'p'));
  cache_.UpdateAcl(kAlice, 0, Id(5), acl);
  pbrpc::AccessControlList out;
  file_id_t latest = Id(5);
  ASSERT_TRUE(cache_.GetAcl(kAlice, 0, Id(5), &out, &latest));
  EXPECT_EQ(300u, out.entries(0).principal().size());
  {
    ScopedTunable limit("check-acl-principal-max-length", "10");
    EXPECT_FALSE(cache_.GetAcl(kAlice, 0, Id(5), &out, &latest));
    cache_.UpdateAcl(kAlice, 0, Id(6), acl);
    EXPECT_FALSE(cache_.GetAcl(kAlice, 0, Id(6), &out, &latest));
  }
  cache_.AbsorbNewSnapshot(0, Id(5), MakeStat(8));
  latest = Id(5);
  EXPECT_FALSE(cache_.GetAcl(kAlice, 0, Id(5), &out, &latest));
  EXPECT_EQ(Id(8), latest);
}

// --- Invalidation
// ------------------------------------------------------------------

TEST_F(MetadataCacheTest, InvalidateOfAnUncachedIdCreatesNothing) {
  cache_.Invalidate(0, Id(5));
  cache_.InvalidateAndForgetNames(0, Id(5));
  cache_.RemoveLookupEntry(0, kDir, "");
  EXPECT_EQ(0, cache_.GetSize());
}

TEST_F(MetadataCacheTest, InvalidateAndForgetNamesErasesParentsLeftEmpty) {
  Store(kDir, MakeStat(kDir.value(), kDirMode));
  StoreNamed(kDir, "a", MakeStat(30));
  StoreNamed(Id(21), "b", MakeStat(30));  // 21 holds only this name
  GaugeMetricWithStats& gauge = GetMetadataCacheMetrics().size;
  int64_t before = gauge.Get();
  ASSERT_EQ(3, cache_.GetSize());
  cache_.InvalidateAndForgetNames(0, Id(30));
  EXPECT_EQ(2, cache_.GetSize());
  EXPECT_EQ(before - 1, gauge.Get());
  EXPECT_EQ(0, LookupResult(kDir, "a"));
  EXPECT_FALSE(Served(Id(30)));
}

TEST_F(MetadataCacheTest, RemoveLookupEntry) {
  struct Case {
    const char* what;
    bool directory_stat_cached;
    int64_t size_after;
  };
  const Case cases[] = {
      {"directory with a stat stays, the file is left alone", true, 2},
      {"directory of names only goes, with a file of one link", false, 0},
  };
  for (const Case& c : cases) {
    LowlevelMetadataCache cache(kUuid, 100, kTtl, NoTimer());
    if (c.directory_stat_cached) {
      cache.UpdateStat(kAlice, "", 0, kDir, MakeStat(kDir.value(), kDirMode),
                       {});
    }
    cache.UpdateStatWithName(kAlice, "", 0, Id(30), kDir, "a", MakeStat(30),
                             {});
    GaugeMetricWithStats& gauge = GetMetadataCacheMetrics().size;
    int64_t before = gauge.Get();
    cache.RemoveLookupEntry(0, kDir, "a");
    EXPECT_EQ(c.size_after, cache.GetSize()) << c.what;
    EXPECT_EQ(before - (2 - c.size_after), gauge.Get()) << c.what;
  }
}

// A change of a directory's link count applies to the cached count it
// was made against; a stat stored meanwhile may count it already, and the
// attributes are asked again, while the names inside stay.
TEST_F(MetadataCacheTest, LinkCountChangesApplyToTheStatTheyWereMadeAgainst) {
  auto nlinks = [&](file_id_t id) -> int32_t {
    pbrpc::Stat out;
    return Served(id, kAlice, "", &out) ? out.posix_attrs().nlinks() : -1;
  };
  pbrpc::Stat dir = MakeStat(kDir.value(), kDirMode);
  dir.mutable_posix_attrs()->set_nlinks(2);
  Store(kDir, dir);
  StoreNamed(kDir, "a", MakeStat(30));

  uint32_t generation = cache_.StatGeneration(0, kDir);
  cache_.ChangeLinkCount(0, kDir, 1, generation);
  EXPECT_EQ(nlinks(kDir), 3);
  generation = cache_.StatGeneration(0, kDir);
  cache_.ChangeLinkCount(0, kDir, -1, generation);
  EXPECT_EQ(nlinks(kDir), 2);

  generation = cache_.StatGeneration(0, kDir);
  dir.mutable_posix_attrs()->set_nlinks(3);
  Store(kDir, dir);
  cache_.ChangeLinkCount(0, kDir, 1, generation);
  EXPECT_EQ(nlinks(kDir), -1);
  EXPECT_EQ(LookupResult(kDir, "a"), 1);
  Store(kDir, dir);
  EXPECT_EQ(nlinks(kDir), 3);

  cache_.ForgetLinkCount(0, kDir);
  EXPECT_EQ(nlinks(kDir), -1);
  EXPECT_EQ(LookupResult(kDir, "a"), 1);
  // New times do not bring the forgotten attributes back.
  cache_.UpdateTimes(0, kDir, 200, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  EXPECT_EQ(nlinks(kDir), -1);

  // An uncached directory stays uncached.
  const int64_t size = cache_.GetSize();
  cache_.ChangeLinkCount(0, Id(40), 1, cache_.StatGeneration(0, Id(40)));
  cache_.ForgetLinkCount(0, Id(40));
  EXPECT_EQ(cache_.GetSize(), size);
}

TEST_F(MetadataCacheTest, RemoveAndRepointNamesOfAListing) {
  Store(kDir, MakeStat(kDir.value(), kDirMode));
  CacheListing(kDir, Listing({"..", ".", "a", "b"}));
  Store(Id(100), MakeStat(100));
  cache_.RemoveDirEntry(0, kDir, "a");
  std::vector<Delivered> delivered;
  ASSERT_TRUE(CachedListing(kDir, &delivered));
  EXPECT_EQ(3u, delivered.size());
  cache_.UpdateLookupEntry(0, kDir, "b", Id(100));
  pbrpc::Stat out;
  ASSERT_TRUE(cache_.Lookup(kAlice, "", 0, kDir, "b", &out, {}, nullptr));
  EXPECT_EQ(100, out.file_id());
}

}  // namespace
}  // namespace lowlevel_metadata_cache_test
}  // namespace varnelo

namespace varnelo {
namespace lowlevel_metadata_cache_test {
namespace {

// Several threads store, list, look up, invalidate and evict on one cache
// at once (on the real clock). Every answer must describe the file asked
// for, listings must come in order, and the size gauge must end in step
// with the map.
TEST(MetadataCacheStressTest, ConcurrentUpdatesAnswersAndEviction) {
  constexpr int kIterations = 5000;
  constexpr uint64_t kDirectories = 8;
  constexpr uint64_t kFilesPerDirectory = 16;
  GaugeMetricWithStats& gauge = GetMetadataCacheMetrics().size;
  int64_t gauge_before = gauge.Get();
  std::atomic<int> wrong_answers{0};
  {
    LowlevelMetadataCache cache(kUuid, 150, kTtl, NoTimer());
    auto file_of = [](uint64_t dir, uint64_t i) {
      return 1000 + dir * 100 + i;
    };
    auto name_of = [](uint64_t i) {
      std::string name = std::to_string(10 + i);
      name.insert(name.begin(), 'f');
      return name;
    };
    auto writer = [&](int seed) {
      for (int n = 0; n < kIterations; ++n) {
        uint64_t dir = 10 + (n + seed) % kDirectories;
        uint64_t i = (n * 7 + seed) % kFilesPerDirectory;
        pbrpc::Stat stat = MakeStat(file_of(dir, i));
        switch ((n + seed) % 6) {
          case 0:
            cache.UpdateStatWithName(kAlice, "", 0, Id(file_of(dir, i)),
                                     Id(dir), name_of(i), stat, {});
            break;
          case 1:
            cache.AddDirEntry(kAlice, 0, Id(dir), name_of(i), stat, 4);
            break;
          case 2:
            cache.RemoveLookupEntry(0, Id(dir), name_of(i));
            break;
          case 3:
            cache.InvalidateAndForgetNames(0, Id(file_of(dir, i)));
            break;
          case 4:
            cache.UpdateStat(kAlice, "", 0, Id(dir), MakeStat(dir, kDirMode),
                             {});
            break;
          case 5:
            cache.AddNegativeLookup(kAlice, 0, Id(dir), name_of(i));
            break;
        }
      }
    };
    auto lister = [&](int seed) {
      for (int n = 0; n < kIterations / 4; ++n) {
        uint64_t dir = 10 + (n + seed) % kDirectories;
        pbrpc::ReaddirResponse response;
        for (const char* dot : {"..", "."}) {
          pbrpc::DirectoryEntry* entry = response.add_entries();
          entry->set_name(dot);
          *entry->mutable_stbuf() = MakeStat(dir, kDirMode);
        }
        for (uint64_t i = 0; i < kFilesPerDirectory; ++i) {
          pbrpc::DirectoryEntry* entry = response.add_entries();
          entry->set_name(name_of(i));
          *entry->mutable_stbuf() = MakeStat(file_of(dir, i));
        }
        response.set_entry_order(pbrpc::ORDER_UNSIGNED);
        cache.UpdateDirEntriesAndFillResult(kAlice, 0, Id(dir), "", response,
                                            nullptr, {}, 0);
        std::string previous;
        cache.GetDirEntries(kAlice, 0, Id(dir), {}, "", nullptr,
                            [&](const pbrpc::DirectoryEntry& entry, int64_t,
                                int64_t, bool, const std::string&) {
                              if (!previous.empty() &&
                                  !DirNameLess(false)(previous, entry.name())) {
                                ++wrong_answers;
                              }
                              previous = entry.name();
                              return true;
                            });
      }
    };
    auto reader = [&](int seed) {
      for (int n = 0; n < kIterations; ++n) {
        uint64_t dir = 10 + (n + seed) % kDirectories;
        uint64_t i = (n * 3 + seed) % kFilesPerDirectory;
        pbrpc::Stat out;
        file_id_t latest = Id(file_of(dir, i));
        if (cache.GetStat(kAlice, "", 0, Id(file_of(dir, i)), &out, {}, nullptr,
                          &latest) &&
            out.file_id() != static_cast<int64_t>(file_of(dir, i))) {
          ++wrong_answers;
        }
        try {
          pbrpc::Stat child;
          if (cache.Lookup(kAlice, "", 0, Id(dir), name_of(i), &child, {},
                           nullptr) &&
              child.file_id() != static_cast<int64_t>(file_of(dir, i))) {
            ++wrong_answers;
          }
        } catch (const PosixErrorException& e) {
          if (e.posix_errno() != ENOENT) ++wrong_answers;
        }
        cache.GetPathComponents(0, Id(file_of(dir, i)));
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(writer, t);
    for (int t = 0; t < 2; ++t) threads.emplace_back(lister, t);
    for (int t = 0; t < 2; ++t) threads.emplace_back(reader, t);
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        cache.PerformPeriodicCleanup();
        cache.ForceEvict();
      }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(gauge_before + cache.GetSize(), gauge.Get());
  }
  EXPECT_EQ(0, wrong_answers.load());
  EXPECT_EQ(gauge_before, gauge.Get());
}

}  // namespace
}  // namespace lowlevel_metadata_cache_test
}  // namespace varnelo
