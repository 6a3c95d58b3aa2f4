// Copyright the libvarnelo authors.
//
// The parts of a segment that every kind shares: its geometry, its size
// record and how the stripes' records fold into it, and the open-time
// check of the stripes' sizes at the data service.

#include "io/base_segment.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/object_cache_io.h"
#include "io/file_stripe.h"
#include "io/segment_fixture_for_testing.h"
#include "io/striped_segment.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

using testing_segments::FileSizeRecord;
using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

constexpr int64_t kSegmentLength = 1 << 20;

int64_t CounterValue(const std::string& path) {
  auto metrics = MetricRegistry::Get()->Snapshot();
  auto it = metrics.find(path);
  if (it == metrics.end()) return -1;
  auto* counter = dynamic_cast<CounterMetric*>(it->second);
  return counter != nullptr ? counter->Get() : -1;
}

FileSizeRecord Record(int64_t size, int64_t epoch) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

FileSizeRecord WithAllocation(FileSizeRecord record, int64_t bytes,
                              pbrpc::DeviceClass device_class = pbrpc::HDD) {
  pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
  entry->set_device_class(device_class);
  entry->set_allocated_size_in_bytes(bytes);
  return record;
}

TEST(BaseSegmentTest, StorageFileIdsAndPieces) {
  EXPECT_EQ(BaseSegment::StorageFileId("F", 8388608, 2), "F#8388608,2");

  SegmentCluster cluster(Geometry{1024, 256, 2, true});
  cluster.Build(0, kSegmentLength);
  int stripe = -1;
  Range piece;
  cluster.base()->CalculateOperationParameters(3, 300, 400, 0, &stripe, &piece,
                                               2);
  EXPECT_EQ(stripe, 1);
  EXPECT_EQ(piece, Range(556, 212));
  cluster.base()->CalculateOperationParameters(3, Range(300, 400), 212, &stripe,
                                               &piece, 2);
  EXPECT_EQ(stripe, 0);
  EXPECT_EQ(piece, Range(768, 188));
  EXPECT_EQ(cluster.base()->chunk_size(), 256);
}

// Layouts no segment can have come from the metadata service and are
// refused, not fatal.
TEST(BaseSegmentTest, UnusableLayoutsAreRefused) {
  SegmentCluster cluster(Geometry{4096, 1024, 2, false});
  pbrpc::DistributionSchema no_data = cluster.schema();
  no_data.set_data_stripe_count(0);
  struct Case {
    const char* what;
    int64_t object_size;
    int32_t block_size;
    int32_t replication_factor;
    pbrpc::DistributionSchema schema;
  };
  for (const Case& c :
       {Case{"replication factor 0", 4096, 1024, 0, cluster.schema()},
        Case{"block size not dividing", 4096, 1000, 1, cluster.schema()},
        Case{"empty blocks", 4096, 0, 1, cluster.schema()},
        Case{"no data stripe", 4096, 1024, 1, no_data}}) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(
        StripedSegment(cluster.factory(), "F", 0, kSegmentLength, c.object_size,
                       c.block_size, c.replication_factor, c.schema, true,
                       nullptr, nullptr),
        VarneloException);
  }
}

TEST(BaseSegmentTest, WriteableFlag) {
  SegmentCluster cluster(Geometry{4096, 1024, 1, false});
  cluster.Build(0, kSegmentLength, /*existing=*/false, /*writeable=*/false);
  EXPECT_FALSE(cluster.base()->is_writeable());
  EXPECT_FALSE(cluster.base()->SetWriteable());
  EXPECT_TRUE(cluster.base()->SetWriteable());
  EXPECT_TRUE(cluster.base()->is_writeable());
}

// Records order by truncate epoch first, then size.
TEST(BaseSegmentTest, RecordOrder) {
  SegmentCluster cluster(Geometry{4096, 1024, 1, false});
  cluster.Build(0, kSegmentLength);
  BaseSegment* segment = cluster.base();
  segment->SetFileSizeRecord(Record(1000, 1));
  EXPECT_FALSE(segment->MaybeUpdateFileSizeRecord(Record(500, 1)));
  EXPECT_FALSE(segment->MaybeUpdateFileSizeRecord(Record(5000, 0)));
  EXPECT_TRUE(segment->MaybeUpdateFileSizeRecord(Record(2000, 1)));
  EXPECT_TRUE(segment->MaybeUpdateFileSizeRecord(Record(10, 2)));
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(), 10);
  EXPECT_EQ(segment->GetFileSizeRecord().truncate_epoch(), 2);
  EXPECT_EQ(segment->GetReadableBytes(0, 0, 100), 10);
}

// Stripe records of three data stripes (100, unknown, 50 bytes) and a
// coding stripe, with three replicas each.
TEST(BaseSegmentTest, AllocatedBytesOverStripes) {
  SegmentCluster cluster(Geometry{1024, 1024, 3, false, /*coding_stripes=*/1},
                         /*replicas=*/3);
  cluster.Build(0, kSegmentLength);
  BaseSegment* segment = cluster.base();
  std::vector<FileSizeRecord> seen;
  segment->SetFileSizeRecordCallback(
      [&seen](const FileSizeRecord& record) { seen.push_back(record); });

  // A coding stripe's size says nothing here and reaches nobody.
  segment->HandleNewStripeFileSizeRecord(3,
                                         WithAllocation(Record(1024, 0), 40));
  EXPECT_TRUE(seen.empty());

  segment->HandleNewStripeFileSizeRecord(0,
                                         WithAllocation(Record(1024, 0), 100));
  segment->HandleNewStripeFileSizeRecord(2,
                                         WithAllocation(Record(1000, 0), 50));
  ASSERT_EQ(seen.size(), 2u);
  FileSizeRecord record = segment->GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 2 * 1024 + 1000)
      << "stripe 2's end";
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  // The unknown stripes (data stripe 1 and the coding stripe) count with
  // the average 75 of the known ones.
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 225);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 3 * 300);

  // A smaller record still tells the callback.
  segment->HandleNewStripeFileSizeRecord(0, Record(10, 0));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(),
            2 * 1024 + 1000);

  // The coding stripe's own allocation adds to the physical bytes only,
  // in what goes up to the file; the segment's size stays.
  segment->HandleNewCodingStripeFileSizeRecord(
      3, WithAllocation(Record(0, 0), 40));
  ASSERT_FALSE(cluster.file().records().empty());
  record = cluster.file().records().back().second;
  EXPECT_EQ(record.logical_size_in_bytes(), 2 * 1024 + 1000);
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  // Data stripe 1 now counts with the average of the three known ones.
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(),
            100 + 63 + 50);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(),
            3 * (100 + 63 + 50 + 40));
}

TEST(BaseSegmentTest, AllocationsOfOnlyACodingStripeHaveNoAllocatedBytes) {
  SegmentCluster cluster(Geometry{1024, 1024, 1, false, /*coding_stripes=*/1});
  cluster.Build(0, kSegmentLength);
  BaseSegment* segment = cluster.base();
  EXPECT_FALSE(segment->AbsorbStripeAllocatedBytes(0, Record(0, 0)))
      << "nothing known yet";
  EXPECT_EQ(segment->GetFileSizeRecord().allocated_size_record_size(), 0);

  // Only the coding stripe known: the data stripe counts with its bytes.
  EXPECT_TRUE(segment->AbsorbStripeAllocatedBytes(
      1, WithAllocation(Record(0, 0), 70, pbrpc::SSD)));
  FileSizeRecord record = segment->GetFileSizeRecord();
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 70);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 140);

  // Both known, in two device classes: the coding stripe's class has no
  // allocated bytes.
  EXPECT_TRUE(segment->AbsorbStripeAllocatedBytes(
      0, WithAllocation(Record(0, 0), 100, pbrpc::HDD)));
  record = segment->GetFileSizeRecord();
  ASSERT_EQ(record.allocated_size_record_size(), 2);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::HDD);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 100);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 100);
  EXPECT_EQ(record.allocated_size_record(1).device_class(), pbrpc::SSD);
  EXPECT_FALSE(record.allocated_size_record(1).has_allocated_size_in_bytes());
  EXPECT_EQ(record.allocated_size_record(1).physical_size_in_bytes(), 70);

  // Sizes a data service reports are not trusted to fit: no wrap-around,
  // and a negative allocation is none.
  EXPECT_TRUE(segment->AbsorbStripeAllocatedBytes(
      0, WithAllocation(Record(0, 0), std::numeric_limits<int64_t>::max(),
                        pbrpc::HDD)));
  record = segment->GetFileSizeRecord();
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(),
            std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(segment->AbsorbStripeAllocatedBytes(
      0, WithAllocation(Record(0, 0), -100, pbrpc::HDD)));
  record = segment->GetFileSizeRecord();
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 70);
}

// Open-time check of the stripes against a segment size and epoch from
// the metadata service. Two object-level stripes hold a segment of 3
// objects (stripe 0 two, stripe 1 one).
void PrepareThreeObjects(SegmentCluster* cluster) {
  cluster->Build(0, kSegmentLength);
  cluster->Write(0, Pattern(3 * 4096, 1));
  cluster->segment()->base_segment()->Sync();
  cluster->Drop();
}

TEST(InitializeFileSizeTest, ConsistentStripesAreLeftAlone) {
  SegmentCluster cluster(Geometry{4096, 1024, 2, false});
  PrepareThreeObjects(&cluster);
  cluster.Build(0, kSegmentLength, /*existing=*/true);
  bool wrong = true;
  bool second = true;
  cluster.segment()->InitializeFileSize(3 * 4096, 0, false, &wrong, &second);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(second);
  EXPECT_EQ(cluster.segment()
                ->base_segment()
                ->GetFileSizeRecord()
                .logical_size_in_bytes(),
            3 * 4096);
  EXPECT_EQ(cluster.Read(0, 4 * 4096).size(), 3u * 4096);
}

// Stripe 1 went to truncate epoch 5 (another client truncated it to one
// object) while stripe 0 stayed at 0.
TEST(InitializeFileSizeTest, AStripeBehindIsRepairedOnlyWhenAskedAndWriteable) {
  struct Case {
    const char* what;
    bool force_fix;
    bool writeable;
    int64_t fixes;
    int64_t unfixed;
  };
  for (const Case& c : {Case{"logged only", false, true, 0, 0},
                        Case{"not writeable", true, false, 0, 1},
                        Case{"repaired", true, true, 1, 0}}) {
    SCOPED_TRACE(c.what);
    SegmentCluster cluster(Geometry{4096, 1024, 2, false});
    PrepareThreeObjects(&cluster);
    cluster.TruncateStored(1, 4096, 5);

    const int64_t fixes = CounterValue("/client/file/stripe_size_fixes");
    const int64_t unfixed = CounterValue("/client/file/stripe_size_unfixed");
    cluster.Build(0, kSegmentLength, /*existing=*/true, c.writeable);
    bool wrong = false;
    bool second = true;
    cluster.segment()->InitializeFileSize(3 * 4096, 0, c.force_fix, &wrong,
                                          &second);
    EXPECT_TRUE(wrong);
    EXPECT_FALSE(second);
    EXPECT_EQ(CounterValue("/client/file/stripe_size_fixes") - fixes, c.fixes);
    EXPECT_EQ(CounterValue("/client/file/stripe_size_unfixed") - unfixed,
              c.unfixed);
    // The newer epoch wins: the segment is as long as stripe 1 says.
    EXPECT_EQ(
        cluster.segment()->base_segment()->GetFileSizeRecord().truncate_epoch(),
        5);
    EXPECT_EQ(cluster.segment()
                  ->base_segment()
                  ->GetFileSizeRecord()
                  .logical_size_in_bytes(),
              2 * 4096);
    const pbrpc::OSDWriteResponse stripe0 = cluster.StoredSize(0);
    EXPECT_EQ(stripe0.size_in_bytes(), c.fixes > 0 ? 4096 : 2 * 4096);
    EXPECT_EQ(stripe0.truncate_epoch(), c.fixes > 0 ? 5 : 0);
  }
}

// One stripe whose size equals the segment size from the metadata service,
// with a newer epoch there: the stripe takes that epoch.
TEST(InitializeFileSizeEpochTest, ANewerEpochForAMatchingSizeIsTaken) {
  SegmentCluster cluster(Geometry{4096, 1024, 1, false});
  cluster.Build(0, kSegmentLength);
  cluster.Write(0, Pattern(5000, 1));
  cluster.segment()->base_segment()->Sync();
  cluster.Drop();
  cluster.Build(0, kSegmentLength, /*existing=*/true);
  const int64_t epoch_fixes = CounterValue("/client/file/truncate_epoch_fixes");
  bool wrong = false;
  bool second = false;
  cluster.segment()->InitializeFileSize(5000, 3, false, &wrong, &second);
  EXPECT_TRUE(wrong);
  EXPECT_EQ(CounterValue("/client/file/truncate_epoch_fixes") - epoch_fixes, 1);
  EXPECT_EQ(cluster.StoredSize(0).truncate_epoch(), 3);
  EXPECT_EQ(cluster.StoredSize(0).size_in_bytes(), 5000);
  EXPECT_EQ(cluster.base()->GetMinimumStripeTruncateEpoch(), 3);
}

// A data service that reports a stripe far beyond what the segment can
// hold (another client's broken truncate, a corrupted size): the answer
// is dropped, the segment and the file keep sane sizes.
TEST(InitializeFileSizeTest, ImpossibleStripeSizesAreNotTaken) {
  SegmentCluster cluster(Geometry{4096, 1024, 2, false});
  PrepareThreeObjects(&cluster);
  cluster.TruncateStored(1, int64_t{1} << 50, 0);
  cluster.Build(0, kSegmentLength, /*existing=*/true);
  bool wrong = false;
  bool second = false;
  cluster.segment()->InitializeFileSize(3 * 4096, 0, false, &wrong, &second);
  EXPECT_EQ(cluster.segment()
                ->base_segment()
                ->GetFileSizeRecord()
                .logical_size_in_bytes(),
            3 * 4096);
  EXPECT_LE(cluster.local_size(), kSegmentLength);
  EXPECT_LE(cluster.file().LargestSize(), kSegmentLength);

  // The same straight from a stripe's cache.
  FileSizeRecord huge;
  huge.set_logical_size_in_bytes(std::numeric_limits<int64_t>::max());
  huge.set_truncate_epoch(7);
  cluster.base()->HandleNewStripeFileSizeRecord(0, huge);
  cluster.base()->HandleNewFileSizeRecord(0, huge);
  huge.set_logical_size_in_bytes(-1);
  cluster.base()->HandleNewFileSizeRecord(1, huge);
  EXPECT_EQ(
      cluster.segment()->base_segment()->GetFileSizeRecord().truncate_epoch(),
      0);
}

// The size a file imposes reaches every stripe's local size.
TEST(SetStripeFileSizesTest, EveryStripeTakesItsShare) {
  SegmentCluster cluster(Geometry{1024, 256, 3, true});
  cluster.Build(0, kSegmentLength);
  cluster.segment()->SetStripeFileSizes(30 * 256 + 10, 4);
  const std::vector<int64_t> expected = {10 * 256 + 10, 10 * 256, 10 * 256};
  for (int stripe = 0; stripe < 3; ++stripe) {
    const FileSizeRecord local =
        cluster.base()->GetObjectCacheIO(stripe)->GetCurrentLocalFileSize();
    EXPECT_EQ(local.logical_size_in_bytes(), expected[stripe])
        << "stripe " << stripe;
    EXPECT_EQ(local.truncate_epoch(), 4);
  }
  EXPECT_EQ(cluster.base()->GetMinimumStripeTruncateEpoch(), 4);
}

// Stripes report their records on the threads that complete their
// requests; the segment keeps the largest and every report reaches the
// record callback.
TEST(BaseSegmentConcurrencyTest, StripeRecordsFromManyThreads) {
  SegmentCluster cluster(Geometry{1024, 256, 4, true});
  cluster.Build(0, kSegmentLength);
  BaseSegment* segment = cluster.base();
  std::atomic<int> callbacks{0};
  segment->SetFileSizeRecordCallback(
      [&](const FileSizeRecord&) { ++callbacks; });
  constexpr int kReports = 200;
  std::vector<std::thread> threads;
  for (int stripe = 0; stripe < 4; ++stripe) {
    threads.emplace_back([segment, stripe] {
      for (int i = 1; i <= kReports; ++i) {
        segment->HandleNewStripeFileSizeRecord(
            stripe, WithAllocation(Record(i * 256, 0), i * 100));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(callbacks.load(), 4 * kReports);
  const FileSizeRecord record = segment->GetFileSizeRecord();
  // Stripe 3's last chunk ends the segment: 200 full rows of 4 chunks.
  EXPECT_EQ(record.logical_size_in_bytes(), kReports * 4 * 256);
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(),
            4 * kReports * 100);
}

}  // namespace
}  // namespace varnelo
