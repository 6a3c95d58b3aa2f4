// Copyright the libvarnelo authors.

#include "posix/lowlevel_adapter.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/common/read_result.h"
#include "cluster_process.h"
#include "base/exceptions.h"
#include "file/file_handle.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/posix_helper.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace lowlevel_adapter_test {
namespace {

// The test cluster with the volumes "v" and "w" on loopback and the
// calling thread acting as the test's own user.
class LowlevelCluster {
 public:
  LowlevelCluster()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_.path(),
                  "--volume=v:replicated=1", "--volume=w:replicated=1"}) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
  }

  // A started adapter of `volume` ("" for all of them) as client `uuid`.
  std::unique_ptr<LowlevelAdapter> Adapter(
      const std::string& volume, const std::string& uuid,
      const std::string& path_prefix = "") {
    auto options = std::make_unique<FuseOptions>();
    options->registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options->no_timesync = true;
    options->no_metric_pushes = true;
    options->volume_ = volume;
    options->volume_name = volume;
    options->uuid = uuid;
    options->path_prefix_ = path_prefix;
    auto adapter = std::make_unique<LowlevelAdapter>(options.get(), dir::CLIENT,
                                                     LowlevelAdapterOptions{});
    options_.push_back(std::move(options));
    adapter->Start();
    return adapter;
  }
  // A command of the cluster's control input (cluster_process.h).
  void Control(const std::string& command) { cluster_.Control(command); }

 private:
  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  // Outlive the adapters, which are destroyed first by the tests.
  std::vector<std::unique_ptr<FuseOptions>> options_;
};

class LowlevelAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { adapter_ = cluster_.Adapter("v", "client-a"); }
  void TearDown() override { adapter_.reset(); }

  // Creates `name` in the root and answers its inode.
  uint64_t CreateFile(const std::string& name) {
    FileHandle* handle = nullptr;
    struct stat attr {};
    int attr_timeout = 0;
    int entry_timeout = 0;
    int32_t page_cache = 0;
    EXPECT_EQ(
        0, adapter_->create("v", 1, name.c_str(), 0100644, O_RDWR, &handle,
                            &attr, &attr_timeout, &entry_timeout, &page_cache));
    if (handle != nullptr) {
      EXPECT_EQ(0, adapter_->release(&handle));
    }
    return attr.st_ino;
  }
  int Lookup(const std::string& name, struct stat* attr) {
    int attr_timeout = 0;
    int entry_timeout = 0;
    return adapter_->lookup("v", 1, name.c_str(), attr, nullptr, &attr_timeout,
                            &entry_timeout);
  }
  int Getattr(uint64_t inode, struct stat* attr) {
    int attr_timeout = 0;
    return adapter_->getattr("v", inode, attr, &attr_timeout, nullptr);
  }

  LowlevelCluster cluster_;
  std::unique_ptr<LowlevelAdapter> adapter_;
};

TEST_F(LowlevelAdapterTest, LookupCountsFollowTheKernel) {
  const int64_t entries = adapter_->lookup_count_entries();
  adapter_->increment_lookup_count("a", 5, 1);
  adapter_->increment_lookup_count("a", 5, 2);
  adapter_->increment_lookup_count("b", 5, 7);
  adapter_->increment_lookup_count("", 5, 4);
  EXPECT_EQ(3u, adapter_->get_lookup_count("a", 5));
  EXPECT_EQ(7u, adapter_->get_lookup_count("b", 5));
  EXPECT_EQ(4u, adapter_->get_lookup_count("", 5));
  EXPECT_EQ(entries + 3, adapter_->lookup_count_entries());
  EXPECT_EQ(1u, adapter_->decrement_lookup_count("a", 5, 2));
  EXPECT_EQ(0u, adapter_->decrement_lookup_count("a", 5, 1));
  EXPECT_EQ(0u, adapter_->get_lookup_count("a", 5));
  // More forgotten than counted: repaired to 0, the entry goes.
  EXPECT_EQ(0u, adapter_->decrement_lookup_count("b", 5, 9));
  EXPECT_EQ(0u, adapter_->decrement_lookup_count("never", 42, 1));
  EXPECT_EQ(0, adapter_->forget_multi({{4, 5, ""}}));
  EXPECT_EQ(entries, adapter_->lookup_count_entries());
}

TEST_F(LowlevelAdapterTest, KernelNamesThatNameNoEntryNeverReachTheService) {
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  struct Case {
    const char* name;
    int create_errno;
    int remove_errno;
  };
  const std::string too_long(NAME_MAX + 1, 'n');
  for (const Case& c : {Case{"", EINVAL, EINVAL}, Case{".", EEXIST, EINVAL},
                        Case{"..", EEXIST, EINVAL}, Case{"a/b", EINVAL, EINVAL},
                        Case{too_long.c_str(), ENAMETOOLONG, ENAMETOOLONG}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-c.create_errno, adapter_->mkdir("v", 1, c.name, 0755, &attr,
                                               &attr_timeout, &entry_timeout));
    EXPECT_EQ(-c.create_errno,
              adapter_->symlink("x", "v", 1, c.name, &attr, &attr_timeout,
                                &entry_timeout));
    EXPECT_EQ(-c.create_errno,
              adapter_->mknod("v", 1, c.name, 0100644, 0, &attr, &attr_timeout,
                              &entry_timeout));
    EXPECT_EQ(-c.remove_errno, adapter_->unlink("v", 1, c.name));
    EXPECT_EQ(-c.remove_errno, adapter_->rmdir("v", 1, c.name));
    EXPECT_EQ(-c.remove_errno, adapter_->rename("v", 1, c.name, 1, "target"));
  }
  EXPECT_EQ(-ENAMETOOLONG, Lookup(too_long, &attr));
  FileHandle* handle = nullptr;
  int32_t page_cache = 0;
  EXPECT_EQ(
      -ENAMETOOLONG,
      adapter_->create("v", 1, too_long.c_str(), 0100644, O_RDWR, &handle,
                       &attr, &attr_timeout, &entry_timeout, &page_cache));
  EXPECT_EQ(nullptr, handle);
  const uint64_t file = CreateFile("file");
  EXPECT_EQ(-ENAMETOOLONG, adapter_->link("v", file, 1, too_long.c_str(), &attr,
                                          &attr_timeout, &entry_timeout));
  EXPECT_EQ(-ENAMETOOLONG,
            adapter_->rename("v", 1, "file", 1, too_long.c_str()));
  EXPECT_EQ(0, adapter_->mkdir("v", 1, std::string(NAME_MAX, 'n').c_str(), 0755,
                               &attr, &attr_timeout, &entry_timeout));
  EXPECT_EQ(-EEXIST, adapter_->link("v", file, 1, "..", &attr, &attr_timeout,
                                    &entry_timeout));
  EXPECT_EQ(-EINVAL, adapter_->rename("v", 1, "file", 1, ".."));
  EXPECT_EQ(-ENOENT, Lookup("target", &attr));
  EXPECT_EQ(0, Lookup("file", &attr));
}

TEST_F(LowlevelAdapterTest, EntriesAreCreatedLinkedAndRead) {
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  ASSERT_EQ(0, adapter_->mkdir("v", 1, "dir", 0750, &attr, &attr_timeout,
                               &entry_timeout));
  EXPECT_TRUE(S_ISDIR(attr.st_mode));
  const uint64_t dir = attr.st_ino;
  ASSERT_EQ(0, adapter_->symlink("abc", "v", dir, "link", &attr, &attr_timeout,
                                 &entry_timeout));
  char* target = nullptr;
  ASSERT_EQ(0, adapter_->readlink("v", attr.st_ino, &target));
  ASSERT_NE(nullptr, target);
  EXPECT_EQ(0, std::memcmp(target, "abc", 4));
  std::free(target);

  ASSERT_EQ(0, adapter_->mknod("v", dir, "node", 0100600, 0, &attr,
                               &attr_timeout, &entry_timeout));
  const uint64_t node = attr.st_ino;
  ASSERT_EQ(0, adapter_->link("v", node, 1, "second", &attr, &attr_timeout,
                              &entry_timeout));
  EXPECT_EQ(node, attr.st_ino);
  EXPECT_EQ(2u, attr.st_nlink);
  ASSERT_EQ(0, adapter_->rename("v", dir, "node", 1, "moved"));
  ASSERT_EQ(0, Lookup("moved", &attr));
  EXPECT_EQ(node, attr.st_ino);

  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(0, adapter_->opendir("v", 1, &handle));
  std::multiset<std::string> names;
  bool completed = false;
  ASSERT_EQ(0, adapter_->readdir(
                   "v", 1, 0, handle,
                   [&](const std::string& name, const std::string*,
                       const struct stat&, int64_t, int64_t, int64_t, int64_t) {
                     names.insert(name);
                     return true;
                   },
                   &completed));
  EXPECT_TRUE(completed);
  EXPECT_EQ(0, adapter_->releasedir(&handle));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ((std::multiset<std::string>{".", "..", "dir", "second", "moved"}),
            names)
      << "a volume's root lists one \"..\"";
}

TEST_F(LowlevelAdapterTest,
       EnoentOfAnInodeTheKernelHoldsIsStaleAndRevalidated) {
  // A chmod always asks the metadata service, which no longer knows the
  // removed file.
  const auto chmod = [this](uint64_t inode, struct stat* attr) {
    attr->st_mode = 0100600;
    int attr_timeout = 0;
    return adapter_->setattr("v", inode, attr, kSetattrMode, false, nullptr,
                             &attr_timeout);
  };
  struct stat attr {};
  const uint64_t gone = CreateFile("gone");
  ASSERT_EQ(0, adapter_->unlink("v", 1, "gone"));
  // Not held by the kernel: absent.
  EXPECT_EQ(-ENOENT, chmod(gone, &attr));

  const int64_t stale = StaleFilehandleOpsMetric()->Get();
  const int64_t failures = InodeRevalidationFailureMetric()->Get();
  std::vector<uint64_t> invalidated;
  adapter_->SetInvalidateInodeCallback(
      [&](uint64_t inode) { invalidated.push_back(inode); });
  adapter_->increment_lookup_count("v", gone, 1);
  EXPECT_EQ(-ESTALE, chmod(gone, &attr));
  EXPECT_EQ(stale + 1, StaleFilehandleOpsMetric()->Get());
  EXPECT_EQ(failures + 1, InodeRevalidationFailureMetric()->Get());
  EXPECT_EQ(std::vector<uint64_t>{gone}, invalidated);
  // Names are not stale: removal by a parent the kernel holds stays ENOENT.
  adapter_->increment_lookup_count("v", 1, 1);
  EXPECT_EQ(-ENOENT, adapter_->unlink("v", 1, "gone"));

  // Another client replaces the file: the old inode is revalidated to the
  // new file under the same name, and the operation runs once more there.
  const uint64_t old_file = CreateFile("replaced");
  adapter_->increment_lookup_count("v", old_file, 1);
  std::unique_ptr<LowlevelAdapter> other = cluster_.Adapter("v", "client-b");
  ASSERT_EQ(0, other->unlink("v", 1, "replaced"));
  FileHandle* handle = nullptr;
  int attr_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache = 0;
  ASSERT_EQ(0,
            other->create("v", 1, "replaced", 0100644, O_RDWR, &handle, &attr,
                          &attr_timeout, &entry_timeout, &page_cache));
  const uint64_t new_file = attr.st_ino;
  ASSERT_EQ(0, other->release(&handle));
  ASSERT_NE(old_file, new_file);
  std::vector<std::pair<uint64_t, std::string>> entries;
  adapter_->SetInvalidateEntryCallback(
      [&](uint64_t parent, const std::string& name) {
        entries.emplace_back(parent, name);
      });
  const int64_t revalidations = InodeRevalidationMetric()->Get();
  EXPECT_EQ(0, chmod(old_file, &attr));
  EXPECT_EQ(new_file, attr.st_ino);
  EXPECT_EQ(0100600u, attr.st_mode);
  EXPECT_EQ(revalidations + 1, InodeRevalidationMetric()->Get());
  EXPECT_EQ((std::vector<std::pair<uint64_t, std::string>>{{1, "replaced"}}),
            entries);
  other.reset();
}

TEST_F(LowlevelAdapterTest, FallocateServesOnlyItsThreeModes) {
  struct stat attr {};
  FileHandle* handle = nullptr;
  int attr_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache = 0;
  ASSERT_EQ(0,
            adapter_->create("v", 1, "space", 0100644, O_RDWR, &handle, &attr,
                             &attr_timeout, &entry_timeout, &page_cache));
  const uint64_t inode = attr.st_ino;
  ASSERT_EQ(4096, adapter_->write(std::string(4096, 'a').data(), 4096, 0,
                                  handle, true, false, {}));
  struct Case {
    int mode;
    int result;
    int64_t size_after;
  };
  for (const Case& c :
       {Case{FALLOC_FL_KEEP_SIZE, 0, 4096},
        Case{FALLOC_FL_PUNCH_HOLE, -EOPNOTSUPP, 4096},
        Case{FALLOC_FL_COLLAPSE_RANGE, -EOPNOTSUPP, 4096},
        Case{FALLOC_FL_ZERO_RANGE, -EOPNOTSUPP, 4096},
        Case{FALLOC_FL_INSERT_RANGE, -EOPNOTSUPP, 4096},
        Case{FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096},
        Case{0, 0, 10000}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.result, adapter_->fallocate(handle, c.mode, 1000, 9000));
    ASSERT_EQ(0, adapter_->flush(handle, 0));
    ASSERT_EQ(0, Getattr(inode, &attr));
    EXPECT_EQ(c.size_after, attr.st_size);
  }
  // The hole reads as zeros, the rest as written.
  std::vector<char> data(4096);
  ReadResultCollector collector(4096, data.data());
  ASSERT_EQ(4096, adapter_->read(collector.root_view(), 4096, 0, handle));
  EXPECT_EQ(std::string(1000, 'a'), std::string(data.data(), 1000));
  EXPECT_EQ(std::string(3096, '\0'), std::string(data.data() + 1000, 3096));
  EXPECT_EQ(0, adapter_->release(&handle));
}

// A caller's missing handle, buffer or out argument fails that call;
// the process and the open handles go on.
TEST_F(LowlevelAdapterTest, MissingArgumentsFailTheCallAlone) {
  struct stat attr {};
  FileHandle* file = nullptr;
  int attr_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache = 0;
  ASSERT_EQ(0, adapter_->create("v", 1, "args", 0100644, O_RDWR, &file, &attr,
                                &attr_timeout, &entry_timeout, &page_cache));
  const uint64_t inode = attr.st_ino;
  DirectoryHandle* directory = nullptr;
  ASSERT_EQ(0, adapter_->opendir("v", 1, &directory));
  char byte = 'x';
  ReadResultCollector collector(1, &byte);
  FileHandle* no_file = nullptr;
  DirectoryHandle* no_directory = nullptr;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  bool completed = false;
  const LowlevelFillFunction filler = [](const std::string&, const std::string*,
                                         const struct stat&, int64_t, int64_t,
                                         int64_t, int64_t) { return true; };
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t want;
  };
  const Case cases[] = {
      {"read without a result",
       [&] { return adapter_->read(nullptr, 1, 0, file); }, -EFAULT},
      {"read without a handle",
       [&] { return adapter_->read(collector.root_view(), 1, 0, nullptr); },
       -EBADF},
      {"write without data",
       [&] { return adapter_->write(nullptr, 1, 0, file, false, false, {}); },
       -EFAULT},
      {"write without a handle",
       [&] { return adapter_->write(&byte, 1, 0, nullptr, false, false, {}); },
       -EBADF},
      {"flush without a handle", [&] { return adapter_->flush(nullptr, 1); },
       -EBADF},
      {"fsync without a handle",
       [&] { return adapter_->fsync(nullptr, false); }, -EBADF},
      {"fallocate without a handle",
       [&] { return adapter_->fallocate(nullptr, 0, 0, 1); }, -EBADF},
      {"release without a pointer", [&] { return adapter_->release(nullptr); },
       -EFAULT},
      {"release without a handle", [&] { return adapter_->release(&no_file); },
       -EBADF},
      {"release of a lock owner without a handle",
       [&] { return adapter_->release_with_lock_owner(&no_file, 7); }, -EBADF},
      {"release of a lock owner without a pointer",
       [&] { return adapter_->release_with_lock_owner(nullptr, 7); }, -EFAULT},
      {"ftruncate without a handle",
       [&] {
         return adapter_->ftruncate("v", inode, false, &attr, nullptr,
                                    &attr_timeout);
       },
       -EBADF},
      {"ftruncate without attributes",
       [&] {
         return adapter_->ftruncate("v", inode, false, nullptr, file,
                                    &attr_timeout);
       },
       -EFAULT},
      {"truncate without attributes",
       [&] {
         return adapter_->truncate("v", inode, false, nullptr, &attr_timeout);
       },
       -EFAULT},
      {"getattr without attributes",
       [&] {
         return adapter_->getattr("v", inode, nullptr, &attr_timeout, nullptr);
       },
       -EFAULT},
      {"getattr without a time-out",
       [&] { return adapter_->getattr("v", inode, &attr, nullptr, nullptr); },
       -EFAULT},
      {"lock without a handle",
       [&] { return adapter_->lock(inode, nullptr, F_SETLK, &lock, 7); },
       -EBADF},
      {"lock without a record",
       [&] { return adapter_->lock(inode, file, F_GETLK, nullptr, 7); },
       -EFAULT},
      {"readdir without a handle",
       [&] {
         return adapter_->readdir("v", 1, 0, nullptr, filler, &completed);
       },
       -EBADF},
      {"readdir without a filler",
       [&] { return adapter_->readdir("v", 1, 0, directory, {}, &completed); },
       -EFAULT},
      {"readdir without a completion flag",
       [&] { return adapter_->readdir("v", 1, 0, directory, filler, nullptr); },
       -EFAULT},
      {"getxattr without a name",
       [&] { return adapter_->getxattr("v", inode, nullptr, nullptr, 0); },
       -EFAULT},
      {"setxattr without a name",
       [&] { return adapter_->setxattr("v", inode, nullptr, &byte, 1, 0); },
       -EFAULT},
      {"setxattr without a value",
       [&] { return adapter_->setxattr("v", inode, "user.a", nullptr, 1, 0); },
       -EFAULT},
      {"setxattr of a value larger than any",
       [&] {
         return adapter_->setxattr("v", inode, "user.a", &byte, SIZE_MAX, 0);
       },
       -E2BIG},
      {"removexattr without a name",
       [&] { return adapter_->removexattr("v", inode, nullptr); }, -EFAULT},
      {"releasedir without a pointer",
       [&] { return adapter_->releasedir(nullptr); }, -EBADF},
      {"releasedir without a handle",
       [&] { return adapter_->releasedir(&no_directory); }, -EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.call());
  }
  // The handles still serve.
  EXPECT_EQ(1, adapter_->write(&byte, 1, 0, file, false, false, {}));
  EXPECT_EQ(0, adapter_->release(&file));
  EXPECT_EQ(0, adapter_->releasedir(&directory));
}

TEST_F(LowlevelAdapterTest,
       LocksCompareTheGlobalOwnerAndRefuseWhatTheyCannotServe) {
  struct stat attr {};
  FileHandle* mine = nullptr;
  int attr_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache = 0;
  ASSERT_EQ(0, adapter_->create("v", 1, "locked", 0100644, O_RDWR, &mine, &attr,
                                &attr_timeout, &entry_timeout, &page_cache));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  ASSERT_EQ(0, adapter_->lock(attr.st_ino, mine, F_SETLK, &lock, 7));
  struct flock probe = lock;
  ASSERT_EQ(0, adapter_->lock(attr.st_ino, mine, F_GETLK, &probe, 7));
  EXPECT_EQ(F_UNLCK, probe.l_type);

  // Another client whose caller has the same owner number 7.
  std::unique_ptr<LowlevelAdapter> other = cluster_.Adapter("v", "client-b");
  FileHandle* theirs = nullptr;
  ASSERT_EQ(0, other->open("v", attr.st_ino, O_RDWR, &theirs, nullptr,
                           &attr_timeout, &page_cache, LowlevelOpenOptions{}));
  probe = lock;
  probe.l_start = 100;
  probe.l_len = 10;
  ASSERT_EQ(0, other->lock(attr.st_ino, theirs, F_GETLK, &probe, 7));
  EXPECT_EQ(F_WRLCK, probe.l_type);
  EXPECT_EQ(0, probe.l_start);
  EXPECT_EQ(0, probe.l_len) << "a lock to the end of the file";

  struct Case {
    short type;
    short whence;
    off_t length;
    int command;
    int result;
  };
  for (const Case& c : {Case{F_RDLCK, SEEK_CUR, 10, F_SETLK, -EINVAL},
                        Case{F_RDLCK, SEEK_END, 10, F_GETLK, -EINVAL},
                        Case{F_RDLCK, SEEK_SET, -2, F_SETLK, -EINVAL},
                        Case{3, SEEK_SET, 10, F_SETLK, -EIO},
                        Case{F_RDLCK, SEEK_SET, 10, 8, 0}}) {
    struct flock request {};
    request.l_type = c.type;
    request.l_whence = c.whence;
    request.l_len = c.length;
    EXPECT_EQ(c.result,
              other->lock(attr.st_ino, theirs, c.command, &request, 8));
  }
  EXPECT_EQ(0, other->release(&theirs));
  EXPECT_EQ(0, adapter_->release_with_lock_owner(&mine, 7));
  other.reset();
}

TEST_F(LowlevelAdapterTest, ASubDirectoryMountStandsBehindTheKernelsRoot) {
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  ASSERT_EQ(0, adapter_->mkdir("v", 1, "sub", 0755, &attr, &attr_timeout,
                               &entry_timeout));
  const uint64_t sub = attr.st_ino;
  ASSERT_EQ(0, adapter_->mkdir("v", sub, "inner", 0700, &attr, &attr_timeout,
                               &entry_timeout));
  const uint64_t inner = attr.st_ino;

  std::unique_ptr<LowlevelAdapter> mounted =
      cluster_.Adapter("v", "client-s", "/sub");
  EXPECT_EQ(sub, mounted->root_inode());
  ASSERT_EQ(0, mounted->lookup("v", 1, "inner", &attr, nullptr, &attr_timeout,
                               &entry_timeout));
  EXPECT_EQ(inner, attr.st_ino);
  ASSERT_EQ(0, mounted->getattr("v", 1, &attr, &attr_timeout, nullptr));
  EXPECT_EQ(1u, attr.st_ino) << "the mounted directory is the kernel's root";
  attr.st_mode = 0711;
  ASSERT_EQ(0, mounted->setattr("v", 1, &attr, kSetattrMode, false, nullptr,
                                &attr_timeout));
  EXPECT_EQ(1u, attr.st_ino);
  mounted.reset();
  // A client without cached attributes sees the change on the directory.
  std::unique_ptr<LowlevelAdapter> fresh = cluster_.Adapter("v", "client-u");
  ASSERT_EQ(0, fresh->getattr("v", sub, &attr, &attr_timeout, nullptr));
  EXPECT_EQ(040711u, attr.st_mode);
  ASSERT_EQ(0, fresh->getattr("v", 1, &attr, &attr_timeout, nullptr));
  EXPECT_NE(040711u, attr.st_mode);
  fresh.reset();

  EXPECT_THROW(cluster_.Adapter("v", "client-t", "/missing"), VarneloException);
}

TEST_F(LowlevelAdapterTest, HostileAclValuesAndOffsetsAreRefused) {
  const uint64_t file = CreateFile("acl");
  // The kernel's ACL format: a 4-byte version 2, then 8-byte entries of
  // tag, permissions and id.
  const auto entry = [](uint16_t tag, uint16_t permissions, uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &permissions, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  const std::string version("\x02\0\0\0", 4);
  const std::string minimal = version + entry(0x01, 6, UINT32_MAX) +
                              entry(0x04, 4, UINT32_MAX) +
                              entry(0x20, 4, UINT32_MAX);
  for (const std::string& value :
       {std::string(), std::string("\x02\0", 2), version + "\x01\0\x06",
        minimal.substr(0, 13), std::string("\x07\0\0\0", 4) + minimal.substr(4),
        version + entry(0x02, 4, UINT32_MAX) + minimal.substr(4)}) {
    SCOPED_TRACE(value.size());
    const int result = adapter_->setxattr("v", file, "system.posix_acl_access",
                                          value.data(), value.size(), 0);
    EXPECT_LT(result, 0);
  }
  struct stat attr {};
  int attr_timeout = 0;
  ASSERT_EQ(0, adapter_->getattr("v", file, &attr, &attr_timeout, nullptr));
  EXPECT_EQ(0100644u, attr.st_mode) << "no refused value changed the mode";
  ASSERT_EQ(0, adapter_->setxattr("v", file, "system.posix_acl_access",
                                  minimal.data(), minimal.size(), 0));
  ASSERT_EQ(0, adapter_->getattr("v", file, &attr, &attr_timeout, nullptr));
  EXPECT_EQ(0100644u, attr.st_mode);

  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(0, adapter_->opendir("v", 1, &handle));
  bool completed = true;
  EXPECT_EQ(-EINVAL,
            adapter_->readdir(
                "v", 1, -1, handle,
                [](const std::string&, const std::string*, const struct stat&,
                   int64_t, int64_t, int64_t, int64_t) { return true; },
                &completed));
  EXPECT_FALSE(completed);
  EXPECT_EQ(0, adapter_->releasedir(&handle));
}

class LowlevelMultiVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { adapter_ = cluster_.Adapter("", "client-m"); }
  void TearDown() override { adapter_.reset(); }

  int LookupInRoot(const std::string& name, struct stat* attr) {
    int attr_timeout = 0;
    int entry_timeout = 0;
    return adapter_->lookup("", 1, name.c_str(), attr, nullptr, &attr_timeout,
                            &entry_timeout);
  }

  LowlevelCluster cluster_;
  std::unique_ptr<LowlevelAdapter> adapter_;
};

TEST_F(LowlevelMultiVolumeTest, AVolumeNotOpenReadsAsItsRootAfterOpeningIt) {
  std::vector<uint64_t> invalidated;
  adapter_->SetInvalidateInodeCallback(
      [&](uint64_t inode) { invalidated.push_back(inode); });
  struct stat root {};
  int attr_timeout = 0;
  ASSERT_EQ(0, adapter_->getattr("", 1, &root, &attr_timeout, nullptr));
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  EXPECT_EQ(1u, root.st_ino);

  struct stat w {};
  ASSERT_EQ(0, LookupInRoot("w", &w));
  EXPECT_NE(1u, w.st_ino);
  EXPECT_EQ(0u, w.st_uid) << "the volume root's owner, never nobody";
  EXPECT_EQ(std::vector<uint64_t>{w.st_ino}, invalidated) << "opened once";
  struct stat again {};
  ASSERT_EQ(0, adapter_->getattr("", w.st_ino, &again, &attr_timeout, nullptr));
  EXPECT_EQ(w.st_ino, again.st_ino);
  EXPECT_EQ(w.st_mode, again.st_mode);
  EXPECT_EQ(1u, invalidated.size());
}

TEST_F(LowlevelMultiVolumeTest, TheRootRefusesWhatNoVolumeServes) {
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  FileHandle* handle = nullptr;
  int32_t page_cache = 0;
  EXPECT_EQ(-EPERM,
            adapter_->open("", 1, O_RDONLY, &handle, nullptr, &attr_timeout,
                           &page_cache, LowlevelOpenOptions{}));
  EXPECT_EQ(-EPERM,
            adapter_->create("", 1, "f", 0100644, O_RDWR, &handle, &attr,
                             &attr_timeout, &entry_timeout, &page_cache));
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(-EEXIST, adapter_->mkdir("", 1, "w", 0755, &attr, &attr_timeout,
                                     &entry_timeout));
  EXPECT_EQ(-EPERM, adapter_->mkdir("", 1, "new", 0755, &attr, &attr_timeout,
                                    &entry_timeout));
  EXPECT_EQ(-EPERM, adapter_->unlink("", 1, "v"));
  EXPECT_EQ(0, adapter_->decrement_lookup_count("", 1, 5) == 1 ? 0 : 1)
      << "forgets of the root change nothing";

  struct stat v {};
  struct stat w {};
  ASSERT_EQ(0, LookupInRoot("v", &v));
  ASSERT_EQ(0, LookupInRoot("w", &w));
  ASSERT_EQ(0, adapter_->mkdir("", v.st_ino, "d", 0755, &attr, &attr_timeout,
                               &entry_timeout));
  EXPECT_EQ(-EXDEV, adapter_->rename("", v.st_ino, "d", w.st_ino, "d"));
  EXPECT_EQ(-EXDEV, adapter_->link("", attr.st_ino, w.st_ino, "d2", &attr,
                                   &attr_timeout, &entry_timeout));

  DirectoryHandle* listing = nullptr;
  ASSERT_EQ(0, adapter_->opendir("", 1, &listing));
  std::set<std::string> names;
  bool completed = false;
  ASSERT_EQ(
      0, adapter_->readdir(
             "", 1, 0, listing,
             [&](const std::string& name, const std::string*,
                 const struct stat& entry, int64_t, int64_t, int64_t, int64_t) {
               names.insert(name);
               if (name == "v") {
                 EXPECT_EQ(v.st_ino, entry.st_ino);
               }
               return true;
             },
             &completed));
  EXPECT_EQ((std::set<std::string>{".", "..", "v", "w"}), names);
  EXPECT_EQ(0, adapter_->releasedir(&listing));
}

// In a multi-volume mount each snapshot of a volume lies in inode numbers
// of its own: its entries are found below its root as they were when it
// was taken, and a cut by inode of its file is refused and cuts nothing,
// neither the snapshot's version nor the live file.
TEST_F(LowlevelMultiVolumeTest, SnapshotsLieInPartitionsOfTheirOwn) {
  struct stat v {};
  ASSERT_EQ(0, LookupInRoot("v", &v));
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  FileHandle* handle = nullptr;
  int32_t page_cache = 0;
  ASSERT_EQ(0,
            adapter_->create("", v.st_ino, "f", 0100644, O_RDWR, &handle, &attr,
                             &attr_timeout, &entry_timeout, &page_cache));
  const uint64_t live = attr.st_ino;
  std::string original(6000, '\0');
  for (size_t i = 0; i < original.size(); ++i) {
    original[i] = static_cast<char>(i * 7 + i / 256);
  }
  ASSERT_EQ(static_cast<int64_t>(original.size()),
            adapter_->write(original.data(), original.size(), 0, handle, true,
                            false, {}));
  ASSERT_EQ(0, adapter_->release(&handle));
  cluster_.Control("metadata-snapshot v s1");

  const auto lookup = [&](uint64_t parent, const char* name,
                          struct stat* found) {
    return adapter_->lookup("", parent, name, found, nullptr, &attr_timeout,
                            &entry_timeout);
  };
  struct stat directory {};
  struct stat snapshot {};
  struct stat in_snapshot {};
  ASSERT_EQ(0, lookup(v.st_ino, ".snapshots", &directory));
  ASSERT_EQ(0, lookup(directory.st_ino, "s1", &snapshot));
  EXPECT_TRUE(S_ISDIR(snapshot.st_mode));
  ASSERT_EQ(0, lookup(snapshot.st_ino, "f", &in_snapshot));
  EXPECT_NE(live, in_snapshot.st_ino);
  EXPECT_EQ(static_cast<off_t>(original.size()), in_snapshot.st_size);
  // Names cross neither into the snapshot nor out of it.
  EXPECT_EQ(-EXDEV, adapter_->rename("", v.st_ino, "f", snapshot.st_ino, "g"));

  struct stat cut {};
  cut.st_size = 10;
  EXPECT_EQ(-EROFS, adapter_->truncate("", in_snapshot.st_ino, false, &cut,
                                       &attr_timeout));

  // Both versions read back whole.
  for (const uint64_t inode : {in_snapshot.st_ino, live}) {
    SCOPED_TRACE(inode == live ? "live" : "snapshot");
    ASSERT_EQ(0,
              adapter_->open("", inode, O_RDONLY, &handle, &attr, &attr_timeout,
                             &page_cache, LowlevelOpenOptions{}));
    std::vector<char> data(original.size() + 100);
    ReadResultCollector collector(data.size(), data.data());
    EXPECT_EQ(static_cast<int>(original.size()),
              adapter_->read(collector.root_view(), data.size(), 0, handle));
    EXPECT_TRUE(std::string(data.data(), original.size()) == original)
        << "the bytes differ";
    EXPECT_EQ(0, adapter_->release(&handle));
  }
}

// The readdir metrics are found by these names and read by these texts on
// the metrics pages.
TEST(LowlevelAdapterRegistrationsTest, ReaddirMetricsCarryTheirHelpTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/client/readdir/size",
       "The number of entries the upper layer fetched by one readdir call"},
      {"/client/readdir/backward_seek",
       "Number of times the upper layer continued reading from a lower offset"},
      {"/client/readdir/forward_seek",
       "Number of times the upper layer continued reading from a higher "
       "offset"},
  };
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  for (const auto& [name, help] : cases) {
    auto it = metrics.find(name);
    ASSERT_NE(it, metrics.end()) << name << " is not registered";
    EXPECT_EQ(it->second->description(), help) << name;
  }
  EXPECT_EQ((std::vector<int64_t>{0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}),
            ReaddirSizeMetric()->bounds());
}

// Each readdir call records how many entries the bridge took from it: a
// listing of five entries read two at a time gives 2, 2 and 1, and a call
// past the end 0.
TEST_F(LowlevelAdapterTest, ReaddirRecordsTheEntriesEachCallHandedOver) {
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  ASSERT_EQ(0, adapter_->mkdir("v", 1, "listed", 0755, &attr, &attr_timeout,
                               &entry_timeout));
  const uint64_t dir = attr.st_ino;
  for (const char* name : {"a", "b", "c"}) {
    FileHandle* handle = nullptr;
    int32_t page_cache = 0;
    ASSERT_EQ(0,
              adapter_->create("v", dir, name, 0100644, O_RDWR, &handle, &attr,
                               &attr_timeout, &entry_timeout, &page_cache));
    ASSERT_EQ(0, adapter_->release(&handle));
  }
  HistogramMetric* size = ReaddirSizeMetric();
  DirectoryHandle* listing = nullptr;
  ASSERT_EQ(0, adapter_->opendir("v", dir, &listing));
  int64_t offset = 0;
  bool completed = false;
  for (const int64_t expected : {2, 2, 1, 0}) {
    SCOPED_TRACE("from offset " + std::to_string(offset));
    const int64_t in_bucket = size->BucketCount(size->BucketOf(expected));
    const int64_t sum = size->Sum();
    int64_t taken = 0;
    ASSERT_EQ(
        0, adapter_->readdir(
               "v", dir, offset, listing,
               [&](const std::string&, const std::string*, const struct stat&,
                   int64_t, int64_t entry_offset, int64_t, int64_t) {
                 if (taken == 2) return false;
                 ++taken;
                 offset = entry_offset + 1;
                 return true;
               },
               &completed));
    EXPECT_EQ(expected, taken);
    EXPECT_EQ(in_bucket + 1, size->BucketCount(size->BucketOf(expected)));
    EXPECT_EQ(sum + expected, size->Sum());
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(0, adapter_->releasedir(&listing));
}

TEST_F(LowlevelAdapterTest, InodeFlagIoctlsReadAndSetTheImmutableFlag) {
  const uint64_t inode = CreateFile("flags");
  int word = -1;
  EXPECT_EQ(0, adapter_->ioctl("v", inode, FS_IOC_GETFLAGS, 0, nullptr, &word,
                               0, sizeof(word)));
  EXPECT_EQ(0, word);
  const int immutable = FS_IMMUTABLE_FL;
  EXPECT_EQ(0, adapter_->ioctl("v", inode, FS_IOC_SETFLAGS, 0, &immutable,
                               nullptr, sizeof(immutable), 0));
  struct fsxattr attributes {};
  EXPECT_EQ(0, adapter_->ioctl("v", inode, FS_IOC_FSGETXATTR, 0, nullptr,
                               &attributes, 0, sizeof(attributes)));
  EXPECT_EQ(static_cast<unsigned>(FS_XFLAG_IMMUTABLE), attributes.fsx_xflags);
  const int none = 0;
  EXPECT_EQ(0, adapter_->ioctl("v", inode, FS_IOC_SETFLAGS, 0, &none, nullptr,
                               sizeof(none), 0));
  // Another command, or a size the command does not take, leaves the
  // output alone.
  word = 7;
  EXPECT_EQ(-EINVAL, adapter_->ioctl("v", inode, FS_IOC_GETVERSION, 0, nullptr,
                                     &word, 0, sizeof(word)));
  EXPECT_EQ(-EINVAL, adapter_->ioctl("v", inode, FS_IOC_FSGETXATTR, 0, nullptr,
                                     &word, 0, sizeof(word)));
  EXPECT_EQ(7, word);
}

TEST_F(LowlevelAdapterTest, PlatformBugsAreListedInOneMetric) {
  auto text = [] {
    for (const auto& [name, value] : MetricRegistry::Get()->ToKeyValues()) {
      if (name == "/client/platform_bugs") return value;
    }
    return std::string("(not registered)");
  };
  const std::string before = text();
  LowlevelAdapter::ReportPlatformBug("first");
  LowlevelAdapter::ReportPlatformBug("second");
  EXPECT_EQ(before.empty() ? "first second" : before + " first second", text());
  EXPECT_EQ("", adapter_->GetVolumeTenant(""));
  EXPECT_TRUE(LowlevelAdapter::IsMultiVolumeName(""));
  EXPECT_FALSE(LowlevelAdapter::IsMultiVolumeName("v"));
}

TEST_F(LowlevelMultiVolumeTest, InodeFlagIoctlsOnTheRootArePermissionErrors) {
  int word = 0;
  EXPECT_EQ(-EPERM, adapter_->ioctl("", 1, FS_IOC_GETFLAGS, 0, nullptr, &word,
                                    0, sizeof(word)));
}

}  // namespace
}  // namespace lowlevel_adapter_test
}  // namespace varnelo
