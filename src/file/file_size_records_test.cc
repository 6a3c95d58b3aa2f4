// Copyright the libvarnelo authors.
//
// The size record of a Stat, the read-through size of files at external
// locations and the attributes of the synthetic directories.

#include "file/file_size_records.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "time/fake_clock.h"

namespace varnelo {
namespace file_size_records_test {
namespace {

TEST(FileSizeRecordsTest, RecordOfAStatCarriesSizeAndEpochEvenWhenAbsent) {
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_size(4096);
  stat.mutable_system_attrs()->set_truncate_epoch(3);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  MakeFileSizeRecord(&record, stat);
  EXPECT_EQ(record.logical_size_in_bytes(), 4096);
  EXPECT_EQ(record.truncate_epoch(), 3);

  MakeFileSizeRecord(&record, pbrpc::Stat());
  ASSERT_TRUE(record.has_logical_size_in_bytes());
  ASSERT_TRUE(record.has_truncate_epoch());
  EXPECT_EQ(record.logical_size_in_bytes(), 0);
  EXPECT_EQ(record.truncate_epoch(), 0);
}

TEST(FileSizeRecordsTest, ReadThroughLimitOnlyEverRaisesTheSize) {
  struct Case {
    int64_t size;
    int64_t limit;  // -1: none
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {10, 4096, 4096}, {10, 5, 10}, {10, -1, 10}, {0, 0, 0}};
  for (const Case& c : cases) {
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_size(c.size);
    stat.mutable_system_attrs();
    if (c.limit >= 0)
      stat.mutable_system_attrs()->set_read_through_limit(c.limit);
    ApplyReadThroughLimit(&stat);
    EXPECT_EQ(stat.posix_attrs().size(), c.expected)
        << c.size << " " << c.limit;
  }
}

TEST(FileSizeRecordsTest, SyntheticDirectoriesAreOpenDirectoriesOfTheirOwner) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(1700000000);
  pbrpc::Stat root;
  root.mutable_posix_attrs()->set_size(77);  // kept
  SetVirtualRootStat(&root);
  EXPECT_EQ(root.posix_attrs().mode(), 040777);
  EXPECT_EQ(root.posix_attrs().nlinks(), 1);
  EXPECT_EQ(root.posix_attrs().owner(), "varnelo");
  EXPECT_EQ(root.posix_attrs().group(), "nobody");
  EXPECT_EQ(root.file_id(), 1);
  EXPECT_EQ(root.posix_attrs().mtime_s(), 1700000000);
  EXPECT_EQ(root.posix_attrs().ctime_s(), 1700000000);
  EXPECT_EQ(root.posix_attrs().size(), 77);
  FakeClock::Shutdown();

  pbrpc::Stat volume;
  SetVirtualDirectoryStat(&volume);
  EXPECT_EQ(volume.posix_attrs().owner(), "varnelo");
  EXPECT_FALSE(volume.has_file_id());
  pbrpc::Stat nobody;
  SetNobodyDirectoryStat(&nobody);
  EXPECT_EQ(nobody.posix_attrs().owner(), "nobody");
  EXPECT_EQ(nobody.posix_attrs().group(), "nobody");
  EXPECT_EQ(nobody.posix_attrs().mode(), 040777);
}

}  // namespace
}  // namespace file_size_records_test
}  // namespace varnelo
