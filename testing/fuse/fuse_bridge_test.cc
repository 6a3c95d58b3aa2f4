// Copyright the libvarnelo authors.
//
// The inode-based adapter through the real kernel: a volume of the test
// cluster on loopback, mounted with the FUSE bridge, used with the
// system's calls and ordinary shell tools.

#include "fuse_bridge.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "base/log_capture_for_testing.h"
#include "posix/lowlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace fuse_bridge_test {
namespace {

using testing_fuse::FuseBridge;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The output of a shell command, with its exit status.
std::string RunShell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    output.append(buffer, n);
  const int result = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// The "0x..." value of the access ACL as getfattr prints it.
std::string AclValueInHex(const std::string& path) {
  const std::string text =
      RunShell("getfattr -e hex -n system.posix_acl_access '" + path + "'");
  const std::string key = "system.posix_acl_access=";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

// Runs `body` in a child process that acts as `uid` with the primary
// group `gid` and the supplementary `groups`, and returns what it returned
// (an errno value, 0 for success), or -1 when the child could not become
// that user.
int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
          const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// 0, or the errno of the failed call.
int ErrnoOf(int result) { return result < 0 ? errno : 0; }

// The test cluster with the volumes "v" and "w", an adapter of one of them
// (or of all, multi-volume) and its mount.
class MountedCluster {
 public:
  // `data_services` data services (numbered from 1) share one folder.
  MountedCluster(const std::string& volume, const std::string& layout_of_v,
                 bool cache_mappings, int data_services = 1)
      : cluster_(ClusterFlags(layout_of_v, data_services)) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options_.registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.volume_ = volume;
    options_.volume_name = volume;
    options_.mount_point_ = mount_dir_.path();
    options_.cache_mappings = cache_mappings;
    adapter_ = std::make_unique<LowlevelAdapter>(&options_, dir::CLIENT,
                                                 LowlevelAdapterOptions{});
    adapter_->Start();
    bridge_ = std::make_unique<FuseBridge>(adapter_.get(), volume);
  }
  ~MountedCluster() {
    bridge_.reset();
    adapter_->Stop();
  }

  bool Mount(std::string* why_not) {
    return bridge_->Mount(mount_dir_.path(), why_not);
  }
  // A command of the cluster's control input (cluster_process.h).
  void Control(const std::string& command) { cluster_.Control(command); }
  std::string Path(const std::string& name) const {
    return mount_dir_.path() + "/" + name;
  }
  const std::string& root() const { return mount_dir_.path(); }
  LowlevelAdapter* adapter() { return adapter_.get(); }
  FuseOptions* options() { return &options_; }
  FuseBridge* bridge() { return bridge_.get(); }

 private:
  std::vector<std::string> ClusterFlags(const std::string& layout_of_v,
                                        int data_services) const {
    std::vector<std::string> flags = {
        "--registry", "--metadata-service=" + metadata_dir_.path()};
    for (int id = 1; id <= data_services; ++id) {
      flags.push_back("--data-service=" + std::to_string(id) + ":" +
                      data_dir_.path());
    }
    flags.push_back("--volume=v:" + layout_of_v);
    flags.push_back("--volume=w:replicated=1");
    return flags;
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ScopedTempDir mount_dir_;
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  FuseOptions options_;
  std::unique_ptr<LowlevelAdapter> adapter_;
  std::unique_ptr<FuseBridge> bridge_;
};

class FuseMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!FuseBridge::CanMount(&why))
      GTEST_SKIP() << "No FUSE mount here: " << why;
    mounted_ = std::make_unique<MountedCluster>(
        VolumeName(), LayoutOfV(), CacheMappings(), DataServices());
    if (!mounted_->Mount(&why)) GTEST_SKIP() << "No FUSE mount here: " << why;
  }
  void TearDown() override { mounted_.reset(); }
  virtual std::string VolumeName() const { return "v"; }
  virtual std::string LayoutOfV() const { return "replicated=1"; }
  virtual bool CacheMappings() const { return true; }
  virtual int DataServices() const { return 1; }

  std::unique_ptr<MountedCluster> mounted_;
};

TEST_F(FuseMountTest, FilesRoundTripThroughTheKernel) {
  const std::string file = mounted_->Path("a.txt");
  const std::string content(100000, 'x');
  {
    std::ofstream out(file, std::ios::binary);
    out << content << "end";
  }
  EXPECT_EQ(content + "end", ReadWhole(file));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(100003, st.st_size);

  ASSERT_EQ(0, ::mkdir(mounted_->Path("d").c_str(), 0750));
  ASSERT_EQ(0, ::rename(file.c_str(), mounted_->Path("d/b.txt").c_str()));
  EXPECT_NE(0, ::access(file.c_str(), F_OK));
  ASSERT_EQ(0, ::link(mounted_->Path("d/b.txt").c_str(),
                      mounted_->Path("hard").c_str()));
  ASSERT_EQ(0, ::stat(mounted_->Path("hard").c_str(), &st));
  EXPECT_EQ(2u, st.st_nlink);
  struct stat renamed {};
  ASSERT_EQ(0, ::stat(mounted_->Path("d/b.txt").c_str(), &renamed));
  EXPECT_EQ(st.st_ino, renamed.st_ino);

  ASSERT_EQ(0, ::symlink("d/b.txt", mounted_->Path("sym").c_str()));
  char target[64] = {};
  ASSERT_EQ(7,
            ::readlink(mounted_->Path("sym").c_str(), target, sizeof(target)));
  EXPECT_STREQ("d/b.txt", target);
  EXPECT_EQ(content + "end", ReadWhole(mounted_->Path("sym")));

  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(mounted_->root())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ((std::set<std::string>{"d", "hard", "sym"}), names);

  // Truncation and mode changes go through setattr.
  ASSERT_EQ(0, ::truncate(mounted_->Path("hard").c_str(), 10));
  ASSERT_EQ(0, ::chmod(mounted_->Path("hard").c_str(), 0600));
  ASSERT_EQ(0, ::stat(mounted_->Path("d/b.txt").c_str(), &st));
  EXPECT_EQ(10, st.st_size);
  EXPECT_EQ(0100600u, st.st_mode);

  ASSERT_EQ(0, ::unlink(mounted_->Path("hard").c_str()));
  ASSERT_EQ(0, ::unlink(mounted_->Path("d/b.txt").c_str()));
  ASSERT_EQ(0, ::unlink(mounted_->Path("sym").c_str()));
  ASSERT_EQ(0, ::rmdir(mounted_->Path("d").c_str()));
  EXPECT_TRUE(std::filesystem::is_empty(mounted_->root()));
}

// A directory's link count through the kernel is 2 and one for each
// subdirectory, at once after mkdir, a rename of one into another and
// rmdir.
TEST_F(FuseMountTest, DirectoryLinkCountsFollowTheSubdirectories) {
  auto nlink = [&](const std::string& name) -> nlink_t {
    struct stat st {};
    EXPECT_EQ(0, ::stat(mounted_->Path(name).c_str(), &st)) << name;
    return st.st_nlink;
  };
  ASSERT_EQ(0, ::mkdir(mounted_->Path("top").c_str(), 0755));
  EXPECT_EQ(2u, nlink("top"));
  ASSERT_EQ(0, ::mkdir(mounted_->Path("top/a").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(mounted_->Path("top/b").c_str(), 0755));
  EXPECT_EQ(4u, nlink("top"));
  ASSERT_EQ(0, ::rename(mounted_->Path("top/a").c_str(),
                        mounted_->Path("top/b/a").c_str()));
  EXPECT_EQ(3u, nlink("top"));
  EXPECT_EQ(3u, nlink("top/b"));
  EXPECT_EQ(2u, nlink("top/b/a"));
  ASSERT_EQ(0, ::rmdir(mounted_->Path("top/b/a").c_str()));
  EXPECT_EQ(2u, nlink("top/b"));
}

TEST_F(FuseMountTest, ExtendedAttributesAndAcls) {
  const std::string file = mounted_->Path("f");
  { std::ofstream out(file); }
  ASSERT_EQ(0, ::setxattr(file.c_str(), "user.color", "blue", 4, 0));
  char value[16] = {};
  EXPECT_EQ(4, ::getxattr(file.c_str(), "user.color", value, sizeof(value)));
  EXPECT_STREQ("blue", value);
  char list[256] = {};
  const ssize_t listed = ::listxattr(file.c_str(), list, sizeof(list));
  ASSERT_GT(listed, 0);
  EXPECT_NE(std::string(list, static_cast<size_t>(listed)).find("user.color"),
            std::string::npos);
  ASSERT_EQ(0, ::removexattr(file.c_str(), "user.color"));
  EXPECT_EQ(-1, ::getxattr(file.c_str(), "user.color", value, sizeof(value)));
  EXPECT_EQ(ENODATA, errno);

  int status = 0;
  const std::string set =
      RunShell("setfacl -m u:nobody:r-x,g::r-- '" + file + "'", &status);
  ASSERT_EQ(0, status) << set;
  const std::string acl = RunShell("getfacl -c '" + file + "'", &status);
  ASSERT_EQ(0, status) << acl;
  EXPECT_NE(acl.find("user:nobody:r-x"), std::string::npos) << acl;
  EXPECT_NE(acl.find("group::r--"), std::string::npos) << acl;
  EXPECT_NE(acl.find("mask::r-x"), std::string::npos) << acl;
  // The ACL is reached by its names only: listxattr leaves them out.
  const ssize_t with_acl = ::listxattr(file.c_str(), list, sizeof(list));
  ASSERT_GE(with_acl, 0);
  EXPECT_EQ(std::string(list, static_cast<size_t>(with_acl)).find("posix_acl"),
            std::string::npos);
  // The mode follows the ACL: its group bits are the mask's.
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0654u, st.st_mode & 0777);
  // The same value read back byte for byte as the system's tools wrote it
  // on a local file.
  cluster::ScopedTempDir local;
  const std::string local_file = local.path() + "/f";
  { std::ofstream out(local_file); }
  RunShell("setfacl -m u:nobody:r-x,g::r-- '" + local_file + "'");
  const std::string hex_local = AclValueInHex(local_file);
  const std::string hex_mounted = AclValueInHex(file);
  ASSERT_FALSE(hex_local.empty());
  EXPECT_EQ(hex_local, hex_mounted);

  ASSERT_EQ(0, ::removexattr(file.c_str(), "system.posix_acl_access"));
  EXPECT_EQ(RunShell("getfacl -c '" + file + "'").find("nobody"),
            std::string::npos);
}

TEST_F(FuseMountTest, ForgetsBringTheLookupCountsBackToZero) {
  ASSERT_EQ(0, ::mkdir(mounted_->Path("many").c_str(), 0755));
  for (int i = 0; i < 20; ++i) {
    std::ofstream out(mounted_->Path("many/" + std::to_string(i)));
  }
  struct stat st {};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0,
              ::stat(mounted_->Path("many/" + std::to_string(i)).c_str(), &st));
  }
  EXPECT_GE(mounted_->adapter()->lookup_count_entries(), 21);
  EXPECT_GT(mounted_->adapter()->get_lookup_count("v", st.st_ino), 0u);
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2" << std::endl;
  if (!drop.good()) GTEST_SKIP() << "drop_caches is not writable here";
  // The kernel forgets asynchronously; bounded wait, no fixed sleep.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mounted_->adapter()->lookup_count_entries() > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, mounted_->adapter()->lookup_count_entries());
  EXPECT_GE(mounted_->bridge()->forgotten(), 21u);
  EXPECT_EQ(0u, mounted_->adapter()->get_lookup_count("v", st.st_ino));
  // And the names still resolve afresh.
  EXPECT_EQ(0, ::stat(mounted_->Path("many/3").c_str(), &st));
}

TEST_F(FuseMountTest, AnotherProcessSeesTheLockAsAConflict) {
  const std::string file = mounted_->Path("locked");
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 100;
  ASSERT_EQ(0, ::fcntl(fd, F_SETLK, &lock));
  // Our own lock is no conflict to us.
  struct flock probe = lock;
  ASSERT_EQ(0, ::fcntl(fd, F_GETLK, &probe));
  EXPECT_EQ(F_UNLCK, probe.l_type);
  const pid_t child = ::fork();
  if (child == 0) {
    const int other = ::open(file.c_str(), O_RDWR);
    struct flock asked {};
    asked.l_type = F_WRLCK;
    asked.l_whence = SEEK_SET;
    asked.l_start = 50;
    asked.l_len = 10;
    if (other < 0 || ::fcntl(other, F_GETLK, &asked) != 0) ::_exit(2);
    ::_exit(asked.l_type == F_WRLCK && asked.l_start == 0 && asked.l_len == 100
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ::close(fd);
}

TEST_F(FuseMountTest, ShellToolsAgreeWithALocalDirectory) {
  cluster::ScopedTempDir local;
  int status = 0;
  const std::string output =
      RunShell(std::string("bash ") + VARNELO_FUSE_SHELL_SCRIPT + " '" +
                   mounted_->root() + "' '" + local.path() + "'",
               &status);
  EXPECT_EQ(0, status) << output;
}

// Truncation through the kernel, by path (a setattr without a handle) and
// through a descriptor, of files that were empty or written before.
TEST_F(FuseMountTest, TruncationSetsTheSizeOfEmptyAndWrittenFiles) {
  struct Case {
    const char* name;
    bool written;
    bool by_descriptor;
    off_t size;
  };
  const std::vector<Case> cases = {
      {"empty-by-path", false, false, 1234567},
      {"empty-by-descriptor", false, true, 1234567},
      {"written-shrunk-by-path", true, false, 10},
      {"written-grown-by-path", true, false, 100000},
      {"written-shrunk-by-descriptor", true, true, 10},
  };
  for (const Case& c : cases) {
    const std::string file = mounted_->Path(c.name);
    {
      std::ofstream out(file);
      if (c.written) out << std::string(5000, 'w');
    }
    if (c.by_descriptor) {
      const int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_EQ(0, ::ftruncate(fd, c.size)) << c.name;
      ::close(fd);
    } else {
      EXPECT_EQ(0, ::truncate(file.c_str(), c.size)) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st)) << c.name;
    EXPECT_EQ(c.size, st.st_size) << c.name;
    // Also as the volume has it, not only as the kernel was answered.
    mounted_->bridge()->InvalidateAttributes(st.st_ino);
    ASSERT_EQ(0, ::stat(file.c_str(), &st)) << c.name;
    EXPECT_EQ(c.size, st.st_size) << c.name;
  }
}

// Releases of files whose names hold "file.mdtest" look at the file through
// the mount point: the release waits for the kernel's lookup of the file,
// which another of the bridge's threads serves.
class FuseReleaseCheckTest : public FuseMountTest {
 protected:
  // Released files report their path below the volume's name, as the
  // multi-volume view shows it.
  std::string VolumeName() const override { return ""; }
  void SetUp() override {
    log_ = std::make_unique<test_support::ScopedLogCollector>();
    FuseMountTest::SetUp();
  }
  void TearDown() override {
    FuseMountTest::TearDown();
    log_.reset();
  }

  // Writes `name` through the kernel and waits until the kernel released
  // it; returns the Error lines logged meanwhile.
  std::string ReleaseAndCollectErrors(const std::string& name) {
    log_->Take();
    {
      std::ofstream out(mounted_->Path(name));
      out << "data";
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mounted_->bridge()->open_file_count() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0u, mounted_->bridge()->open_file_count())
        << name << " was not released";
    std::istringstream lines(log_->Take());
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(name) != std::string::npos) errors += line + "\n";
    }
    return errors;
  }

  std::unique_ptr<test_support::ScopedLogCollector> log_;
};

TEST_F(FuseReleaseCheckTest,
       OnlyBenchmarkFilesThatTheMountDoesNotShowAreLogged) {
  EXPECT_EQ("", ReleaseAndCollectErrors("v/file.mdtest.0.1"));
  // A mount point where the file is not: the check fails and says why,
  // and the release itself still succeeds.
  mounted_->options()->mount_point_ = mounted_->root() + "/elsewhere";
  const std::string errors = ReleaseAndCollectErrors("v/file.mdtest.0.2");
  EXPECT_NE(
      std::string::npos,
      errors.find(mounted_->root() +
                  "/elsewhere/v/file.mdtest.0.2 2: No such file or directory"))
      << errors;
  EXPECT_EQ("", ReleaseAndCollectErrors("v/plain.0.3"));
  EXPECT_EQ("data", ReadWhole(mounted_->Path("v/file.mdtest.0.2")));
}

// A volume that takes numeric ids for users and groups without names.
class FuseNumericIdsTest : public FuseMountTest {
 protected:
  std::string LayoutOfV() const override {
    return "replicated=1,mapping=USE_NUMERIC_ID_FOR_UNKNOWN";
  }
  // The children below share a uid and a primary group but not their
  // supplementary groups, which the credentials cache does not tell apart.
  bool CacheMappings() const override { return false; }
  static constexpr uid_t kUser = 65530;
  static constexpr gid_t kPrimaryGroup = 65531;
  static constexpr gid_t kOtherGroup = 65532;
};

TEST_F(FuseNumericIdsTest, OwnersWithoutNamesRoundTrip) {
  const std::string file = mounted_->Path("f");
  { std::ofstream out(file); }
  ASSERT_EQ(0, ::chown(file.c_str(), kUser, kOtherGroup));
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(kUser, st.st_uid);
  EXPECT_EQ(kOtherGroup, st.st_gid);
}

// Other users reach the mount, and the volume sees every group of the
// calling process, not only its primary one.
TEST_F(FuseNumericIdsTest, CallersActWithTheirSupplementaryGroups) {
  const std::string group_file = mounted_->Path("group-readable");
  { std::ofstream out(group_file); }
  ASSERT_EQ(0, ::chown(group_file.c_str(), 0, kOtherGroup));
  ASSERT_EQ(0, ::chmod(group_file.c_str(), 0040));
  const std::string owned = mounted_->Path("owned");
  { std::ofstream out(owned); }
  ASSERT_EQ(0, ::chown(owned.c_str(), kUser, kPrimaryGroup));

  const std::string root = mounted_->root();
  EXPECT_EQ(0, RunAs(kUser, kPrimaryGroup, {}, [&] {
              struct stat st {};
              return ErrnoOf(::stat(root.c_str(), &st));
            }));
  EXPECT_EQ(0, RunAs(kUser, kPrimaryGroup, {kOtherGroup}, [&] {
              const int fd = ::open(group_file.c_str(), O_RDONLY);
              if (fd < 0) return errno;
              ::close(fd);
              return 0;
            }));
  EXPECT_EQ(0, RunAs(kUser, kPrimaryGroup, {kOtherGroup}, [&] {
              return ErrnoOf(::chown(owned.c_str(), -1, kOtherGroup));
            }));
  struct stat st {};
  ASSERT_EQ(0, ::stat(owned.c_str(), &st));
  EXPECT_EQ(kOtherGroup, st.st_gid);
  // Without the group the owner may not give the file to it.
  EXPECT_EQ(EPERM, RunAs(kUser, kPrimaryGroup, {}, [&] {
              return ErrnoOf(::chown(owned.c_str(), -1, kPrimaryGroup + 10));
            }));
}

// Writes, truncations and owner changes drop the set-id bits as the kernel
// does on a local file system; the writer need not own the file.
TEST_F(FuseNumericIdsTest, SetIdBitsGoWithWritesTruncationsAndNewOwners) {
  enum class Change {
    kWriteByOther,
    kTruncateByOther,
    kChownByRoot,
    kWriteByRoot
  };
  struct Case {
    const char* name;
    mode_t mode;
    Change change;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"suid-written", 04777, Change::kWriteByOther, 0777},
      {"sgid-written", 02777, Change::kWriteByOther, 0777},
      {"both-written", 06777, Change::kWriteByOther, 0777},
      // Without group execution the set-group-id bit means locking, not
      // a group: it stays.
      {"sgid-no-exec-written", 02766, Change::kWriteByOther, 02766},
      {"suid-truncated", 04777, Change::kTruncateByOther, 0777},
      {"both-chowned", 06555, Change::kChownByRoot, 0555},
      {"suid-written-by-root", 04777, Change::kWriteByRoot, 04777},
  };
  for (const Case& c : cases) {
    const std::string file = mounted_->Path(c.name);
    { std::ofstream out(file); }
    ASSERT_EQ(0, ::chmod(file.c_str(), c.mode)) << c.name;
    int result = 0;
    switch (c.change) {
      case Change::kWriteByOther:
        result = RunAs(kUser, kPrimaryGroup, {}, [&] {
          const int fd = ::open(file.c_str(), O_WRONLY);
          if (fd < 0) return errno;
          const int error = ErrnoOf(static_cast<int>(::write(fd, "x", 1)));
          ::close(fd);
          return error;
        });
        break;
      case Change::kTruncateByOther:
        result = RunAs(kUser, kPrimaryGroup, {},
                       [&] { return ErrnoOf(::truncate(file.c_str(), 5)); });
        break;
      case Change::kChownByRoot:
        result = ErrnoOf(::chown(file.c_str(), kUser, kPrimaryGroup));
        break;
      case Change::kWriteByRoot: {
        const int fd = ::open(file.c_str(), O_WRONLY);
        result =
            fd < 0 ? errno : ErrnoOf(static_cast<int>(::write(fd, "x", 1)));
        if (fd >= 0) ::close(fd);
        break;
      }
    }
    EXPECT_EQ(0, result) << c.name;
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st)) << c.name;
    EXPECT_EQ(c.expected, st.st_mode & 07777) << c.name;
  }
}

class FuseMultiVolumeTest : public FuseMountTest {
 protected:
  std::string VolumeName() const override { return ""; }
};

TEST_F(FuseMultiVolumeTest, RootListsTheVolumesWhichReadAsTheirRoots) {
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(mounted_->root())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ((std::set<std::string>{"v", "w"}), names);
  // A volume's entry is its root directory: the root's own mode and
  // owner, never a world-writable directory of nobody.
  struct stat st {};
  ASSERT_EQ(0, ::stat(mounted_->Path("w").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_uid);  // the root's owner "root", not "nobody"
  ASSERT_EQ(0, ::chmod(mounted_->Path("w").c_str(), 0751));
  ASSERT_EQ(0, ::stat(mounted_->Path("w").c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 0777);

  {
    std::ofstream out(mounted_->Path("v/in-v"));
    out << "v";
  }
  EXPECT_EQ("v", ReadWhole(mounted_->Path("v/in-v")));
  struct stat in_v {};
  ASSERT_EQ(0, ::stat(mounted_->Path("v/in-v").c_str(), &in_v));
  EXPECT_NE(in_v.st_ino, st.st_ino);
  EXPECT_EQ(-1, ::rename(mounted_->Path("v/in-v").c_str(),
                         mounted_->Path("w/in-v").c_str()));
  EXPECT_EQ(EXDEV, errno);
  EXPECT_EQ(-1, ::mkdir(mounted_->Path("v2").c_str(), 0755));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(-1, ::mkdir(mounted_->Path("w").c_str(), 0755));
  EXPECT_EQ(EEXIST, errno);
}

// A multi-volume mount reaches a volume's snapshots below its
// ".snapshots" as the C interface does: each snapshot in inode numbers of
// its own, its files as they were when it was taken, and nothing in it
// changes, whatever the file's layout.
class FuseSnapshotTest : public FuseMountTest {
 protected:
  std::string VolumeName() const override { return ""; }
  int DataServices() const override { return 3; }
  // Whether the live file is written after the snapshot was taken.
  virtual bool ChangesTheLiveFile() const { return true; }

  static std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 13 + seed * 5 + i / 4096) & 0xff);
    }
    return bytes;
  }

  // Equal bytes, or where they first differ.
  static ::testing::AssertionResult SameBytes(const std::string& got,
                                              const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size()
           << " were expected, the first difference at offset " << at;
  }

  static void WriteAt(const std::string& path, off_t offset,
                      const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              ::pwrite(fd, bytes.data(), bytes.size(), offset))
        << std::strerror(errno);
    EXPECT_EQ(0, ::fsync(fd));
    EXPECT_EQ(0, ::close(fd));
  }

  static std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(directory, error)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_FALSE(error) << directory << ": " << error.message();
    return names;
  }

  // Before the volume's first snapshot ".snapshots" is not there yet, and
  // the kernel asks the adapter to make it: nothing may.
  void ExpectNothingTakesTheSnapshotDirectoryName() {
    const std::string name = mounted_->Path("v/.snapshots");
    const std::string file = mounted_->Path("v/d/f");
    struct Case {
      const char* what;
      std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"mkdir", [&] { return ::mkdir(name.c_str(), 0755); }},
        {"create",
         [&] {
           const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
           if (fd >= 0) ::close(fd);
           return fd;
         }},
        {"mkfifo", [&] { return ::mkfifo(name.c_str(), 0644); }},
        {"symlink", [&] { return ::symlink("d", name.c_str()); }},
        {"link", [&] { return ::link(file.c_str(), name.c_str()); }},
        {"rename",
         [&] { return ::rename(mounted_->Path("v/d").c_str(), name.c_str()); }},
    };
    for (const Case& c : cases) {
      errno = 0;
      EXPECT_EQ(-1, c.call()) << c.what;
      EXPECT_EQ(EROFS, errno) << c.what << ": " << std::strerror(errno);
      struct stat st {};
      EXPECT_NE(0, ::lstat(name.c_str(), &st)) << c.what;
    }
  }

  void SnapshotsReadAsTakenAndStayUnchanged() {
    const std::string original = Pattern(150000, 1);
    ASSERT_EQ(0, ::mkdir(mounted_->Path("v/d").c_str(), 0755));
    WriteAt(mounted_->Path("v/d/f"), 0, original);
    ExpectNothingTakesTheSnapshotDirectoryName();
    mounted_->Control("metadata-snapshot v s1");
    const std::string in_snapshot = mounted_->Path("v/.snapshots/s1/d/f");

    // Refused before the live file changes: while the live name still
    // leads to the frozen version, a cut of it would cut the live file.
    errno = 0;
    EXPECT_EQ(-1, ::truncate(in_snapshot.c_str(), 10));
    EXPECT_EQ(EROFS, errno) << std::strerror(errno);
    errno = 0;
    const int writer = ::open(in_snapshot.c_str(), O_WRONLY);
    EXPECT_EQ(EROFS, writer < 0 ? errno : 0) << std::strerror(errno);
    if (writer >= 0) ::close(writer);
    errno = 0;
    EXPECT_EQ(-1, ::rename(mounted_->Path("v/d/f").c_str(),
                           mounted_->Path("v/.snapshots/s1/d/g").c_str()));
    EXPECT_EQ(EXDEV, errno) << std::strerror(errno);
    EXPECT_TRUE(SameBytes(ReadWhole(mounted_->Path("v/d/f")), original));

    std::string live = original;
    if (ChangesTheLiveFile()) {
      const std::string changed = Pattern(5000, 2);
      WriteAt(mounted_->Path("v/d/f"), 70000, changed);
      live.replace(70000, changed.size(), changed);
    }
    EXPECT_TRUE(SameBytes(ReadWhole(mounted_->Path("v/d/f")), live));
    EXPECT_TRUE(SameBytes(ReadWhole(in_snapshot), original));

    EXPECT_EQ(1u, Names(mounted_->Path("v/.snapshots")).count("s1"));
    EXPECT_EQ((std::set<std::string>{"f"}),
              Names(mounted_->Path("v/.snapshots/s1/d")));
    struct stat live_file {};
    struct stat old_file {};
    ASSERT_EQ(0, ::stat(mounted_->Path("v/d/f").c_str(), &live_file));
    ASSERT_EQ(0, ::stat(in_snapshot.c_str(), &old_file));
    EXPECT_NE(live_file.st_ino, old_file.st_ino);
    EXPECT_EQ(static_cast<off_t>(original.size()), old_file.st_size);
    EXPECT_TRUE(S_ISREG(old_file.st_mode));
  }
};

TEST_F(FuseSnapshotTest, ReplicatedFilesReadAsTakenAndStayUnchanged) {
  SnapshotsReadAsTakenAndStayUnchanged();
}

class FuseStripedSnapshotTest : public FuseSnapshotTest {
 protected:
  std::string LayoutOfV() const override { return "striped=3,object=65536"; }
};

TEST_F(FuseStripedSnapshotTest, StripedFilesReadAsTakenAndStayUnchanged) {
  SnapshotsReadAsTakenAndStayUnchanged();
}

class FuseCodedSnapshotTest : public FuseSnapshotTest {
 protected:
  std::string LayoutOfV() const override { return "rs=2+1,object=65536"; }
};

TEST_F(FuseCodedSnapshotTest, CodedFilesReadAsTakenAndStayUnchanged) {
  SnapshotsReadAsTakenAndStayUnchanged();
}

}  // namespace
}  // namespace fuse_bridge_test
}  // namespace varnelo
