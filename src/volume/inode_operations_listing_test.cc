// Copyright the libvarnelo authors.

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "time/fake_clock.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_fixture_for_testing.h"

namespace varnelo {
namespace inode_operations_listing_test {
namespace {

using testing_inode::InodeClient;
using testing_inode::InodeCluster;
using testing_inode::InodeClusterTest;
using testing_inode::kListingAttributes;
using testing_inode::kRoot;
using testing_inode::RpcCounts;

std::string Name(int i) {
  char name[16];
  snprintf(name, sizeof(name), "n%05d", i);
  return name;
}

class InodeListingTest : public InodeClusterTest {
 protected:
  // Names n00000 ... made by four clients at once.
  void MakeFiles(int count) {
    constexpr int kMakers = 4;
    std::vector<std::thread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([this, m, count] {
        InodeClient client(*cluster_);
        for (int i = m; i < count; i += kMakers) {
          // Symbolic links are the cheapest names to make.
          pbrpc::Stat stat;
          client.ops().Symlink(0, dir_, Name(i), "target", &stat);
        }
      });
    }
    for (std::thread& maker : makers) maker.join();
  }
};

// A limit of 2 or less asks for the configured chunk size.
TEST_F(InodeListingTest, LimitsOfTwoOrLessAskForTheConfiguredChunk) {
  MakeFiles(10);
  InodeClient reader(*cluster_, 0, 10, /*chunk_size=*/5);
  struct Case {
    int32_t limit;
    int entries;
  };
  for (const Case& c :
       {Case{0, 5}, Case{1, 5}, Case{2, 5}, Case{3, 3}, Case{7, 7}}) {
    int delivered = 0;
    std::string continuation;
    reader.ops().ReadDirIncremental(
        0, dir_, kListingAttributes, /*bypass_cache=*/true, "", c.limit,
        [&](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool last,
            const std::string& next) {
          ++delivered;
          if (last) continuation = next;
          return true;
        });
    EXPECT_EQ(delivered, c.entries) << c.limit;
    EXPECT_FALSE(continuation.empty()) << c.limit;
  }
  // A collected chunk holds no more than the limit.
  EXPECT_EQ(
      reader.ops()
          .ReadDirIncrementalChunk(0, dir_, kListingAttributes, true, "", 1)
          ->entries.size(),
      1u);
}

TEST_F(InodeListingTest, ASecondWalkIsAnsweredFromTheCache) {
  MakeFiles(30);
  InodeClient reader(*cluster_, 0, 10, /*chunk_size=*/8);
  std::vector<std::string> expected = {"..", "."};
  for (int i = 0; i < 30; ++i) expected.push_back(Name(i));
  EXPECT_EQ(reader.List(dir_), expected);
  const RpcCounts before = RpcCounts::Now();
  const int64_t hits = GetInodeOperationsMetrics().readdir_cache_hit.Get();
  EXPECT_EQ(reader.List(dir_), expected);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  EXPECT_GT(GetInodeOperationsMetrics().readdir_cache_hit.Get(), hits);
}

TEST_F(InodeListingTest, ACallbackThatSaysStopEndsTheChunk) {
  MakeFiles(6);
  InodeClient reader(*cluster_);
  std::vector<std::string> delivered;
  reader.ops().ReadDirIncremental(
      0, dir_, kListingAttributes, false, "", 0,
      [&](const pbrpc::DirectoryEntry& entry, int64_t, int64_t, bool,
          const std::string&) {
        delivered.push_back(entry.name());
        return delivered.size() < 2;
      });
  EXPECT_EQ(delivered, (std::vector<std::string>{"..", "."}));
  // The whole chunk was merged into the cache all the same.
  const RpcCounts before = RpcCounts::Now();
  EXPECT_EQ(reader.List(dir_).size(), 8u);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
}

TEST_F(InodeListingTest, EntriesOfFilesOpenHereCarryTheirOwnSize) {
  const file_id_t file = client_->Create(dir_, "open");
  InodeClient reader(*cluster_);
  reader.volume().MarkOpen(file, 999, 1, 0);
  std::unique_ptr<DirectoryChunk> chunk = reader.ops().ReadDirIncrementalChunk(
      0, dir_, kListingAttributes, false, "", 0);
  ASSERT_EQ(chunk->entries.size(), 3u);
  EXPECT_EQ(chunk->entries[2].first.name(), "open");
  EXPECT_EQ(chunk->entries[2].first.stbuf().posix_attrs().size(), 999u);
  EXPECT_TRUE(chunk->cursor.empty());
}

TEST_F(InodeListingTest, PrefetchedChunksAreServedFromTheCache) {
  MakeFiles(20);
  InodeClient reader(*cluster_, 0, 10, /*chunk_size=*/8);
  std::unique_ptr<DirectoryChunk> first = reader.ops().ReadDirIncrementalChunk(
      0, dir_, kListingAttributes, false, "", 0);
  ASSERT_EQ(first->entries.size(), 8u);
  const int64_t prefetches = GetInodeOperationsMetrics().readdir_prefetch.Get();
  reader.ops().PrefetchReadDir(0, dir_, kListingAttributes, "");
  EXPECT_EQ(GetInodeOperationsMetrics().readdir_prefetch.Get(), prefetches + 1);
  // The foreground listing waits for the prefetch and sends nothing.
  const RpcCounts before = RpcCounts::Now();
  std::unique_ptr<DirectoryChunk> second = reader.ops().ReadDirIncrementalChunk(
      0, dir_, kListingAttributes, false, first->cursor, 0);
  EXPECT_EQ(RpcCounts::Now().RpcsSince(before), 0);
  ASSERT_EQ(second->entries.size(), 8u);
  EXPECT_EQ(second->entries[0].first.name(), Name(6));
  // That chunk is cached now: a prefetch of it is not sent again.
  const int64_t cached =
      GetInodeOperationsMetrics().readdir_prefetch_cached.Get();
  reader.ops().PrefetchReadDir(0, dir_, kListingAttributes, "");
  EXPECT_EQ(GetInodeOperationsMetrics().readdir_prefetch_cached.Get(),
            cached + 1);
}

// 10,000 names walked page by page while another client creates and
// removes names: every name that exists throughout is listed exactly once,
// in order, and no removed name already passed comes back.
TEST_F(InodeListingTest, TenThousandEntriesWithChangesBetweenPages) {
  constexpr int kFiles = 10000;
  MakeFiles(kFiles);
  InodeClient reader(*cluster_);
  std::vector<std::string> listed;
  std::set<std::string> removed;
  std::string cursor;
  int page = 0;
  do {
    std::unique_ptr<DirectoryChunk> chunk =
        reader.ops().ReadDirIncrementalChunk(0, dir_, kListingAttributes, false,
                                             cursor, 0);
    for (const auto& [entry, deadline] : chunk->entries)
      listed.push_back(entry.name());
    cursor = chunk->cursor;
    // Between pages: a name ahead is removed, one ahead is added.
    const int ahead = std::min(kFiles - 1, (page + 2) * 1024 + 17);
    if (removed.insert(Name(ahead)).second)
      client_->ops().Unlink(0, dir_, Name(ahead), 0, 0, false);
    client_->Create(dir_, "z-added-" + std::to_string(page));
    ++page;
  } while (!cursor.empty());
  EXPECT_GE(page, kFiles / 1024);
  std::set<std::string> unique(listed.begin(), listed.end());
  EXPECT_EQ(unique.size(), listed.size()) << "a name was listed twice";
  EXPECT_TRUE(std::is_sorted(listed.begin() + 2, listed.end()));
  for (int i = 0; i < kFiles; ++i) {
    const bool was_removed = removed.count(Name(i)) > 0;
    EXPECT_EQ(unique.count(Name(i)), was_removed ? 0u : 1u) << Name(i);
  }
}

TEST_F(InodeListingTest, AListingGoesOnAcrossAMetadataServiceRestart) {
  MakeFiles(40);
  InodeClient reader(*cluster_, 0, 10, /*chunk_size=*/16);
  std::unique_ptr<DirectoryChunk> first = reader.ops().ReadDirIncrementalChunk(
      0, dir_, kListingAttributes, true, "", 0);
  ASSERT_EQ(first->entries.size(), 16u);
  cluster_->process().Control("metadata-restart");
  std::vector<std::string> names;
  for (const auto& [entry, deadline] : first->entries)
    names.push_back(entry.name());
  std::string cursor = first->cursor;
  while (!cursor.empty()) {
    std::unique_ptr<DirectoryChunk> chunk =
        reader.ops().ReadDirIncrementalChunk(0, dir_, kListingAttributes, true,
                                             cursor, 0);
    for (const auto& [entry, deadline] : chunk->entries)
      names.push_back(entry.name());
    cursor = chunk->cursor;
  }
  ASSERT_EQ(names.size(), 42u);
  EXPECT_EQ(names.back(), Name(39));
  // And the restarted service takes changes.
  EXPECT_GT(client_->Create(dir_, "after-restart").value(), 0u);
}

// Two clients of one volume, each with its own cache: what one changes the
// other sees once its cached answers expire, and at once after it drops
// them.
class TwoClientsTest : public InodeListingTest {
 protected:
  void SetUp() override {
    InodeListingTest::SetUp();
    FakeClock::Install();
    FakeClock::SetNowMillis(now_ms_);
  }
  void TearDown() override { FakeClock::Shutdown(); }
  void PassCacheTime() {
    now_ms_ += 10001;
    FakeClock::SetNowMillis(now_ms_);
  }

  int64_t now_ms_ = 1'800'000'000'000;
};

TEST_F(TwoClientsTest, ChmodIsSeenAfterTheCacheTimeOutOrAnInvalidation) {
  const file_id_t file = client_->Create(dir_, "f", 0644);
  InodeClient other(*cluster_);
  EXPECT_EQ(other.GetAttr(file).posix_attrs().mode() & 07777, 0644u);
  pbrpc::Stat change;
  change.mutable_posix_attrs()->set_mode(0600);
  client_->ops().SetAttr(0, file, &change, pbrpc::SETATTR_MODE, false, nullptr);
  EXPECT_EQ(other.GetAttr(file).posix_attrs().mode() & 07777,
            0644u);  // still cached
  other.ops().InvalidateCachedStat(file);
  EXPECT_EQ(other.GetAttr(file).posix_attrs().mode() & 07777, 0600u);

  change.mutable_posix_attrs()->set_mode(0640);
  client_->ops().SetAttr(0, file, &change, pbrpc::SETATTR_MODE, false, nullptr);
  PassCacheTime();
  EXPECT_EQ(other.GetAttr(file).posix_attrs().mode() & 07777, 0640u);
}

TEST_F(TwoClientsTest, RenameAndUnlinkAreSeenAfterTheCacheTimeOut) {
  const file_id_t moved = client_->Create(dir_, "a");
  const file_id_t gone = client_->Create(dir_, "b");
  InodeClient other(*cluster_);
  EXPECT_EQ(other.List(dir_), (std::vector<std::string>{"..", ".", "a", "b"}));
  EXPECT_EQ(other.LookupOrNone(dir_, "a").file_id(),
            static_cast<int64_t>(moved.value()));
  EXPECT_EQ(other.LookupOrNone(dir_, "c").file_id(), 0);

  client_->ops().Rename(0, dir_, "a", dir_, "c", {});
  client_->ops().Unlink(0, dir_, "b", 0, 0, false);
  PassCacheTime();
  EXPECT_EQ(other.LookupOrNone(dir_, "a").file_id(), 0);
  EXPECT_EQ(other.LookupOrNone(dir_, "c").file_id(),
            static_cast<int64_t>(moved.value()));
  EXPECT_EQ(other.LookupOrNone(dir_, "b").file_id(), 0);
  EXPECT_EQ(other.List(dir_), (std::vector<std::string>{"..", ".", "c"}));
  (void)gone;
}

TEST_F(TwoClientsTest, ADroppedDirectoryIsListedAnewAtOnce) {
  client_->Create(dir_, "a");
  InodeClient other(*cluster_);
  EXPECT_EQ(other.List(dir_), (std::vector<std::string>{"..", ".", "a"}));
  client_->Create(dir_, "b");
  EXPECT_EQ(other.List(dir_),
            (std::vector<std::string>{"..", ".", "a"}));  // cached
  other.ops().InvalidateCachedStat(dir_);
  EXPECT_EQ(other.List(dir_), (std::vector<std::string>{"..", ".", "a", "b"}));
}

}  // namespace
}  // namespace inode_operations_listing_test
}  // namespace varnelo
