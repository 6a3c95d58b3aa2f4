// Copyright the libvarnelo authors.
//
// A stripe's size news on its way to the segment.

#include "io/file_stripe.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "cache/file_size_sink_with_source.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace file_stripe_test {
namespace {

using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// The segment above the stripe: keeps what reaches it.
class RecordingSegment : public FileSizeSinkWithSource {
 public:
  struct Report {
    bool coding;
    int64_t stripe;
    FileSizeRecord record;
  };
  bool MarkDirty() override {
    ++dirty_marks;
    return dirty_marks > 1;
  }
  void HandleNewFileSizeRecord(int64_t stripe,
                               const FileSizeRecord& record) override {
    reports.push_back({false, stripe, record});
  }
  void HandleNewCodingStripeFileSizeRecord(
      int64_t stripe, const FileSizeRecord& record) override {
    reports.push_back({true, stripe, record});
  }

  int dirty_marks = 0;
  std::vector<Report> reports;
};

FileSizeRecord Record(int64_t size, int64_t epoch) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

// Chunk 4, 3 data stripes and a coding stripe. A data stripe's record
// reaches the segment with the segment size it implies, a coding
// stripe's unchanged on its own path.
TEST(FileStripeTest, RecordsReachTheSegmentInSegmentTerms) {
  RecordingSegment segment;
  FileStripe stripe1(1, 3, 4, nullptr, &segment, nullptr, nullptr, nullptr);
  FileStripe coding(3, 3, 4, nullptr, &segment, nullptr, nullptr, nullptr);
  EXPECT_FALSE(stripe1.is_coding_stripe());
  EXPECT_TRUE(coding.is_coding_stripe());

  stripe1.HandleNewFileSizeRecord(Record(10, 2));
  coding.HandleNewFileSizeRecord(Record(12, 2));
  ASSERT_EQ(segment.reports.size(), 2u);
  EXPECT_FALSE(segment.reports[0].coding);
  EXPECT_EQ(segment.reports[0].stripe, 1);
  EXPECT_EQ(segment.reports[0].record.logical_size_in_bytes(), 30);
  EXPECT_EQ(segment.reports[0].record.truncate_epoch(), 2);
  EXPECT_TRUE(segment.reports[1].coding);
  EXPECT_EQ(segment.reports[1].stripe, 3);
  EXPECT_EQ(segment.reports[1].record.logical_size_in_bytes(), 12);

  EXPECT_EQ(stripe1.GetStripeSizeForSegmentSize(30), 10);
  EXPECT_EQ(coding.GetStripeSizeForSegmentSize(30), 12);
  EXPECT_EQ(coding.GetStripeSizeForSegmentSize(0), 0);

  EXPECT_FALSE(stripe1.MarkDirty());
  EXPECT_TRUE(coding.MarkDirty());
  EXPECT_EQ(segment.dirty_marks, 2);
}

// Stripe sizes come from data services: one whose segment size would not
// fit an int64 is capped, never wrapped to a small or negative size.
TEST(FileStripeTest, HugeStripeSizesAreCapped) {
  RecordingSegment segment;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  FileStripe stripe(2, 3, 1 << 20, nullptr, &segment, nullptr, nullptr,
                    nullptr);
  for (int64_t size : {kMax, kMax / 2, kMax / 3 + 12345}) {
    EXPECT_EQ(stripe.GetSegmentSize(size), kMax) << size;
  }
  EXPECT_EQ(stripe.GetSegmentSize(0), 0);
  EXPECT_EQ(stripe.GetSegmentSize(-7), 0);
  EXPECT_EQ(stripe.GetSegmentSize(1), 2 * (1 << 20) + 1);
}

}  // namespace
}  // namespace file_stripe_test
}  // namespace varnelo
