// Copyright the libvarnelo authors.
//
// HighlevelAdapter started against the test cluster on loopback, in the
// multi-volume view: the volume "v" (one replica) and the coded volume
// "ec" (two data stripes and one coding stripe on three data services).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "acls/acl_for_testing.h"
#include "base/exceptions.h"
#include "cache/common/read_result.h"
#include "cluster_process.h"
#include "file/file_handle.h"
#include "net/buffer_pool.h"
#include "posix/directory_handle.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace highlevel_adapter_cluster_test {
namespace {

constexpr int64_t kObjectSize = 65536;

// The wall clock's seconds as the library reads them: time() reads the
// coarse clock, which can lag them by a tick.
time_t RealtimeSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

class HighlevelAdapterClusterTest : public ::testing::Test {
 protected:
  HighlevelAdapterClusterTest()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dirs_[0].path(),
                  "--data-service=2:" + data_dirs_[1].path(),
                  "--data-service=3:" + data_dirs_[2].path(),
                  "--volume=v:replicated=1",
                  "--volume=ec:rs=2+1,object=" + std::to_string(kObjectSize)}) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options_.registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.no_statuspage_server = true;
    adapter_.StartClient();
  }
  ~HighlevelAdapterClusterTest() override { adapter_.Stop(); }

  // A file of `size` bytes of a known pattern at `path`.
  void MakeFile(const std::string& path, int64_t size) {
    FileHandle* handle = nullptr;
    bool created = true;
    ASSERT_EQ(0, adapter_.create(path.c_str(), 0644, O_RDWR | O_CREAT, &handle,
                                 &created));
    std::vector<char> data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    if (size > 0) {
      ASSERT_EQ(size, adapter_.write(data.data(), data.size(), 0, false, handle,
                                     nullptr));
    }
    ASSERT_EQ(0, adapter_.flush(handle));
    ASSERT_EQ(0, adapter_.release(0, &handle));
  }
  file_id_t IdOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, adapter_.getattr(path.c_str(), &st)) << path;
    return file_id_t(static_cast<uint64_t>(st.st_ino));
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return adapter_.getattr(path.c_str(), &st) == 0;
  }
  int64_t SizeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, adapter_.getattr(path.c_str(), &st)) << path;
    return st.st_size;
  }
  // The next call of `method` takes effect, then its connection is reset
  // instead of the answer going out.
  void LoseNextAnswer(const std::string& method) {
    cluster_.Control("metadata-fault method=" + method +
                     " count=1 drop_after_run=1");
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dirs_[3];
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  FuseOptions options_;
  HighlevelAdapter adapter_{"cluster_adapter", &options_,
                            HighlevelAdapter::kClientServiceType, nullptr,
                            nullptr};
};

TEST_F(HighlevelAdapterClusterTest, RenameByPaths) {
  ASSERT_EQ(0, adapter_.mkdir("/v/a", 0755));
  ASSERT_EQ(0, adapter_.mkdir("/v/c", 0755));
  MakeFile("/v/a/x", 10);
  MakeFile("/ec/y", 10);
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    int want;
  } cases[] = {
      {"onto itself", "/v/a/x", "/v/a/x", 0},
      {"onto itself, spelled otherwise", "/v/a/x", "/v/a/./x/", 0},
      {"into an existing volume", "/v/a/x", "/ec/x", -EXDEV},
      {"into a volume that does not exist", "/v/a/x", "/nosuch/x", -EXDEV},
      {"from a volume that does not exist", "/nosuch/x", "/v/a/x", -EXDEV},
      {"within a volume that does not exist", "/nosuch/x", "/nosuch/y",
       -ENOENT},
      {"a volume's top directory", "/v", "/w", -EIO},
      {"above the root", "/v/a/x", "/v/../../x", -EINVAL},
      {"a missing entry", "/v/a/nothing", "/v/a/z", -ENOENT},
      {"no old path", nullptr, "/v/a/z", -EFAULT},
      {"no new path", "/v/a/x", nullptr, -EFAULT},
      {"directories, trailing slashes ignored", "/v/a/", "/v/c/d/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, adapter_.rename(c.from, c.to));
  }
  EXPECT_TRUE(Exists("/v/c/d/x"));
  EXPECT_FALSE(Exists("/v/a"));
  EXPECT_TRUE(Exists("/ec/y"));

  EXPECT_EQ(0, adapter_.prependAsVersion("/v/c/d/x", "/v/c/d/w"));
  EXPECT_TRUE(Exists("/v/c/d/w"));
  EXPECT_FALSE(Exists("/v/c/d/x"));
  EXPECT_EQ(-EXDEV, adapter_.prependAsVersion("/v/c/d/w", "/ec/w"));
}

// A configured volume and a path inside it: every path lies below that
// path, and ".." never climbs out of it.
TEST_F(HighlevelAdapterClusterTest, ConfiguredVolumeAndVolumePath) {
  ASSERT_EQ(0, adapter_.mkdir("/v/sub", 0755));
  FuseOptions options;
  options.registry_addresses_ = options_.registry_addresses_;
  options.no_timesync = true;
  options.no_metric_pushes = true;
  options.no_statuspage_server = true;
  options.volume_name = "v";
  options.path_prefix_ = "/sub";
  HighlevelAdapter single("single_adapter", &options,
                          HighlevelAdapter::kClientServiceType, nullptr,
                          nullptr);
  single.StartClient();
  struct stat st = {};
  EXPECT_EQ(0, single.mkdir("/d", 0755));
  EXPECT_EQ(0, single.rename("/d/", "/e"));
  EXPECT_EQ(0, single.getattr("/", &st));
  EXPECT_EQ(IdOf("/v/sub").value(), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(-EINVAL, single.getattr("/..", &st));
  EXPECT_EQ(-EINVAL, single.rename("/e", "/../e"));
  EXPECT_EQ(-ENOENT, single.getattr("/d", &st));
  EXPECT_TRUE(Exists("/v/sub/e"));
  EXPECT_EQ(0, single.mknod("/e/n", S_IFREG | 0600, 0));
  EXPECT_TRUE(Exists("/v/sub/e/n"));
  single.Stop();
}

TEST_F(HighlevelAdapterClusterTest, RenameAndRemovalByParentAndName) {
  ASSERT_EQ(0, adapter_.mkdir("/v/p", 0755));
  MakeFile("/v/p/x", 3);
  MakeFile("/v/p/y", 3);
  const file_id_t p = IdOf("/v/p");
  const file_id_t root(1);
  struct Case {
    const char* name;
    int got;
    int want;
  } refusals[] = {
      {"rename: parent 0",
       adapter_.conditionalRename("v", file_id_t(0), "x", p, "z", false, 0, 0,
                                  false, false, false),
       -EINVAL},
      {"rename: empty name",
       adapter_.conditionalRename("v", p, "", p, "z", false, 0, 0, false, false,
                                  false),
       -EINVAL},
      {"rename: new parent 0",
       adapter_.conditionalRename("v", p, "x", file_id_t(0), "z", false, 0, 0,
                                  false, false, false),
       -EINVAL},
      {"rename: empty new name",
       adapter_.conditionalRename("v", p, "x", p, "", false, 0, 0, false, false,
                                  false),
       -EINVAL},
      {"rename: the target exists",
       adapter_.conditionalRename("v", p, "x", p, "y", true, 0, 0, false, false,
                                  false),
       -EEXIST},
      {"rename: unknown volume",
       adapter_.conditionalRename("nosuch", p, "x", p, "z", false, 0, 0, false,
                                  false, false),
       -ENOENT},
      {"unlink: parent 0",
       adapter_.conditionalUnlink("v", file_id_t(0), "x", 0, 0, false),
       -EINVAL},
      {"unlink: empty name",
       adapter_.conditionalUnlink("v", p, "", 0, 0, false), -EINVAL},
      {"unlink: missing entry",
       adapter_.conditionalUnlink("v", p, "nothing", 0, 0, false), -ENOENT},
      {"rmdir: parent 0", adapter_.rmdirByParentAndName("v", file_id_t(0), "p"),
       -EINVAL},
      {"rmdir: not empty", adapter_.rmdirByParentAndName("v", root, "p"),
       -ENOTEMPTY},
      {"delete data: no volume",
       adapter_.DeleteFileData("", pbrpc::FileStorageDescriptor()), -EINVAL},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_TRUE(Exists("/v/p/x"));
  EXPECT_TRUE(Exists("/v/p/y"));

  // The target replaced when no condition forbids it; a negative time sets
  // no condition.
  EXPECT_EQ(0, adapter_.conditionalRename("v", p, "x", p, "y", false, -1, -1,
                                          false, false, false));
  EXPECT_FALSE(Exists("/v/p/x"));
  EXPECT_EQ(0, adapter_.conditionalUnlink("v", p, "y", 0, 0, false));
  EXPECT_FALSE(Exists("/v/p/y"));
  EXPECT_EQ(0, adapter_.rmdirByParentAndName("v", root, "p"));
  EXPECT_FALSE(Exists("/v/p"));
}

TEST_F(HighlevelAdapterClusterTest, InodeFlagsByPath) {
  MakeFile("/v/f", 4);
  // The flags word is the int the system call passes: nothing behind it
  // is written, although the command's number names a long.
  struct {
    int word;
    int guard;
  } flags = {-1, 0x5a5a5a5a};
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(0, flags.word);
  EXPECT_EQ(0x5a5a5a5a, flags.guard);

  int word = FS_IMMUTABLE_FL;
  ASSERT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_SETFLAGS, &word));
  // A buffer of exactly one int: under ASan a wider write or read fails.
  auto exact = std::make_unique<int>(-1);
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_GETFLAGS, exact.get()));
  EXPECT_EQ(FS_IMMUTABLE_FL, *exact);
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_SETFLAGS, exact.get()));
  flags.word = 0;
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(FS_IMMUTABLE_FL, flags.word);
  EXPECT_EQ(0x5a5a5a5a, flags.guard);
  struct fsxattr attributes;
  std::memset(&attributes, 0xff, sizeof(attributes));
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_FSGETXATTR, &attributes));
  EXPECT_EQ(static_cast<unsigned>(FS_XFLAG_IMMUTABLE), attributes.fsx_xflags);
  EXPECT_EQ(0u, attributes.fsx_extsize);
  EXPECT_EQ(0u, attributes.fsx_projid);
  // The metadata service holds the flag: an immutable file opens for
  // reading only.
  FileHandle* handle = nullptr;
  bool created = false;
  EXPECT_EQ(-EPERM, adapter_.create("/v/f", 0644, O_WRONLY, &handle, &created));

  // A word without the bit clears the flag; other bits do nothing.
  word = 0x20;
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_SETFLAGS, &word));
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(0, flags.word);
  std::memset(&attributes, 0, sizeof(attributes));
  attributes.fsx_xflags = FS_XFLAG_IMMUTABLE;
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_FSSETXATTR, &attributes));
  EXPECT_EQ(0, adapter_.ioctl("/v/f", FS_IOC_GETFLAGS, &flags));
  EXPECT_EQ(FS_IMMUTABLE_FL, flags.word);

  word = -1;
  struct Case {
    const char* name;
    const char* path;
    unsigned int cmd;
    void* data;
    int want;
  } refusals[] = {
      {"another command", "/v/f", FS_IOC_GETVERSION, &word, -EINVAL},
      {"no buffer", "/v/f", FS_IOC_GETFLAGS, nullptr, -EFAULT},
      {"the multi-volume root", "/", FS_IOC_GETFLAGS, &word, -ENOTTY},
      {"a missing file", "/v/nothing", FS_IOC_GETFLAGS, &word, -ENOENT},
      {"no path", nullptr, FS_IOC_GETFLAGS, &word, -EFAULT},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, adapter_.ioctl(c.path, c.cmd, c.data));
  }
  EXPECT_EQ(-1, word);
}

TEST_F(HighlevelAdapterClusterTest, OpenByIdMknodAndFgetattr) {
  MakeFile("/v/g", 100);
  const file_id_t id = IdOf("/v/g");

  FileHandle* handle = nullptr;
  struct stat st = {};
  ASSERT_EQ(0, adapter_.openById("v", id, 0, O_RDONLY, &handle, &st,
                                 HighlevelAdapter::OpenByIdOptions()));
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(id.value(), static_cast<uint64_t>(st.st_ino));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(100, st.st_size);
  EXPECT_EQ(0, adapter_.release(0, &handle));
  ASSERT_EQ(0, adapter_.openById("v", id, 0, O_RDONLY, &handle, nullptr,
                                 HighlevelAdapter::OpenByIdOptions()));
  EXPECT_EQ(0, adapter_.release(0, &handle));

  // By path: without O_CREAT by the resolved id. The page-cache decision
  // (the inode operations' heuristic, which looks at whole seconds of the
  // clock) reaches the caller.
  FileHandle* first = nullptr;
  FileHandle* second = nullptr;
  HighlevelAdapter::OpenOptions open_options;
  int32_t page_cache = -1;
  open_options.page_cache_policy = &page_cache;
  ASSERT_EQ(0, adapter_.open("/v/g", O_RDONLY, &first, open_options));
  ASSERT_EQ(0, adapter_.open("/v/g", O_RDONLY, &second, open_options));
  EXPECT_TRUE(page_cache == kPageCacheKeep || page_cache == kPageCacheFlush)
      << page_cache;
  EXPECT_EQ(0, adapter_.release(0, &second));
  EXPECT_EQ(0, adapter_.release(0, &first));
  // With O_CREAT a new file gets mode 0 under umask 0.
  ASSERT_EQ(0, adapter_.open("/v/o", O_RDWR | O_CREAT, &first,
                             HighlevelAdapter::OpenOptions()));
  EXPECT_EQ(0, adapter_.release(0, &first));
  pbrpc::Stat by_id;
  ASSERT_EQ(0, adapter_.getattrById("v", 0, IdOf("/v/o"), &by_id));
  EXPECT_EQ(static_cast<int64_t>(IdOf("/v/o").value()), by_id.file_id());
  EXPECT_EQ(static_cast<uint32_t>(S_IFREG), by_id.posix_attrs().mode());
  ASSERT_EQ(0, adapter_.getattrById("v", 0, id, &by_id));
  EXPECT_EQ(100, by_id.posix_attrs().size());

  EXPECT_EQ(0, adapter_.mknod("/v/n", S_IFREG | 0640, 0));
  ASSERT_EQ(0, adapter_.getattr("/v/n", &st));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), st.st_mode);
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0, adapter_.mknod("/v/fifo", S_IFIFO | 0600, 0));
  ASSERT_EQ(0, adapter_.getattr("/v/fifo", &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  std::memset(&st, 0, sizeof(st));
  EXPECT_EQ(0, adapter_.fgetattr("/v/g", &st));
  EXPECT_EQ(id.value(), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(100, st.st_size);

  handle = nullptr;
  struct Case {
    const char* name;
    int got;
    int want;
  } refusals[] = {
      {"open by id 0",
       adapter_.openById("v", file_id_t(0), 0, O_RDONLY, &handle, nullptr,
                         HighlevelAdapter::OpenByIdOptions()),
       -EINVAL},
      {"open by id in an unknown volume",
       adapter_.openById("nosuch", id, 0, O_RDONLY, &handle, nullptr,
                         HighlevelAdapter::OpenByIdOptions()),
       -ENOENT},
      {"open a missing file",
       adapter_.open("/v/nothing", O_RDONLY, &handle,
                     HighlevelAdapter::OpenOptions()),
       -ENOENT},
      {"open the multi-volume root",
       adapter_.open("/", O_RDONLY, &handle, HighlevelAdapter::OpenOptions()),
       -EIO},
      {"attributes of file id 0",
       adapter_.getattrById("v", 0, file_id_t(0), &by_id), -EINVAL},
      {"attributes in an unknown volume",
       adapter_.getattrById("nosuch", 0, id, &by_id), -ENOENT},
      {"mknod of an existing name", adapter_.mknod("/v/n", S_IFREG | 0644, 0),
       -EEXIST},
      {"mknod directly below the multi-volume root",
       adapter_.mknod("/w", S_IFREG | 0644, 0), -EIO},
      {"mknod of a path without a parent", adapter_.mknod("n", S_IFREG, 0),
       -EINVAL},
      {"fgetattr of the multi-volume root", adapter_.fgetattr("/", &st), -EIO},
      {"fgetattr of a missing file", adapter_.fgetattr("/v/nothing", &st),
       -ENOENT},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(nullptr, handle);
}

TEST_F(HighlevelAdapterClusterTest, ODirectoryOpensNothingButADirectory) {
  MakeFile("/v/plain", 100);
  ASSERT_EQ(0, adapter_.mkdir("/v/dir", 0755));
  const file_id_t id = IdOf("/v/plain");
  FileHandle* handle = nullptr;
  bool created = false;
  const HighlevelAdapter::OpenOptions options;
  struct Case {
    const char* name;
    int got;
    int want;
  } cases[] = {
      {"open",
       adapter_.open("/v/plain", O_RDONLY | O_DIRECTORY, &handle, options),
       -ENOTDIR},
      {"open with truncation",
       adapter_.open("/v/plain", O_RDWR | O_TRUNC | O_DIRECTORY, &handle,
                     options),
       -ENOTDIR},
      {"create of an existing file",
       adapter_.create("/v/plain", 0644, O_WRONLY | O_TRUNC | O_DIRECTORY,
                       &handle, &created),
       -ENOTDIR},
      {"open by id",
       adapter_.openById("v", id, 0, O_RDWR | O_TRUNC | O_DIRECTORY, &handle,
                         nullptr, HighlevelAdapter::OpenByIdOptions()),
       -ENOTDIR},
      {"a missing path",
       adapter_.open("/v/none", O_RDONLY | O_DIRECTORY, &handle, options),
       -ENOENT},
      {"below a file",
       adapter_.open("/v/plain/x", O_RDONLY | O_DIRECTORY, &handle, options),
       -ENOTDIR},
      {"creating",
       adapter_.open("/v/new", O_RDWR | O_CREAT | O_DIRECTORY, &handle,
                     options),
       -EINVAL},
      // A directory is no file to open, with the flag as without it.
      {"a directory",
       adapter_.open("/v/dir", O_RDONLY | O_DIRECTORY, &handle, options),
       -EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(nullptr, handle);
  // Nothing was truncated or created.
  EXPECT_EQ(100, SizeOf("/v/plain"));
  EXPECT_FALSE(Exists("/v/new"));
}

TEST_F(HighlevelAdapterClusterTest, ReaddirWithoutHandleOrFillerFails) {
  DirectoryHandle* directory = nullptr;
  ASSERT_EQ(0, adapter_.opendir("/v", &directory));
  int entries = 0;
  const DirectoryFillFunction count = [&entries](const char*, const char*,
                                                 struct stat*, long,
                                                 unsigned long, unsigned long) {
    ++entries;
    return true;
  };
  EXPECT_EQ(-EBADF, adapter_.readdir("/v", 0, count, nullptr));
  EXPECT_EQ(-EFAULT,
            adapter_.readdir("/v", 0, DirectoryFillFunction(), directory));
  EXPECT_EQ(0, entries);
  EXPECT_EQ(0, adapter_.readdir("/v", 0, count, directory));
  EXPECT_GE(entries, 2);  // "." and ".." at least
  adapter_.releasedir(&directory);
  EXPECT_EQ(nullptr, directory);
}

TEST_F(HighlevelAdapterClusterTest, ErasureCodingAdministration) {
  MakeFile("/ec/e", 3 * kObjectSize);
  FileHandle* handle = nullptr;
  bool created = false;
  ASSERT_EQ(0, adapter_.create("/ec/e", 0644, O_RDWR, &handle, &created));

  jni::EcRebuildState state;
  EXPECT_EQ(0, adapter_.GetRebuildState(handle, 0, &state));
  EXPECT_EQ(3, state.healthy_stripes_size());
  EXPECT_FALSE(state.has_unavailable_stripes());
  EXPECT_EQ(0, adapter_.CatchUp(handle, 0, {}));
  // The check's verdict is the file layer's exception, passed unchanged.
  try {
    adapter_.CheckConsistencyAndRepair(handle, 0);
    ADD_FAILURE() << "no verdict";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
              e.ec_error());
    EXPECT_EQ(EcErrorException::kNoPosixErrno, e.posix_errno());
    EXPECT_EQ(0u, std::string(e.what()).find("File ")) << e.what();
  }
  EXPECT_EQ(kObjectSize, adapter_.GetObjectSize("/ec/e", handle));
  EXPECT_THROW(adapter_.GetRebuildState(handle, int64_t{1} << 40, &state),
               VarneloException);

  // With a stripe's device down its rebuild fails; the failure names the
  // stripes, the file and the segment and keeps the cause's errno.
  cluster_.Control("data-down 2");
  try {
    adapter_.RebuildStripes(handle, 0, {1});
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    const std::string message = e.what();
    EXPECT_EQ(0u, message.find("Failed to rebuild stripes 1 of ")) << message;
    EXPECT_NE(std::string::npos, message.find(", segment offset 0: "))
        << message;
  }
  cluster_.Control("data-up 2");

  for (auto* call :
       {+[](HighlevelAdapter* a) { return a->CatchUp(nullptr, 0, {}); },
        +[](HighlevelAdapter* a) {
          return a->CheckConsistencyAndRepair(nullptr, 0);
        },
        +[](HighlevelAdapter* a) {
          return a->CovertEcEncrpytion(nullptr, 0);
        }}) {
    try {
      call(&adapter_);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EBADF, e.posix_errno());
    }
  }
  EXPECT_EQ(-EBADF, adapter_.GetObjectSize("/ec/e", nullptr));
  EXPECT_EQ(0, adapter_.release(0, &handle));
}

// A namespace or size change whose first attempt took effect at the
// metadata service, but whose answer was lost with the connection, is sent
// again with the same request id and reports what the first attempt did:
// never ENOENT, EEXIST or EIO for the change it made itself.
TEST_F(HighlevelAdapterClusterTest,
       RetriedNamespaceChangesReportTheirFirstAttempt) {
  struct Case {
    const char* name;
    const char* method;  // whose first answer is lost
    std::function<void()> setup;
    std::function<int()> call;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"rename", "rename", [&] { MakeFile("/v/r1", 10); },
       [&] { return adapter_.rename("/v/r1", "/v/r2"); },
       [&] {
         EXPECT_FALSE(Exists("/v/r1"));
         EXPECT_TRUE(Exists("/v/r2"));
       }},
      {"rename onto an existing file", "rename",
       [&] {
         MakeFile("/v/o1", 10);
         MakeFile("/v/o2", 20);
       },
       [&] { return adapter_.rename("/v/o1", "/v/o2"); },
       [&] {
         EXPECT_FALSE(Exists("/v/o1"));
         EXPECT_EQ(10, SizeOf("/v/o2"));
       }},
      {"rename of a coded file", "rename", [&] { MakeFile("/ec/r1", 10); },
       [&] { return adapter_.rename("/ec/r1", "/ec/r2"); },
       [&] {
         EXPECT_FALSE(Exists("/ec/r1"));
         EXPECT_TRUE(Exists("/ec/r2"));
       }},
      {"unlink", "unlink", [&] { MakeFile("/v/u", 10); },
       [&] { return adapter_.unlink("/v/u"); },
       [&] { EXPECT_FALSE(Exists("/v/u")); }},
      {"unlink of a coded file", "unlink", [&] { MakeFile("/ec/u", 10); },
       [&] { return adapter_.unlink("/ec/u"); },
       [&] { EXPECT_FALSE(Exists("/ec/u")); }},
      {"mkdir", "mkdir", [] {}, [&] { return adapter_.mkdir("/v/d", 0755); },
       [&] { EXPECT_TRUE(Exists("/v/d")); }},
      {"rmdir", "rmdir", [&] { ASSERT_EQ(0, adapter_.mkdir("/v/e", 0755)); },
       [&] { return adapter_.rmdir("/v/e"); },
       [&] { EXPECT_FALSE(Exists("/v/e")); }},
      {"link", "link", [&] { MakeFile("/v/l1", 10); },
       [&] { return adapter_.link("/v/l1", "/v/l2"); },
       [&] {
         EXPECT_TRUE(Exists("/v/l1"));
         EXPECT_TRUE(Exists("/v/l2"));
       }},
      {"symlink", "symlink", [] {},
       [&] { return adapter_.symlink("/v/nowhere", "/v/s"); },
       [&] {
         char target[64] = {};
         EXPECT_EQ(0, adapter_.readlink("/v/s", target, sizeof(target)));
         EXPECT_STREQ("/v/nowhere", target);
       }},
      {"exclusive create", "createOrOpen", [] {},
       [&] {
         FileHandle* handle = nullptr;
         bool created = true;
         const int result = adapter_.create(
             "/v/x", 0644, O_RDWR | O_CREAT | O_EXCL, &handle, &created);
         if (result == 0) {
           EXPECT_EQ(0, adapter_.release(0, &handle));
         }
         return result;
       },
       [&] { EXPECT_TRUE(Exists("/v/x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    LoseNextAnswer(c.method);
    EXPECT_EQ(0, c.call());
    c.check();
    cluster_.Control("metadata-clear");
  }
}

TEST_F(HighlevelAdapterClusterTest, RetriedTruncationsReportTheirFirstAttempt) {
  struct Case {
    const char* name;
    const char* path;
    const char* method;  // whose first answer is lost
  };
  const Case cases[] = {
      {"replicated, the cut", "/v/t1", "createOrOpen"},
      {"replicated, the size", "/v/t2", "update_file_size"},
      {"coded, the cut", "/ec/t1", "createOrOpen"},
      {"coded, the size", "/ec/t2", "update_file_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(c.path, 3 * kObjectSize + 100);
    LoseNextAnswer(c.method);
    EXPECT_EQ(0, adapter_.truncate(c.path, kObjectSize + 7));
    EXPECT_EQ(kObjectSize + 7, SizeOf(c.path));
    // The file goes on being written and read at its new size.
    FileHandle* handle = nullptr;
    bool created = false;
    ASSERT_EQ(0, adapter_.create(c.path, 0644, O_RDWR, &handle, &created));
    const std::string more(100, 'm');
    EXPECT_EQ(100, adapter_.write(more.data(), more.size(), 2 * kObjectSize,
                                  false, handle, nullptr));
    EXPECT_EQ(0, adapter_.fsync(handle, false));
    EXPECT_EQ(0, adapter_.release(0, &handle));
    EXPECT_EQ(2 * kObjectSize + 100, SizeOf(c.path));
    cluster_.Control("metadata-clear");
  }
}

// Truncation by path of files nobody holds open, on both layouts: an empty
// file (no stripe holds data yet) grows, shrinks and grows again, a
// written one is cut and extended; after each step the file has the size
// and opens and reads at it.
TEST_F(HighlevelAdapterClusterTest, TruncationByPathSetsTheSizeOfClosedFiles) {
  struct Case {
    const char* name;
    const char* path;
    int64_t initial_size;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {"replicated, empty", "/v/empty", 0, {1234567, 567, 0, 10}},
      {"replicated, written",
       "/v/written",
       3 * kObjectSize + 100,
       {kObjectSize + 7, 5 * kObjectSize}},
      {"coded, empty", "/ec/empty", 0, {1234567, 567, 0, 10}},
      {"coded, written",
       "/ec/written",
       3 * kObjectSize + 100,
       {kObjectSize + 7, 5 * kObjectSize}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(c.path, c.initial_size);
    for (int64_t size : c.sizes) {
      SCOPED_TRACE(size);
      EXPECT_EQ(0, adapter_.truncate(c.path, size));
      EXPECT_EQ(size, SizeOf(c.path));
      FileHandle* handle = nullptr;
      ASSERT_EQ(0, adapter_.open(c.path, O_RDONLY, &handle,
                                 HighlevelAdapter::OpenOptions()));
      char tail[16] = {};
      ReadResultCollector collector(sizeof(tail), tail);
      // The last 8 bytes (all of a shorter file).
      EXPECT_EQ(std::min<int64_t>(size, 8),
                adapter_.read(collector.root_view(), sizeof(tail),
                              std::max<int64_t>(0, size - 8), handle, nullptr));
      EXPECT_EQ(0, adapter_.release(0, &handle));
    }
  }
}

// What the multi-volume view makes up: "/" and a volume's directory whose
// volume is not open are answered without a request, every field of the
// caller's structure but st_dev written, and the volume stays closed.
TEST_F(HighlevelAdapterClusterTest, MadeUpAttributesOfTheMultiVolumeView) {
  ASSERT_TRUE(adapter_.client()->GetOpenVolumeUuids().empty());
  struct stat st;
  std::memset(&st, 0xa5, sizeof(st));
  const dev_t garbage_device = st.st_dev;
  const time_t before = RealtimeSeconds();
  ASSERT_EQ(0, adapter_.getattr("/", &st));
  EXPECT_EQ(1u, st.st_ino);
  EXPECT_EQ(static_cast<mode_t>(040777), st.st_mode);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_EQ(adapter_.credentials_cache()->UsernameToUID("varnelo"), st.st_uid);
  EXPECT_EQ(adapter_.credentials_cache()->GroupnameToGID("nobody"), st.st_gid);
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0, st.st_blocks);
  EXPECT_EQ(0, st.st_blksize);
  EXPECT_EQ(0u, st.st_rdev);
  EXPECT_EQ(0, st.st_atim.tv_sec);
  EXPECT_EQ(0, st.st_atim.tv_nsec);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_LE(st.st_mtim.tv_sec, RealtimeSeconds());
  EXPECT_EQ(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(garbage_device, st.st_dev);

  std::memset(&st, 0xa5, sizeof(st));
  ASSERT_EQ(0, adapter_.getattr("/v", &st));
  EXPECT_EQ(1u, st.st_ino);
  EXPECT_EQ(static_cast<mode_t>(040777), st.st_mode);
  EXPECT_EQ(adapter_.credentials_cache()->UsernameToUID("nobody"), st.st_uid);
  EXPECT_EQ(adapter_.credentials_cache()->GroupnameToGID("nobody"), st.st_gid);
  EXPECT_EQ(0, st.st_blocks);
  EXPECT_EQ(0, st.st_atim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_sec);
  EXPECT_EQ(0, st.st_ctim.tv_sec);
  EXPECT_EQ(0, adapter_.access("/v", W_OK | X_OK));
  EXPECT_TRUE(adapter_.client()->GetOpenVolumeUuids().empty());

  // Once the volume is open, its directory is the volume's root.
  MakeFile("/v/f", 0);
  ASSERT_EQ(0, adapter_.getattr("/v", &st));
  EXPECT_EQ(1u, st.st_ino);
  EXPECT_GT(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(1u, adapter_.client()->GetOpenVolumeUuids().size());
  // The Stat form may open it instead.
  pbrpc::Stat stat;
  ASSERT_EQ(0, adapter_.getattr("/ec", true, false, true, true, &stat));
  EXPECT_EQ(1, stat.file_id());
  EXPECT_GT(stat.posix_attrs().mtime_s(), 0);
  EXPECT_EQ(2u, adapter_.client()->GetOpenVolumeUuids().size());
}

// chown and utimens that change nothing send nothing; times of 0 are now
// for utimens and the epoch for utime; names go as they are.
TEST_F(HighlevelAdapterClusterTest, AttributeChanges) {
  const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  const uid_t keep_uid = static_cast<uid_t>(-1);
  const gid_t keep_gid = static_cast<gid_t>(-1);
  struct Case {
    const char* name;
    int got;
    int want;
  } unresolved[] = {
      {"chown -1 -1 of a missing file",
       adapter_.chown("/v/none", keep_uid, keep_gid), 0},
      {"chown -1 -1 of the multi-volume root",
       adapter_.chown("/", keep_uid, keep_gid), 0},
      {"chown by empty names",
       adapter_.chown("/v/none", std::string(), std::string()), 0},
      {"utimens omitting both", adapter_.utimens("/v/none", omit), 0},
      {"utimens omitting both at the root", adapter_.utimens("/", omit), 0},
      {"chmod of the multi-volume root", adapter_.chmod("/", 0755), -EIO},
      {"chown of the multi-volume root", adapter_.chown("/", 0, keep_gid),
       -EIO},
      {"chown by name of the multi-volume root",
       adapter_.chown("/", "nobody", ""), -EIO},
      {"chown by name of a missing file",
       adapter_.chown("/v/none", "nobody", ""), -ENOENT},
      {"utimens of the multi-volume root", adapter_.utimens("/", nullptr),
       -EIO},
  };
  for (const Case& c : unresolved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }

  MakeFile("/v/t", 0);
  pbrpc::Stat stat;
  ASSERT_EQ(0, adapter_.chown("/v/t", "nobody", ""));
  ASSERT_EQ(0, adapter_.getattr("/v/t", false, false, true, true, &stat));
  EXPECT_EQ("nobody", stat.posix_attrs().owner());
  const std::string group = stat.posix_attrs().group();
  ASSERT_EQ(0, adapter_.chown("/v/t", "", "nogroup"));
  ASSERT_EQ(0, adapter_.getattr("/v/t", false, false, true, true, &stat));
  EXPECT_EQ("nobody", stat.posix_attrs().owner());
  EXPECT_EQ("nogroup", stat.posix_attrs().group());
  ASSERT_EQ(0, adapter_.chown("/v/t", 0, keep_gid));
  ASSERT_EQ(0, adapter_.getattr("/v/t", false, false, true, true, &stat));
  EXPECT_EQ("root", stat.posix_attrs().owner());
  EXPECT_EQ("nogroup", stat.posix_attrs().group());

  const int64_t before = ::time(nullptr);
  const struct timespec times[2] = {{0, 0}, {100, 999}};
  ASSERT_EQ(0, adapter_.utimens("/v/t", times));
  ASSERT_EQ(0, adapter_.getattr("/v/t", false, false, true, true, &stat));
  EXPECT_GE(stat.posix_attrs().atime_s(), before - 1);
  EXPECT_EQ(100, stat.posix_attrs().mtime_s());
  const struct utimbuf epoch = {0, 7};
  ASSERT_EQ(0, adapter_.utime("/v/t", &epoch));
  ASSERT_EQ(0, adapter_.getattr("/v/t", false, false, true, true, &stat));
  EXPECT_EQ(0, stat.posix_attrs().atime_s());
  EXPECT_EQ(7, stat.posix_attrs().mtime_s());
}

// A link target comes back NUL-terminated and cut to size - 1, with 0.
TEST_F(HighlevelAdapterClusterTest, ReadlinkTerminatesAndCuts) {
  ASSERT_EQ(0, adapter_.symlink("0123456789", "/v/l"));
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {{1, ""},
               {5, "0123"},
               {10, "012345678"},
               {11, "0123456789"},
               {64, "0123456789"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(0, adapter_.readlink("/v/l", buffer.data(), c.size));
    EXPECT_STREQ(c.want, buffer.data());
    EXPECT_EQ('#', buffer[c.size]);
  }
  char one = '#';
  EXPECT_EQ(-EINVAL, adapter_.readlink("/v/l", &one, 0));
  EXPECT_EQ('#', one);
  EXPECT_EQ(-EIO, adapter_.readlink("/", &one, 1));
}

// A path is split before its parent is normalised: the name reaches the
// metadata service as it stands, and "/" is the empty name in the
// multi-volume root, which refuses it.
TEST_F(HighlevelAdapterClusterTest, NamespaceChangesSplitThePathFirst) {
  ASSERT_EQ(0, adapter_.mkdir("/v/a", 0755));
  struct Case {
    const char* name;
    int got;
    int want;
  } cases[] = {
      {"mkdir of the root", adapter_.mkdir("/", 0755), -EIO},
      {"rmdir of the root", adapter_.rmdir("/"), -EIO},
      {"unlink of the root", adapter_.unlink("/"), -EIO},
      {"symlink at the root", adapter_.symlink("x", "/"), -EIO},
      {"mkdir of ..", adapter_.mkdir("/v/a/..", 0755), -EEXIST},
      {"rmdir of ..", adapter_.rmdir("/v/a/.."), -ENOTEMPTY},
      {"mkdir below a parent with ..", adapter_.mkdir("/v/a/b/../c", 0755), 0},
      {"symlink below a parent with .", adapter_.symlink("c", "/v/a/./l"), 0},
      {"unlink below a parent with ..", adapter_.unlink("/v/a/c/../l"), 0},
      {"rmdir with a trailing slash", adapter_.rmdir("/v/a/c/"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_TRUE(Exists("/v/a"));
  EXPECT_FALSE(Exists("/v/a/c"));
  EXPECT_FALSE(Exists("/v/a/l"));
}

// Names the namespace cannot hold and the multi-volume root as a file.
TEST_F(HighlevelAdapterClusterTest, CreateRefusals) {
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  FileHandle* handle = nullptr;
  bool created = false;
  struct Case {
    const char* name;
    int got;
    int want;
  } cases[] = {
      {"create of the multi-volume root",
       adapter_.create("/", 0644, O_CREAT | O_WRONLY, &handle, &created), -EIO},
      {"create of a 256-byte name",
       adapter_.create(("/v/" + name256).c_str(), 0644, O_CREAT | O_WRONLY,
                       &handle, &created),
       -ENAMETOOLONG},
      {"mkdir of a 256-byte name",
       adapter_.mkdir(("/v/" + name256).c_str(), 0755), -ENAMETOOLONG},
      {"mknod of a 256-byte name",
       adapter_.mknod(("/v/" + name256).c_str(), S_IFREG | 0644, 0),
       -ENAMETOOLONG},
      {"mkdir of a 255-byte name",
       adapter_.mkdir(("/v/" + name255).c_str(), 0755), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(nullptr, handle);
}

// The multi-volume root's statistics are the tenant's volumes together.
TEST_F(HighlevelAdapterClusterTest, StatfsOfTheMultiVolumeRoot) {
  struct statvfs volume = {};
  ASSERT_EQ(0, adapter_.statfs("/v", &volume));
  ASSERT_GT(volume.f_blocks, 0u);
  struct statvfs root;
  std::memset(&root, 0, sizeof(root));
  root.f_favail = 12345;
  root.f_flag = 6789;
  ASSERT_EQ(0, adapter_.statfs("/", &root));
  EXPECT_GT(root.f_bsize, 0u);
  EXPECT_EQ(root.f_bsize, root.f_frsize);
  EXPECT_GE(root.f_blocks, volume.f_blocks);
  EXPECT_EQ(root.f_bfree, root.f_bavail);
  EXPECT_GT(root.f_namemax, 0u);
  EXPECT_EQ(static_cast<fsfilcnt_t>(INT64_MAX), root.f_files);
  EXPECT_EQ(12345u, root.f_favail);
  EXPECT_EQ(6789u, root.f_flag);
}

// The path form of readdir: the multi-volume listing, and one window of
// a volume's directory with the cursor to resume at.
TEST_F(HighlevelAdapterClusterTest, ReaddirByPath) {
  pbrpc::DirectoryEntries* listing = nullptr;
  ASSERT_EQ(0,
            adapter_.readdir("/", "", 0, false, true, true, false, &listing));
  std::unique_ptr<pbrpc::DirectoryEntries> root(listing);
  ASSERT_EQ(4, root->entries_size());
  EXPECT_EQ("", root->iteration_cursor());
  EXPECT_EQ(".", root->entries(0).name());
  EXPECT_EQ(1, root->entries(0).stbuf().file_id());
  EXPECT_EQ(040777u, root->entries(0).stbuf().posix_attrs().mode());
  EXPECT_EQ("varnelo", root->entries(0).stbuf().posix_attrs().owner());
  EXPECT_EQ("..", root->entries(1).name());
  EXPECT_EQ(0, root->entries(1).stbuf().file_id());
  EXPECT_EQ(0u, root->entries(1).stbuf().posix_attrs().mode());
  std::vector<std::string> volumes;
  for (int i = 2; i < 4; ++i) {
    const pbrpc::DirectoryEntry& entry = root->entries(i);
    volumes.push_back(entry.name());
    EXPECT_EQ(1, entry.stbuf().file_id());
    EXPECT_EQ("nobody", entry.stbuf().posix_attrs().owner());
    EXPECT_EQ("nobody", entry.stbuf().posix_attrs().group());
    EXPECT_EQ(040777u, entry.stbuf().posix_attrs().mode());
  }
  std::sort(volumes.begin(), volumes.end());
  EXPECT_EQ((std::vector<std::string>{"ec", "v"}), volumes);

  ASSERT_EQ(0, adapter_.mkdir("/v/d", 0755));
  MakeFile("/v/d/a", 3);
  MakeFile("/v/d/b", 0);
  // Names of one window, and its cursor.
  const auto window = [&](const std::string& cursor, int max_entries,
                          bool skip_cache, std::string* next) {
    pbrpc::DirectoryEntries* result = nullptr;
    EXPECT_EQ(0, adapter_.readdir("/v/d", cursor, max_entries, false, true,
                                  true, skip_cache, &result));
    std::unique_ptr<pbrpc::DirectoryEntries> owned(result);
    std::vector<std::string> names;
    if (owned == nullptr) return names;
    for (const pbrpc::DirectoryEntry& entry : owned->entries()) {
      names.push_back(entry.name());
      EXPECT_TRUE(entry.has_stbuf());
    }
    *next = owned->iteration_cursor();
    return names;
  };
  // Up to 2 entries the configured chunk is read and cut: the cursor is
  // the first name left out; above, the chunk is the window and the
  // cursor the service's.
  struct Case {
    int max_entries;
    std::vector<std::string> names;
    const char* cursor;
  } cases[] = {
      {100, {"..", ".", "a", "b"}, ""},
      {2, {"..", "."}, "a"},
      {0, {}, ".."},
      {-1, {}, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_entries);
    std::string next = "unset";
    EXPECT_EQ(c.names, window("", c.max_entries, true, &next));
    EXPECT_EQ(c.cursor, next);
  }
  std::string next;
  EXPECT_EQ((std::vector<std::string>{"..", ".", "a"}),
            window("", 3, true, &next));
  ASSERT_FALSE(next.empty());
  std::string last = "unset";
  EXPECT_EQ((std::vector<std::string>{"b"}), window(next, 3, true, &last));
  EXPECT_EQ("", last);
  listing = nullptr;
  EXPECT_EQ(-ENOENT, adapter_.readdir("/v/none", "", 10, false, true, true,
                                      false, &listing));
  EXPECT_EQ(nullptr, listing);
}

// A volume's root lists ".." once: the service lists none there and the
// handle adds it; other directories list the service's.
TEST_F(HighlevelAdapterClusterTest, DotDotOnceInEveryListing) {
  ASSERT_EQ(0, adapter_.mkdir("/v/sub", 0755));
  for (const char* path : {"/v", "/v/sub", "/"}) {
    SCOPED_TRACE(path);
    DirectoryHandle* handle = nullptr;
    ASSERT_EQ(0, adapter_.opendir(path, &handle));
    std::vector<std::string> names;
    ASSERT_EQ(0, adapter_.readdir(
                     path, 0,
                     [&names](const char* name, const char*, struct stat*, long,
                              unsigned long, unsigned long) {
                       names.push_back(name);
                       return true;
                     },
                     handle));
    adapter_.releasedir(&handle);
    EXPECT_EQ(1, std::count(names.begin(), names.end(), ".."));
    EXPECT_EQ(1, std::count(names.begin(), names.end(), "."));
  }
}

// Extended attributes and ACLs by path, the multi-volume root included.
TEST_F(HighlevelAdapterClusterTest, XattrsAndAclsByPath) {
  char buffer[64];
  const std::vector<XAttrSetItem> one = {{"user.a", "v", 1, 0}};
  pbrpc::AccessControlList acl;
  struct Case {
    const char* name;
    int got;
    int want;
  } root[] = {
      {"setxattr of the multi-volume root", adapter_.setxattr("/", one), -EIO},
      {"listxattr of the multi-volume root",
       adapter_.listxattr("/", buffer, sizeof(buffer)), -EIO},
      {"removexattr of the multi-volume root",
       adapter_.removexattr("/", "user.a"), -EIO},
      {"getxattr of the multi-volume root",
       adapter_.getxattr("/", "user.a", buffer, sizeof(buffer)), -ENODATA},
      {"getacl of the multi-volume root", adapter_.getacl("/", &acl), -ENOSYS},
      {"setacl of the multi-volume root", adapter_.setacl("/", acl), -EIO},
      {"getacl of a missing file", adapter_.getacl("/v/none", &acl), -ENOENT},
  };
  for (const Case& c : root) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.got);
  }

  MakeFile("/v/a", 0);
  ASSERT_EQ(0, adapter_.chmod("/v/a", 0640));
  // Without a stored ACL: the entries of the mode bits.
  ASSERT_EQ(3, adapter_.getacl("/v/a", &acl));
  pbrpc::AccessControlList stored =
      acl_testing::AclOf({"OWNER@ ALLOW 0 0x1E01A9", "GROUP@ ALLOW 0 0x1200A9",
                          "EVERYONE@ ALLOW 0 0x120080"});
  ASSERT_EQ(0, adapter_.setacl("/v/a", stored));
  pbrpc::AccessControlList read;
  ASSERT_EQ(3, adapter_.getacl("/v/a", &read));
  EXPECT_EQ(acl_testing::EntriesText(stored), acl_testing::EntriesText(read));
}

// The attributes the client answers itself from the open file.
TEST_F(HighlevelAdapterClusterTest, ClientAnsweredAttributes) {
  MakeFile("/v/r", 10);
  MakeFile("/ec/c", 10);
  char value[4096];
  const auto get = [&](const char* path, const char* name) {
    const int length = adapter_.getxattr(path, name, value, sizeof(value));
    return length < 0 ? "errno " + std::to_string(-length)
                      : std::string(value, length);
  };
  EXPECT_EQ("No erasure coded file. Information not available.",
            get("/v/r", "varnelo.ec_state"));
  const std::string coded = get("/ec/c", "user.varnelo.ec_state");
  EXPECT_EQ(0u, coded.find("{\n")) << coded;
  EXPECT_NE(std::string::npos, coded.find("\"global_data_stripes\" : 2,"))
      << coded;
  EXPECT_NE(std::string::npos, coded.find("\"global_parity_stripes\" : 1,"))
      << coded;
  EXPECT_NE(std::string::npos, coded.find("\"segments\": {\n\"0\": ")) << coded;

  EXPECT_EQ("[\n]\n", get("/v/r", "varnelo.locks"));
  FileHandle* handle = nullptr;
  ASSERT_EQ(0, adapter_.open("/v/r", O_RDWR, &handle,
                             HighlevelAdapter::OpenOptions()));
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 2;
  lock.l_len = 5;
  ASSERT_EQ(0, adapter_.lock("/v/r", handle, 7, F_SETLK, &lock));
  const std::string locks = get("/v/r", "varnelo.locks");
  EXPECT_NE(std::string::npos, locks.find("    \"namespace\" : \"POSIX\",\n"))
      << locks;
  EXPECT_NE(std::string::npos, locks.find("    \"offset\" : 2,\n")) << locks;
  EXPECT_NE(std::string::npos, locks.find("    \"length\" : 5,\n")) << locks;
  EXPECT_NE(std::string::npos, locks.find("    \"exclusive\" : true\n"))
      << locks;
  EXPECT_EQ(0, adapter_.release(7, &handle));
}

// An open answer at hand becomes a handle without a second request.
TEST_F(HighlevelAdapterClusterTest, OpenWithResponse) {
  MakeFile("/v/w", 100);
  std::string tenant;
  bool opened = false;
  std::shared_ptr<InodeOperations> operations =
      adapter_.client()->GetInodeOperations("v", false, true, 0, &tenant,
                                            &opened);
  ASSERT_NE(nullptr, operations);
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(operations->GetVolumeUuid());
  request.set_open_file_id(static_cast<int64_t>(IdOf("/v/w").value()));
  request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  pbrpc::UserCredentials credentials;
  credentials.set_username("root");
  credentials.add_groups("root");
  const pbrpc::openResponse response =
      operations->CreateOrOpen(request, credentials);
  FileHandle* handle =
      adapter_.openWithResponse(response, O_RDONLY, false, true);
  ASSERT_NE(nullptr, handle);
  struct stat st = {};
  ASSERT_EQ(0, adapter_.fstat(handle, &st));
  EXPECT_EQ(100, st.st_size);
  EXPECT_EQ(0, adapter_.release(0, &handle));

  // An answer's file id is the peer's text: what does not name a volume
  // and a file id is refused, not parsed past its end.
  const std::string volume = operations->GetVolumeUuid();
  for (const std::string& id :
       {std::string(), std::string("no-file-id"), std::string(":5"),
        volume + ":", volume + ":abc", volume + ":5x", volume + ":-5",
        volume + ":0", volume + ":99999999999999999999999",
        volume + std::string(":5\0", 3)}) {
    SCOPED_TRACE(id);
    pbrpc::openResponse hostile = response;
    hostile.mutable_file_storage_descriptor()
        ->mutable_access_capability()
        ->set_global_file_id(id);
    EXPECT_THROW(adapter_.openWithResponse(hostile, O_RDONLY, false, false),
                 PosixErrorException);
  }
}

// A host's own client core, and the mount-style start.
TEST_F(HighlevelAdapterClusterTest, SetClientAndStart) {
  FuseOptions single_options;
  single_options.registry_addresses_ = options_.registry_addresses_;
  single_options.no_timesync = true;
  single_options.no_metric_pushes = true;
  single_options.no_statuspage_server = true;
  single_options.volume_name = "v";
  HighlevelAdapter hosted("hosted", &single_options,
                          HighlevelAdapter::kClientServiceType, nullptr,
                          nullptr);
  EXPECT_THROW(hosted.GetEffectiveTenant(), VarneloException);
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateWithTargetResolver(
          "hosted", single_options.registry_addresses_,
          NetworkClientTimeouts{single_options.connect_timeout,
                                single_options.linger_timeout},
          single_options.CreateRPCOptions(), single_options.CreateSSLOptions(),
          true);
  factory->Start();
  auto client = std::make_shared<ClientImplementation>(
      factory.get(), &single_options, HighlevelAdapter::kClientServiceType,
      nullptr, nullptr);
  client->Start();
  hosted.SetClient(client);
  EXPECT_EQ("", hosted.GetEffectiveTenant());
  MakeFile("/v/h", 5);
  struct stat st = {};
  EXPECT_EQ(0, hosted.getattr("/h", &st));
  EXPECT_EQ(5, st.st_size);
  hosted.Stop();
  client.reset();
  factory->Stop();

  HighlevelAdapter started("started", &single_options,
                           HighlevelAdapter::kClientServiceType, nullptr,
                           nullptr);
  started.Start(true);
  EXPECT_EQ(0, started.getattr("/h", &st));
  started.Stop();
}

}  // namespace
}  // namespace highlevel_adapter_cluster_test
}  // namespace varnelo
