// Copyright the libvarnelo authors.
//
// A replicated segment against the test cluster's data service: where its
// bytes land, what comes back, and that every failure of a stripe reaches
// the caller.

#include "io/striped_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/prefetch_operation.h"
#include "cache/common/read_result.h"
#include "io/delete_file_limiter.h"
#include "io/file_stripe.h"
#include "io/segment_fixture_for_testing.h"
#include "io/segment_striping.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "threads/mutex.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace striped_segment_test {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;
using testing_segments::WaitFor;

constexpr int64_t kSegmentLength = 1 << 20;

class StripedSegmentTest : public testing::TestWithParam<Geometry> {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<SegmentCluster>(GetParam());
    cluster_->Build(0, kSegmentLength);
  }

  // Places of the segment's bytes by the plain rule: chunk g on stripe
  // g mod N at stripe offset (g / N) * C.
  void ExpectStoredWhereTheRuleSays(int64_t begin, const std::string& data) {
    const Geometry& g = GetParam();
    const int64_t chunk = g.chunk_size();
    for (int64_t x = begin; x < begin + static_cast<int64_t>(data.size());
         x += 61) {
      const int64_t c = x / chunk;
      const int stripe = static_cast<int>(c % g.stripes);
      const int64_t stripe_offset = (c / g.stripes) * chunk + x % chunk;
      ASSERT_EQ(cluster_->Stored(stripe, stripe_offset, 1),
                data.substr(x - begin, 1))
          << "segment byte " << x;
    }
  }

  std::unique_ptr<SegmentCluster> cluster_;
};

// Bytes written through the segment come back from the cache and from the
// data service, sit where the chunk rule puts them, and every stripe file
// and every size record has the size the rule says.
TEST_P(StripedSegmentTest, WrittenBytesLandWhereTheChunkRuleSays) {
  const Geometry& g = GetParam();
  const int64_t begin =
      g.block_size / 2 + g.object_size;  // unaligned, in object 1
  const int64_t size = 5 * g.object_size + 3 * g.block_size + 7;
  const std::string data = Pattern(size, 11);
  cluster_->Write(begin, data);
  EXPECT_EQ(cluster_->Read(begin, size), data) << "from the cache";
  cluster_->segment()->base_segment()->Sync();
  EXPECT_EQ(cluster_->Read(begin, size, /*direct=*/true), data)
      << "from the data service";
  ExpectStoredWhereTheRuleSays(begin, data);
  for (int stripe = 0; stripe < g.stripes; ++stripe) {
    EXPECT_EQ(cluster_->StoredStripeSize(stripe),
              StripeSizeForSegmentSize(begin + size, g.chunk_size(), g.stripes,
                                       stripe))
        << "stripe " << stripe;
  }
  EXPECT_EQ(cluster_->segment()
                ->base_segment()
                ->GetFileSizeRecord()
                .logical_size_in_bytes(),
            begin + size);
  EXPECT_EQ(cluster_->file().LargestSize(), begin + size);
  EXPECT_EQ(cluster_->local_size(), begin + size);
}

// A truncate reaches every stripe with the size the rule gives it; reads
// end at the new size, and a later write past the end grows every
// stripe again with a hole of zeros in between.
TEST_P(StripedSegmentTest, TruncateAndWritesPastTheEnd) {
  const Geometry& g = GetParam();
  const std::string data = Pattern(4 * g.object_size, 3);
  cluster_->Write(0, data);
  cluster_->segment()->base_segment()->Sync();
  const int64_t new_size = g.object_size + g.block_size + 1;
  cluster_->segment()->Truncate(new_size, 1);
  for (int stripe = 0; stripe < g.stripes; ++stripe) {
    EXPECT_EQ(
        cluster_->StoredStripeSize(stripe),
        StripeSizeForSegmentSize(new_size, g.chunk_size(), g.stripes, stripe))
        << "stripe " << stripe;
  }
  EXPECT_EQ(cluster_->Read(0, 4 * g.object_size), data.substr(0, new_size));
  EXPECT_EQ(
      cluster_->segment()->base_segment()->GetFileSizeRecord().truncate_epoch(),
      1);

  const int64_t far = 3 * g.object_size + 5;
  const std::string tail = Pattern(g.block_size, 4);
  cluster_->Write(far, tail);
  cluster_->segment()->base_segment()->Sync();
  const std::string expected =
      data.substr(0, new_size) + std::string(far - new_size, '\0') + tail;
  EXPECT_EQ(cluster_->Read(0, 5 * g.object_size), expected);
  EXPECT_EQ(cluster_->Read(0, 5 * g.object_size, /*direct=*/true), expected);
  // The stripe that holds the new last byte has the size the rule gives;
  // stripes that hold only hole bytes may stay shorter.
  const int64_t end = far + g.block_size;
  const int last = static_cast<int>(((end - 1) / g.chunk_size()) % g.stripes);
  EXPECT_EQ(cluster_->StoredStripeSize(last),
            StripeSizeForSegmentSize(end, g.chunk_size(), g.stripes, last));
  EXPECT_EQ(cluster_->segment()
                ->base_segment()
                ->GetFileSizeRecord()
                .logical_size_in_bytes(),
            far + g.block_size);

  cluster_->segment()->Truncate(0, 2);
  for (int stripe = 0; stripe < g.stripes; ++stripe) {
    EXPECT_EQ(cluster_->StoredStripeSize(stripe), 0) << "stripe " << stripe;
  }
  EXPECT_EQ(cluster_->Read(0, g.object_size), "");
}

// A sync, flush or truncate that does not reach a stripe throws; the dirty
// data it could not write stays and reaches the data service with the
// next sync.
TEST_P(StripedSegmentTest, FailuresOfAStripeReachTheCaller) {
  const Geometry& g = GetParam();
  const std::string data = Pattern(3 * g.object_size, 5);
  cluster_->Write(0, data);
  const int last_stripe_device = g.stripes;
  struct Case {
    const char* operation;
    const char* failing_method;
  };
  // In this order: each failure leaves data dirty for the next case.
  for (const Case& c : {Case{"flush", "write"}, Case{"sync", "write"},
                        Case{"sync", "syncFile"}}) {
    SCOPED_TRACE(std::string(c.operation) + " with failing " +
                 c.failing_method);
    cluster::DataFault fault;
    fault.method = c.failing_method;
    fault.device = last_stripe_device;
    fault.error = pbrpc::ERRNO;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    cluster_->data().AddFault(fault);
    if (std::string(c.operation) == "flush") {
      EXPECT_THROW(cluster_->segment()->base_segment()->Flush(),
                   VarneloException);
    } else {
      EXPECT_THROW(cluster_->segment()->base_segment()->Sync(),
                   VarneloException);
    }
    cluster_->data().ClearFaults();
  }
  cluster_->segment()->base_segment()->Sync();
  EXPECT_EQ(cluster_->Read(0, data.size(), /*direct=*/true), data);

  cluster::DataFault fault;
  fault.method = "truncate";
  fault.device = last_stripe_device;
  fault.error = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  cluster_->data().AddFault(fault);
  EXPECT_THROW(cluster_->segment()->Truncate(g.object_size / 2, 1),
               VarneloException);
  cluster_->data().ClearFaults();
  cluster_->segment()->Truncate(g.object_size / 2, 2);
  EXPECT_EQ(cluster_->Read(0, data.size(), /*direct=*/true),
            data.substr(0, g.object_size / 2));
}

// Reads that fail at the data service fail the read; a corrupted block is
// never handed out as data.
TEST_P(StripedSegmentTest, BadReadAnswersNeverBecomeData) {
  const Geometry& g = GetParam();
  const std::string data = Pattern(2 * g.object_size, 6);
  cluster_->Write(0, data);
  cluster_->segment()->base_segment()->Sync();

  cluster::DataFault error;
  error.method = "read";
  error.error = pbrpc::ERRNO;
  error.posix_errno = pbrpc::POSIX_ERROR_EIO;
  cluster_->data().AddFault(error);
  EXPECT_THROW(cluster_->Read(0, data.size(), /*direct=*/true),
               VarneloException);
  cluster_->data().ClearFaults();

  for (bool bad_crc : {false, true}) {
    cluster::DataFault corrupt;
    corrupt.method = "read";
    corrupt.corrupt_data = !bad_crc;
    corrupt.bad_crc = bad_crc;
    cluster_->data().AddFault(corrupt);
    std::string got;
    try {
      got = cluster_->Read(0, data.size(), /*direct=*/true);
    } catch (const VarneloException&) {
      got = data;  // reported: fine
    }
    cluster_->data().ClearFaults();
    EXPECT_EQ(got, data) << (bad_crc ? "bad checksum" : "corrupted data");
  }
}

// An acknowledged sync survives a crash of the data service that loses
// every unsynced write.
TEST_P(StripedSegmentTest, SyncedDataSurvivesACrash) {
  const Geometry& g = GetParam();
  const std::string data = Pattern(2 * g.object_size + 9, 7);
  cluster_->Write(0, data);
  cluster_->segment()->base_segment()->Sync();
  cluster_->data().Crash();
  cluster_->segment()->base_segment()->DropAllObjects();
  EXPECT_EQ(cluster_->Read(0, data.size(), /*direct=*/true), data);
}

// An asynchronous read over several objects and stripes calls back once
// with the sum; one of nothing calls back with 0 at once.
TEST_P(StripedSegmentTest, AsynchronousReadsCallBackOnce) {
  const Geometry& g = GetParam();
  const std::string data = Pattern(3 * g.object_size + 17, 8);
  cluster_->Write(0, data);
  cluster_->segment()->base_segment()->Sync();
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    std::string out(data.size(), '\0');
    ReadResultCollector collector(out.size(), out.data());
    std::atomic<int> calls{0};
    std::atomic<int64_t> sum{-1};
    testing_segments::ReadPieces(
        cluster_->segment(), Range(0, out.size()), collector.GetView(),
        ReadOptions{.direct = direct, .pattern = AccessPattern::kSequential},
        [&](int64_t result) {
          sum = result;
          ++calls;
        });
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
    EXPECT_EQ(sum.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(out, data);
    EXPECT_EQ(calls.load(), 1);
  }
  std::atomic<int> calls{0};
  std::string empty;
  ReadResultCollector collector(0, empty.data());
  EXPECT_EQ(
      testing_segments::ReadPieces(
          cluster_->segment(), Range(g.object_size, 0), collector.GetView(),
          ReadOptions{.pattern = AccessPattern::kSequential},
          [&](int64_t result) {
            EXPECT_EQ(result, 0);
            ++calls;
          }),
      0);
  EXPECT_EQ(calls.load(), 1);
}

// Reading past what the segment holds counts only what lies below its
// known size, also when the piece is cut short by a stripe.
TEST_P(StripedSegmentTest, ShortReadsCountUpToTheKnownSize) {
  const Geometry& g = GetParam();
  cluster_->Write(0, Pattern(500, 9));
  cluster_->segment()->base_segment()->Sync();
  EXPECT_EQ(cluster_->Read(0, g.object_size).size(), 500u);
  EXPECT_EQ(cluster_->Read(0, g.object_size, /*direct=*/true).size(), 500u);
  EXPECT_EQ(cluster_->Read(g.object_size, g.object_size).size(), 0u);
  EXPECT_EQ(cluster_->base()->GetReadableBytes(0, 400, 200), 100);
  EXPECT_EQ(cluster_->base()->GetReadableBytes(1, 0, 200), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StripedSegmentTest,
    testing::Values(Geometry{1024, 256, 3,
                             true},  // 4 chunks per object, 3 stripes
                    Geometry{1024, 256, 2, true}, Geometry{4096, 1024, 4, true},
                    Geometry{4096, 1024, 3, false},
                    Geometry{4096, 1024, 1, false},
                    Geometry{4096, 1024, 1, true}),
    [](const testing::TestParamInfo<Geometry>& info) {
      return std::string(info.param.block_level ? "Block" : "Object") +
             std::to_string(info.param.object_size) + "x" +
             std::to_string(info.param.block_size) + "Over" +
             std::to_string(info.param.stripes);
    });

// A file whose data service crashes between writes and syncs, the way an
// application sees it: open, write, close, open again, fsync. What an
// fsync acknowledged survives the crash; an fsync that cannot vouch for a
// write the crash may have taken fails with EIO instead of succeeding.
class StripedSegmentCrashTest : public testing::Test {
 protected:
  static constexpr Geometry kGeometry{4096, 1024, 3, false};

  StripedSegmentCrashTest() {
    for (int device = 1; device <= kGeometry.stripes; ++device)
      service_.AddDevice(device);
  }

  // Opens the file (again), for direct I/O or cached; a file that exists
  // learns its size from the stripes.
  void Open(bool direct, bool existing) {
    file_.reset();
    // One client at a time: the buffer pool is the process's.
    client_.reset();
    testing_storage::StorageClientOptions options =
        testing_segments::SegmentClientOptions(kGeometry, pbrpc::IoPolicy());
    options.direct = direct;
    client_ = std::make_unique<testing_storage::StorageClient>(service_.port(),
                                                               options);
    file_ = std::make_unique<testing_segments::SegmentFile>(client_.get(),
                                                            kGeometry);
    file_->Build(0, kSegmentLength, existing);
    if (existing) {
      bool stripes_wrong = false;
      bool second_flag = false;
      file_->segment()->InitializeFileSize(size_, 0, false, &stripes_wrong,
                                           &second_flag);
    }
  }

  // Writes without sync, in the open's mode.
  void Write(int64_t offset, const std::string& data, bool direct) {
    testing_segments::WritePieces(
        file_->segment(), Range(offset, static_cast<int64_t>(data.size())),
        data.data(),
        WriteOptions{.direct = direct, .pattern = AccessPattern::kSequential},
        nullptr);
    size_ =
        std::max<int64_t>(size_, offset + static_cast<int64_t>(data.size()));
  }

  // Closes as a file does: what the caches hold goes back, unsynced.
  void Close() {
    file_->segment()->base_segment()->Flush();
    file_->Drop();
    file_.reset();
  }

  // What a fresh open reads from the data service.
  std::string ReadBack(int64_t size) {
    Open(/*direct=*/true, /*existing=*/true);
    return file_->Read(0, size, /*direct=*/true);
  }

  // The errno of a failed sync, 0 when it succeeded.
  int SyncErrno() {
    try {
      file_->segment()->base_segment()->Sync();
      return 0;
    } catch (const PosixErrorException& e) {
      return e.posix_errno();
    }
  }

  testing_storage::LocalDataService service_;
  std::unique_ptr<testing_storage::StorageClient> client_;
  std::unique_ptr<testing_segments::SegmentFile> file_;
  int64_t size_ = 0;
};

// An fsync covers what an earlier open of the file wrote: the reopened
// file's first sync reaches every stripe, also those it never wrote, and
// later syncs of such stripes send none again.
TEST_F(StripedSegmentCrashTest, FirstSyncAfterReopenCoversEarlierOpens) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    const std::string data =
        Pattern(3 * kGeometry.object_size + 100, direct ? 1 : 2);
    Open(direct, /*existing=*/size_ > 0);
    Write(0, data, direct);
    Close();
    Open(direct, /*existing=*/true);
    const int64_t syncs_before = service_.data().calls("syncFile");
    ASSERT_EQ(SyncErrno(), 0);
    EXPECT_EQ(service_.data().calls("syncFile") - syncs_before,
              kGeometry.stripes);
    file_->segment()->base_segment()->Sync();
    EXPECT_EQ(service_.data().calls("syncFile") - syncs_before,
              direct ? kGeometry.stripes : 2 * kGeometry.stripes);
    service_.data().Crash();
    EXPECT_TRUE(ReadBack(data.size()) == data) << "the synced write is lost";
    file_.reset();
  }
}

// Writes that reached the data service unsynced and died with it: the
// sync after the crash reaches a service that no longer holds them. The
// stripes keep a copy of them and send it again, and the sync vouches for
// that; past the copies' bound they keep none, and the sync must not
// succeed. It fails once; the next sync vouches only for what was written
// since.
TEST_F(StripedSegmentCrashTest,
       SyncAfterACrashThatTookWrittenBackDataSendsItAgain) {
  struct Case {
    const char* name;
    bool direct;
    // "cache-max-unsynced-copy-bytes".
    const char* copy_bytes;
    int sync_errno;
  };
  const Case cases[] = {
      {"direct writes", true, "33554432", 0},
      {"cached writes flushed", false, "33554432", 0},
      {"direct writes past the copies' bound", true, "2048", EIO},
      {"cached writes flushed past the copies' bound", false, "2048", EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedTunable copy_bytes("cache-max-unsynced-copy-bytes",
                                           c.copy_bytes);
    Open(c.direct, /*existing=*/size_ > 0);
    const std::string lost = Pattern(2 * kGeometry.object_size, 3);
    Write(0, lost, c.direct);
    if (!c.direct) file_->segment()->base_segment()->Flush();
    service_.data().Crash();
    EXPECT_EQ(SyncErrno(), c.sync_errno);
    if (c.sync_errno == 0) {
      service_.data().Crash();
      EXPECT_TRUE(ReadBack(lost.size()) == lost)
          << "a write sent again is lost";
    }
    const std::string later = Pattern(kGeometry.object_size, 4);
    Write(kGeometry.object_size, later, c.direct);
    EXPECT_EQ(SyncErrno(), 0);
    service_.data().Crash();
    EXPECT_TRUE(
        ReadBack(2 * kGeometry.object_size).substr(kGeometry.object_size) ==
        later)
        << "the write after the sync is lost";
    file_.reset();
  }
}

// No false alarm: a sync without a crash succeeds, and so does one after a
// crash that found nothing unsynced; the synced data survives both.
TEST_F(StripedSegmentCrashTest, SyncSucceedsWhenNothingWasLost) {
  Open(/*direct=*/false, /*existing=*/false);
  const std::string data = Pattern(2 * kGeometry.object_size, 5);
  Write(0, data, false);
  file_->segment()->base_segment()->Flush();
  EXPECT_EQ(SyncErrno(), 0);
  service_.data().Crash();
  EXPECT_EQ(SyncErrno(), 0);
  EXPECT_TRUE(ReadBack(data.size()) == data) << "a synced write is lost";
}

int64_t MetricValue(const std::string& path) {
  auto metrics = MetricRegistry::Get()->Snapshot();
  auto it = metrics.find(path);
  if (it == metrics.end()) return -1;
  if (auto* counter = dynamic_cast<CounterMetric*>(it->second))
    return counter->Get();
  if (auto* gauge = dynamic_cast<GaugeMetric*>(it->second)) return gauge->Get();
  return -1;
}

// Which stripe objects a prefetch loads, from the data service's side.
std::map<int64_t, std::set<int64_t>> ObjectsReadPerDevice(
    cluster::DataService& data) {
  std::map<int64_t, std::set<int64_t>> objects;
  for (const cluster::RecordedRequest& sent : data.recorded_requests()) {
    if (sent.method != "read") continue;
    objects[sent.device].insert(sent.request.read_request().object_number());
  }
  return objects;
}

// Prefetch of one object: object-level striping loads that object alone,
// block-level striping the whole row of stripe objects.
TEST(StripedSegmentPrefetchTest, OneObjectOrOneRow) {
  struct Case {
    bool block_level;
    int32_t expected_objects;
    std::map<int64_t, std::set<int64_t>> expected_reads;
  };
  for (const Case& c :
       {Case{false, 1, {{3, {1}}}},
        Case{true, 2, {{1, {1}}, {2, {1}}, {3, {1}}, {4, {1}}}}}) {
    SCOPED_TRACE(c.block_level ? "block-level" : "object-level");
    SegmentCluster cluster(Geometry{4096, 1024, 4, c.block_level});
    cluster.Build(0, kSegmentLength);
    // Something to load on every stripe object involved.
    cluster.Write(0, Pattern(12 * 4096, 1));
    cluster.segment()->base_segment()->Sync();
    cluster.segment()->base_segment()->DropAllObjects();
    std::atomic<int> calls{0};
    std::atomic<int64_t> loaded{-1};
    EXPECT_EQ(cluster.base()->Prefetch(6,
                                       [&](int64_t n) {
                                         loaded = n;
                                         ++calls;
                                       }),
              c.expected_objects);
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
    EXPECT_GT(loaded.load(), 0);
    EXPECT_EQ(ObjectsReadPerDevice(cluster.data()), c.expected_reads);
  }
}

// A prefetch whose load fails at the data service reports -EIO to its
// caller and is not counted as prefetched.
TEST(StripedSegmentPrefetchTest, AFailedLoadReportsEio) {
  SegmentCluster cluster(Geometry{4096, 1024, 2, false});
  cluster.Build(0, kSegmentLength);
  cluster.Write(0, Pattern(4 * 4096, 1));
  cluster.segment()->base_segment()->Sync();
  cluster.segment()->base_segment()->DropAllObjects();
  const int64_t prefetched = MetricValue("/client/file/objects_prefetched");
  const int64_t in_flight = MetricValue("/client/file/prefetches_in_flight");
  cluster::DataFault fault;
  fault.method = "read";
  fault.error = pbrpc::ERRNO;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  cluster.data().AddFault(fault);
  std::atomic<int> calls{0};
  std::atomic<int64_t> result{0};
  EXPECT_EQ(cluster.base()->Prefetch(1,
                                     [&](int64_t n) {
                                       result = n;
                                       ++calls;
                                     }),
            1);
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
  EXPECT_EQ(result.load(), -5);
  EXPECT_EQ(MetricValue("/client/file/objects_prefetched"), prefetched);
  ASSERT_TRUE(WaitFor([&] {
    return MetricValue("/client/file/prefetches_in_flight") == in_flight;
  }));
  cluster.data().ClearFaults();
}

// A planned prefetch of segment objects 5 to 9 over 4 stripes by objects:
// stripe 0 gets object 8, stripe 1 objects 5 and 9, stripes 2 and 3
// objects 6 and 7, each as its own stripe object.
TEST(StripedSegmentPrefetchTest, PlannedRangeGoesToTheStripesThatHoldIt) {
  constexpr int64_t kObject = 4096;
  SegmentCluster cluster(Geometry{kObject, 1024, 4, false});
  cluster.Build(0, kSegmentLength);
  cluster.Write(0, Pattern(12 * kObject, 2));
  cluster.segment()->base_segment()->Sync();
  cluster.segment()->base_segment()->DropAllObjects();
  auto operation =
      std::make_shared<PrefetchOperation>(5 * kObject, 5 * kObject);
  cluster.segment()->base_segment()->Prefetch(operation->CreateRange());
  const std::map<int64_t, std::set<int64_t>> expected = {
      {1, {2}}, {2, {1, 2}}, {3, {1}}, {4, {1}}};
  ASSERT_TRUE(WaitFor([&] {
    return ObjectsReadPerDevice(cluster.data()) == expected;
  })) << "objects read per device differ";
}

// Operations of erasure-coded segments are refused with the operation's
// own message; the small answers of a replicated segment.
TEST(StripedSegmentSmallOperationsTest, RefusedAndFixedAnswers) {
  SegmentCluster cluster(Geometry{4096, 4096, 2, false});
  cluster.Build(0, 10000);
  BaseSegment* segment = cluster.base();
  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {"CatchUp", [&] { segment->CatchUp({0}); }},
      {"GetRebuildState", [&] { segment->GetRebuildState(nullptr); }},
      {"RebuildObject", [&] { segment->RebuildObject(0, {0}); }},
      {"RebuildStripes", [&] { segment->RebuildStripes({0}); }},
      {"ConvertEcEncryption", [&] { segment->ConvertEcEncryption(); }},
      {"CheckConsistencyAndRepair",
       [&] { segment->CheckConsistencyAndRepair(0, {}); }},
      {"ResetEcStateForReading", [&] { segment->ResetEcStateForReading(); }},
  };
  for (const auto& [name, call] : refused) {
    try {
      call();
      ADD_FAILURE() << name << " was not refused";
    } catch (const VarneloException& e) {
      EXPECT_EQ(std::string(e.what()),
                "Calling " + name + " on a file that does not support it:F");
    }
  }
  EXPECT_EQ(segment->GetEcStateString(), "N/A");
  EXPECT_FALSE(segment->SupportsEcOperations());
  EXPECT_EQ(segment->GetRedundancyStatus(),
            nlohmann::json({{"redundancy", "Replicated"},
                            {"segment_start_offset", 0},
                            {"segment_length", 10000},
                            {"status", "OK"},
                            {"details", ""}}));
  EXPECT_EQ(segment->AlignRangeToBlocks(5000, 100), Range(4096, 4096));
  EXPECT_EQ(segment->AlignRangeToBlocks(5000, 8000), Range(4096, 5904));
  EXPECT_EQ(segment->GetNumStripes(), 2);
}

// Every replica of every stripe gets exactly one delete, on its own
// device, for its own storage file.
TEST(StripedSegmentDeleteTest, DeletesEveryReplicaOnItsDevice) {
  SegmentCluster cluster(Geometry{1024, 256, 2, true}, /*replicas=*/3);
  cluster.Build(0, kSegmentLength);
  {
    DeleteFileLimiter limiter;
    cluster.segment()->base_segment()->DeleteStorageFiles(cluster.clients(),
                                                          &limiter);
  }
  std::map<int64_t, std::vector<std::string>> deletes;
  for (const cluster::RecordedRequest& sent :
       cluster.data().recorded_requests()) {
    if (sent.method != "deleteFile") continue;
    EXPECT_EQ(sent.request.device_id(), sent.device);
    deletes[sent.device].push_back(sent.request.storage_file_id());
  }
  ASSERT_EQ(deletes.size(), 6u);
  for (const auto& [device, files] : deletes) {
    ASSERT_EQ(files.size(), 1u) << "device " << device;
    EXPECT_EQ(files[0], BaseSegment::StorageFileId(
                            "F", 0, static_cast<int>((device - 1) % 2)));
  }
}

}  // namespace
}  // namespace striped_segment_test
}  // namespace varnelo
