// Copyright the libvarnelo authors.

#include "libvarnelo/lib_varnelo_operation_context.h"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system_info.h"
#include "rpc/access_key_repository.h"
#include "volume/credentials_cache.h"

namespace varnelo {
namespace lib_varnelo_operation_context_test {
namespace {

std::string UserName(uid_t uid) {
  struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "";
}

std::string GroupName(gid_t gid) {
  struct group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : "";
}

class LibVarneloOperationContextTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  mode_t saved_umask_ = 0;
  CredentialsCacheUnix cache_{/*enabled=*/false};
  AccessKeyRepository keys_{nullptr};
};

TEST_F(LibVarneloOperationContextTest, RecordsTheProcessAndLeavesItsUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ::umask(mask);
    LibVarneloOperationContext context("app");
    EXPECT_EQ(static_cast<int32_t>(mask), context.umask());
    EXPECT_EQ(mask, GetUmask());
    EXPECT_EQ(mask, ::umask(mask));
    EXPECT_EQ(::getuid(), context.uid());
    EXPECT_EQ(::getgid(), context.gid());
    EXPECT_EQ(::getpid(), context.pid());
    EXPECT_STREQ("app", context.process_name());
  }
}

TEST_F(LibVarneloOperationContextTest, CloneIsAnIndependentCopyOfItsKind) {
  LibVarneloOperationContext context("app");
  context.set_tenant_domain("tenant");
  std::unique_ptr<OperationContext> copy = context.Clone();
  ASSERT_NE(nullptr, dynamic_cast<LibVarneloOperationContext*>(copy.get()));
  context.set_tenant_domain("changed");
  EXPECT_EQ("tenant", copy->tenant_domain());
  EXPECT_EQ(context.umask(), copy->umask());
  EXPECT_EQ(OperationContext::Current(), nullptr);
}

TEST_F(LibVarneloOperationContextTest, GroupsStartWithThePrimaryOne) {
  LibVarneloOperationContext context("app");
  std::vector<gid_t> groups;
  context.GetGroups(&groups);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(::getgid(), groups[0]);
  std::vector<gid_t> supplementary(::getgroups(0, nullptr));
  supplementary.resize(::getgroups(supplementary.size(), supplementary.data()));
  for (gid_t gid : supplementary) {
    EXPECT_NE(groups.end(), std::find(groups.begin(), groups.end(), gid))
        << gid;
  }
}

TEST_F(LibVarneloOperationContextTest, CredentialsNameTheCaller) {
  LibVarneloOperationContext context("app");
  pbrpc::UserCredentials credentials;
  context.GenerateUserCredentials(&credentials, &cache_, &keys_);
  EXPECT_EQ(UserName(::getuid()), credentials.username());
  ASSERT_GE(credentials.groups_size(), 1);
  EXPECT_EQ(GroupName(::getgid()), credentials.groups(0));
  EXPECT_FALSE(credentials.has_access_key_id());
  EXPECT_EQ(credentials.username(), context.user_name());
  EXPECT_EQ(UserName(::getuid()), context.GetUsername(&cache_));
}

TEST_F(LibVarneloOperationContextTest, CredentialsByIdentitySource) {
  struct Case {
    const char* name;
    std::string access_key_id;
    bool impersonate;
    std::string client_address;
    std::string tenant;
    std::string want_key;
    std::string want_user;
    std::string want_address;
    std::string want_tenant;
  } cases[] = {
      {"access key", "AKID", false, "", "", "AKID", "", "", ""},
      {"impersonation", "", true, "", "t", "", "other", "", "t"},
      {"address wins over tenant", "AKID", false, "10.1.2.3", "t", "AKID", "",
       "10.1.2.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibVarneloOperationContext context("app");
    context.set_access_key_id(c.access_key_id);
    if (c.impersonate) context.SetImpersonation("other", "others");
    context.set_client_address(c.client_address);
    context.set_tenant_domain(c.tenant);
    pbrpc::UserCredentials credentials;
    context.GenerateUserCredentials(&credentials, &cache_, &keys_);
    EXPECT_EQ(c.want_key, credentials.access_key_id());
    EXPECT_EQ(c.want_user, credentials.username());
    EXPECT_EQ(c.want_address, credentials.ip_address());
    EXPECT_EQ(c.want_tenant, credentials.tenant_domain());
    if (c.impersonate) {
      ASSERT_EQ(1, credentials.groups_size());
      EXPECT_EQ("others", credentials.groups(0));
    } else {
      EXPECT_EQ(0, credentials.groups_size());
    }
    EXPECT_EQ(c.want_user, context.user_name());
  }
}

// A value is read when a layer first asks for it, not when the call began,
// and stays what it was read as for the rest of the call.
TEST_F(LibVarneloOperationContextTest, ReadsEachValueWhenFirstAskedAndKeepsIt) {
  ::umask(022);
  LibVarneloOperationContext context("app");
  ::umask(077);
  EXPECT_EQ(077, context.umask());
  ::umask(027);
  EXPECT_EQ(077, context.umask());
  std::unique_ptr<OperationContext> copy = context.Clone();
  EXPECT_EQ(077, copy->umask());
  EXPECT_EQ(::getpid(), copy->pid());
  EXPECT_EQ(::getuid(), copy->uid());
  EXPECT_EQ(::getgid(), copy->gid());
}

// What a child process that changed its ids sees in its next contexts,
// reported as an exit code (0: all as expected).
int ChildChangesItsIds() {
  LibVarneloOperationContext before("app");
  if (before.pid() != ::getpid()) return 1;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  LibVarneloOperationContext after("app");
  if (after.uid() != 65534u) return 3;
  if (after.gid() != 65534u) return 4;
  if (after.pid() != ::getpid()) return 5;
  return 0;
}

TEST_F(LibVarneloOperationContextTest, TheNextContextSeesChangedIdsAndAFork) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the uid needs root";
  // The parent's context knows its own pid; the child's must know the
  // child's, and the ids the child took after its first context.
  LibVarneloOperationContext parent("app");
  ASSERT_EQ(::getpid(), parent.pid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(ChildChangesItsIds());
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Files another thread creates while contexts read the umask get the
// process's mask, never the mask 0 of a read that sets and restores it.
TEST_F(LibVarneloOperationContextTest, ConcurrentCreatesKeepTheProcessUmask) {
  ::umask(077);
  char pattern[] = "/tmp/varnelo_umask_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string dir = pattern;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      LibVarneloOperationContext context("app");
      EXPECT_EQ(077, context.umask());
    }
  });
  int widened = 0;
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_GE(fd, 0) << errno;
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd, &st));
    if ((st.st_mode & 0777) != 0600) ++widened;
    ::close(fd);
    ::unlink(path.c_str());
  }
  stop.store(true);
  reader.join();
  ::rmdir(dir.c_str());
  EXPECT_EQ(0, widened) << "of " << kFiles << " files";
}

// Threads that share a context (a call's task group) may all be the first
// to ask for a value: they agree on it.
TEST_F(LibVarneloOperationContextTest, ConcurrentFirstReadsAgree) {
  for (int round = 0; round < 50; ++round) {
    LibVarneloOperationContext context("app");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (context.uid() != ::getuid() || context.gid() != ::getgid() ||
            context.pid() != ::getpid() || context.umask() != 022) {
          wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace lib_varnelo_operation_context_test
}  // namespace varnelo
