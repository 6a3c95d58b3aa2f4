// Copyright the libvarnelo authors.

#include "cache/common/file_size_holder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

pbrpc::OSDWriteResponse Report(
    std::optional<int64_t> size, std::optional<int64_t> epoch = std::nullopt,
    std::optional<int64_t> allocated = std::nullopt) {
  pbrpc::OSDWriteResponse response;
  if (size) response.set_size_in_bytes(*size);
  if (epoch) response.set_truncate_epoch(*epoch);
  if (allocated) response.set_allocated_size_in_bytes(*allocated);
  return response;
}

FileSizeRecord Record(int64_t size, int64_t epoch,
                      std::vector<std::pair<int64_t, int64_t>> allocated = {}) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  for (const auto& [bytes, physical] : allocated) {
    pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
    entry->set_device_class(pbrpc::SSD);
    entry->set_allocated_size_in_bytes(bytes);
    entry->set_physical_size_in_bytes(physical);
  }
  return record;
}

class RecordingSink : public FileSizeSink {
 public:
  bool MarkDirty() override { return dirty_marks++ > 0; }
  void HandleNewFileSizeRecord(const FileSizeRecord& record) override {
    records.push_back(record);
  }
  int dirty_marks = 0;
  std::vector<FileSizeRecord> records;
};

// A holder of 1 MiB objects whose file has `size` bytes.
struct HolderOfSize {
  explicit HolderOfSize(int64_t size, bool object_offset = false)
      : holder(kMiB, "file-1", false, &sink, object_offset) {
    holder.UpdateFileSize(Report(size));
  }
  RecordingSink sink;
  FileSizeHolder holder;
};

TEST(FileSizeHolderTest, ObjectSizesAndWhichWritesTakeTheEndOfFileToken) {
  struct Case {
    int64_t file_size;
    int64_t object_no;
    int64_t size_of_object;
    bool takes_token;
  };
  const Case cases[] = {
      // An empty file counts like one whose last object is full.
      {0, 0, 0, false},
      {0, 1, 0, true},
      {kMiB + kMiB / 2, 0, kMiB, false},
      {kMiB + kMiB / 2, 1, kMiB / 2, true},
      {kMiB + kMiB / 2, 2, 0, true},
      {2 * kMiB, 0, kMiB, false},
      {2 * kMiB, 1, kMiB, false},
      {2 * kMiB, 2, 0, true},
      {1, 0, 1, true},
      {kMiB, 0, kMiB, false},
      {kMiB + 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "file size " << c.file_size << " object " << c.object_no);
    HolderOfSize h(c.file_size);
    EXPECT_EQ(h.holder.PrepareWriteAndMaybeLockEofObject(c.object_no),
              c.size_of_object);
    EXPECT_EQ(h.holder.eof_token(), c.takes_token ? c.object_no : -1);
    h.holder.CommitWrite(c.object_no);
    EXPECT_EQ(h.holder.eof_token(), -1);
    EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(),
              c.file_size);
  }
}

TEST(FileSizeHolderTest, CommitWriteOnlyGrowsTheSize) {
  HolderOfSize h(kMiB + 100);
  ASSERT_EQ(h.holder.PrepareWriteAndMaybeLockEofObject(1), 100);
  h.holder.CommitWrite(1, 0, 4096);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), kMiB + 4096);
  EXPECT_EQ(h.holder.eof_token(), -1);

  // A write inside the file leaves the size alone.
  h.holder.PrepareWriteAndMaybeLockEofObject(0);
  h.holder.CommitWrite(0, 0, 10);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), kMiB + 4096);
  EXPECT_EQ(h.holder.GetCurrentSizeOfObject(1), 4096);
}

TEST(FileSizeHolderTest, FailedWriteReleasesTheTokenWithoutChangingTheSize) {
  HolderOfSize h(kMiB + kMiB / 2);
  ASSERT_EQ(h.holder.PrepareWriteAndMaybeLockEofObject(2), 0);
  EXPECT_EQ(h.holder.eof_token(), 2);
  h.holder.CommitWrite(2, 0, -1);
  EXPECT_EQ(h.holder.eof_token(), -1);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(),
            kMiB + kMiB / 2);
}

TEST(FileSizeHolderTest, CommitOfAnotherObjectKeepsTheToken) {
  HolderOfSize h(kMiB + kMiB / 2);
  h.holder.PrepareWriteAndMaybeLockEofObject(1);
  h.holder.CommitWrite(0, 0, 10);
  EXPECT_EQ(h.holder.eof_token(), 1);
  h.holder.CommitWrite(1, 0, -1);
  EXPECT_EQ(h.holder.eof_token(), -1);
}

TEST(FileSizeHolderTest, TruncateSetsSizeAndEpochAndMayShrink) {
  HolderOfSize h(3 * kMiB);
  h.holder.CommitTruncate(100, 7);
  FileSizeRecord record = h.holder.GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 100);
  EXPECT_EQ(record.truncate_epoch(), 7);
  EXPECT_THROW(h.holder.CommitTruncate(-1, 8), VarneloException);
  EXPECT_EQ(h.holder.GetFileSizeRecord().truncate_epoch(), 7);
}

TEST(FileSizeHolderDeathTest, InternalChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FileSizeHolder holder(kMiB, "f", false, nullptr, false);
        holder.PrepareWriteAndMaybeLockEofObject(0);
      },
      "file_size_initialized_");
  EXPECT_DEATH(
      {
        HolderOfSize h(kMiB / 2);
        h.holder.PrepareWriteAndMaybeLockEofObject(0);
        h.holder.CommitTruncate(0, 1);
      },
      "Truncate was not executed with barrier");
  EXPECT_DEATH(
      {
        HolderOfSize h(0);
        h.holder.CommitWrite(std::numeric_limits<int64_t>::max() / kMiB + 1, 0,
                             1);
      },
      "new_file_size >= 0");
}

// A writer beyond the end waits while another object holds the token and
// then sees the size that the holder's commit left.
TEST(FileSizeHolderTest, ConcurrentWriterWaitsForTheTokenOfAnotherObject) {
  HolderOfSize h(kMiB + kMiB / 2);
  ASSERT_EQ(h.holder.PrepareWriteAndMaybeLockEofObject(2), 0);

  std::atomic<bool> prepared{false};
  std::atomic<int64_t> size_seen{-1};
  std::thread writer([&] {
    size_seen = h.holder.PrepareWriteAndMaybeLockEofObject(3);
    prepared = true;
    h.holder.CommitWrite(3, 0, 10);
  });
  // Only shows a writer that did not wait; never fails on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(prepared.load());
  EXPECT_EQ(h.holder.eof_token(), 2);

  h.holder.CommitWrite(2, 0, kMiB / 2);
  writer.join();
  EXPECT_TRUE(prepared.load());
  EXPECT_EQ(size_seen.load(), 0);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(),
            3 * kMiB + 10);
  EXPECT_EQ(h.holder.eof_token(), -1);
}

// Many appenders, each writing at the end of the file as it finds it: a
// writer holding the token sees the end stay put until its commit, and the
// bytes appended add up to the final size (no growth lost or doubled).
TEST(FileSizeHolderTest, ConcurrentAppendsHoldTheTokenOneAtATime) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  constexpr int64_t kObject = 4096;
  FileSizeHolder holder(kObject, "appends", false, nullptr, false);
  // Not empty: a write into object 0 of an empty file takes no token.
  holder.UpdateFileSize(Report(1));
  std::atomic<int> holders_inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> end_moved{false};
  std::atomic<int64_t> appended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t object =
            holder.GetFileSizeRecord().logical_size_in_bytes() / kObject;
        const int64_t end_in_object =
            holder.PrepareWriteAndMaybeLockEofObject(object);
        // Another writer of the same object cannot be past Prepare while
        // this one holds the token, so the token names this writer.
        const bool holds = holder.eof_token() == object;
        int64_t new_end = end_in_object;
        if (holds) {
          if (holders_inside.fetch_add(1) != 0) overlapped = true;
          const int64_t size =
              holder.GetFileSizeRecord().logical_size_in_bytes();
          std::this_thread::yield();
          if (holder.GetFileSizeRecord().logical_size_in_bytes() != size) {
            end_moved = true;
          }
          new_end = std::min<int64_t>(end_in_object + 100, kObject);
          appended += new_end - end_in_object;
          holders_inside.fetch_sub(1);
        }
        holder.CommitWrite(object, 0, new_end);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(end_moved.load());
  EXPECT_EQ(holder.eof_token(), -1);
  EXPECT_GT(appended.load(), 0);
  EXPECT_EQ(holder.GetFileSizeRecord().logical_size_in_bytes(),
            1 + appended.load());
}

TEST(FileSizeHolderTest, RecordOrder) {
  FileSizeRecord bare;  // nothing set: epoch and size count as 0
  struct Case {
    const char* what;
    std::optional<FileSizeRecord> a;
    std::optional<FileSizeRecord> b;
    int expected;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, 0},
      {"only a", Record(0, 0), std::nullopt, 1},
      {"only b", std::nullopt, Record(0, 0), -1},
      {"newer epoch wins whatever the size", Record(1, 5), Record(100, 4), 1},
      {"older epoch loses whatever the size", Record(100, 4), Record(1, 5), -1},
      {"equal epochs: smaller size loses", Record(10, 3), Record(20, 3), -1},
      {"equal epochs: larger size wins", Record(20, 3), Record(10, 3), 1},
      {"equal, no allocations", Record(10, 3), Record(10, 3), 0},
      {"absent numbers are 0", bare, Record(0, 0), 0},
      {"empty allocations never newer", Record(10, 3),
       Record(10, 3, {{4096, 4096}}), 0},
      {"allocations where none were", Record(10, 3, {{4096, 4096}}),
       Record(10, 3), 1},
      {"allocated size differs", Record(10, 3, {{8192, 4096}}),
       Record(10, 3, {{4096, 4096}}), 1},
      {"physical size differs", Record(10, 3, {{4096, 8192}}),
       Record(10, 3, {{4096, 4096}}), 1},
      {"fewer entries still differ", Record(10, 3, {{4096, 4096}}),
       Record(10, 3, {{4096, 4096}, {1, 1}}), 1},
      {"same entries", Record(10, 3, {{4096, 4096}}),
       Record(10, 3, {{4096, 4096}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        CompareFileSizeRecords(c.a ? &*c.a : nullptr, c.b ? &*c.b : nullptr),
        c.expected);
    // With epoch and size equal the order is the allocated-size test.
    if (c.a && c.b && c.a->truncate_epoch() == c.b->truncate_epoch() &&
        c.a->logical_size_in_bytes() == c.b->logical_size_in_bytes()) {
      EXPECT_EQ(AllocatedSizeRecordsDiffer(*c.a, *c.b), c.expected == 1);
    }
  }
  FileSizeRecord ssd = Record(10, 3, {{4096, 4096}});
  FileSizeRecord nvme = ssd;
  nvme.mutable_allocated_size_record(0)->set_device_class(pbrpc::NVME);
  EXPECT_TRUE(AllocatedSizeRecordsDiffer(nvme, ssd));
}

TEST(FileSizeHolderTest, WriteResponseOrder) {
  struct Case {
    const char* what;
    std::optional<pbrpc::OSDWriteResponse> a;
    std::optional<pbrpc::OSDWriteResponse> b;
    int expected;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, 0},
      {"only a", Report(0), std::nullopt, 1},
      {"only b", std::nullopt, Report(0), -1},
      {"epoch first", Report(1, 2), Report(50, 1), 1},
      {"then size", Report(1, 2), Report(50, 2), -1},
      {"allocated differs", Report(50, 2, 10), Report(50, 2, 20), 1},
      {"a without allocated", Report(50, 2), Report(50, 2, 20), 0},
      {"equal", Report(50, 2, 20), Report(50, 2, 20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        CompareOsdWriteResponses(c.a ? &*c.a : nullptr, c.b ? &*c.b : nullptr),
        c.expected);
  }
}

TEST(FileSizeHolderTest, RecordAndReportConversions) {
  pbrpc::OSDWriteResponse out =
      FileSizeRecordToOsdWriteResponse(Record(300, 2, {{100, 1}, {50, 1}}));
  EXPECT_EQ(out.size_in_bytes(), 300);
  EXPECT_EQ(out.truncate_epoch(), 2);
  EXPECT_EQ(out.allocated_size_in_bytes(), 150);
  EXPECT_FALSE(out.has_device_class());

  EXPECT_FALSE(FileSizeRecordToOsdWriteResponse(Record(300, 2, {{0, 0}}))
                   .has_allocated_size_in_bytes());
  EXPECT_FALSE(
      FileSizeRecordToOsdWriteResponse(FileSizeRecord()).has_size_in_bytes());

  pbrpc::OSDWriteResponse in = Report(4096, std::nullopt, 8192);
  FileSizeRecord record = FileSizeRecordFromWriteResponse(in);
  EXPECT_EQ(record.logical_size_in_bytes(), 4096);
  EXPECT_FALSE(record.has_truncate_epoch());
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::HDD);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 8192);
  EXPECT_EQ(FileSizeRecordFromWriteResponse(Report(std::nullopt))
                .allocated_size_record_size(),
            0);
}

TEST(FileSizeHolderTest, MergingReports) {
  HolderOfSize h(1000, false);
  // The first report was taken; older ones are ignored from now on.
  h.holder.UpdateFileSize(Report(500));
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 1000);
  h.holder.UpdateFileSize(Report(5000));
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 5000);
  h.holder.UpdateFileSize(Report(10, 1));
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 10);
  h.holder.UpdateFileSize(Report(99999, 0));
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 10);

  // An empty report on an initialised holder changes nothing but the flag.
  h.holder.UpdateFileSize(Report(std::nullopt), false, true);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 10);
  EXPECT_TRUE(h.holder.last_update_was_truncate());
  h.holder.UpdateFileSize(Report(std::nullopt));
  EXPECT_FALSE(h.holder.last_update_was_truncate());

  // Overwrite takes an older record too.
  h.holder.OverwriteFileSize(Report(3, 0));
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 3);
  EXPECT_EQ(h.holder.GetFileSizeRecord().truncate_epoch(), 0);
}

TEST(FileSizeHolderTest, FirstReportIsTakenWhateverItSays) {
  FileSizeHolder holder(kMiB, "f", false, nullptr, false);
  EXPECT_FALSE(holder.file_size_initialized());
  holder.UpdateFileSize(Report(std::nullopt));
  EXPECT_TRUE(holder.file_size_initialized());
  EXPECT_EQ(holder.GetFileSizeRecord().logical_size_in_bytes(), 0);
  EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(0), 0);
  holder.CommitWrite(0);

  FileSizeHolder other(kMiB, "f", false, nullptr, false);
  other.UpdateFileSize(Report(7, 3));
  EXPECT_EQ(other.GetFileSizeRecord().truncate_epoch(), 3);
}

TEST(FileSizeHolderTest, WarningOfATruncationByAnotherClient) {
  struct Case {
    const char* what;
    bool concurrent_appends;
    bool quiet;
    std::optional<int64_t> old_epoch;
    std::optional<int64_t> new_epoch;
    bool warns;
  };
  const Case cases[] = {
      {"epochs differ", false, false, 1, 2, true},
      {"concurrent appends handled", true, false, 1, 2, false},
      {"caller asked for quiet", false, true, 1, 2, false},
      {"old without epoch", false, false, std::nullopt, 2, false},
      {"same epoch, larger size", false, false, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSizeHolder holder(kMiB, "file-7", c.concurrent_appends, nullptr, false);
    holder.UpdateFileSize(Report(10, c.old_epoch));
    const std::string log = test_support::LoggedBy([&] {
      holder.UpdateFileSize(Report(20, c.new_epoch), c.quiet, false);
    });
    EXPECT_EQ(holder.GetFileSizeRecord().logical_size_in_bytes(), 20);
    EXPECT_EQ(log.find("File file-7 was truncated concurrently! Old size") !=
                  std::string::npos,
              c.warns)
        << log;
  }
}

TEST(FileSizeHolderTest, HostileReportsChangeNothing) {
  const pbrpc::OSDWriteResponse bad[] = {
      Report(-1),
      Report(10, -3),
      Report(10, 1, -4096),
      Report(std::numeric_limits<int64_t>::min()),
  };
  for (const pbrpc::OSDWriteResponse& response : bad) {
    SCOPED_TRACE(response.size_in_bytes());
    HolderOfSize h(4096);
    EXPECT_THROW(h.holder.UpdateFileSize(response), VarneloException);
    EXPECT_THROW(h.holder.OverwriteFileSize(response), VarneloException);
    EXPECT_THROW(h.holder.UpdateAndReportFileSize(response), VarneloException);
    EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 4096);
    EXPECT_TRUE(h.sink.records.empty());

    FileSizeHolder fresh(kMiB, "f", false, nullptr, false);
    EXPECT_THROW(fresh.UpdateFileSize(response), VarneloException);
    EXPECT_FALSE(fresh.file_size_initialized());
  }
}

TEST(FileSizeHolderTest, ObjectOffsetCountsOneObjectMore) {
  HolderOfSize h(3 * kMiB, /*object_offset=*/true);
  EXPECT_EQ(h.holder.MaybeAdjustFileSize().logical_size_in_bytes(), 2 * kMiB);
  EXPECT_EQ(h.holder.GetFileSizeRecord().logical_size_in_bytes(), 3 * kMiB);

  FileSizeRecord zero = Record(0, 1);
  h.holder.MaybeAdjustFileSize(&zero);
  EXPECT_EQ(zero.logical_size_in_bytes(), 0);
  FileSizeRecord impossible = Record(kMiB - 1, 1);
  EXPECT_THROW(h.holder.MaybeAdjustFileSize(&impossible), VarneloException);

  // Such a storage size cannot exist: the report is refused.
  EXPECT_THROW(h.holder.UpdateFileSize(Report(100, 9)), VarneloException);
  EXPECT_EQ(h.holder.GetFileSizeRecord().truncate_epoch(), 0);

  h.holder.UpdateAndReportFileSize(Report(5 * kMiB, 0, 4096));
  ASSERT_EQ(h.sink.records.size(), 1u);
  EXPECT_EQ(h.sink.records[0].logical_size_in_bytes(), 4 * kMiB);
  EXPECT_EQ(
      h.sink.records[0].allocated_size_record(0).allocated_size_in_bytes(),
      4096);

  // Without an offset the reported record goes up unchanged, and it is the
  // report's own record, not the merged one.
  HolderOfSize plain(10 * kMiB);
  plain.holder.UpdateAndReportTruncatedFileSize(Report(kMiB, 0));
  ASSERT_EQ(plain.sink.records.size(), 1u);
  EXPECT_EQ(plain.sink.records[0].logical_size_in_bytes(), kMiB);
  EXPECT_EQ(plain.holder.GetFileSizeRecord().logical_size_in_bytes(),
            10 * kMiB);
  EXPECT_TRUE(plain.holder.last_update_was_truncate());
}

TEST(FileSizeHolderTest, SinkNotification) {
  HolderOfSize h(0);
  h.holder.NotifyFileSizeSink();
  EXPECT_EQ(h.sink.dirty_marks, 1);
  FileSizeHolder without_sink(kMiB, "f", false, nullptr, false);
  without_sink.NotifyFileSizeSink();
  without_sink.ReportFileSize(Report(1));
}

TEST(OperationBarrierTest, ConcurrentOperationsInFlightAreWaitedForOnce) {
  ReaderWriterMutex owner_lock;
  ReferenceCount in_flight;
  in_flight.Increase();
  OperationBarrier barrier(&owner_lock, &in_flight);

  std::atomic<bool> passed{false};
  std::thread truncation([&] {
    barrier.Wait();
    passed = true;
  });
  // Only shows a barrier that did not wait; never fails on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(passed.load());
  in_flight.Decrease();
  truncation.join();
  EXPECT_TRUE(barrier.engaged());

  // Engaged: a new operation in flight no longer holds it up.
  in_flight.Increase();
  barrier.Wait();
  in_flight.Decrease();
}

}  // namespace
}  // namespace varnelo
