// Copyright the libvarnelo authors.

#include "descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {
namespace descriptor_cache_test {
namespace {

ino_t InodeOf(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

ino_t InodeAt(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(DescriptorCacheTest, OpensMakesAndKeepsAtMostItsCapacity) {
  ScopedTempDir dir;
  DescriptorCache cache(2);
  EXPECT_EQ(cache.Get(dir.File("0.m"), dir.File("0.d"), false), nullptr);
  const auto made = cache.Get(dir.File("0.m"), dir.File("0.d"), true);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(pwrite(made->data.get(), "abc", 3, 0), 3);
  // A table without its data file reads as holes: the data is not ok.
  close(open(dir.File("1.m").c_str(), O_CREAT | O_WRONLY, 0644));
  const auto table_only = cache.Get(dir.File("1.m"), dir.File("1.d"), false);
  ASSERT_NE(table_only, nullptr);
  EXPECT_FALSE(table_only->data.ok());
  EXPECT_EQ(cache.size(), 1u);
  // Kept: the same descriptors again.
  EXPECT_EQ(cache.Get(dir.File("0.m"), dir.File("0.d"), false), made);

  for (const char* object : {"2", "3", "4"}) {
    ASSERT_NE(cache.Get(dir.File(std::string(object) + ".m"),
                        dir.File(std::string(object) + ".d"), true),
              nullptr);
  }
  EXPECT_EQ(cache.size(), 2u);
  // The evicted files stay usable to whoever holds them.
  char bytes[3] = {};
  EXPECT_EQ(pread(made->data.get(), bytes, 3, 0), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
}

TEST(DescriptorCacheTest, ForgottenFilesAreOpenedAnewAtTheirPath) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.File("f").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("f2").c_str(), 0755), 0);
  DescriptorCache cache(8);
  const std::string table = dir.File("f/0.m");
  const auto first = cache.Get(table, dir.File("f/0.d"), true);
  const auto sibling = cache.Get(dir.File("f2/0.m"), dir.File("f2/0.d"), true);
  ASSERT_NE(first, nullptr);

  // Replaced at the path: forgotten by object, then by directory.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(unlink(table.c_str()), 0);
    close(open(table.c_str(), O_CREAT | O_WRONLY, 0644));
    if (round == 0) {
      cache.ForgetObject(table);
    } else {
      cache.ForgetUnder(dir.File("f"));
    }
    const auto again = cache.Get(table, dir.File("f/0.d"), false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(InodeOf(again->table.get()), InodeAt(table)) << round;
  }
  // A directory whose name starts alike keeps its files.
  EXPECT_EQ(cache.Get(dir.File("f2/0.m"), dir.File("f2/0.d"), false), sibling);
}

}  // namespace
}  // namespace descriptor_cache_test
}  // namespace varnelo::cluster
