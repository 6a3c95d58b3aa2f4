// Copyright the libvarnelo authors.

#include "libvarnelo/lib_varnelo_operation_context.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    EXPECT_EQ(mask, ReadProcessUmask());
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
    EXPECT_NE(groups.end(), std::find(groups.begin(), groups.end(), gid)) << gid;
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

}  // namespace
}  // namespace lib_varnelo_operation_context_test
}  // namespace varnelo
