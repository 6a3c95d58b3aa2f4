// Copyright the libvarnelo authors.
//
// The file's front of a segment: file offsets in, segment offsets out,
// records of the segment in file terms, and layouts that still describe
// the segment.

#include "io/file_segment.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "io/segment_fixture_for_testing.h"
#include "io/segment_striping.h"

namespace varnelo {
namespace {

using testing_segments::FileSizeRecord;
using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;
using testing_segments::WaitFor;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(FileSegmentTest, ToSegmentSize) {
  struct Case {
    int64_t file_size, begin, length, expected;
  };
  for (const Case& c :
       {Case{0, 0, 100, 0}, Case{50, 0, 100, 50}, Case{500, 0, 100, 100},
        Case{50, 100, 100, 0}, Case{150, 100, 100, 50},
        Case{kMax, 100, kMax - 7, kMax - 100},  // end saturates
        Case{-1, 0, 100, 0}}) {
    EXPECT_EQ(ToSegmentSize(c.file_size, c.begin, c.length), c.expected)
        << c.file_size << " in [" << c.begin << ", +" << c.length << ")";
  }
}

// The file keeps a segment whose layout entry still describes it; an
// unbounded segment (kept as the largest whole number of objects) must
// match its layout entry without a length, or the file would rebuild it,
// and its cache with it, at every layout change.
TEST(FileSegmentTest, MatchesItsLayoutSegment) {
  constexpr int64_t kObject = 4096;
  const int64_t unbounded = kMax / kObject * kObject;
  struct Case {
    const char* what;
    int64_t segment_length;
    int64_t layout_start;
    std::optional<int64_t> layout_length;
    bool matches;
  };
  for (const Case& c :
       {Case{"same bounded", 8 * kObject, 0, 8 * kObject, true},
        Case{"other length", 8 * kObject, 0, 4 * kObject, false},
        Case{"other start", 8 * kObject, kObject, 8 * kObject, false},
        Case{"bounded, layout unbounded", 8 * kObject, 0, std::nullopt, false},
        Case{"unbounded, no length", unbounded, 0, std::nullopt, true},
        Case{"unbounded, largest length", unbounded, 0, kMax, true},
        Case{"unbounded, bounded length", unbounded, 0, 8 * kObject, false}}) {
    SCOPED_TRACE(c.what);
    SegmentCluster cluster(Geometry{kObject, 1024, 1, false});
    cluster.Build(0, c.segment_length);
    pbrpc::Segment layout;
    layout.set_start_offset(c.layout_start);
    if (c.layout_length) layout.set_length(*c.layout_length);
    EXPECT_EQ(cluster.segment()->Matches(layout), c.matches);
  }
}

// A segment in the middle of a file: requests and answers in file offsets,
// sizes in segment terms below it.
class MiddleSegmentTest : public testing::Test {
 protected:
  static constexpr int64_t kObject = 4096;
  static constexpr int64_t kStart = 8 * kObject;
  static constexpr int64_t kLength = 8 * kObject;

  void SetUp() override { cluster_.Build(kStart, kLength); }

  SegmentCluster cluster_{Geometry{kObject, 1024, 2, true}};
};

TEST_F(MiddleSegmentTest, FileOffsetsInAndOut) {
  FileSegment* segment = cluster_.segment();
  EXPECT_FALSE(segment->ContainsOffset(kStart - 1));
  EXPECT_TRUE(segment->ContainsOffset(kStart));
  EXPECT_TRUE(segment->ContainsOffset(kStart + kLength - 1));
  EXPECT_FALSE(segment->ContainsOffset(kStart + kLength));
  EXPECT_EQ(segment->AlignRangeToBlocks(kStart + 1500, 10),
            Range(kStart + 1024, 1024));

  // Ten bytes across an object boundary: two pieces, both in place.
  const std::string data = Pattern(10, 3);
  cluster_.Write(kStart + kObject - 4, data);
  EXPECT_EQ(cluster_.Read(kStart + kObject - 4, 10), data);
  EXPECT_EQ(
      segment->base_segment()->GetFileSizeRecord().logical_size_in_bytes(),
      kObject + 6);
  EXPECT_EQ(segment->GetFileSizeRecord().logical_size_in_bytes(),
            kStart + kObject + 6);
  EXPECT_EQ(cluster_.local_size(), kStart + kObject + 6);
  segment->base_segment()->Sync();
  EXPECT_EQ(cluster_.file().LargestSize(), kStart + kObject + 6);
  for (const auto& [source, record] : cluster_.file().records()) {
    EXPECT_EQ(source, kStart);
  }
}

// A truncate beyond the segment's end gives the whole segment, one below
// its begin an empty segment.
TEST_F(MiddleSegmentTest, TruncateInSegmentTerms) {
  cluster_.Write(kStart, Pattern(kLength, 4));
  cluster_.segment()->base_segment()->Sync();
  cluster_.segment()->Truncate(kStart + kLength + 12345, 1);
  for (int stripe = 0; stripe < 2; ++stripe) {
    EXPECT_EQ(cluster_.StoredStripeSize(stripe), kLength / 2);
  }
  cluster_.segment()->Truncate(kStart - 1, 2);
  for (int stripe = 0; stripe < 2; ++stripe) {
    EXPECT_EQ(cluster_.StoredStripeSize(stripe), 0);
  }
  EXPECT_EQ(cluster_.segment()
                ->base_segment()
                ->GetFileSizeRecord()
                .logical_size_in_bytes(),
            0);
}

// Records of the segment on their way to the file: an empty one of a
// segment that does not start the file says nothing; one beyond the
// segment is a broken answer and goes nowhere.
TEST_F(MiddleSegmentTest, SegmentRecordsInFileTerms) {
  FileSegment* segment = cluster_.segment();
  const size_t before = cluster_.file().records().size();
  FileSizeRecord record;
  record.set_logical_size_in_bytes(0);
  record.set_truncate_epoch(1);
  segment->HandleNewFileSizeRecord(record);
  record.set_logical_size_in_bytes(kLength + 1);
  segment->HandleNewFileSizeRecord(record);
  record.set_logical_size_in_bytes(-5);
  segment->HandleNewFileSizeRecord(record);
  EXPECT_EQ(cluster_.file().records().size(), before);
  record.set_logical_size_in_bytes(100);
  segment->HandleNewFileSizeRecord(record);
  ASSERT_EQ(cluster_.file().records().size(), before + 1);
  EXPECT_EQ(cluster_.file().records().back().first, kStart);
  EXPECT_EQ(cluster_.file().records().back().second.logical_size_in_bytes(),
            kStart + 100);

  // A file-level size given to the segment becomes segment-relative.
  FileSizeRecord file_record;
  file_record.set_logical_size_in_bytes(kStart + 300);
  file_record.set_truncate_epoch(2);
  segment->SetFileSizeRecord(file_record);
  EXPECT_EQ(
      segment->base_segment()->GetFileSizeRecord().logical_size_in_bytes(),
      300);
  EXPECT_EQ(cluster_.local_size(), kStart + 300);
}

// Asynchronous operations of the file segment call back once, also when
// their range yields nothing to do.
TEST_F(MiddleSegmentTest, AsynchronousOperationsCallBackOnce) {
  FileSegment* segment = cluster_.segment();
  const std::string data = Pattern(3 * kObject + 100, 5);
  std::atomic<int> calls{0};
  std::atomic<int64_t> result{-1};
  auto callback = [&](int64_t value) {
    result = value;
    ++calls;
  };
  testing_segments::WritePieces(
      segment, Range(kStart + 50, data.size()), data.data(),
      WriteOptions{.pattern = AccessPattern::kSequential}, callback);
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
  EXPECT_EQ(result.load(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cluster_.Read(kStart + 50, data.size()), data);

  calls = 0;
  EXPECT_EQ(segment->Prefetch(Range(kStart + kObject, 0), callback), 0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(result.load(), 0);

  // Block-level over two stripes: one call covers a row of two objects.
  segment->base_segment()->DropAllObjects();
  calls = 0;
  EXPECT_EQ(segment->Prefetch(Range(kStart + kObject, 2 * kObject), callback),
            3 * kObject)
      << "object 1 (the rest of row 0), then objects 2 and 3 (row 1)";
  ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GE(result.load(), 0);
}

// An asynchronous read with a failing object reports exactly once: by
// its exception when nothing was issued before the failure, else through
// its callback with the failure (never the sum of the other objects).
TEST(FileSegmentFailureTest, AsynchronousReadsReportOnceWhenAnObjectFails) {
  constexpr int64_t kObject = 4096;
  for (int64_t failing_object : {0, 1}) {
    SCOPED_TRACE("failing object " + std::to_string(failing_object));
    SegmentCluster cluster(Geometry{kObject, 1024, 1, false});
    cluster.Build(0, 16 * kObject);
    cluster.Write(0, Pattern(3 * kObject, 7));
    cluster.segment()->base_segment()->Sync();
    cluster.segment()->base_segment()->DropAllObjects();
    cluster::DataFault fault;
    fault.method = "read";
    fault.skip = failing_object;
    fault.error = pbrpc::ERRNO;
    fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
    cluster.data().AddFault(fault);

    std::string out(3 * kObject, '\0');
    ReadResultCollector collector(out.size(), out.data());
    std::atomic<int> calls{0};
    std::atomic<int64_t> result{0};
    bool threw = false;
    try {
      testing_segments::ReadPieces(
          cluster.segment(), Range(0, out.size()), collector.GetView(),
          ReadOptions{.pattern = AccessPattern::kRandom}, [&](int64_t value) {
            result = value;
            ++calls;
          });
    } catch (const VarneloException&) {
      threw = true;
    }
    // Exactly one report: the exception, or one callback with the failure.
    if (threw) {
      EXPECT_EQ(failing_object, 0)
          << "a later object failed: issued pieces must report";
      EXPECT_EQ(calls.load(), 0);
    } else {
      ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(result.load(), -5);
    }
    cluster.data().ClearFaults();
  }
}

}  // namespace
}  // namespace varnelo
