// Copyright the libvarnelo authors.

#include "descriptor_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "data_store.h"
#include "gtest/gtest.h"
#include "scarce_descriptors_for_testing.h"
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

// Other users of descriptors may leave the cache fewer than its capacity:
// it then closes files nobody holds to open the next, and fails only when
// it holds none that it could close.
TEST(DescriptorCacheTest, ClosesIdleFilesWhenTheProcessRunsOutOfDescriptors) {
  ScopedTempDir dir;
  DescriptorCache cache(1000);
  const auto path = [&](int i) { return dir.File(std::to_string(i) + ".o"); };
  const ScarceDescriptors scarce(8);
  const int room = ScarceDescriptors::Free();
  ASSERT_GE(room, 8);

  const auto held = cache.Get(path(0), true);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(pwrite(held->get(), "held", 4, 0), 4);
  for (int i = 1; i < 3 * room; ++i) {
    const auto file = cache.Get(path(i), true);
    ASSERT_NE(file, nullptr) << i;
    ASSERT_EQ(pwrite(file->get(), &i, sizeof(i), 0), sizeof(i)) << i;
  }
  EXPECT_LE(cache.size(), static_cast<size_t>(room));
  // The held file stayed open and kept: the same descriptor.
  EXPECT_EQ(cache.Get(path(0), false), held);
  // A file closed for room opens again with what was written through it.
  const auto reopened = cache.Get(path(1), false);
  ASSERT_NE(reopened, nullptr);
  int first = 0;
  ASSERT_EQ(pread(reopened->get(), &first, sizeof(first), 0), sizeof(first));
  EXPECT_EQ(first, 1);

  // Every descriptor held: the next open is a failure, not a crash, and
  // succeeds once a file is let go.
  std::vector<std::shared_ptr<const OpenFile>> all = {held, reopened};
  int next = 3 * room;
  for (; static_cast<int>(all.size()) <= room + 1; ++next) {
    try {
      all.push_back(cache.Get(path(next), true));
    } catch (const DataServiceError&) {
      break;
    }
  }
  EXPECT_LE(static_cast<int>(all.size()), room);
  EXPECT_THROW(cache.Get(path(next), true), DataServiceError);
  all.pop_back();
  EXPECT_NE(cache.Get(path(next), true), nullptr);
}

}  // namespace
}  // namespace descriptor_cache_test
}  // namespace varnelo::cluster
