// Copyright the libvarnelo authors.

#include "volume/lowlevel_metadata_cache_entry.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache_for_testing.h"
#include "volume/lowlevel_metadata_cache_settings.h"

namespace varnelo {
namespace {

using test_support::FakeClockTest;
using test_support::kDirMode;
using test_support::MakeStat;
using test_support::ScopedTunable;

constexpr int64_t kTtl = 10000;
constexpr char kUuid[] = "volume-uuid";
constexpr char kAlice[] = "alice";
constexpr char kBob[] = "bob";

int64_t SteadyNow() { return MetadataCacheSteadyNow(); }

class EntryTest : public FakeClockTest {
 protected:
  bool Store(const pbrpc::Stat& stat, StatUpdate update = {},
             const char* user = kAlice) {
    return entry_.UpdateStat(kUuid, user, stat, update);
  }
  bool Served(const char* user = kAlice, StatExclusions exclusions = {},
              int64_t ttl = kTtl, pbrpc::Stat* out = nullptr,
              int32_t* remaining = nullptr) {
    pbrpc::Stat scratch;
    bool found = false;
    entry_.GetStatCopy(user, kUuid, ttl, out != nullptr ? out : &scratch,
                       exclusions, remaining, &found);
    return found;
  }
  pbrpc::ReaddirResponse Listing(const std::vector<std::string>& names,
                                 const std::string& cursor = "") {
    pbrpc::ReaddirResponse response;
    int64_t id = 100;
    for (const std::string& name : names) {
      pbrpc::DirectoryEntry* entry = response.add_entries();
      entry->set_name(name);
      entry->mutable_stbuf()->set_file_id(id++);
    }
    response.set_iteration_cursor(
        ToNetworkIterationCursor(IterationCursor(7, cursor)));
    response.set_entry_order(pbrpc::ORDER_UNSIGNED);
    return response;
  }
  // Lookup's three outputs; `thrown` when it answered ENOENT itself.
  struct LookupAnswer {
    file_id_t child{0};
    bool known_absent = false;
    bool thrown = false;
  };
  LookupAnswer Lookup(const std::string& name, int64_t negative_ttl = 10000,
                      const char* user = kAlice) {
    LookupAnswer answer;
    int64_t snapshot = 0;
    try {
      entry_.Lookup(user, name, kTtl, negative_ttl, &snapshot, &answer.child,
                    &answer.known_absent);
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(ENOENT, e.posix_errno());
      EXPECT_STREQ("cached result", e.what());
      answer.thrown = true;
    }
    return answer;
  }

  LowlevelStatCacheEntry entry_;
};

TEST_F(EntryTest, UpdateIssuedNoLaterThanTheLastLocalChangeIsDropped) {
  CounterMetric& dropped = GetMetadataCacheMetrics().prefetch_stat_dropped;
  entry_.DropDirEntries();  // a local change now
  int64_t changed_at = entry_.last_modification();
  int64_t before = dropped.Get();
  StatUpdate stale;
  stale.issued_at = changed_at;
  EXPECT_TRUE(Store(MakeStat(5), stale));
  EXPECT_FALSE(entry_.has_stat());
  EXPECT_EQ(before + 1, dropped.Get());
  StatUpdate unstamped;  // issued at 0: never dropped
  EXPECT_TRUE(Store(MakeStat(5), unstamped));
  EXPECT_TRUE(Served());
  Advance(1);
  StatUpdate later;
  later.issued_at = SteadyNow();
  EXPECT_TRUE(Store(MakeStat(5, 0100600), later));
  EXPECT_EQ(0100600, entry_.stat()->posix_attrs().mode());
}

// A service answer without system attributes is not cached (it used to end
// the process).
TEST_F(EntryTest, StatWithoutSystemAttributesIsNotCached) {
  pbrpc::Stat stat = MakeStat(5);
  stat.clear_system_attrs();
  EXPECT_FALSE(Store(stat));
  EXPECT_FALSE(entry_.has_stat());
  EXPECT_FALSE(Served());
}

TEST_F(EntryTest, GrowingDirectoryMtimeDropsTheListing) {
  struct Case {
    const char* what;
    int64_t new_mtime;
    bool exclude_posix;
    bool dropped;
  };
  const Case cases[] = {
      {"equal mtime", 100, false, false},
      {"older mtime", 99, false, false},
      {"newer mtime", 101, false, true},
      {"newer mtime, POSIX attributes excluded", 101, true, false},
  };
  for (const Case& c : cases) {
    LowlevelStatCacheEntry entry;
    entry.UpdateStat(kUuid, kAlice, MakeStat(5, kDirMode, 100), {});
    bool prefetch_dropped = false;
    entry.UpdateDirEntries(kAlice, "", Listing({"..", "."}), kTtl, 0,
                           &prefetch_dropped);
    CounterMetric& counter =
        GetMetadataCacheMetrics().mtime_invalidates_dentries;
    int64_t before = counter.Get();
    StatUpdate update;
    update.exclusions.posix_attrs = c.exclude_posix;
    entry.UpdateStat(kUuid, kAlice, MakeStat(5, kDirMode, c.new_mtime), update);
    EXPECT_EQ(c.dropped, entry.dir_entries() == nullptr) << c.what;
    EXPECT_EQ(before + (c.dropped ? 1 : 0), counter.Get()) << c.what;
  }
}

TEST_F(EntryTest, PartsAreServedOnlyToTheUserTheyWereFetchedFor) {
  Store(MakeStat(5));
  EXPECT_TRUE(Served(kAlice));
  EXPECT_FALSE(entry_.HasRightsRecord(kBob));
  EXPECT_FALSE(Served(kBob));
  EXPECT_TRUE(entry_.HasRightsRecord(kBob));  // recorded, with no rights
  EXPECT_FALSE(entry_.UserHasRights(kBob, 0xff));
  // With every part excluded no right is needed.
  EXPECT_TRUE(Served(kBob, StatExclusions{true, true, true}));
  // Reset other users: only the caller keeps its rights.
  Store(MakeStat(5), {}, kBob);
  StatUpdate reset;
  reset.reset_other_users = true;
  Store(MakeStat(5), reset, kAlice);
  EXPECT_TRUE(Served(kAlice));
  EXPECT_FALSE(Served(kBob));
}

TEST_F(EntryTest, PartsAgeSeparately) {
  Store(MakeStat(5));
  entry_.UpdateXAttrs(kAlice, {});
  Advance(kTtl);
  EXPECT_TRUE(Served());  // time + ttl >= now
  Advance(1);
  EXPECT_FALSE(Served());
  EXPECT_FALSE(Served(kAlice, StatExclusions{false, true, true}));
  // A shorter ttl of another caller makes the same part stale for it.
  Store(MakeStat(5));
  Advance(2000);
  EXPECT_TRUE(Served(kAlice, {}, 2000));
  EXPECT_FALSE(Served(kAlice, {}, 1999));
}

TEST_F(EntryTest, RemainingSecondsAreTruncated) {
  Store(MakeStat(5));
  Advance(kTtl - 1999);
  int32_t remaining = -1;
  pbrpc::Stat out;
  ASSERT_TRUE(Served(kAlice, {}, kTtl, &out, &remaining));
  EXPECT_EQ(1, remaining);
}

TEST_F(EntryTest, RecentRemoteChangeKeepsTheStatFromBeingServed) {
  ScopedTunable on("improved-interhost-consistency", "true");
  int64_t now_s = now_ms() / 1000;
  // First stat: its change time becomes the known one.
  Store(MakeStat(5, 0100644, now_s - 100, now_s - 100));
  EXPECT_TRUE(Served());
  // Another client changed the file just now: a ctime above the known one.
  Store(MakeStat(5, 0100644, now_s, now_s));
  CounterMetric& refused = GetMetadataCacheMetrics().ctime_invalidates_stat;
  int64_t before = refused.Get();
  EXPECT_FALSE(Served());
  EXPECT_EQ(before + 1, refused.Get());
  EXPECT_FALSE(Served(kAlice, StatExclusions{true, true, true}));
  {
    ScopedTunable off("improved-interhost-consistency", "false");
    EXPECT_TRUE(Served());
  }
  // Once the change lies more than the window in the past it is served.
  Advance(kTtl + 1000);
  Store(MakeStat(5, 0100644, now_s, now_s));
  EXPECT_TRUE(Served());
  // A change this client reports makes the ctime known.
  Store(MakeStat(5, 0100644, now_ms() / 1000, now_ms() / 1000));
  EXPECT_FALSE(Served());
  StatUpdate changed;
  changed.changed = pbrpc::SETATTR_MODE;
  Store(MakeStat(5, 0100644, now_ms() / 1000, now_ms() / 1000), changed);
  EXPECT_TRUE(Served());
}

TEST_F(EntryTest, XAttrChangeTimesAndTheRemoteChangeTest) {
  ScopedTunable on("improved-interhost-consistency", "true");
  int64_t old_s = now_ms() / 1000 - 1000;
  struct Case {
    const char* what;
    int kind;  // 0 SetXAttr, 1 RemoveXAttr, 2 SetXAttrs
    bool served_after;
  };
  const Case cases[] = {
      {"SetXAttr also sets the known change time", 0, true},
      {"RemoveXAttr leaves the known change time", 1, false},
      {"SetXAttrs leaves the known change time", 2, false},
  };
  for (const Case& c : cases) {
    LowlevelStatCacheEntry entry;
    pbrpc::Stat stat = MakeStat(5, 0100644, old_s, old_s);
    pbrpc::XAttr* xattr = stat.mutable_xattrs()->add_xattrs();
    xattr->set_name("user.a");
    xattr->set_value("1");
    entry.UpdateStat(kUuid, kAlice, stat, {});
    int64_t ctime = now_ms() / 1000;
    std::string value = "2";
    if (c.kind == 0) entry.SetXAttr("user.a", value, kTtl, ctime);
    if (c.kind == 1) entry.RemoveXAttr("user.a", kTtl, ctime);
    if (c.kind == 2) {
      entry.SetXAttrs({XAttrSetItem{"user.a", value.data(), value.size(), 0}},
                      kTtl, ctime);
    }
    EXPECT_EQ(ctime, entry.stat()->posix_attrs().ctime_s()) << c.what;
    pbrpc::Stat out;
    bool found = false;
    entry.GetStatCopy(kAlice, kUuid, kTtl, &out, {}, nullptr, &found);
    EXPECT_EQ(c.served_after, found) << c.what;
  }
}

TEST_F(EntryTest, TimesMoveOnlyForward) {
  Store(MakeStat(5, 0100644, 100, 100));
  Advance(500);
  entry_.ApplyTimes(50, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
  EXPECT_EQ(100, entry_.stat()->posix_attrs().mtime_s());
  EXPECT_EQ(now_ms(), entry_.stat_time_ms());  // refreshed all the same
  entry_.ApplyTimes(200, pbrpc::SETATTR_ATIME);
  EXPECT_EQ(200, entry_.stat()->posix_attrs().atime_s());
  EXPECT_EQ(100, entry_.stat()->posix_attrs().mtime_s());
  entry_.ApplyTimes(300, pbrpc::SETATTR_CTIME);
  EXPECT_EQ(300000, entry_.known_ctime_ms());
  int64_t stat_time = entry_.stat_time_ms();
  Advance(500);
  pbrpc::OSDWriteResponse write;
  write.set_size_in_bytes(10);
  write.set_truncate_epoch(1);
  entry_.UpdateFromWriteResponse(write, int64_t{400} * 1000000000 + 5, kTtl);
  EXPECT_EQ(stat_time, entry_.stat_time_ms());
  EXPECT_EQ(400, entry_.stat()->posix_attrs().mtime_s());
}

TEST_F(EntryTest, WriteResponseAppliesToServedStat) {
  Store(MakeStat(5));
  pbrpc::OSDWriteResponse write;
  write.set_size_in_bytes(1 << 20);
  write.set_truncate_epoch(1);
  entry_.UpdateFromWriteResponse(write, int64_t{500} * 1000000000, kTtl);
  pbrpc::Stat out;
  ASSERT_TRUE(Served(kAlice, {}, kTtl, &out));
  EXPECT_EQ(1 << 20, out.posix_attrs().size());
  EXPECT_EQ(500, out.posix_attrs().mtime_s());
}

TEST_F(EntryTest, PathsFromParentPaths) {
  struct Case {
    int64_t file_id;
    std::string parent_path;
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {1, "", "", "/"},
      {5, "/", "a", "/a"},
      {5, "/d", "a", "/d/a"},
      {5, "", "a", ""},
  };
  for (const Case& c : cases) {
    LowlevelStatCacheEntry entry;
    StatUpdate update;
    update.parent_path = c.parent_path;
    update.name = c.name;
    std::string out_path = "unchanged";
    update.out_path = &out_path;
    entry.UpdateStat(kUuid, kAlice, MakeStat(c.file_id), update);
    EXPECT_EQ(c.path, entry.path()) << c.parent_path << " " << c.name;
    EXPECT_EQ(c.path.empty() ? "unchanged" : c.path, out_path);
  }
}

TEST_F(EntryTest, DecrementLinkCount) {
  struct Case {
    int32_t nlinks;
    bool zero;
    int32_t stored;
  };
  for (const Case& c :
       {Case{1, true, 0}, Case{0, false, -1}, Case{3, false, 2}}) {
    LowlevelStatCacheEntry entry;
    pbrpc::Stat stat = MakeStat(5);
    stat.mutable_posix_attrs()->set_nlinks(c.nlinks);
    entry.UpdateStat(kUuid, kAlice, stat, {});
    bool zero = !c.zero;
    EXPECT_EQ(c.zero, entry.DecrementLinkCount(&zero)) << c.nlinks;
    EXPECT_EQ(c.zero, zero);
    EXPECT_EQ(c.stored, entry.stat()->posix_attrs().nlinks());
  }
}

TEST_F(EntryTest, AccessChecksPerUserAndBit) {
  entry_.RecordAccess(kAlice,
                      pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_W_OK);
  struct Case {
    const char* user;
    int32_t mask;
    bool allowed;
  };
  const Case cases[] = {
      {kAlice, pbrpc::ACCESS_FLAGS_F_OK, true},
      {kAlice, pbrpc::ACCESS_FLAGS_R_OK, true},
      {kAlice, pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_W_OK, true},
      {kAlice, pbrpc::ACCESS_FLAGS_X_OK, false},
      {kAlice, pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_D_OK, false},
      {kBob, pbrpc::ACCESS_FLAGS_F_OK, false},
  };
  for (const Case& c : cases) {
    bool allowed = !c.allowed;
    entry_.CheckAccess(c.user, kTtl, c.mask, &allowed);
    EXPECT_EQ(c.allowed, allowed) << c.user << " " << c.mask;
  }
  Advance(kTtl + 1);
  bool allowed = true;
  entry_.CheckAccess(kAlice, kTtl, pbrpc::ACCESS_FLAGS_R_OK, &allowed);
  EXPECT_FALSE(allowed);
}

TEST_F(EntryTest, Eviction) {
  // Only names, all times -1: gone at the next cleanup.
  entry_.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  EXPECT_TRUE(entry_.ShouldEvict(0, 0, now_ms(), kTtl, 10000));
  // A pinned entry stays and keeps its use count.
  LowlevelStatCacheEntry pinned;
  CacheLinks links;
  pinned.InvalidateForNewVersion(&links, file_id_t{6});
  uint32_t uses = pinned.use_count();
  EXPECT_FALSE(pinned.ShouldEvict(1000, now_ms() + 1, now_ms(), kTtl, 10000));
  EXPECT_EQ(uses, pinned.use_count());
  // A fresh entry survives and decays by 10, not below 0.
  LowlevelStatCacheEntry fresh;
  fresh.UpdateStat(kUuid, kAlice, MakeStat(5), {});
  EXPECT_FALSE(fresh.ShouldEvict(0, 0, now_ms(), kTtl, 10000));
  EXPECT_EQ(0u, fresh.use_count());
  // Little used and older than the age: evicted.
  LowlevelStatCacheEntry old;
  old.UpdateStat(kUuid, kAlice, MakeStat(5), {});
  Advance(5000);
  EXPECT_TRUE(old.ShouldEvict(10, now_ms() - 3333, now_ms(), kTtl, 10000));
}

// --- Names ----------------------------------------------------------------

// Of a positive and a negative answer for one name, the newer decides (the
// older was once kept and answered instead).
TEST_F(EntryTest, NewerOfPositiveAndNegativeAnswerHolds) {
  entry_.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  entry_.AddNegativeLookup(kAlice, "a");
  EXPECT_TRUE(Lookup("a").thrown);
  entry_.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  LookupAnswer answer = Lookup("a");
  EXPECT_FALSE(answer.thrown);
  EXPECT_EQ(file_id_t{9}, answer.child);
}

// A name that now leads to another file is re-pointed (the old id was once
// kept).
TEST_F(EntryTest, NewerLookupAnswerReplacesTheOldFileId) {
  entry_.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  entry_.AddLookupEntry(kAlice, "a", file_id_t{10}, nullptr, 0);
  EXPECT_EQ(file_id_t{10}, Lookup("a").child);
  entry_.UpdateLookupEntry("a", file_id_t{11});
  EXPECT_EQ(file_id_t{11}, Lookup("a").child);
  entry_.UpdateLookupEntry("b", file_id_t{12});  // an unknown name is not added
  EXPECT_EQ(1u, entry_.lookup_count());
}

TEST_F(EntryTest, NegativeAnswersAgeWithTheNegativeTtl) {
  entry_.AddNegativeLookup(kAlice, "gone");
  EXPECT_FALSE(Lookup("gone", 0).thrown);  // negative ttl 0 never answers
  EXPECT_TRUE(Lookup("gone", 10000).thrown);
  EXPECT_FALSE(Lookup("gone", 10000, kBob).thrown);  // bob holds no names right
  Advance(10000);
  EXPECT_FALSE(Lookup("gone", 10000).thrown);
}

TEST_F(EntryTest, MissingNameOfAListing) {
  struct Case {
    const char* what;
    std::string cursor;
    int64_t negative_ttl;
    int64_t age;
    bool known_absent;
  };
  const Case cases[] = {
      {"complete and fresh", "", 10000, 0, true},
      {"incomplete", "z", 10000, 0, false},
      {"negative ttl 0", "", 0, 0, false},
      {"older than the negative ttl", "", 5000, 5000, false},
  };
  for (const Case& c : cases) {
    LowlevelStatCacheEntry entry;
    bool dropped = false;
    entry.UpdateDirEntries(kAlice, "", Listing({"..", ".", "a"}, c.cursor),
                           kTtl, 0, &dropped);
    Advance(c.age);
    int64_t snapshot = 0;
    file_id_t child{0};
    bool known_absent = false;
    entry.Lookup(kAlice, "b", kTtl, c.negative_ttl, &snapshot, &child,
                 &known_absent);
    EXPECT_EQ(c.known_absent, known_absent) << c.what;
    entry.Lookup(kAlice, "a", kTtl, c.negative_ttl, &snapshot, &child,
                 &known_absent);
    EXPECT_EQ(file_id_t{102}, child) << c.what;
  }
}

TEST_F(EntryTest, LookupsAreTrimmedAtOneHundredNames) {
  struct Case {
    uint64_t child;
    const char* first_kept;
  };
  for (const Case& c : {Case{7, "n050"}, Case{8, "n000"}}) {
    LowlevelStatCacheEntry entry;
    for (int i = 0; i < 100; ++i) {
      char name[16];
      snprintf(name, sizeof name, "n%03d", i);
      entry.AddLookupEntry(kAlice, name, file_id_t{uint64_t(1000 + i)}, nullptr,
                           0);
    }
    entry.AddLookupEntry(kAlice, "z", file_id_t{c.child}, nullptr, 0);
    EXPECT_EQ(51u, entry.lookup_count()) << c.child;
    int64_t snapshot = 0;
    file_id_t child{0};
    bool absent = false;
    entry.Lookup(kAlice, c.first_kept, kTtl, 0, &snapshot, &child, &absent);
    EXPECT_NE(file_id_t{0}, child) << c.child;
    if (c.child % 2 == 0) {
      child = file_id_t{0};
      entry.Lookup(kAlice, "n001", kTtl, 0, &snapshot, &child, &absent);
      EXPECT_EQ(file_id_t{0}, child);  // the next 50 went
    }
  }
}

TEST_F(EntryTest, ListingFromTheBeginningAlwaysStartsAnew) {
  bool dropped = false;
  entry_.UpdateDirEntries(kAlice, "", Listing({"..", ".", "a"}, "b"), kTtl, 0,
                          &dropped);
  entry_.UpdateDirEntries(kAlice, "b", Listing({"b"}, ""), kTtl, 0, &dropped);
  EXPECT_TRUE(entry_.dir_entries_complete());
  entry_.UpdateDirEntries(kAlice, "", Listing({"..", "."}, "a"), kTtl, 0,
                          &dropped);
  EXPECT_FALSE(entry_.dir_entries_complete());
  EXPECT_EQ(1u, entry_.dir_entries()->chunk_count());
}

TEST_F(EntryTest, ChunkInAnotherNameOrderStartsTheListingAnew) {
  bool dropped = false;
  entry_.UpdateDirEntries(kAlice, "", Listing({"..", ".", "a"}, "b"), kTtl, 0,
                          &dropped);
  pbrpc::ReaddirResponse signed_chunk = Listing({"\xC3\xA9", "b"}, "");
  signed_chunk.set_entry_order(pbrpc::ORDER_SIGNED);
  entry_.UpdateDirEntries(kAlice, "b", signed_chunk, kTtl, 0, &dropped);
  ASSERT_NE(nullptr, entry_.dir_entries());
  EXPECT_TRUE(entry_.dir_entries()->signed_order());
  EXPECT_EQ(1u, entry_.dir_entries()->chunk_count());
  EXPECT_FALSE(entry_.dir_entries_complete());
}

TEST_F(EntryTest, StaleListingFromAPrefetchIsDropped) {
  entry_.DropDirEntries();
  CounterMetric& counter =
      GetMetadataCacheMetrics().prefetch_dir_entries_dropped;
  int64_t before = counter.Get();
  bool dropped = false;
  entry_.UpdateDirEntries(kAlice, "", Listing({"..", "."}), kTtl,
                          entry_.last_modification(), &dropped);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(before + 1, counter.Get());
  EXPECT_EQ(nullptr, entry_.dir_entries());
}

TEST_F(EntryTest, AddDirEntryWithoutAValidListingOnlyRecordsTheName) {
  struct Case {
    const char* what;
    bool with_listing;
    int64_t age;
  };
  for (const Case& c : {Case{"no listing", false, 0},
                        Case{"expired listing", true, kTtl + 1}}) {
    LowlevelStatCacheEntry entry;
    bool dropped = false;
    if (c.with_listing) {
      entry.UpdateDirEntries(kAlice, "", Listing({"..", "."}), kTtl, 0,
                             &dropped);
    }
    Advance(c.age);
    entry.AddDirEntry(kAlice, "new", MakeStat(50), kTtl, 1024);
    EXPECT_EQ(1u, entry.lookup_count()) << c.what;
    if (entry.dir_entries() != nullptr) {
      EXPECT_TRUE(entry.dir_entries()
                      ->Find("new", LowlevelMetadataCacheDirEntries::kExact)
                      .empty())
          << c.what;
    }
  }
}

TEST_F(EntryTest, LinksAndTheirTexts) {
  file_id_t parent{77};
  std::string name = "x";
  LowlevelStatCacheEntry root;
  root.UpdateStat(kUuid, kAlice, MakeStat(1), {});
  root.GetAnyLink(&parent, &name);
  EXPECT_EQ(file_id_t{0}, parent);
  EXPECT_EQ("", name);
  StatUpdate update;
  update.parent = file_id_t{5};
  update.name = "a";
  Store(MakeStat(9), update);
  Store(MakeStat(9), update);  // a pair is kept once
  CacheLinks links;
  entry_.GetLinks(&links);
  EXPECT_EQ(1u, links.size());
  entry_.GetAnyLink(&parent, &name);
  EXPECT_EQ(file_id_t{5}, parent);
  EXPECT_EQ("a", name);
  EXPECT_EQ("unknown_parent_id", LinkToString({file_id_t{0}, "a"}));
  EXPECT_EQ("5:unknown_name", LinkToString({file_id_t{5}, ""}));
  EXPECT_EQ("5:a", LinkToString({file_id_t{5}, "a"}));
}

TEST_F(EntryTest, RemoveLookupEntryKeepsADirectoryWithAStat) {
  Store(MakeStat(5, kDirMode));
  entry_.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  Advance(kTtl * 3);  // expired, but its time is not -1
  file_id_t child{0};
  bool erasable = true;
  entry_.RemoveLookupEntry("a", &child, &erasable);
  EXPECT_EQ(file_id_t{9}, child);
  EXPECT_FALSE(erasable);
  LowlevelStatCacheEntry names_only;
  names_only.AddLookupEntry(kAlice, "a", file_id_t{9}, nullptr, 0);
  names_only.RemoveLookupEntry("a", &child, &erasable);
  EXPECT_TRUE(erasable);
}

TEST_F(EntryTest, InvalidateForgetsEverythingButTheLinks) {
  StatUpdate update;
  update.parent = file_id_t{5};
  update.name = "a";
  Store(MakeStat(9), update);
  entry_.AddLookupEntry(kAlice, "child", file_id_t{10}, nullptr, 0);
  entry_.RecordAccess(kAlice, 0);
  CacheLinks links;
  entry_.Invalidate(&links);
  EXPECT_EQ(1u, links.size());
  EXPECT_FALSE(Served());
  EXPECT_EQ(0u, entry_.lookup_count());
  bool allowed = true;
  entry_.CheckAccess(kAlice, kTtl, 0, &allowed);
  EXPECT_FALSE(allowed);
  entry_.GetLinks(&links);
  EXPECT_EQ(1u, links.size());
}

TEST_F(EntryTest, PinnedEntriesAreCountedOnce) {
  GaugeMetric& pinned = GetMetadataCacheMetrics().pinned_entries;
  int64_t before = pinned.Get();
  {
    LowlevelStatCacheEntry entry;
    CacheLinks links;
    entry.InvalidateForNewVersion(&links, file_id_t{6});
    entry.InvalidateForNewVersion(&links, file_id_t{7});
    EXPECT_EQ(before + 1, pinned.Get());
    file_id_t next{0};
    entry.GetNextVersion(&next);
    EXPECT_EQ(file_id_t{7}, next);
  }
  EXPECT_EQ(before, pinned.Get());  // erased with its map
}

}  // namespace
}  // namespace varnelo
