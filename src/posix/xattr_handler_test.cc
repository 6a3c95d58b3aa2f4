// Copyright the libvarnelo authors.

#include "posix/xattr_handler.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_model.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/md5.h"
#include "posix/cluster_client_for_testing.h"
#include "posix/fuse_options.h"
#include "rpc/access_key_repository.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace xattr_handler_test {
namespace {

using ::testing::HasSubstr;

// Inode operations of a volume that the handler must not reach: every
// request it sent would end the process (no volume, no service stub).
class UnsentVolumeTest : public ::testing::Test {
 protected:
  UnsentVolumeTest()
      : inode_operations_(std::make_shared<InodeOperations>(nullptr, nullptr, nullptr, nullptr,
                                                            "", "uuid-v", &options_, "",
                                                            nullptr)),
        access_{inode_operations_, "", file_id_t{5}, 0} {}

  FuseOptions options_;
  std::shared_ptr<InodeOperations> inode_operations_;
  EffectiveVolumeAccess access_;
};

TEST_F(UnsentVolumeTest, NamesAndTheirTypes) {
  struct Case {
    const char* name;
    bool user_xattr;
    int expected;  // an XAttrType, or a negated errno
  };
  const int kUser = static_cast<int>(XAttrType::kUserAttribute);
  const int kSystem = static_cast<int>(XAttrType::kSystemAttribute);
  const Case cases[] = {
      {"varnelo.statuspage_port", true, static_cast<int>(XAttrType::kStatusPagePort)},
      {"varnelo.access_key", false, static_cast<int>(XAttrType::kAccessKey)},
      {"system.nfs4_acl", false, static_cast<int>(XAttrType::kNfs4Acl)},
      {"system.posix_acl_access", false, static_cast<int>(XAttrType::kPosixAcl)},
      {"system.posix_acl_default", true, static_cast<int>(XAttrType::kPosixAcl)},
      {"varnelo.ec_state", false, kSystem},
      {"user.varnelo.locks", false, kSystem},
      {"system.other", true, -EOPNOTSUPP},
      {"com.apple.system.Security", true, -EOPNOTSUPP},
      {"security.selinux", true, kUser},
      {"security.selinux", false, -EOPNOTSUPP},
      {"user.color", true, kUser},
      {"user.color", false, -EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    options_.user_xattr_ = c.user_xattr;
    XAttrHandler handler(nullptr, &options_, &access_);
    XAttrType type;
    const int result = handler.GetXAttrType(c.name, &type);
    EXPECT_EQ(c.expected, result < 0 ? result : static_cast<int>(type)) << c.name;
  }
  EXPECT_EQ("varnelo.locks", XAttrHandler::NormalizeName("user.varnelo.locks"));
  EXPECT_EQ("user.varnelox", XAttrHandler::NormalizeName("user.varnelox"));
  EXPECT_EQ(kPosixDefaultAcl, XAttrHandler::AclType("system.posix_acl_default"));
  EXPECT_EQ(kPosixAccessAcl, XAttrHandler::AclType("system.posix_acl_access"));
}

TEST_F(UnsentVolumeTest, RefusalsAndProbesSendNothing) {
  options_.user_xattr_ = false;
  XAttrHandler handler(nullptr, &options_, &access_);
  char buffer[8];
  EXPECT_EQ(-EOPNOTSUPP, handler.GetXAttr("system.other", buffer, sizeof(buffer)));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("system.other"));
  EXPECT_EQ(-EOPNOTSUPP, handler.GetXAttr("varnelo.access_key", buffer, sizeof(buffer)));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("user.varnelo.access_key"));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("system.nfs4_acl"));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("varnelo.statuspage_port"));
  // A size query of a client attribute answers without asking.
  EXPECT_EQ(65536, handler.GetXAttr("varnelo.no_such_attribute", nullptr, 0));
  EXPECT_EQ(65536, handler.GetXAttr("user.varnelo.ec_state", nullptr, 0));
  // A refused item ends the request before anything is stored.
  const std::string value = "v";
  EXPECT_EQ(-EOPNOTSUPP, handler.SetXAttrs({{"varnelo.x", value.data(), 1, 0},
                                            {"user.color", value.data(), 1, 0}}));
  EXPECT_EQ(-EOPNOTSUPP, handler.SetXAttrs({{"varnelo.x", value.data(), 1, 0},
                                            {"user.varnelo.statuspage_port", value.data(), 1,
                                             0}}));
  // So does a value of "system.nfs4_acl" that does not decode.
  const std::string truncated("\0\0\0\1\0\0", 6);
  EXPECT_EQ(-EINVAL, handler.SetXAttrs({{"varnelo.x", value.data(), 1, 0},
                                        {"system.nfs4_acl", truncated.data(),
                                         truncated.size(), 0}}));
}

// A started client core on the test cluster.
class XAttrHandlerClusterTest : public ::testing::Test {
 protected:
  // The registry knows the test's access key, so that it answers whoAmI
  // signed with it.
  static void SetUpTestSuite() {
    const std::string secret = Secret();
    unsigned char digest[kMd5DigestBytes];
    ComputeMd5(secret.data(), static_cast<uint32_t>(secret.size()), digest);
    std::string hex;
    for (unsigned char b : digest) {
      static const char kDigits[] = "0123456789abcdef";
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    cluster_ = new test_support::ClusterClient({"--access-key=" + std::string(kKeyId) + ":" + hex});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void TearDown() override {
    cluster_->options()->default_permissions_ = true;
    AccessKeyRepository::Get().DeregisterAccessKeyForUser(::getuid(), kKeyId);
  }

  static constexpr char kKeyId[] = "AKVARNELOTEST0000001";
  static std::string Secret() { return std::string(40, 's'); }
  static std::string KeyValue() {
    return std::string("{\"access_key_id\": \"") + kKeyId + "\", \"access_key_secret\": \"" +
           Secret() + "\", \"access_key_scope\": \"user\"}";
  }

  static test_support::ClusterClient* cluster_;
};
test_support::ClusterClient* XAttrHandlerClusterTest::cluster_ = nullptr;

TEST_F(XAttrHandlerClusterTest, TheMultiVolumeRootAnswersOnlyTheClientNames) {
  EffectiveVolumeAccess root{nullptr, "", file_id_t{kRootDirectoryId}, 0};
  XAttrHandler handler(cluster_->client(), cluster_->options(), &root);
  const std::string port = std::to_string(cluster_->client()->GetHttpPort());
  ASSERT_NE("0", port);
  char buffer[16];
  for (const char* name : {"varnelo.statuspage_port", "user.varnelo.statuspage_port"}) {
    EXPECT_EQ(static_cast<int>(port.size()), handler.GetXAttr(name, nullptr, 0)) << name;
    ASSERT_EQ(static_cast<int>(port.size()), handler.GetXAttr(name, buffer, sizeof(buffer)));
    EXPECT_EQ(port, std::string(buffer, port.size())) << name;
    EXPECT_EQ(-ERANGE, handler.GetXAttr(name, buffer, port.size() - 1)) << name;
    EXPECT_EQ(-EOPNOTSUPP, handler.SetXAttrs({{name, "1", 1, 0}})) << name;
  }
  for (const char* name :
       {"user.color", "system.posix_acl_access", "system.nfs4_acl", "varnelo.ec_state"}) {
    EXPECT_EQ(-ENODATA, handler.GetXAttr(name, buffer, sizeof(buffer))) << name;
    EXPECT_EQ(-ENODATA, handler.SetXAttrs({{name, "1", 1, 0}})) << name;
    EXPECT_EQ(-ENODATA, handler.RemoveXAttr(name)) << name;
  }
}

TEST_F(XAttrHandlerClusterTest, AccessKeysOfAnotherUserLeaveAgain) {
  EffectiveVolumeAccess root{nullptr, "", file_id_t{kRootDirectoryId}, 0};
  auto cache = CredentialsCache::Create(false);
  XAttrHandler handler(cluster_->client(), cluster_->options(), &root, cache.get());
  const std::string value = KeyValue();
  const std::string user = cache->UidToUsername(::getuid());

  // The registry names no user for this key: under default permissions
  // the caller may not act with it.
  const std::string log = test_support::LoggedBy([&] {
    try {
      handler.SetXAttrs({{"varnelo.access_key", value.data(), value.size(), 0}});
      ADD_FAILURE() << "a key of another user is refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EINVAL, e.posix_errno());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_THAT(log, HasSubstr("Can't register access key since default_permissions are "
                             "enabled. User " + user + " cannot impersonate user "));
  EXPECT_EQ("", AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));

  // A registry that cannot be asked: the key leaves again as well.
  cluster_->Control("script 41001:13 error 1");
  EXPECT_THROW(handler.SetXAttrs({{"varnelo.access_key", value.data(), value.size(), 0}}),
               VarneloException);
  EXPECT_EQ("", AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));

  // Without default permissions the key is the caller's to use.
  cluster_->options()->default_permissions_ = false;
  EXPECT_EQ(0, handler.SetXAttrs({{"user.varnelo.access_key", value.data(), value.size(), 0}}));
  EXPECT_EQ(kKeyId, AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));
}

}  // namespace
}  // namespace xattr_handler_test
}  // namespace varnelo
