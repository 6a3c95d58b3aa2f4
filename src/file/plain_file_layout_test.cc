// Copyright the libvarnelo authors.
//
// The layout rules of plain files: which format and distribution a segment
// takes, its replication factor, the geometry checks that come before any
// segment is built, the end of file at open and the allocated bytes.

#include "file/plain_file_layout.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace plain_file_layout_test {
namespace {

pbrpc::OnDiskFormat Format(int64_t object_size, int32_t block_size) {
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(object_size);
  format.set_block_size_bytes(block_size);
  return format;
}

pbrpc::DistributionSchema Replicated(int32_t stripes) {
  pbrpc::DistributionSchema distribution;
  distribution.set_data_stripe_count(stripes);
  distribution.set_code_stripe_count(0);
  distribution.set_coding_method(pbrpc::DistributionSchema::NONE);
  return distribution;
}

pbrpc::DistributionSchema Coded(int32_t data, int32_t code, int32_t striping) {
  pbrpc::DistributionSchema distribution;
  distribution.set_data_stripe_count(data);
  distribution.set_code_stripe_count(code);
  distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
  distribution.set_striping_method(
      static_cast<pbrpc::DistributionSchema::StripingMethod>(striping));
  return distribution;
}

TEST(EffectiveLayoutTest,
     SegmentTakesItsOwnOrTheDescriptorsAndRefusesHalfOfOne) {
  pbrpc::FileStorageDescriptor descriptor;
  *descriptor.mutable_on_disk_format() = Format(1 << 20, 4096);
  *descriptor.mutable_distribution() = Replicated(1);

  pbrpc::Segment neither;
  EXPECT_EQ(GetEffectiveOnDiskFormat(descriptor, neither).object_size_bytes(),
            1 << 20);

  pbrpc::Segment own;
  *own.mutable_on_disk_format() = Format(65536, 4096);
  *own.mutable_distribution() = Replicated(2);
  EXPECT_EQ(GetEffectiveOnDiskFormat(descriptor, own).object_size_bytes(),
            65536);
  EXPECT_EQ(GetEffectiveDistribution(descriptor, own).data_stripe_count(), 2);

  pbrpc::Segment format_only;
  *format_only.mutable_on_disk_format() = Format(65536, 4096);
  try {
    GetEffectiveDistribution(descriptor, format_only);
    FAIL() << "a segment with a format and no distribution was taken";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find("segment is missing fields: "),
              std::string::npos)
        << e.what();
  }

  pbrpc::FileStorageDescriptor bare;
  try {
    GetEffectiveOnDiskFormat(bare, neither);
    FAIL() << "a segment without layout took a descriptor without one";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "file storage descriptor is missing fields: "),
              std::string::npos)
        << e.what();
  }
}

TEST(EffectiveLayoutTest, ReplicationFactorFallsBackToTheMedianOfDeviceCounts) {
  pbrpc::FileLayout layout;
  for (int devices : {3, 3, 1}) {
    pbrpc::ReplicaSet* stripe = layout.add_segment()->add_stripe();
    for (int d = 0; d < devices; ++d) stripe->add_device_id(d + 1);
  }
  pbrpc::FileStorageDescriptor descriptor;
  EXPECT_EQ(GetEffectiveReplicationFactor(descriptor, layout, 2), 3);

  descriptor.set_replication_factor(2);
  EXPECT_EQ(GetEffectiveReplicationFactor(descriptor, layout, 2), 2);
  layout.mutable_segment(2)->set_replication_factor(5);
  EXPECT_EQ(GetEffectiveReplicationFactor(descriptor, layout, 2), 5);

  pbrpc::FileStorageDescriptor object_level;
  object_level.mutable_distribution()->set_striping_method(
      pbrpc::DistributionSchema::OBJECT_LEVEL);
  EXPECT_EQ(GetEffectiveReplicationFactor(object_level, pbrpc::FileLayout(), 0),
            1);
}

TEST(EffectiveLayoutTest, OpenEndedSegmentReachesTheLastWholeObject) {
  pbrpc::Segment open_ended;
  const Range range = SegmentRangeInFile(open_ended, 1 << 20);
  EXPECT_EQ(range.Begin(), 0);
  EXPECT_EQ(range.size() % (1 << 20), 0);
  EXPECT_GT(range.size(), std::numeric_limits<int64_t>::max() - (1 << 20));

  pbrpc::Segment bounded;
  bounded.set_start_offset(4096);
  bounded.set_length(8192);
  EXPECT_EQ(SegmentRangeInFile(bounded, 4096), Range(4096, 8192));
}

// Layouts come from the metadata service and size the stripes, their caches
// and the coded segments' per-row state: an absurd one is refused before
// anything is built from it.
TEST(SegmentGeometryTest, RefusesWhatNoSegmentCanServe) {
  struct Case {
    const char* what;
    int64_t object_size;
    int32_t block_size;
    pbrpc::DistributionSchema distribution;
    int64_t length;
    int32_t replication_factor;
    const char* message;  // nullptr: accepted
  };
  const int64_t kObject = 65536;
  const std::vector<Case> cases = {
      {"replicated", kObject, 4096, Replicated(1), 16 * kObject, 3, nullptr},
      {"striped", kObject, 4096, Replicated(4), 16 * kObject, 1, nullptr},
      {"coded 4+2", kObject, 4096, Coded(4, 2, 1), 4 * 16 * kObject, 1,
       nullptr},
      {"coded 64+64 object level", kObject, 4096, Coded(64, 64, 2),
       64 * kObject, 1, nullptr},
      {"open-ended replicated", kObject, 4096, Replicated(1), 0, 1, nullptr},
      {"object size 0", 0, 4096, Replicated(1), kObject, 1,
       "unusable on-disk format"},
      {"block size 0", kObject, 0, Replicated(1), kObject, 1,
       "unusable on-disk format"},
      {"block does not divide object", kObject, 3000, Replicated(1), kObject, 1,
       "unusable on-disk format"},
      {"object of 1 TiB", int64_t{1} << 40, 4096, Replicated(1),
       int64_t{1} << 40, 1, "unusable on-disk format"},
      {"a million stripes", kObject, 4096, Replicated(1000000), kObject, 1,
       "unusable distribution"},
      {"no data stripe", kObject, 4096, Replicated(0), kObject, 1,
       "unusable distribution"},
      {"replication 0", kObject, 4096, Replicated(1), kObject, 0,
       "replication factor"},
      {"replication 100000", kObject, 4096, Replicated(1), kObject, 100000,
       "replication factor"},
      {"length not whole objects", kObject, 4096, Replicated(1), kObject + 4096,
       1, "segment_length % object_size_bytes == 0"},
      {"65 data stripes", kObject, 4096, Coded(65, 1, 1), 65 * kObject, 1,
       "Cannot open misconfigured EC file. Check volume config for file "},
      {"more code than data", kObject, 4096, Coded(2, 3, 1), 2 * kObject, 1,
       "Cannot open misconfigured EC file. Check volume config for file "},
      {"no code stripe", kObject, 4096, Coded(2, 0, 1), 2 * kObject, 1,
       "Cannot open misconfigured EC file. Check volume config for file "},
      {"length not whole rows", kObject, 4096, Coded(4, 2, 1), 6 * kObject, 1,
       "Cannot open misconfigured EC file. Check volume config for file "},
  };
  for (const Case& c : cases) {
    pbrpc::FileLayout layout;
    pbrpc::Segment* segment = layout.add_segment();
    if (c.length > 0) segment->set_length(c.length);
    try {
      ValidateSegmentGeometry("uuid:7", *segment,
                              Format(c.object_size, c.block_size),
                              c.distribution, c.replication_factor, layout);
      EXPECT_EQ(c.message, nullptr) << c.what << " was accepted";
    } catch (const VarneloException& e) {
      ASSERT_NE(c.message, nullptr) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(SegmentGeometryTest, RefusesASegmentThatEndsBeyondTheLargestOffset) {
  pbrpc::FileLayout layout;
  pbrpc::Segment* segment = layout.add_segment();
  segment->set_start_offset(std::numeric_limits<int64_t>::max() - 65536);
  segment->set_length(2 * 65536);
  EXPECT_THROW(ValidateSegmentGeometry("uuid:7", *segment, Format(65536, 4096),
                                       Replicated(1), 1, layout),
               VarneloException);
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord Record(int64_t size,
                                                   int64_t epoch) {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

TEST(EndOfFileTest, LastSegmentOfTheExpectedEpochWithDataEndsTheFile) {
  struct Case {
    const char* what;
    std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> records;
    int64_t expected_epoch;
    int64_t size;
    std::vector<bool> to_fix;
  };
  const std::vector<Case> cases = {
      {"one segment", {Record(700, 2)}, 2, 700, {false}},
      {"last segment empty",
       {Record(1000, 2), Record(300, 2), Record(0, 2)},
       2,
       1300,
       {false, false, false}},
      {"every segment empty",
       {Record(0, 1), Record(0, 1)},
       1,
       0,
       {false, false}},
      {"stale epoch behind the end",
       {Record(1000, 3), Record(500, 3), Record(900, 2)},
       3,
       1500,
       {false, false, true}},
      {"nothing of the epoch: segment 0 ends it",
       {Record(40, 1), Record(500, 1)},
       2,
       40,
       {true, true}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> starts;
    for (size_t i = 0; i < c.records.size(); ++i) starts.push_back(1000 * i);
    const EndOfFile eof = FindEofSegment(c.records, starts, c.expected_epoch);
    EXPECT_EQ(eof.size, c.size) << c.what;
    EXPECT_EQ(eof.to_fix, c.to_fix) << c.what;
  }
  EXPECT_THROW(FindEofSegment({}, {}, 0), VarneloException);
  EXPECT_THROW(FindEofSegment({Record(1, 1)}, {0, 1000}, 1), VarneloException);
  // Segments of different lengths: the end lies in the last one's terms.
  EXPECT_EQ(FindEofSegment({Record(4096, 1), Record(10, 1)}, {0, 4096}, 1).size,
            4106);
}

TEST(AllocatedBytesTest, SegmentsOnOneDeviceClassAddUp) {
  auto entry = [](int device_class, int64_t allocated, int64_t physical) {
    pbrpc::AllocatedSizeRecord record;
    record.set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    record.set_allocated_size_in_bytes(allocated);
    record.set_physical_size_in_bytes(physical);
    return record;
  };
  const std::map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>> per_segment =
      {
          {0, {entry(2, 100, 300), entry(1, 5, 5)}},
          {1000, {entry(2, 40, 120)}},
          {2000, {}},
      };
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record = Record(10, 1);
  *record.add_allocated_size_record() = entry(0, 1, 1);  // replaced
  SumAllocatedBytes(per_segment, &record);
  ASSERT_EQ(record.allocated_size_record_size(), 2);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), 1);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 5);
  EXPECT_EQ(record.allocated_size_record(1).device_class(), 2);
  EXPECT_EQ(record.allocated_size_record(1).allocated_size_in_bytes(), 140);
  EXPECT_EQ(record.allocated_size_record(1).physical_size_in_bytes(), 420);

  SumAllocatedBytes({}, &record);
  EXPECT_EQ(record.allocated_size_record_size(), 0);
}

}  // namespace
}  // namespace plain_file_layout_test
}  // namespace varnelo
