// Copyright the libvarnelo authors.

#include "volume/apply_file_size_to_stat.h"

#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace {

pbrpc::Stat StatOf(int64_t size, int64_t epoch) {
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_size(size);
  stat.mutable_posix_attrs()->set_mtime_s(7);
  stat.mutable_system_attrs()->set_truncate_epoch(epoch);
  return stat;
}

TEST(ApplyFileSizeToStatTest, NewerAnswersReplaceSizeAndEpoch) {
  struct Case {
    const char* what;
    int64_t size;
    int64_t epoch;
    bool with_epoch;
    int64_t expected_size;
    int64_t expected_epoch;
  };
  const Case cases[] = {
      {"newer epoch, smaller size", 10, 3, true, 10, 3},
      {"same epoch, larger size", 200, 2, true, 200, 2},
      {"same epoch, same size", 100, 2, true, 100, 2},
      {"same epoch, smaller size", 10, 2, true, 100, 2},
      {"older epoch", 500, 1, true, 100, 2},
      {"no epoch", 500, 0, false, 100, 2},
  };
  for (const Case& c : cases) {
    pbrpc::Stat stat = StatOf(100, 2);
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(c.size);
    if (c.with_epoch) response.set_truncate_epoch(c.epoch);
    ApplyFileSizeToStat(response, 0, "uuid", &stat);
    EXPECT_EQ(c.expected_size, stat.posix_attrs().size()) << c.what;
    EXPECT_EQ(c.expected_epoch, stat.system_attrs().truncate_epoch()) << c.what;
    EXPECT_EQ(7, stat.posix_attrs().mtime_s()) << c.what;
  }
}

TEST(ApplyFileSizeToStatTest, ModificationTimeAndAllocatedBytes) {
  pbrpc::Stat stat = StatOf(100, 2);
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(300);
  response.set_truncate_epoch(2);
  response.set_allocated_size_in_bytes(4096);
  ApplyFileSizeToStat(response, int64_t{1700000000} * 1000000000 + 999, "uuid",
                      &stat);
  EXPECT_EQ(1700000000, stat.posix_attrs().mtime_s());
  EXPECT_EQ(4096, stat.posix_attrs().allocated_bytes());
}

TEST(ApplyFileSizeToStatTest, StatWithoutAttributesIsRefused) {
  pbrpc::Stat no_system = StatOf(1, 1);
  no_system.clear_system_attrs();
  pbrpc::Stat no_posix = StatOf(1, 1);
  no_posix.clear_posix_attrs();
  for (pbrpc::Stat* stat : {&no_system, &no_posix}) {
    try {
      ApplyFileSizeToStat(pbrpc::OSDWriteResponse(), 0, "uuid-1", stat);
      ADD_FAILURE() << "no exception";
    } catch (const VarneloException& e) {
      EXPECT_EQ(0,
                std::string(e.what()).find(
                    "stat is missing attributes, volume_uuid: uuid-1 stat: "));
    }
  }
}

}  // namespace
}  // namespace varnelo
