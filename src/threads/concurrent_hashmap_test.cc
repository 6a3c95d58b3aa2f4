// Copyright the libvarnelo authors.

#include "threads/concurrent_hashmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace varnelo {
namespace {

using IntMap = ConcurrentHashmap<uint32_t, int64_t>;

TEST(ConcurrentHashmapTest, KeyedOperations) {
  IntMap map(8);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.Insert(1, 10));
  EXPECT_FALSE(map.Insert(1, 11));  // present: unchanged
  int64_t value = 0;
  EXPECT_TRUE(map.Find(1, &value));
  EXPECT_EQ(10, value);
  EXPECT_FALSE(map.Find(2, &value));
  EXPECT_TRUE(map.Update(1, [](int64_t* v) { *v += 5; }));
  EXPECT_FALSE(map.Update(2, [](int64_t* v) { *v += 5; }));
  EXPECT_TRUE(map.Replace(1, 20));
  EXPECT_FALSE(map.Replace(2, 20));

  // Not erased: the updated value is copied out.
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      1, [](int64_t* v) { return ++*v > 100; }, &value));
  EXPECT_EQ(21, value);
  // An empty predicate counts as false.
  EXPECT_TRUE(map.UpdateAndMaybeErase(1, std::function<bool(int64_t*)>()));
  EXPECT_EQ(1, map.size());
  EXPECT_TRUE(map.UpdateAndMaybeErase(
      1, [](int64_t* v) { return *v == 21; }, &value));
  EXPECT_FALSE(map.Find(1));
  EXPECT_FALSE(map.UpdateAndMaybeErase(1, [](int64_t*) { return true; }));

  EXPECT_TRUE(map.CreateAndOrUpdate(
      3,
      [](int64_t* v, bool created) {
        EXPECT_TRUE(created);
        *v += 1;
      },
      41));
  EXPECT_FALSE(map.CreateAndOrUpdate(3, [](int64_t* v, bool created) {
    EXPECT_FALSE(created);
    *v += 1;
  }));
  EXPECT_TRUE(map.Erase(3, &value));
  EXPECT_EQ(43, value);
  EXPECT_FALSE(map.Erase(3));
  EXPECT_TRUE(map.empty());
}

TEST(ConcurrentHashmapTest, SharedValuesAreMadeOnceAndCopiedOut) {
  struct Record {
    Record(std::string n, int v) : name(std::move(n)), value(v) {}
    std::string name;
    int value;
  };
  ConcurrentHashmap<std::string, std::shared_ptr<Record>> map(4);
  std::shared_ptr<Record> out;
  EXPECT_TRUE(map.CreateAndOrUpdateWithShared("a", nullptr, &out, "a", 1));
  ASSERT_NE(nullptr, out);
  std::shared_ptr<Record> again;
  EXPECT_FALSE(map.CreateAndOrUpdateWithShared(
      "a", [](std::shared_ptr<Record>* r, bool) { ++(*r)->value; }, &again,
      "ignored", 7));
  EXPECT_EQ(out, again);
  EXPECT_EQ(2, out->value);

  auto given = std::make_shared<Record>("b", 5);
  EXPECT_TRUE(map.CreateAndOrUpdateAndCopy("b", nullptr, &out, given));
  EXPECT_EQ(given, out);
  EXPECT_EQ(2, map.size());
}

TEST(ConcurrentHashmapTest, HashesOfCompositeKeys) {
  ConcurrentHashmapHash<std::string> string_hash;
  EXPECT_EQ(std::hash<std::string>()("volume"), string_hash("volume"));
  ConcurrentHashmapHash<uint32_t> int_hash;
  EXPECT_EQ(12345u, int_hash(12345u));
  // A pair and the tuple of the same parts hash alike; order matters and
  // negative numbers are sign-extended, not truncated.
  using PairKey = std::pair<std::string, int32_t>;
  using TupleKey = std::tuple<std::string, int64_t>;
  ConcurrentHashmapHash<PairKey> pair_hash;
  ConcurrentHashmapHash<TupleKey> tuple_hash;
  EXPECT_EQ(pair_hash({"f", -1}), tuple_hash({"f", -1}));
  EXPECT_NE(pair_hash({"f", 1}), pair_hash({"f", 2}));
  ConcurrentHashmap<std::tuple<std::string, int64_t, int32_t>, int> map(2);
  EXPECT_TRUE(map.Insert({"x", 1, 2}, 1));
  EXPECT_TRUE(map.Insert({"x", 2, 1}, 2));
  EXPECT_TRUE(map.Find({"x", 2, 1}));
}

TEST(ConcurrentHashmapTest, GrowsPastTheLoadLimitAndKeepsEverything) {
  IntMap map(16, 64, 819);
  // The limit is 64 * 819 / 1024 = 51.2 entries: the 52nd one doubles.
  for (uint32_t i = 0; i < 51; ++i) map.Insert(i, i);
  EXPECT_EQ(64u, map.table_size());
  map.Insert(51, 51);
  EXPECT_EQ(128u, map.table_size());
  map.Insert(52, 52);
  for (uint32_t i = 0; i <= 52; ++i) EXPECT_TRUE(map.Find(i)) << i;
  int64_t sum = 0;
  map.Iterate([&sum](const int64_t* v, uint32_t) { sum += *v; });
  EXPECT_EQ(52 * 53 / 2, sum);
  EXPECT_EQ(27u, map.IterateAndMaybeErase(
                     [](int64_t*, uint32_t key) { return key % 2 == 0; }));
  EXPECT_EQ(26, map.size());
  EXPECT_EQ(26u, map.Clear());
  EXPECT_TRUE(map.empty());
}

TEST(ConcurrentHashmapTest, IterateReleasesItsLockWhenTheVisitorThrows) {
  IntMap map(4);
  for (uint32_t i = 0; i < 10; ++i) map.Insert(i, i);
  EXPECT_THROW(map.Iterate([](int64_t*, uint32_t key) {
    if (key == 5) throw std::runtime_error("visitor");
  }),
               std::runtime_error);
  EXPECT_TRUE(map.Insert(100, 1));  // every stripe is free again
  EXPECT_EQ(11u, map.Clear());
}

TEST(ConcurrentHashmapDeathTest, MoreStripesThanChainsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IntMap(2048), "nr_locks_ <= table_size_");
}

// Many threads create, update and erase while the table doubles several
// times; every count must come out exact.
TEST(ConcurrentHashmapStressTest, ExactCountsAcrossResizes) {
  ConcurrentHashmap<uint32_t, int64_t> map(32, 64);
  static constexpr int kThreads = 6;
  static constexpr uint32_t kKeys = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      // Every thread touches every key once: kThreads increments each.
      for (uint32_t i = 0; i < kKeys; ++i) {
        uint32_t key = (i * 7919 + static_cast<uint32_t>(t) * 13) % kKeys;
        map.CreateAndOrUpdate(key, [](int64_t* v, bool) { ++*v; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(static_cast<int64_t>(kKeys), map.size());
  EXPECT_GE(map.table_size(), 4096u);
  int64_t total = 0;
  map.Iterate([&total](const int64_t* v, uint32_t) { total += *v; });
  EXPECT_EQ(static_cast<int64_t>(kKeys) * kThreads, total);

  // Concurrent erasers split the keys; concurrent inserters add new ones.
  std::atomic<int64_t> erased{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, &erased, t] {
      if (t % 2 == 0) {
        for (uint32_t key = static_cast<uint32_t>(t / 2); key < kKeys;
             key += kThreads / 2) {
          int64_t value = 0;
          if (map.Erase(key, &value)) {
            ++erased;
            EXPECT_EQ(kThreads, value);
          }
        }
      } else {
        for (uint32_t i = 0; i < 1000; ++i) {
          EXPECT_TRUE(
              map.Insert(kKeys + static_cast<uint32_t>(t) * 1000 + i, 1));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(static_cast<int64_t>(kKeys), erased.load());
  EXPECT_EQ(3000, map.size());
  size_t visited = 0;
  map.Iterate([&visited](const int64_t*, uint32_t) { ++visited; });
  EXPECT_EQ(3000u, visited);
}

// A lock-free key walk that a resize interrupts must neither repeat nor
// skip the keys that were there all along.
TEST(ConcurrentHashmapStressTest, KeyWalkAcrossResizesSeesStableKeysOnce) {
  ConcurrentHashmap<uint32_t, int> map(8, 64);
  constexpr uint32_t kStable = 40;
  for (uint32_t i = 0; i < kStable; ++i) map.Insert(i, 0);
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    for (uint32_t i = 0; i < 20000 && !stop; ++i) map.Insert(1000 + i, 0);
  });
  std::multiset<uint32_t> seen;
  for (auto it = map.KeysBegin(); it.Valid(); ++it) {
    if (*it < kStable) {
      seen.insert(*it);
      EXPECT_TRUE(it.UpdateCurrent([](int* v) { ++*v; }));
    }
  }
  stop = true;
  grower.join();
  ASSERT_EQ(kStable, seen.size());
  for (uint32_t i = 0; i < kStable; ++i) EXPECT_EQ(1u, seen.count(i)) << i;
}

}  // namespace
}  // namespace varnelo
