// Copyright the libvarnelo authors.

#include "posix/posix_helper.h"

#include <fcntl.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "time/sync/time_sync.h"
#include "volume/credentials_cache.h"

// The service still reads the deprecated fields of a setattr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace varnelo {
namespace posix_helper_test {
namespace {

// A mapping of two users and two groups.
std::unique_ptr<CredentialsCache> TwoUsers() {
  return std::make_unique<CredentialsCacheUnix>(
      false, UserMappingFunctions{[](uint32_t uid, bool) {
                                    return uid == 1000 ? std::string("alice")
                                                       : "nobody";
                                  },
                                  [](const std::string& name) {
                                    return name == "alice" ? 1000u : 65534u;
                                  },
                                  [](uint32_t gid, bool) {
                                    return gid == 100 ? std::string("users")
                                                      : "nogroup";
                                  },
                                  [](const std::string& name) {
                                    return name == "users" ? 100u : 65534u;
                                  }});
}

pbrpc::Stat FileStat() {
  pbrpc::Stat stat;
  stat.set_file_id(17);
  pbrpc::PosixAttributes* attrs = stat.mutable_posix_attrs();
  attrs->set_owner("alice");
  attrs->set_group("users");
  attrs->set_mode(0100640);
  attrs->set_nlinks(2);
  attrs->set_rdev(5);
  attrs->set_block_size(131072);
  attrs->set_atime_s(11);
  attrs->set_mtime_s(12);
  attrs->set_ctime_s(13);
  return stat;
}

TEST(ConvertVarneloStatToUnixTest, Fields) {
  auto cache = TwoUsers();
  struct stat st {};
  st.st_dev = 99;
  pbrpc::Stat stat = FileStat();
  stat.mutable_posix_attrs()->set_size(513);
  ConvertVarneloStatToUnix(cache.get(), stat, &st);
  EXPECT_EQ(17u, st.st_ino);
  EXPECT_EQ(99u, st.st_dev);  // not written
  EXPECT_EQ(2u, st.st_nlink);
  EXPECT_EQ(0100640u, st.st_mode);
  EXPECT_EQ(1000u, st.st_uid);
  EXPECT_EQ(100u, st.st_gid);
  EXPECT_EQ(5u, st.st_rdev);
  EXPECT_EQ(513, st.st_size);
  EXPECT_EQ(2, st.st_blocks);
  EXPECT_EQ(131072, st.st_blksize);
  EXPECT_EQ(11, st.st_atim.tv_sec);
  EXPECT_EQ(12, st.st_mtim.tv_sec);
  EXPECT_EQ(13, st.st_ctim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);

  // Without a cache the caller's ids stay.
  struct stat caller {};
  caller.st_uid = 4;
  caller.st_gid = 5;
  ConvertVarneloStatToUnix(nullptr, stat, &caller);
  EXPECT_EQ(4u, caller.st_uid);
  EXPECT_EQ(5u, caller.st_gid);
}

TEST(ConvertVarneloStatToUnixTest, SizesAndBlocks) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    int64_t size;
    int64_t stub_size;
    int64_t read_through_limit;
    std::optional<int64_t> allocated;
    int64_t expected_size;
    int64_t expected_blocks;
  };
  const Case cases[] = {
      {"a stub file", 0, 1000, 0, std::nullopt, 1000, 2},
      {"a read-through limit raises the size", 0, 1000, 5000, std::nullopt,
       5000, 10},
      {"one allocated byte", 4096, 0, 0, 1, 4096, 1},
      {"nothing allocated", 4096, 0, 0, 0, 4096, 0},
      {"512 allocated bytes", 4096, 0, 0, 512, 4096, 1},
      {"513 allocated bytes", 4096, 0, 0, 513, 4096, 2},
      {"513 bytes", 513, 0, 0, std::nullopt, 513, 2},
      // Within 511 of the largest size the rounding sum would overflow.
      {"the largest size", kMax, 0, 0, std::nullopt, kMax, int64_t{1} << 54},
      {"the largest size, nothing allocated", kMax, 0, 0, 0, kMax, 0},
      {"the largest allocation", 0, 0, 0, kMax, 0, int64_t{1} << 54},
      {"one block below the largest allocation", 0, 0, 0, kMax - 511, 0,
       (int64_t{1} << 54) - 1},
      {"510 below the largest allocation", 0, 0, 0, kMax - 510, 0,
       int64_t{1} << 54},
      {"the largest stub", 0, kMax, 0, std::nullopt, kMax, int64_t{1} << 54},
      {"the largest read-through limit", 0, 0, kMax, std::nullopt, kMax,
       int64_t{1} << 54},
      // Negative counts truncate toward zero.
      {"one byte less than nothing", 0, 0, 0, -1, 0, 0},
      {"two blocks less than nothing", 0, 0, 0, -1024, 0, -1},
      {"the smallest allocation", 0, 0, 0, kMin, 0, -(int64_t{1} << 54) + 1},
  };
  for (const Case& c : cases) {
    pbrpc::Stat stat = FileStat();
    stat.mutable_posix_attrs()->set_size(c.size);
    if (c.allocated.has_value())
      stat.mutable_posix_attrs()->set_allocated_bytes(*c.allocated);
    if (c.stub_size != 0 || c.read_through_limit != 0) {
      stat.mutable_system_attrs()->set_remote_file_stub_size(c.stub_size);
      stat.mutable_system_attrs()->set_read_through_limit(c.read_through_limit);
    }
    struct stat st {};
    ConvertVarneloStatToUnix(nullptr, stat, &st);
    EXPECT_EQ(c.expected_size, st.st_size) << c.what;
    EXPECT_EQ(c.expected_blocks, st.st_blocks) << c.what;
  }
}

TEST(ConvertVarneloStatToUnixTest, IncompleteAnswersAreErrors) {
  struct stat st {};
  pbrpc::Stat no_attributes = FileStat();
  no_attributes.clear_posix_attrs();
  EXPECT_THROW(ConvertVarneloStatToUnix(nullptr, no_attributes, &st),
               VarneloException);
  pbrpc::Stat no_id = FileStat();
  no_id.clear_file_id();
  EXPECT_THROW(ConvertVarneloStatToUnix(nullptr, no_id, &st), VarneloException);
}

TEST(ConvertSetattrToStatTest, BitsFillBothFields) {
  auto cache = TwoUsers();
  struct stat values {};
  values.st_mode = 0100600;
  values.st_uid = 1000;
  values.st_gid = 100;
  values.st_atim.tv_sec = 21;
  values.st_mtim.tv_sec = 22;
  values.st_ctim.tv_sec = -1;
  pbrpc::Stat stat;
  uint32_t mask = 0;
  ConvertSetattrToStat(cache.get(), values,
                       kSetattrMode | kSetattrUid | kSetattrGid |
                           kSetattrAtime | kSetattrMtime | kSetattrCtime |
                           kSetattrSize,
                       &stat, &mask);
  EXPECT_EQ(static_cast<uint32_t>(pbrpc::SETATTR_MODE | pbrpc::SETATTR_UID |
                                  pbrpc::SETATTR_GID | pbrpc::SETATTR_ATIME |
                                  pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME),
            mask);
  EXPECT_EQ(0100600u, stat.obsolete_mode());
  EXPECT_EQ(0100600, stat.posix_attrs().mode());
  EXPECT_EQ("alice", stat.obsolete_user_id());
  EXPECT_EQ("alice", stat.posix_attrs().owner());
  EXPECT_EQ("users", stat.posix_attrs().group());
  EXPECT_EQ(21000000000u, stat.obsolete_atime_ns());
  EXPECT_EQ(22, stat.posix_attrs().mtime_s());
  // A negative time: the largest nanosecond count, the seconds as given.
  EXPECT_EQ(18446744073000000000u, stat.obsolete_ctime_ns());
  EXPECT_EQ(-1, stat.posix_attrs().ctime_s());
  EXPECT_FALSE(stat.posix_attrs().has_size());

  // "Now" wins over a given time; only the bits asked for are set.
  pbrpc::Stat now;
  ConvertSetattrToStat(cache.get(), values, kSetattrAtime | kSetattrAtimeNow,
                       &now, &mask);
  EXPECT_EQ(static_cast<uint32_t>(pbrpc::SETATTR_ATIME), mask);
  EXPECT_NEAR(TimeSync::Get()->GetGlobalTimeS(), now.posix_attrs().atime_s(),
              2);
  EXPECT_FALSE(now.posix_attrs().has_mtime_s());
  EXPECT_FALSE(now.posix_attrs().has_mode());
}

TEST(ConvertOpenFlagsToSystemVTest, Flags) {
  struct Case {
    int flags;
    uint32_t expected;
  };
  const Case cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, 1},
      {O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 2 + 256 + 1024},
      {O_WRONLY | O_APPEND | O_TRUNC, 1 + 8 + 512},
      {O_DSYNC, 16},
      {O_SYNC, 16},
      {O_DIRECT | O_LARGEFILE | O_NOFOLLOW, 262144},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ConvertOpenFlagsToSystemV(c.flags))
        << std::hex << c.flags;
  }
}

TEST(ResetToParentEntryTest, MakesDotDot) {
  pbrpc::DirectoryEntry entry;
  entry.set_name("x");
  entry.set_snapshot_version(3);
  entry.mutable_stbuf()->set_file_id(9);
  ResetToParentEntry(&entry);
  EXPECT_EQ("..", entry.name());
  EXPECT_FALSE(entry.has_snapshot_version());
  EXPECT_EQ(0, entry.stbuf().file_id());
  EXPECT_TRUE(entry.stbuf().posix_attrs().has_mode());
  EXPECT_EQ(0, entry.stbuf().posix_attrs().mode());
}

}  // namespace
}  // namespace posix_helper_test
}  // namespace varnelo

#pragma GCC diagnostic pop
