// Copyright the libvarnelo authors.
//
// The size state of a plain file: its record only moves up in the record
// order, segment reports are summed per device class over the tracked
// segments only, and the write-pattern gauges count the file once.

#include "file/file_size_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "cache/common/cache_configuration.h"
#include "file/file_access_patterns.h"
#include "file/file_io_metrics.h"
#include "file/pattern_detector.h"

namespace varnelo {
namespace file_size_state_test {
namespace {

using FileSizeRecord = FileSizeState::FileSizeRecord;

constexpr int64_t kSegment = 1 << 20;

FileSizeRecord Record(int64_t size, int64_t epoch) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

// `entries` as (device class, allocated, physical).
FileSizeRecord WithAllocations(
    FileSizeRecord record, const std::vector<std::vector<int64_t>>& entries) {
  for (const std::vector<int64_t>& entry : entries) {
    pbrpc::AllocatedSizeRecord* allocated = record.add_allocated_size_record();
    allocated->set_device_class(static_cast<pbrpc::DeviceClass>(entry[0]));
    allocated->set_allocated_size_in_bytes(entry[1]);
    allocated->set_physical_size_in_bytes(entry[2]);
  }
  return record;
}

std::vector<std::vector<int64_t>> Allocations(const FileSizeRecord& record) {
  std::vector<std::vector<int64_t>> entries;
  for (const pbrpc::AllocatedSizeRecord& entry :
       record.allocated_size_record()) {
    entries.push_back({entry.device_class(), entry.allocated_size_in_bytes(),
                       entry.physical_size_in_bytes()});
  }
  return entries;
}

class FileSizeStateTest : public ::testing::Test {
 protected:
  FileAccessPatterns patterns_{
      {.start_objects = [](const Range&) -> int64_t { return 0; },
       .start_range = [](PrefetchOperation::Range&) {}}};
};

TEST_F(FileSizeStateTest, TheRecordOnlyMovesUpInTheRecordOrder) {
  struct Step {
    FileSizeRecord update;
    int64_t size_after;
    int64_t epoch_after;
  };
  const std::vector<Step> steps = {
      // The first record is taken, whatever it says.
      {Record(0, 0), 0, 0},     {Record(100, 1), 100, 1},
      {Record(50, 1), 100, 1},   // smaller in the same epoch: dropped
      {Record(150, 1), 150, 1},  // larger in the same epoch
      {Record(10, 2), 10, 2},    // a newer epoch wins, though smaller
      {Record(500, 1), 10, 2},   // an older epoch never does
  };
  FileSizeState sizes(&patterns_);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    sizes.Update(steps[i].update);
    EXPECT_EQ(sizes.GetRecord().logical_size_in_bytes(), steps[i].size_after);
    EXPECT_EQ(sizes.GetRecord().truncate_epoch(), steps[i].epoch_after);
  }
}

TEST_F(FileSizeStateTest, SegmentReportsAreSummedOverTheTrackedSegmentsOnly) {
  FileSizeState sizes(&patterns_);
  sizes.TrackSegment(0);
  sizes.TrackSegment(kSegment);

  std::optional<FileSizeRecord> file = sizes.FileRecordOfSegmentReport(
      0, WithAllocations(Record(70, 3), {{1, 10, 20}}));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->logical_size_in_bytes(), 70);
  EXPECT_EQ(file->truncate_epoch(), 3);
  EXPECT_EQ(Allocations(*file),
            (std::vector<std::vector<int64_t>>{{1, 10, 20}}));

  file = sizes.FileRecordOfSegmentReport(
      kSegment,
      WithAllocations(Record(kSegment + 5, 3), {{2, 1, 1}, {1, 5, 5}}));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(Allocations(*file),
            (std::vector<std::vector<int64_t>>{{1, 15, 25}, {2, 1, 1}}));

  // A segment's next report replaces its entries, it does not add to them.
  file = sizes.FileRecordOfSegmentReport(
      0, WithAllocations(Record(80, 3), {{1, 7, 7}}));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(Allocations(*file),
            (std::vector<std::vector<int64_t>>{{1, 12, 12}, {2, 1, 1}}));

  // A segment the file does not hold says nothing of the file's
  // allocations; a report without any is the record as it stands.
  EXPECT_FALSE(
      sizes
          .FileRecordOfSegmentReport(
              2 * kSegment, WithAllocations(Record(1, 3), {{1, 1000, 1000}}))
          .has_value());
  file = sizes.FileRecordOfSegmentReport(2 * kSegment,
                                         Record(2 * kSegment + 1, 3));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->logical_size_in_bytes(), 2 * kSegment + 1);
  EXPECT_EQ(file->allocated_size_record_size(), 0);

  FileSizeRecord summed = Record(80, 3);
  sizes.SumAllocationsInto(&summed);
  EXPECT_EQ(Allocations(summed),
            (std::vector<std::vector<int64_t>>{{1, 12, 12}, {2, 1, 1}}));
  sizes.SetSegmentAllocations(kSegment, Record(kSegment, 3));
  summed = WithAllocations(Record(80, 3), {{0, 99, 99}});
  sizes.SumAllocationsInto(&summed);
  EXPECT_EQ(Allocations(summed),
            (std::vector<std::vector<int64_t>>{{1, 7, 7}}));
}

TEST_F(FileSizeStateTest, FlagsAndTheWritePatternGaugesCountTheFileOnce) {
  FileIOMetrics& metrics = GetFileIOMetrics();
  const int64_t undecided = metrics.current_write_undecided.Get();
  const int64_t synced = metrics.current_write_sync.Get();
  const int64_t unsynced = metrics.current_write_nonsync.Get();
  CacheConfiguration configuration(pbrpc::IoPolicy(), false, 0, false);
  {
    FileSizeState sizes(&patterns_);
    EXPECT_EQ(metrics.current_write_undecided.Get(), undecided + 1);
    EXPECT_FALSE(sizes.IsOpenedForWrite());
    EXPECT_TRUE(sizes.MarkOpenedForWrite());
    EXPECT_FALSE(sizes.MarkOpenedForWrite());
    EXPECT_TRUE(sizes.IsOpenedForWrite());
    EXPECT_FALSE(sizes.WasRepaired());
    sizes.MarkRepaired();
    EXPECT_TRUE(sizes.WasRepaired());

    sizes.SetWritePattern(PatternDetector::kWriteSyncSynced, &configuration);
    EXPECT_EQ(metrics.current_write_undecided.Get(), undecided);
    EXPECT_EQ(metrics.current_write_sync.Get(), synced + 1);
    EXPECT_TRUE(configuration.force_sync());
    sizes.SetWritePattern(PatternDetector::kWriteSyncSynced, &configuration);
    EXPECT_EQ(metrics.current_write_sync.Get(), synced + 1);

    sizes.SetWritePattern(PatternDetector::kWriteSyncUnsynced, &configuration);
    EXPECT_EQ(metrics.current_write_sync.Get(), synced);
    EXPECT_EQ(metrics.current_write_nonsync.Get(), unsynced + 1);
    EXPECT_FALSE(configuration.force_sync());
  }
  EXPECT_EQ(metrics.current_write_undecided.Get(), undecided);
  EXPECT_EQ(metrics.current_write_sync.Get(), synced);
  EXPECT_EQ(metrics.current_write_nonsync.Get(), unsynced);
}

}  // namespace
}  // namespace file_size_state_test
}  // namespace varnelo
