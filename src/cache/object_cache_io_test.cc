// Copyright the libvarnelo authors.
//
// The stripe object cache against the test cluster's data service on an
// in-process peer, through the library's own stub, channel and network
// client: cached and direct reads and writes, truncate epochs, eviction
// under a small budget, prefetch, failing write-backs and what a sync
// vouches for (the answers it must not trust: object_cache_io_answers_test.cc).

#include "cache/object_cache_io.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/object_cache_io_fixture_for_testing.h"

// Inside the fixture's namespace, for its names; a namespace of its own,
// as the tests of a folder compile in batches.
namespace varnelo::testing_object_cache {
namespace object_cache_io_test {
namespace {

struct VouchCase;

class ObjectCacheIOTest : public ObjectCacheIOFixture {
 protected:
  // One case of the vouching tests below.
  void CheckVouching(const VouchCase& c, uint32_t seed);
};

// Which layout a new object gets: blocks when forced by the tunable or an
// argument, or when the access pattern asks for them (every pattern but
// Sequential when the policy turns prefetching off, else only Random).
TEST_F(ObjectCacheIOTest, NewObjectLayoutFollowsTunableArgumentsAndPattern) {
  struct Case {
    const char* name;
    bool force_tunable;
    std::optional<bool> enable_prefetching;
    bool force_blocked;
    AccessPattern pattern;
    bool blocked;
  };
  const Case cases[] = {
      {"sequential", false, std::nullopt, false, AccessPattern::kSequential,
       false},
      {"undecided", false, std::nullopt, false, AccessPattern::kUndecided,
       false},
      {"random", false, std::nullopt, false, AccessPattern::kRandom, true},
      {"forced argument", false, std::nullopt, true, AccessPattern::kSequential,
       true},
      {"forced tunable", true, std::nullopt, false, AccessPattern::kSequential,
       true},
      {"no prefetching, undecided", false, false, false,
       AccessPattern::kUndecided, true},
      {"no prefetching, expecting sequential", false, false, false,
       AccessPattern::kExpectingSequential, true},
      {"no prefetching, sequential", false, false, false,
       AccessPattern::kSequential, false},
      {"prefetching on, expecting sequential", false, true, false,
       AccessPattern::kExpectingSequential, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTunable force("force-block-level-caching",
                        c.force_tunable ? "true" : "false");
    pbrpc::IoPolicy policy = ChecksummingPolicy();
    if (c.enable_prefetching.has_value()) {
      policy.set_enable_prefetching(*c.enable_prefetching);
    }
    std::unique_ptr<Stripe> stripe = MakeStripe(policy);
    CachedObject* object = stripe->cache->GetOrCreateObject(
        0, 0, kBlockSize, false, c.force_blocked, false, std::nullopt,
        c.pattern);
    EXPECT_EQ(c.blocked, object->IsBlocked());
    object->refcount()->Decrease();
  }
}

// The first object makes the cache active (a share of the budget and the
// eviction timer); the last one dropped makes it inactive again. A pinned
// object stays through a close and is reported.
TEST_F(ObjectCacheIOTest,
       ActiveWhileObjectsAreCachedPinnedObjectsSurviveClose) {
  std::shared_ptr<ObjectCacheAllocator> allocator = ObjectCacheAllocator::Get();
  const int32_t active_before = allocator->GetNumberOfActiveCaches();
  std::unique_ptr<Stripe> stripe = MakeStripe();
  EXPECT_FALSE(stripe->cache->has_eviction_timer());
  CachedObject* first = stripe->cache->GetOrCreateObject(
      0, 0, kBlockSize, false, false, false, std::nullopt,
      AccessPattern::kSequential);
  EXPECT_EQ(active_before + 1, allocator->GetNumberOfActiveCaches());
  EXPECT_TRUE(stripe->cache->has_eviction_timer());
  // Made under the cache mutex, started by the wheel's thread: a timer
  // that is made but never armed leaves the cache without periodic
  // eviction for good.
  EXPECT_TRUE(
      WaitFor([&] { return stripe->cache->eviction_timer_scheduled(); }));
  CachedObject* second = stripe->cache->GetOrCreateObject(
      1, 0, kBlockSize, false, false, false, std::nullopt,
      AccessPattern::kSequential);
  EXPECT_EQ(active_before + 1, allocator->GetNumberOfActiveCaches());
  first->Pin();
  first->refcount()->Decrease();
  second->refcount()->Decrease();

  const std::string log =
      test_support::LoggedBy([&] { stripe->cache->Close(); });
  EXPECT_NE(std::string::npos,
            log.find("Object 0 was not dropped. Object pinned: 1"))
      << log;
  EXPECT_EQ(1, stripe->cache->number_of_cached_objects());
  first->Unpin();
  stripe->cache->Close();
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(0, stripe->cache->current_cache_size_allocated_bytes());
  EXPECT_EQ(active_before, allocator->GetNumberOfActiveCaches());
}

// A catch-up can come to reset a stripe while a truncation holds objects
// of it pinned: that is the caller's error to retry, never the end of the
// process, and the stored stripe stays as it was.
TEST_F(ObjectCacheIOTest, ResetForRebuildRefusesWhileAnObjectIsPinned) {
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const std::string data(kBlockSize, 'r');
  stripe->Write(0, 0, data);
  stripe->cache->Flush();
  CachedObject* pinned = stripe->cache->GetOrCreateObject(
      0, 0, kBlockSize, false, false, false, std::nullopt,
      AccessPattern::kSequential);
  pinned->Pin();
  try {
    stripe->cache->ResetStripeForRebuild("owner", 1);
    ADD_FAILURE() << "reset a stripe with a pinned object";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("in use"))
        << e.what();
  }
  EXPECT_EQ(1, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(data, Stored(0, 0, kBlockSize));
  pinned->Unpin();
  pinned->refcount()->Decrease();
  stripe->cache->Close();
}

TEST_F(ObjectCacheIOTest, CachedWritesReachTheServiceOnSyncAndReadBack) {
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const std::string data = Pattern(3 * kObjectSize, 1);
  for (int64_t o = 0; o < 3; ++o) {
    stripe->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
  }
  // An unaligned overwrite in the middle of object 1 keeps the rest.
  const std::string patch = Pattern(1000, 2);
  stripe->Write(1, 5000, patch);
  std::string expected = data;
  expected.replace(kObjectSize + 5000, patch.size(), patch);

  EXPECT_EQ(expected.substr(kObjectSize, kObjectSize),
            stripe->Read(1, 0, kObjectSize));
  stripe->cache->Sync();
  EXPECT_GE(data_.calls("syncFile"), 1);
  for (int64_t o = 0; o < 3; ++o) {
    EXPECT_EQ(expected.substr(o * kObjectSize, kObjectSize),
              Stored(o, 0, kObjectSize))
        << "object " << o;
  }
  EXPECT_EQ(3 * kObjectSize,
            stripe->cache->GetCurrentLocalFileSize().logical_size_in_bytes());
  EXPECT_GT(stripe->segment_size_updates.load(), 0);
}

TEST_F(ObjectCacheIOTest, DirectWritesAndReadsBypassTheCache) {
  pbrpc::IoPolicy policy = ChecksummingPolicy();
  policy.set_direct_io(pbrpc::ENABLE_ALWAYS);
  std::unique_ptr<Stripe> stripe = MakeStripe(policy);
  const std::string data = Pattern(2 * kBlockSize, 3);
  stripe->Write(0, kBlockSize, data, AccessPattern::kSequential);
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(data, Stored(0, kBlockSize, data.size()));
  // A read of a range beyond the data service's end comes back short and
  // zero-filled, never with stale bytes of the caller's buffer.
  int64_t count = 0;
  const std::string read =
      stripe->Read(0, 2 * kBlockSize, 2 * kBlockSize, false,
                   AccessPattern::kSequential, &count);
  EXPECT_EQ(kBlockSize, count);
  EXPECT_EQ(data.substr(kBlockSize), read.substr(0, kBlockSize));
  EXPECT_EQ(std::string(kBlockSize, '\0'), read.substr(kBlockSize));
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
}

TEST_F(ObjectCacheIOTest, FailedAsyncDirectWriteReportsEioAndNoSecret) {
  std::unique_ptr<Stripe> stripe = MakeStripe();
  DataFault fault;
  fault.method = "write";
  fault.error = pbrpc::IO_ERROR;
  data_.AddFault(fault);
  const std::string data = Pattern(kBlockSize, 5);
  std::atomic<int64_t> result{0};
  std::atomic<bool> done{false};
  const std::string log = test_support::LoggedBy([&] {
    stripe->cache->WriteDirectlyToDataService(
        0, 0, kBlockSize, data.data(), false,
        [&](int64_t n) {
          result = n;
          done = true;
        },
        false);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  });
  EXPECT_EQ(-EIO, result.load());
  EXPECT_NE(std::string::npos, log.find("Direct async write of file"));
  EXPECT_EQ(std::string::npos, log.find(kSecretSignature));
}

// A write-back that the data service refuses is reported to the flush; the
// data stays dirty in the cache and a later flush writes it.
TEST_F(ObjectCacheIOTest, FailedFlushKeepsDirtyDataForTheNextFlush) {
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const std::string data = Pattern(kObjectSize / 2, 6);
  stripe->Write(0, 0, data);
  DataFault fault;
  fault.method = "write";
  fault.error = pbrpc::IO_ERROR;
  data_.AddFault(fault);
  test_support::LoggedBy(
      [&] { EXPECT_THROW(stripe->cache->Flush(), VarneloException); });
  EXPECT_EQ(1, stripe->cache->number_of_cached_objects());
  data_.ClearFaults();
  stripe->cache->Flush();
  EXPECT_EQ(data, Stored(0, 0, data.size()));
}

TEST_F(ObjectCacheIOTest, TruncateFollowsEpochs) {
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const std::string data = Pattern(3 * kObjectSize, 7);
  for (int64_t o = 0; o < 3; ++o) {
    stripe->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
  }
  stripe->cache->Sync();
  auto size = [&] {
    return stripe->cache->GetCurrentLocalFileSize().logical_size_in_bytes();
  };
  auto epoch = [&] {
    return stripe->cache->GetCurrentLocalFileSize().truncate_epoch();
  };
  CacheMetrics& metrics = GetCacheMetrics();

  // Shrinking into object 1 drops object 2 and cuts object 1.
  stripe->cache->Truncate(kObjectSize + 100, 1);
  EXPECT_EQ(kObjectSize + 100, size());
  EXPECT_EQ(1, epoch());
  int64_t count = 0;
  std::string read = stripe->Read(1, 0, kObjectSize, false,
                                  AccessPattern::kSequential, &count);
  EXPECT_EQ(data.substr(kObjectSize, 100), read.substr(0, 100));
  EXPECT_EQ(std::string(kObjectSize - 100, '\0'), read.substr(100));

  // A replay of the same truncate and an older one change nothing.
  const int64_t replayed = metrics.replayed_truncate_operations.Get();
  const int64_t reordered = metrics.reordered_truncate_operations.Get();
  const int64_t truncates_sent = data_.calls("truncate");
  test_support::LoggedBy([&] {
    stripe->cache->Truncate(kObjectSize + 100, 1);
    stripe->cache->Truncate(5, 0);
  });
  EXPECT_EQ(replayed + 1, metrics.replayed_truncate_operations.Get());
  EXPECT_EQ(reordered + 1, metrics.reordered_truncate_operations.Get());
  EXPECT_EQ(truncates_sent, data_.calls("truncate"));
  EXPECT_EQ(kObjectSize + 100, size());

  // The same size with a newer epoch still commits the epoch.
  stripe->cache->Truncate(kObjectSize + 100, 2);
  EXPECT_EQ(2, epoch());

  // An extending truncate reads as zeros beyond the old end.
  stripe->cache->Truncate(2 * kObjectSize + 10, 3);
  EXPECT_EQ(2 * kObjectSize + 10, size());
  EXPECT_EQ(std::string(kObjectSize - 100, '\0'),
            stripe->Read(1, 100, kObjectSize - 100));

  // Truncating to 0 leaves nothing cached.
  stripe->cache->Truncate(0, 4);
  EXPECT_EQ(0, size());
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(std::string(kBlockSize, '\0'), Stored(0, 0, kBlockSize));
}

// A workload of four times the budget: the cache never holds more than
// its share and never waits for ever.
TEST_F(ObjectCacheIOTest, EvictionKeepsTheCacheWithinItsBudget) {
  const int64_t budget = 4 * kObjectSize;
  ObjectCacheAllocator::Get()->SetTotalCacheSize(budget);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const int64_t objects = 4 * budget / kObjectSize;
  for (int64_t o = 0; o < objects; ++o) {
    stripe->Write(o, 0, Pattern(kObjectSize, 100 + o));
    EXPECT_LE(stripe->cache->current_cache_size_allocated_bytes(), budget)
        << "object " << o;
    EXPECT_LE(ObjectCacheAllocator::Get()->GetCurrentCacheSize(), budget);
  }
  for (int64_t o = 0; o < objects; ++o) {
    EXPECT_EQ(Pattern(kObjectSize, 100 + o), stripe->Read(o, 0, kObjectSize))
        << "object " << o;
    EXPECT_LE(stripe->cache->current_cache_size_allocated_bytes(), budget);
  }
}

// A sequential pass in 4 KiB reads over a stripe of four objects, then a
// second pass: each object goes from the cache with the read that
// finishes it (counted as a fully read object let go), whatever room the
// budget has, and the second pass reads every object from the data
// service again.
TEST_F(ObjectCacheIOTest, SequentialPassLetsGoOfEachObjectItFinishes) {
  constexpr int64_t kObjects = 4;
  for (const int64_t budget_objects : {INT64_C(64), INT64_C(2)}) {
    SCOPED_TRACE(budget_objects);
    ObjectCacheAllocator::Get()->SetTotalCacheSize(budget_objects *
                                                   kObjectSize);
    storage_file_id_ = "vol:1#0," + std::to_string(100 + budget_objects);
    std::unique_ptr<Stripe> writer = MakeStripe();
    const std::string data = Pattern(kObjects * kObjectSize, 31);
    for (int64_t o = 0; o < kObjects; ++o) {
      writer->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
    }
    writer->cache->Sync();
    writer->cache->Close();

    std::unique_ptr<Stripe> stripe = MakeStripe();
    stripe->cache->UpdateCurrentFileSizeFromStorage();
    // The stripe's first small read is served block by block and let go at
    // once; it would leave its block unread in the object the pass brings.
    ASSERT_EQ(data.substr(0, kBlockSize), stripe->Read(0, 0, kBlockSize));
    ASSERT_EQ(0, stripe->cache->number_of_cached_objects());
    auto pass = [&] {
      for (int64_t o = 0; o < kObjects; ++o) {
        for (int64_t at = 0; at < kObjectSize; at += kBlockSize) {
          ASSERT_EQ(data.substr(o * kObjectSize + at, kBlockSize),
                    stripe->Read(o, at, kBlockSize))
              << "object " << o << " at " << at;
        }
      }
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const int64_t service_reads = data_.calls("read");
      const int64_t let_go = GetCacheMetrics().evict_fully_read_object.Get();
      pass();
      EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
      EXPECT_EQ(let_go + kObjects,
                GetCacheMetrics().evict_fully_read_object.Get());
      EXPECT_LE(service_reads + kObjects, data_.calls("read"));
      EXPECT_LE(stripe->cache->current_cache_size_allocated_bytes(),
                budget_objects * kObjectSize);
    }
    stripe->cache->Close();
  }
}

// A prefetch that the stream planned before it read an object to its end
// and that runs only after the finishing read let the object go brings
// nothing back: it sends the data service nothing and leaves the cache
// empty. One planned after the let-go loads the object, and the read
// that finishes it lets it go.
TEST_F(ObjectCacheIOTest, APrefetchPlannedBeforeAPassBringsBackNothingItLetGo) {
  ObjectCacheAllocator::Get()->SetTotalCacheSize(64 * kObjectSize);
  const std::string data = Pattern(2 * kObjectSize, 47);
  {
    std::unique_ptr<Stripe> writer = MakeStripe();
    for (int64_t o = 0; o < 2; ++o) {
      writer->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
    }
    writer->cache->Sync();
  }
  std::unique_ptr<Stripe> stripe = MakeStripe();
  stripe->cache->UpdateCurrentFileSizeFromStorage();
  // The stripe's first small read is served block by block and let go.
  ASSERT_EQ(data.substr(0, kBlockSize), stripe->Read(0, 0, kBlockSize));
  ASSERT_EQ(0, stripe->cache->number_of_cached_objects());
  auto pass = [&](int64_t o) {
    for (int64_t at = 0; at < kObjectSize; at += kBlockSize) {
      ASSERT_EQ(data.substr(o * kObjectSize + at, kBlockSize),
                stripe->Read(o, at, kBlockSize))
          << "object " << o << " at " << at;
    }
  };

  const int64_t planned = stripe->cache->PlanPrefetch();
  pass(1);
  ASSERT_EQ(0, stripe->cache->number_of_cached_objects());
  const int64_t service_reads = data_.calls("read");
  EXPECT_EQ(0, stripe->cache->Prefetch(1, planned));
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(service_reads, data_.calls("read"));

  EXPECT_EQ(kObjectSize, stripe->cache->Prefetch(1));
  EXPECT_EQ(1, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(service_reads + 1, data_.calls("read"));
  pass(1);
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects());
  EXPECT_EQ(service_reads + 1, data_.calls("read"));
  stripe->cache->Close();
}

// Cached readers of every object of a stripe beside random readers (whose
// bypass evicts the object they read), a writer that rewrites blocks with
// the bytes they hold, syncs that hold every object cached, and the
// periodic clean-up: every read sees the stored bytes, nothing deadlocks,
// and once the others are done a pass reads what the writer left.
TEST_F(ObjectCacheIOTest, ConcurrentCachedReadsBypassesWritesAndSyncsAgree) {
  constexpr int64_t kObjects = 8;
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  ObjectCacheAllocator::Get()->SetTotalCacheSize(64 * kObjectSize);
  const std::string data = Pattern(kObjects * kObjectSize, 47);
  {
    std::unique_ptr<Stripe> writer = MakeStripe();
    for (int64_t o = 0; o < kObjects; ++o) {
      writer->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
    }
    writer->cache->Sync();
    writer->cache->Close();
  }
  std::unique_ptr<Stripe> stripe = MakeStripe();
  stripe->cache->UpdateCurrentFileSizeFromStorage();
  constexpr int64_t kBlocks = kObjects * kObjectSize / kBlockSize;
  auto expected = [&](int64_t block) {
    return data.substr(block * kBlockSize, kBlockSize);
  };
  auto object_of = [](int64_t block) {
    return block * kBlockSize / kObjectSize;
  };
  auto offset_of = [](int64_t block) {
    return block * kBlockSize % kObjectSize;
  };
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    };
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders + 1; ++t) {
    const bool random = t == kReaders;
    threads.emplace_back(guarded([&, t, random] {
      uint64_t state = 2654435761u * static_cast<uint64_t>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const int64_t block = static_cast<int64_t>((state >> 33) % kBlocks);
        const std::string got = stripe->Read(
            object_of(block), offset_of(block), kBlockSize, false,
            random ? AccessPattern::kRandom : AccessPattern::kSequential);
        if (got != expected(block)) ++mismatches;
      }
    }));
  }
  threads.emplace_back(guarded([&] {
    for (int round = 0; round < kRounds / 4; ++round) {
      const int64_t block = (round * 13) % kBlocks;
      stripe->Write(object_of(block), offset_of(block), expected(block));
    }
  }));
  threads.emplace_back(guarded([&] {
    for (int round = 0; round < 10; ++round) {
      stripe->cache->Sync();
      stripe->cache->EvictForObjectAllocation(true);
    }
  }));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(0, failures.load());

  stripe->cache->Sync();
  for (int64_t block = 0; block < kBlocks; ++block) {
    ASSERT_EQ(expected(block),
              stripe->Read(object_of(block), offset_of(block), kBlockSize));
  }
  stripe->cache->Close();
}

// Cached reads of every kind beside cached writes, truncations, the
// switch to block locking (an unaligned direct write), evictions, drops
// and syncs. Every byte read is one that some write or truncation of the
// read's block left: block b holds VersionByte(b, v) for the versions v
// written, or zeros past a truncation; nothing else may show up (bytes of
// another block, of a dropped object's memory, the reader's fill).
TEST_F(ObjectCacheIOTest, CachedReadsBesideWritesTruncatesSwitchAndEviction) {
  constexpr int64_t kObjects = 2;
  constexpr int64_t kBlocks = kObjects * kObjectSize / kBlockSize;
  constexpr int kVersions = 3;
  constexpr int kRounds = 150;
  auto version_byte = [](int64_t block, int version) {
    return static_cast<char>(0x80 + block * kVersions + version);
  };
  auto object_of = [](int64_t block) {
    return block * kBlockSize / kObjectSize;
  };
  auto offset_of = [](int64_t block) {
    return block * kBlockSize % kObjectSize;
  };
  // Room for one object and a half: the other one comes and goes.
  ObjectCacheAllocator::Get()->SetTotalCacheSize(kObjectSize * 3 / 2);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  for (int64_t block = 0; block < kBlocks; ++block) {
    stripe->Write(object_of(block), offset_of(block),
                  std::string(kBlockSize, version_byte(block, 0)));
  }
  stripe->cache->Sync();

  std::atomic<int> foreign_bytes{0};
  std::atomic<int> failures{0};
  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    };
  };
  auto check = [&](int64_t block, const std::string& got) {
    for (const char byte : got) {
      bool known = byte == '\0';
      for (int v = 0; v < kVersions && !known; ++v) {
        known = byte == version_byte(block, v);
      }
      if (!known) {
        ++foreign_bytes;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  constexpr AccessPattern kPatterns[] = {
      AccessPattern::kRandom, AccessPattern::kRandom,
      AccessPattern::kSequential, AccessPattern::kUndecided};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(guarded([&, t] {
      uint64_t state = 0x9e3779b97f4a7c15u * static_cast<uint64_t>(t + 1);
      for (int round = 0; round < 2 * kRounds; ++round) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const int64_t block = static_cast<int64_t>((state >> 33) % kBlocks);
        check(block, stripe->Read(object_of(block), offset_of(block),
                                  kBlockSize, false, kPatterns[t]));
      }
    }));
  }
  threads.emplace_back(guarded([&] {
    for (int round = 0; round < kRounds; ++round) {
      const int64_t block = (round * 7) % kBlocks;
      stripe->Write(
          object_of(block), offset_of(block),
          std::string(kBlockSize, version_byte(block, 1 + round % 2)),
          round % 3 == 0 ? AccessPattern::kRandom : AccessPattern::kSequential);
    }
  }));
  threads.emplace_back(guarded([&] {
    // Into the last object and back: what lay past the cut reads as
    // zeros until a write brings bytes back.
    for (int round = 0; round < 10; ++round) {
      stripe->cache->Truncate(kObjects * kObjectSize - kObjectSize / 2,
                              2 * round + 1);
      stripe->cache->Truncate(kObjects * kObjectSize, 2 * round + 2);
    }
  }));
  threads.emplace_back(guarded([&] {
    for (int round = 0; round < kRounds / 5; ++round) {
      if (round == kRounds / 10) {
        // The first unaligned direct write: from here on every operation
        // locks its blocks.
        const int64_t block = 3;
        stripe->Write(object_of(block), offset_of(block) + 100,
                      std::string(200, version_byte(block, 2)),
                      AccessPattern::kRandom, /*direct=*/true);
      }
      stripe->cache->DropCleanObject(round % kObjects);
      stripe->cache->EvictForObjectAllocation(true);
      if (round % 5 == 0) stripe->cache->Sync();
    }
  }));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, foreign_bytes.load());
  EXPECT_EQ(0, failures.load());
  EXPECT_TRUE(stripe->cache->switched_to_direct());

  // What the cache serves is what the data service stores.
  stripe->cache->Sync();
  for (int64_t block = 0; block < kBlocks; ++block) {
    SCOPED_TRACE(block);
    const std::string stored =
        Stored(object_of(block), offset_of(block), kBlockSize);
    check(block, stored);
    EXPECT_EQ(stored, stripe->Read(object_of(block), offset_of(block),
                                   kBlockSize, false, AccessPattern::kRandom));
  }
  EXPECT_EQ(0, foreign_bytes.load());
  stripe->cache->Close();
}

// A random read of an object that the cache holds is served from it, and
// the object goes with it: the next random read of the object goes to the
// data service.
TEST_F(ObjectCacheIOTest, ARandomReadOfACachedObjectIsServedAndLetsItGo) {
  ObjectCacheAllocator::Get()->SetTotalCacheSize(64 * kObjectSize);
  const std::string data = Pattern(2 * kObjectSize, 5);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  for (int64_t o = 0; o < 2; ++o) {
    stripe->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
  }
  stripe->cache->Sync();
  // An object written whole may leave the cache with its write-back (the
  // table keeps no written-back object for a writer alone, and whether the
  // answer comes before the writer lets go is a matter of timing); reading
  // half of each brings it in, after the stripe's first small read, which
  // is served block by block and let go.
  ASSERT_EQ(data.substr(0, kBlockSize), stripe->Read(0, 0, kBlockSize));
  for (int64_t o = 0; o < 2; ++o) {
    ASSERT_EQ(data.substr(o * kObjectSize, kObjectSize / 2),
              stripe->Read(o, 0, kObjectSize / 2));
  }
  ASSERT_EQ(2, stripe->cache->number_of_cached_objects());
  const int64_t at = kObjectSize - kBlockSize;
  for (int64_t o = 0; o < 2; ++o) {
    SCOPED_TRACE(o);
    const int64_t service_reads = data_.calls("read");
    ASSERT_EQ(data.substr(o * kObjectSize + at, kBlockSize),
              stripe->Read(o, at, kBlockSize, false, AccessPattern::kRandom));
    EXPECT_EQ(service_reads, data_.calls("read"));
    EXPECT_EQ(1 - o, stripe->cache->number_of_cached_objects());
    ASSERT_EQ(data.substr(o * kObjectSize + at, kBlockSize),
              stripe->Read(o, at, kBlockSize, false, AccessPattern::kRandom));
    EXPECT_LT(service_reads, data_.calls("read"));
  }
  stripe->cache->Close();
}

TEST_F(ObjectCacheIOTest, QueuedPrefetchLoadsWholeObjectsAhead) {
  std::unique_ptr<Stripe> writer = MakeStripe();
  const std::string data = Pattern(3 * kObjectSize, 8);
  for (int64_t o = 0; o < 3; ++o) {
    writer->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
  }
  writer->cache->Sync();

  std::unique_ptr<Stripe> stripe = MakeStripe();
  stripe->cache->UpdateCurrentFileSizeFromStorage();
  auto operation = std::make_shared<PrefetchOperation>(0, 3 * kObjectSize);
  const int64_t reads_before = data_.calls("read");
  {
    PrefetchOperation::Range range = operation->CreateRange();
    stripe->cache->QueuePrefetchRange(range);
  }
  ASSERT_TRUE(WaitFor([&] {
    return stripe->cache->number_of_cached_objects() == 3 &&
           data_.calls("read") == reads_before + 3;
  }));
  ASSERT_TRUE(WaitFor([&] { return operation->IsFinished(); }));
  EXPECT_TRUE(operation->IsSuccessful());
  // Reads are served from the cache now.
  for (int64_t o = 0; o < 3; ++o) {
    EXPECT_EQ(data.substr(o * kObjectSize, kObjectSize),
              stripe->Read(o, 0, kObjectSize));
  }
  EXPECT_EQ(reads_before + 3, data_.calls("read"));
}

// A reader that waits for an object still being loaded waits for that
// object alone: other objects of the stripe are read meanwhile. The first
// load's answer comes seconds late; a second reader of that object parks
// behind it, and a read of another object must not wait for either.
TEST_F(ObjectCacheIOTest, ReaderWaitingForALoadingObjectHoldsUpNoOtherObject) {
  std::unique_ptr<Stripe> writer = MakeStripe();
  const std::string data = Pattern(2 * kObjectSize, 9);
  for (int64_t o = 0; o < 2; ++o) {
    writer->Write(o, 0, data.substr(o * kObjectSize, kObjectSize));
  }
  writer->cache->Sync();

  std::unique_ptr<Stripe> stripe = MakeStripe();
  stripe->cache->UpdateCurrentFileSizeFromStorage();
  const int64_t reads_before = data_.calls("read");
  DataFault slow;
  slow.method = "read";
  slow.count = 1;
  slow.delay = std::chrono::milliseconds(5000);
  data_.AddFault(slow);

  std::atomic<bool> first_done{false};
  std::thread first([&] {
    EXPECT_EQ(data.substr(0, kObjectSize), stripe->Read(0, 0, kObjectSize));
    first_done.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return data_.calls("read") == reads_before + 1; }));
  std::thread second([&] {
    EXPECT_EQ(data.substr(0, kObjectSize), stripe->Read(0, 0, kObjectSize));
  });
  // Long enough for the second reader to park behind the first load.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(data.substr(kObjectSize, kObjectSize),
            stripe->Read(1, 0, kObjectSize));
  EXPECT_FALSE(first_done.load())
      << "the read of object 1 waited for the load of object 0";
  first.join();
  second.join();
}

// Writers, readers and the periodic clean-up on one stripe under a budget
// of two objects: no deadlock, no lost or mixed data.
TEST_F(ObjectCacheIOTest, ConcurrentWritersReadersAndEvictionStayConsistent) {
  ObjectCacheAllocator::Get()->SetTotalCacheSize(2 * kObjectSize);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int round = 0; round < kRounds; ++round) {
          const int64_t object_no = t * 2 + round % 2;
          const std::string data = Pattern(kObjectSize / 2, 1000 * t + round);
          const AccessPattern pattern = round % 3 == 0
                                            ? AccessPattern::kRandom
                                            : AccessPattern::kSequential;
          stripe->Write(object_no, kBlockSize, data, pattern);
          if (stripe->Read(object_no, kBlockSize, data.size(), false,
                           pattern) != data) {
            ++mismatches;
          }
          if (round % 4 == 3) stripe->cache->EvictForObjectAllocation(true);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(0, failures.load());
  stripe->cache->Sync();
  EXPECT_LE(stripe->cache->current_cache_size_allocated_bytes(),
            2 * kObjectSize);
}

// The data service as a process of its own: what a sync acknowledged
// survives the service's crash, and a block whose stored bytes no longer
// match their checksum is never handed out, neither directly nor through
// the cache.
TEST_F(ObjectCacheIOTest,
       ServiceProcessKeepsSyncedDataAndNeverServesCorruptBlocks) {
  ScopedTempDir data_dir;
  ClusterProcess service({"--data-service=1:" + data_dir.path()});
  const std::string synced = Pattern(kObjectSize, 9);
  {
    std::unique_ptr<Stripe> writer =
        MakeStripe(ChecksummingPolicy(), false, service.data_port(1));
    writer->Write(0, 0, synced);
    writer->Write(1, 0, synced);
    writer->cache->Sync();
  }
  service.Control("data-crash");
  {
    std::unique_ptr<Stripe> reader =
        MakeStripe(ChecksummingPolicy(), false, service.data_port(1));
    EXPECT_EQ(synced, reader->Read(0, 0, kObjectSize, /*direct=*/true));
  }

  service.Control(std::string("data-corrupt 1 ") + kStorageFileId + " 1 100");
  std::unique_ptr<Stripe> reader =
      MakeStripe(ChecksummingPolicy(), false, service.data_port(1));
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    std::string out(kBlockSize, '\x55');
    ReadResultCollector collector(kBlockSize, out.data());
    test_support::LoggedBy([&] {
      try {
        reader->cache->Read(1, Range(0, kBlockSize), collector.GetView(),
                            ReadOptions{.direct = direct,
                                        .pattern = AccessPattern::kSequential},
                            0, {});
        ADD_FAILURE() << "a corrupt block must fail the read";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(pbrpc::OBJECT_CHECKSUM_MISMATCH, e.error_type());
      }
    });
    EXPECT_EQ(std::string::npos, out.find(synced.substr(0, 64)))
        << "bytes of the corrupt block reached the caller";
  }
}

// Cutting an encrypted file inside a block rewrites that block with zeros
// after the cut; the service keeps the new size at once, so the rewrite
// must not be lost to a crash that follows: the old bytes would come back
// once the file grows past the block again.
// A direct write over bytes that the cache holds (dirty, or written back
// and kept) wins over the cached copy: cached reads return it at once, and
// neither a later write-back nor a crash of the data service in between
// brings the older bytes back.
TEST_F(ObjectCacheIOTest, DirectWritesAreNeverUndoneByACachedCopy) {
  struct Case {
    const char* name;
    bool encrypted;
    int64_t offset;
    int64_t size;
    bool flush_first;
    bool crash_first;
  };
  const Case cases[] = {
      {"aligned over dirty", false, kBlockSize, 2 * kBlockSize, false, false},
      {"unaligned over dirty", false, kBlockSize + 100, 5000, false, false},
      {"aligned over written back", false, kBlockSize, kBlockSize, true, false},
      {"unaligned after a crash", false, 300, 7000, true, true},
      {"encrypted aligned over dirty", true, 2 * kBlockSize, kBlockSize, false,
       false},
      {"encrypted unaligned over dirty", true, kBlockSize + 100, 5000, false,
       false},
      {"encrypted unaligned after a crash", true, 300, 7000, true, true},
  };
  OpenSslAesCrypt crypto(std::string(32, '\x5a') + std::string(32, '\xa5'),
                         pbrpc::AES_XTS_256);
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a storage file of its own (and its format).
    storage_file_id_ = std::string("vol:1#0,") + std::to_string(seed);
    BlockCrypto* cipher = c.encrypted ? &crypto : nullptr;
    std::unique_ptr<Stripe> stripe =
        MakeStripe(ChecksummingPolicy(), false, 0, cipher);
    stripe->Write(0, 0, Pattern(kObjectSize, ++seed));
    if (c.flush_first) stripe->cache->Flush();
    if (c.crash_first) data_.Crash();
    const std::string fresh = Pattern(c.size, ++seed);
    stripe->Write(0, c.offset, fresh, AccessPattern::kSequential,
                  /*direct=*/true);
    EXPECT_EQ(fresh, stripe->Read(0, c.offset, c.size));
    if (c.crash_first && c.encrypted) {
      // The crash took what the flush wrote back unsynced, and an
      // encrypted stripe keeps no copy to send again: the first sync says
      // so, the next one vouches for what came after.
      try {
        stripe->cache->Sync();
        ADD_FAILURE() << "a sync after the crash reported success";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno());
      }
    }
    stripe->cache->Sync();
    EXPECT_EQ(fresh, stripe->Read(0, c.offset, c.size));
    std::unique_ptr<Stripe> reader =
        MakeStripe(ChecksummingPolicy(), false, 0, cipher);
    EXPECT_EQ(fresh, reader->Read(0, c.offset, c.size, /*direct=*/true));
    data_.Crash();
    EXPECT_EQ(fresh, reader->Read(0, c.offset, c.size, /*direct=*/true))
        << "lost by a crash after the sync";
    if (c.crash_first && !c.encrypted) {
      // The sync sent the lost write-back again, under the newer direct
      // write.
      std::string expected = Pattern(kObjectSize, seed - 1);
      expected.replace(c.offset, c.size, fresh);
      EXPECT_EQ(expected, reader->Read(0, 0, kObjectSize, /*direct=*/true));
    }
  }
}

// A sync vouches for the writes since the last one only over a connection
// that proves it reached the run of the data service that answered them.
enum class VouchFault { kNone, kCrash, kDrop };
struct VouchCase {
  const char* name;
  bool direct;
  VouchFault before_writes;
  VouchFault after_writes;
  bool sync_fails;
  // "cache-max-unsynced-copy-bytes" when not empty.
  const char* copy_bytes = nullptr;
};

void ObjectCacheIOTest::CheckVouching(const VouchCase& c, uint32_t seed) {
  SCOPED_TRACE(c.name);
  std::optional<ScopedTunable> copy_bytes;
  if (c.copy_bytes != nullptr) {
    copy_bytes.emplace("cache-max-unsynced-copy-bytes", c.copy_bytes);
  }
  storage_file_id_ = std::string("vol:1#0,") + std::to_string(seed);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(kObjectSize, seed));
  stripe->cache->Sync();
  auto fault = [&](VouchFault f) {
    if (f == VouchFault::kCrash) data_.Crash();
    if (f == VouchFault::kDrop) peer_.ResetConnections();
  };
  fault(c.before_writes);
  const std::string fresh = Pattern(3 * kBlockSize, seed + 1);
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    stripe->Write(object_no, kBlockSize, fresh, AccessPattern::kSequential,
                  c.direct);
  }
  stripe->cache->Flush();
  fault(c.after_writes);
  bool failed = false;
  try {
    stripe->cache->Sync();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    failed = true;
  }
  EXPECT_EQ(c.sync_fails, failed);
  if (!failed) {
    // What the sync vouched for outlives a crash, also what it sent again
    // after one.
    data_.Crash();
    for (int64_t object_no = 0; object_no < 3; ++object_no) {
      EXPECT_EQ(fresh, Stored(object_no, kBlockSize, fresh.size()))
          << object_no;
    }
  }
  if (failed) {
    // A failure is reported once: the next write is vouched for anew.
    stripe->Write(1, 0, fresh, AccessPattern::kSequential, c.direct);
    stripe->cache->Sync();
    data_.Crash();
    EXPECT_EQ(fresh, Stored(1, 0, fresh.size()));
  }
}

// A crash after the writes takes them. The stripe keeps a copy of them
// and sends it again, and the sync vouches for that; past the copies'
// bound it keeps none, and the sync must say that they are lost.
TEST_F(ObjectCacheIOTest, SyncAfterACrashThatFollowedTheWritesSendsThemAgain) {
  const VouchCase cases[] = {
      {"cached, crash", false, VouchFault::kNone, VouchFault::kCrash, false},
      {"direct, crash", true, VouchFault::kNone, VouchFault::kCrash, false},
      {"cached, crash, copies past their bound", false, VouchFault::kNone,
       VouchFault::kCrash, true, "16384"},
      {"direct, crash, copies past their bound", true, VouchFault::kNone,
       VouchFault::kCrash, true, "16384"},
  };
  uint32_t seed = 70;
  for (const VouchCase& c : cases) CheckVouching(c, seed += 2);
}

// Faults before the writes leave connections that notice their reset
// only when the sync comes (the network client spreads calls over several
// connections, made again one by one): they must not fail the sync.
TEST_F(ObjectCacheIOTest, SyncVouchesAfterFaultsBeforeTheWrites) {
  const VouchCase cases[] = {
      {"cached, no fault", false, VouchFault::kNone, VouchFault::kNone, false},
      {"direct, no fault", true, VouchFault::kNone, VouchFault::kNone, false},
      {"cached, crash", false, VouchFault::kCrash, VouchFault::kNone, false},
      {"direct, crash", true, VouchFault::kCrash, VouchFault::kNone, false},
      {"cached, connections dropped", false, VouchFault::kDrop,
       VouchFault::kNone, false},
  };
  uint32_t seed = 90;
  for (const VouchCase& c : cases) CheckVouching(c, seed += 2);
}

// A drop of every connection after the writes leaves no connection that
// can vouch, but the service still runs the run that answered them: a
// ping after the sync's answer shows it, and the sync succeeds (and what
// it vouched for outlives a crash).
TEST_F(ObjectCacheIOTest, SyncVouchesAfterADropThatFollowedTheWrites) {
  const VouchCase cases[] = {
      {"cached, connections dropped", false, VouchFault::kNone,
       VouchFault::kDrop, false},
      {"direct, connections dropped", true, VouchFault::kNone,
       VouchFault::kDrop, false},
  };
  uint32_t seed = 110;
  for (const VouchCase& c : cases) {
    CheckVouching(c, seed += 2);
    if (c.after_writes == VouchFault::kDrop) {
      data_.Crash();
      EXPECT_EQ(Pattern(3 * kBlockSize, seed + 1),
                Stored(2, kBlockSize, 3 * kBlockSize))
          << c.name << ": vouched for, then lost by a crash";
    }
  }
}

// A truncation between the writes and a crash reaches the data service's
// disk before it is answered; what the sync sends again after the crash
// keeps it: nothing of the writes past the cut comes back, and a write
// past it afterwards leaves zeros in between.
TEST_F(ObjectCacheIOTest, WritesSentAgainAfterACrashKeepATruncationBetween) {
  storage_file_id_ = "vol:1#0,131";
  std::unique_ptr<Stripe> stripe = MakeStripe();
  const std::string first = Pattern(kObjectSize, 131);
  const std::string second = Pattern(kObjectSize, 132);
  stripe->Write(0, 0, first);
  stripe->Write(1, 0, second);
  stripe->cache->Flush();
  stripe->cache->Truncate(kObjectSize + 100, 1);
  const std::string fresh = Pattern(kBlockSize, 133);
  stripe->Write(1, 2 * kBlockSize, fresh, AccessPattern::kSequential,
                /*direct=*/true);
  data_.Crash();
  EXPECT_NO_THROW(stripe->cache->Sync());
  data_.Crash();
  std::unique_ptr<Stripe> reader = MakeStripe();
  EXPECT_EQ(first, reader->Stored(0, 0, kObjectSize));
  EXPECT_EQ(
      second.substr(0, 100) + std::string(2 * kBlockSize - 100, '\0') + fresh,
      reader->Stored(1, 0, kObjectSize));
}

// What the cache loads between a crash and the sync that sends the lost
// writes again holds the bytes from before them: reads after that sync
// see what it sent, through the cache as past it.
TEST_F(ObjectCacheIOTest, ReadsAfterTheSyncSeeTheBytesItSentAgain) {
  const AccessPattern pattern = AccessPattern::kSequential;
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "whole");
    ScopedTunable force("force-block-level-caching",
                        blocked ? "true" : "false");
    storage_file_id_ = std::string("vol:1#0,") + (blocked ? "141" : "142");
    std::unique_ptr<Stripe> stripe = MakeStripe();
    const std::string base = Pattern(kObjectSize, 141);
    stripe->Write(0, 0, base, pattern);
    stripe->cache->Sync();
    const std::string fresh = Pattern(3 * kBlockSize + 10, 142);
    stripe->Write(0, kBlockSize - 5, fresh, pattern);
    stripe->cache->Flush();
    ASSERT_TRUE(stripe->cache->DropCleanObject(0));
    // Not the stripe's first read, and not every block: the object stays.
    stripe->Read(1, 0, kBlockSize, false, pattern);
    data_.Crash();
    const int64_t part = 3 * kBlockSize;
    EXPECT_EQ(base.substr(0, part), stripe->Read(0, 0, part, false, pattern))
        << "the crash took the write-back";
    EXPECT_NO_THROW(stripe->cache->Sync());
    std::string expected = base;
    expected.replace(kBlockSize - 5, fresh.size(), fresh);
    EXPECT_EQ(expected.substr(0, part),
              stripe->Read(0, 0, part, false, pattern));
    EXPECT_EQ(expected, Stored(0, 0, kObjectSize));
  }
}

// A synced write past the cache makes its own bytes durable (and, at the
// test service, every unsynced write of the file with them): sending an
// earlier unsynced write again after a crash must not bring its older
// bytes back over them.
TEST_F(ObjectCacheIOTest, WritesSentAgainNeverUndoAnUncachedSyncedWrite) {
  for (const bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
    storage_file_id_ = std::string("vol:1#0,") + (asynchronous ? "151" : "152");
    std::unique_ptr<Stripe> stripe = MakeStripe();
    const std::string older = Pattern(kObjectSize, 151);
    stripe->Write(0, 0, older);
    stripe->cache->Flush();
    const std::string synced = Pattern(kBlockSize + 300, 152);
    std::atomic<int64_t> written{-1};
    ObjectCacheIO::IoCallback callback;
    if (asynchronous) callback = [&](int64_t n) { written = n; };
    stripe->cache->Write(0, Range(kBlockSize, synced.size()), synced.data(),
                         WriteOptions{.sync = true,
                                      .direct = true,
                                      .pattern = AccessPattern::kSequential},
                         callback);
    if (asynchronous) {
      ASSERT_TRUE(WaitFor([&] { return written.load() != -1; }));
      EXPECT_EQ(static_cast<int64_t>(synced.size()), written.load());
    }
    data_.Crash();
    EXPECT_NO_THROW(stripe->cache->Sync());
    std::string expected = older;
    expected.replace(kBlockSize, synced.size(), synced);
    EXPECT_EQ(expected, Stored(0, 0, kObjectSize));
  }
}

// Takes call ids until the next one is `residue` mod the network client's
// four socket clients, which pick by call id (net/multi_client.h).
void TakeCallIdsUpTo(uint32_t residue) {
  constexpr uint32_t kSocketClients = 4;
  while ((rpc::NextCallId() + 1) % kSocketClients != residue) {
  }
}

// Other calls of the process (as the other stripes' syncs) may take call
// ids in lockstep with a stripe's, so that its requests' ids alone send
// every attempt of its sync through one socket client and its write
// through another, each a connection made for it: a sync over the one
// cannot vouch for a write on the other, the write's connection must
// answer it.
TEST_F(ObjectCacheIOTest, ASyncReachesTheConnectionThatAnsweredTheWrite) {
  ScopedTunable socket_clients("multiclient_nr_clients", "4");
  // Channels of their own: no connection made before the write.
  testing_rpc::StorageFileStubs channels(testing_rpc::SingleAttempt(),
                                         NetworkClientTimeouts{2, 600});
  std::atomic<uint32_t> residue{1};
  testing_storage::StripeCacheOptions options;
  options.storage_file_id = "vol:1#0,41";
  options.object_size = kObjectSize;
  options.block_size = kBlockSize;
  options.signature = kSecretSignature;
  options.prepare_request = [&] {
    TakeCallIdsUpTo(residue.load());
    return true;
  };
  Stripe stripe(channels, peer_.tcp_port(), options);
  const std::string data = Pattern(kBlockSize, 41);
  stripe.Write(0, 0, data, AccessPattern::kSequential, /*direct=*/true);
  residue = 0;
  EXPECT_NO_THROW(stripe.cache->Sync());
  data_.Crash();
  EXPECT_EQ(data, stripe.Stored(0, 0, kBlockSize))
      << "lost by a crash after the sync";
}

// An asynchronous write that bypasses the cache keeps the object out of the
// cache until the data service has answered it: a cached write of the same
// block meanwhile reads the block around its bytes and writes it back whole,
// over the direct write.
TEST_F(ObjectCacheIOTest, CachedWriteWaitsForTheAnswerOfAnAsyncDirectWrite) {
  constexpr std::chrono::milliseconds kAnswerDelay(400);
  std::unique_ptr<Stripe> stripe = MakeStripe();
  // Data after the block, so that the cached write must read the block.
  stripe->Write(0, 0, Pattern(2 * kBlockSize, 60));
  stripe->cache->Sync();
  DataFault late;
  late.method = "write";
  late.count = 1;
  late.delay = kAnswerDelay;
  data_.AddFault(late);

  const std::string direct = Pattern(kBlockSize, 61);
  std::atomic<int64_t> direct_result{0};
  const auto start = std::chrono::steady_clock::now();
  stripe->cache->Write(0, Range(0, kBlockSize), direct.data(),
                       WriteOptions{.pattern = AccessPattern::kRandom},
                       [&](int64_t n) { direct_result = n; });
  EXPECT_EQ(0, stripe->cache->number_of_cached_objects())
      << "the direct write went through the cache";
  const std::string cached = Pattern(100, 62);
  stripe->Write(0, 1000, cached);
  const auto cached_done = std::chrono::steady_clock::now();
  EXPECT_GE(cached_done - start, kAnswerDelay)
      << "the cached write ran while the direct write was unanswered";
  ASSERT_TRUE(WaitFor([&] { return direct_result.load() != 0; }));
  EXPECT_EQ(kBlockSize, direct_result.load());

  stripe->cache->Sync();
  std::string expected = direct;
  expected.replace(1000, cached.size(), cached);
  auto first_wrong_byte = [&](const std::string& got) {
    return std::mismatch(got.begin(), got.end(), expected.begin()).first -
           got.begin();
  };
  EXPECT_EQ(kBlockSize, first_wrong_byte(Stored(0, 0, kBlockSize)))
      << "as stored";
  EXPECT_EQ(kBlockSize, first_wrong_byte(stripe->Read(0, 0, kBlockSize)))
      << "as cached";
}

TEST_F(ObjectCacheIOTest, EncryptedTruncateLastsThroughAServiceCrash) {
  ScopedTempDir data_dir;
  ClusterProcess service({"--data-service=1:" + data_dir.path()});
  OpenSslAesCrypt crypto(std::string(32, '\x5a') + std::string(32, '\xa5'),
                         pbrpc::AES_XTS_256);
  const std::string data = Pattern(kObjectSize, 11);
  {
    std::unique_ptr<Stripe> writer =
        MakeStripe(ChecksummingPolicy(), false, service.data_port(1), &crypto);
    writer->Write(0, 0, data);
    writer->cache->Sync();
    writer->cache->Truncate(kBlockSize + 100, 1);
    service.Control("data-crash");
  }
  std::unique_ptr<Stripe> reader =
      MakeStripe(ChecksummingPolicy(), false, service.data_port(1), &crypto);
  reader->cache->Truncate(kObjectSize, 2);
  EXPECT_EQ(
      data.substr(0, kBlockSize + 100) + std::string(kBlockSize - 100, '\0'),
      reader->Read(0, 0, 2 * kBlockSize, /*direct=*/true));
}

// A stored block that a cut left short while later blocks were written
// holds nothing after its length: an encrypted file reads zeros there,
// cached or direct, also where the block is not the last of the answer.
TEST_F(ObjectCacheIOTest, EncryptedBlocksReadAsZerosAfterTheirStoredLength) {
  OpenSslAesCrypt crypto(std::string(32, '\x5a') + std::string(32, '\xa5'),
                         pbrpc::AES_XTS_256);
  const std::string data = Pattern(3 * kBlockSize, 12);
  {
    std::unique_ptr<Stripe> writer =
        MakeStripe(ChecksummingPolicy(), false, 0, &crypto);
    writer->Write(0, 0, data);
    writer->cache->Sync();
  }
  const std::string expected = data.substr(0, 100) +
                               std::string(kBlockSize - 100, '\0') +
                               data.substr(kBlockSize);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    std::unique_ptr<Stripe> reader =
        MakeStripe(ChecksummingPolicy(), false, 0, &crypto);
    reader->cache->UpdateCurrentFileSizeFromStorage();
    DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault("method=read block_length=100 count=1",
                                        &fault, &error))
        << error;
    data_.AddFault(fault);
    int64_t count = 0;
    const std::string got = reader->Read(0, 0, 3 * kBlockSize, direct,
                                         AccessPattern::kSequential, &count);
    EXPECT_EQ(count, 3 * kBlockSize);
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_EQ(differ.first, got.end())
        << "first wrong byte at " << (differ.first - got.begin());
    data_.ClearFaults();
  }
}

}  // namespace
}  // namespace object_cache_io_test
}  // namespace varnelo::testing_object_cache
