// Copyright the libvarnelo authors.

#include "descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "data_store.h"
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
  EXPECT_EQ(cache.Get(dir.File("0.o"), false), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  const auto made = cache.Get(dir.File("0.o"), true);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(pwrite(made->get(), "abc", 3, 0), 3);
  // A file that is there opens without being made.
  close(open(dir.File("1.o").c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_NE(cache.Get(dir.File("1.o"), false), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  // Kept: the same descriptor again, one per file.
  EXPECT_EQ(cache.Get(dir.File("0.o"), false), made);

  for (const char* object : {"2", "3", "4"}) {
    ASSERT_NE(cache.Get(dir.File(std::string(object) + ".o"), true), nullptr);
  }
  EXPECT_EQ(cache.size(), 2u);
  // The least recently used went first; the evicted file stays usable to
  // whoever holds it, and opens anew for the next.
  char bytes[3] = {};
  EXPECT_EQ(pread(made->get(), bytes, 3, 0), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  const auto reopened = cache.Get(dir.File("0.o"), false);
  ASSERT_NE(reopened, nullptr);
  EXPECT_NE(reopened, made);
  EXPECT_EQ(InodeOf(reopened->get()), InodeOf(made->get()));
  // A file that is there but cannot be opened is a failure, not a miss.
  ASSERT_EQ(mkdir(dir.File("5.o").c_str(), 0755), 0);
  EXPECT_THROW(cache.Get(dir.File("5.o"), false), DataServiceError);
  EXPECT_THROW(cache.Get(dir.File("5.o"), true), DataServiceError);
  EXPECT_THROW(cache.Get(dir.File("none/6.o"), true), DataServiceError);
}

// A file reached through a pointer of its user's own, marked used, gets
// another round before it closes; the others go in the order of use.
TEST(DescriptorCacheTest, FilesUsedWithoutGetCloseLast) {
  ScopedTempDir dir;
  DescriptorCache cache(2);
  const auto a = cache.Get(dir.File("a"), true);
  const auto b = cache.Get(dir.File("b"), true);
  a->MarkUsed();
  ASSERT_NE(cache.Get(dir.File("c"), true), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get(dir.File("a"), false), a);
  EXPECT_NE(cache.Get(dir.File("b"), false), b);
  // Spared once: unmarked since, it goes in its turn.
  ASSERT_NE(cache.Get(dir.File("d"), true), nullptr);
  EXPECT_NE(cache.Get(dir.File("a"), false), a);
}

TEST(DescriptorCacheTest, ForgottenFilesAreOpenedAnewAtTheirPath) {
  ScopedTempDir dir;
  ASSERT_EQ(mkdir(dir.File("f").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("f2").c_str(), 0755), 0);
  DescriptorCache cache(8);
  const std::string object = dir.File("f/0.o");
  const auto first = cache.Get(object, true);
  const auto sibling = cache.Get(dir.File("f2/0.o"), true);
  ASSERT_NE(first, nullptr);

  // Replaced at the path: forgotten by file, then by directory.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(unlink(object.c_str()), 0);
    close(open(object.c_str(), O_CREAT | O_WRONLY, 0644));
    if (round == 0) {
      cache.Forget(object);
    } else {
      cache.ForgetUnder(dir.File("f"));
    }
    const auto again = cache.Get(object, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(InodeOf(again->get()), InodeAt(object)) << round;
  }
  // Unlinked and forgotten: missing, not the old file.
  ASSERT_EQ(unlink(object.c_str()), 0);
  cache.Forget(object);
  EXPECT_EQ(cache.Get(object, false), nullptr);
  // A directory whose name starts alike keeps its files.
  EXPECT_EQ(cache.Get(dir.File("f2/0.o"), false), sibling);
}

}  // namespace
}  // namespace descriptor_cache_test
}  // namespace varnelo::cluster
