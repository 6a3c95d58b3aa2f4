// Copyright the libvarnelo authors.

#include "posix/xattr_handler.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"
#include "acls/acl_model.h"
#include "acls/nfs4_acl_xdr.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/md5.h"
#include "posix/cluster_client_for_testing.h"
#include "posix/fuse_options.h"
#include "rpc/access_key_repository.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_fixture_for_testing.h"

namespace varnelo {
namespace xattr_handler_test {
namespace {

using ::testing::HasSubstr;

// Inode operations of a volume that the handler must not reach: every
// request it sent would end the process (no volume, no service stub).
class UnsentVolumeTest : public ::testing::Test {
 protected:
  UnsentVolumeTest()
      : inode_operations_(std::make_shared<InodeOperations>(
            nullptr, nullptr, nullptr, nullptr, "", "uuid-v", &options_, "",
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
      {"varnelo.statuspage_port", true,
       static_cast<int>(XAttrType::kStatusPagePort)},
      {"varnelo.access_key", false, static_cast<int>(XAttrType::kAccessKey)},
      {"system.nfs4_acl", false, static_cast<int>(XAttrType::kNfs4Acl)},
      {"system.posix_acl_access", false,
       static_cast<int>(XAttrType::kPosixAcl)},
      {"system.posix_acl_default", true,
       static_cast<int>(XAttrType::kPosixAcl)},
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
    EXPECT_EQ(c.expected, result < 0 ? result : static_cast<int>(type))
        << c.name;
  }
  EXPECT_EQ("varnelo.locks", XAttrHandler::NormalizeName("user.varnelo.locks"));
  EXPECT_EQ("user.varnelox", XAttrHandler::NormalizeName("user.varnelox"));
  EXPECT_EQ(kPosixDefaultAcl,
            XAttrHandler::AclType("system.posix_acl_default"));
  EXPECT_EQ(kPosixAccessAcl, XAttrHandler::AclType("system.posix_acl_access"));
}

TEST_F(UnsentVolumeTest, RefusalsAndProbesSendNothing) {
  options_.user_xattr_ = false;
  XAttrHandler handler(nullptr, &options_, &access_);
  char buffer[8];
  EXPECT_EQ(-EOPNOTSUPP,
            handler.GetXAttr("system.other", buffer, sizeof(buffer)));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("system.other"));
  EXPECT_EQ(-EOPNOTSUPP,
            handler.GetXAttr("varnelo.access_key", buffer, sizeof(buffer)));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("user.varnelo.access_key"));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("system.nfs4_acl"));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("varnelo.statuspage_port"));
  // A size query of a client attribute answers without asking.
  EXPECT_EQ(65536, handler.GetXAttr("varnelo.no_such_attribute", nullptr, 0));
  EXPECT_EQ(65536, handler.GetXAttr("user.varnelo.ec_state", nullptr, 0));
  // A refused item ends the request before anything is stored.
  const std::string value = "v";
  EXPECT_EQ(-EOPNOTSUPP,
            handler.SetXAttrs({{"varnelo.x", value.data(), 1, 0},
                               {"user.color", value.data(), 1, 0}}));
  EXPECT_EQ(-EOPNOTSUPP, handler.SetXAttrs({{"varnelo.x", value.data(), 1, 0},
                                            {"user.varnelo.statuspage_port",
                                             value.data(), 1, 0}}));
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
    cluster_ = new test_support::ClusterClient(
        {"--access-key=" + std::string(kKeyId) + ":" + hex});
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
    return std::string("{\"access_key_id\": \"") + kKeyId +
           "\", \"access_key_secret\": \"" + Secret() +
           "\", \"access_key_scope\": \"user\"}";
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
  for (const char* name :
       {"varnelo.statuspage_port", "user.varnelo.statuspage_port"}) {
    EXPECT_EQ(static_cast<int>(port.size()), handler.GetXAttr(name, nullptr, 0))
        << name;
    ASSERT_EQ(static_cast<int>(port.size()),
              handler.GetXAttr(name, buffer, sizeof(buffer)));
    EXPECT_EQ(port, std::string(buffer, port.size())) << name;
    EXPECT_EQ(-ERANGE, handler.GetXAttr(name, buffer, port.size() - 1)) << name;
    EXPECT_EQ(-EOPNOTSUPP, handler.SetXAttrs({{name, "1", 1, 0}})) << name;
  }
  for (const char* name : {"user.color", "system.posix_acl_access",
                           "system.nfs4_acl", "varnelo.ec_state"}) {
    EXPECT_EQ(-ENODATA, handler.GetXAttr(name, buffer, sizeof(buffer))) << name;
    EXPECT_EQ(-ENODATA, handler.SetXAttrs({{name, "1", 1, 0}})) << name;
    EXPECT_EQ(-ENODATA, handler.RemoveXAttr(name)) << name;
  }
}

TEST_F(XAttrHandlerClusterTest, AccessKeysOfAnotherUserLeaveAgain) {
  EffectiveVolumeAccess root{nullptr, "", file_id_t{kRootDirectoryId}, 0};
  auto cache = CredentialsCache::Create(false);
  XAttrHandler handler(cluster_->client(), cluster_->options(), &root,
                       cache.get());
  const std::string value = KeyValue();
  const std::string user = cache->UidToUsername(::getuid());

  // The registry names no user for this key: under default permissions
  // the caller may not act with it.
  const std::string log = test_support::LoggedBy([&] {
    try {
      handler.SetXAttrs(
          {{"varnelo.access_key", value.data(), value.size(), 0}});
      ADD_FAILURE() << "a key of another user is refused";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EINVAL, e.posix_errno());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_THAT(
      log, HasSubstr("Can't register access key since default_permissions are "
                     "enabled. User " +
                     user + " cannot impersonate user "));
  EXPECT_EQ("", AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));

  // A registry that cannot be asked: the key leaves again as well.
  cluster_->Control("script 41001:13 error 1");
  EXPECT_THROW(handler.SetXAttrs(
                   {{"varnelo.access_key", value.data(), value.size(), 0}}),
               VarneloException);
  EXPECT_EQ("", AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));

  // Without default permissions the key is the caller's to use.
  cluster_->options()->default_permissions_ = false;
  EXPECT_EQ(0, handler.SetXAttrs({{"user.varnelo.access_key", value.data(),
                                   value.size(), 0}}));
  EXPECT_EQ(kKeyId,
            AccessKeyRepository::Get().GetAccessKeyIdForUid(::getuid()));
}

}  // namespace
}  // namespace xattr_handler_test
}  // namespace varnelo

namespace varnelo {
namespace xattr_handler_inode_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_inode::InodeClient;
using testing_inode::InodeCluster;
using testing_inode::kRoot;

// The handler over the inode operations of volume "v" on the test
// cluster, one client (and cache) per test.
class XAttrHandlerInodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new InodeCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // A new file or directory below the root, with a name of its own per
  // test.
  EffectiveVolumeAccess NewFile(const std::string& name,
                                bool directory = false) {
    const std::string unique =
        std::string(
            ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "_" + name;
    const file_id_t id = directory ? client_.Mkdir(kRoot, unique)
                                   : client_.Create(kRoot, unique);
    return EffectiveVolumeAccess{shared_ops_, "", id, 0};
  }
  XAttrHandler Handler(EffectiveVolumeAccess* access) {
    return XAttrHandler(nullptr, &options_, access);
  }
  std::string Get(XAttrHandler& handler, const std::string& name) {
    const int size = handler.GetXAttr(name, nullptr, 0);
    if (size < 0) return "errno " + std::to_string(-size);
    std::string value(size, '\0');
    const int read = handler.GetXAttr(name, value.data(), value.size());
    if (read < 0) return "errno " + std::to_string(-read);
    value.resize(read);
    return value;
  }

  static InodeCluster* cluster_;
  InodeClient client_{*cluster_};
  // The handler holds the inode operations by shared pointer; the client
  // owns them.
  std::shared_ptr<InodeOperations> shared_ops_{
      std::shared_ptr<InodeOperations>(), &client_.ops()};
  FuseOptions options_;
};
InodeCluster* XAttrHandlerInodeTest::cluster_ = nullptr;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

TEST_F(XAttrHandlerInodeTest, UserAndSystemAttributes) {
  EffectiveVolumeAccess file = NewFile("f");
  XAttrHandler handler = Handler(&file);
  EXPECT_EQ("errno " + std::to_string(ENODATA), Get(handler, "user.color"));
  const std::string blue = "blue";
  const std::string json = "{\"a\":1}";
  ASSERT_EQ(0, handler.SetXAttrs(
                   {{"user.color", blue.data(), blue.size(), 0},
                    {"user.varnelo.note", json.data(), json.size(), 0}}));
  EXPECT_EQ("blue", Get(handler, "user.color"));
  char small[3];
  EXPECT_EQ(-ERANGE, handler.GetXAttr("user.color", small, sizeof(small)));
  // Stored under the name without "user.", reachable under both.
  char buffer[16];
  ASSERT_EQ(7, handler.GetXAttr("varnelo.note", buffer, sizeof(buffer)));
  EXPECT_EQ(json, std::string(buffer, 7));
  ASSERT_EQ(7, handler.GetXAttr("user.varnelo.note", buffer, sizeof(buffer)));

  char names[128];
  const int listed = handler.ListXAttr(names, sizeof(names));
  ASSERT_GT(listed, 0);
  const std::string list(names, listed);
  EXPECT_THAT(list, HasSubstr(std::string("user.color\0", 11)));
  EXPECT_THAT(list, HasSubstr(std::string("varnelo.note\0", 13)));
  EXPECT_EQ(listed, handler.ListXAttr(nullptr, 0));
  EXPECT_EQ(-ERANGE, handler.ListXAttr(names, listed - 1));
  options_.user_xattr_ = false;
  EXPECT_EQ(std::string("varnelo.note\0", 13),
            std::string(names, handler.ListXAttr(names, sizeof(names))));
  options_.user_xattr_ = true;

  EXPECT_EQ(0, handler.RemoveXAttr("user.color"));
  EXPECT_EQ("errno " + std::to_string(ENODATA), Get(handler, "user.color"));
}

// (The test service stores at most 64 KiB per value, so the explanation
// given for longer values is not reached from here.)
TEST_F(XAttrHandlerInodeTest, SystemAttributesLongerThanTheBuffer) {
  EffectiveVolumeAccess file = NewFile("f");
  XAttrHandler handler = Handler(&file);
  const std::string large(60000, 'l');
  ASSERT_EQ(
      0, handler.SetXAttrs({{"varnelo.large", large.data(), large.size(), 0}}));
  EXPECT_EQ(65536, handler.GetXAttr("varnelo.large", nullptr, 0));
  std::vector<char> buffer(65536, 'x');
  EXPECT_EQ(-ERANGE, handler.GetXAttr("varnelo.large", buffer.data(), 100));
  EXPECT_EQ(std::string(100, 'x'), std::string(buffer.data(), 100));
  ASSERT_EQ(60000,
            handler.GetXAttr("varnelo.large", buffer.data(), buffer.size()));
  EXPECT_EQ(large, std::string(buffer.data(), 60000));
  EXPECT_EQ(-ENODATA,
            handler.GetXAttr("varnelo.absent", buffer.data(), buffer.size()));
}

TEST_F(XAttrHandlerInodeTest, Nfs4AclOfFilesWithoutAStoredAcl) {
  EffectiveVolumeAccess file = NewFile("f");
  XAttrHandler file_handler = Handler(&file);
  const std::string value = Get(file_handler, "system.nfs4_acl");
  ASSERT_EQ(80u, value.size()) << value;
  EXPECT_EQ(
      "00000003"
      "00000000"
      "00000000"
      "001e019f"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000040"
      "00120089"
      "00000006"
      "47524f5550400000"
      "00000000"
      "00000040"
      "00120089"
      "00000009"
      "45564552594f4e4540000000",
      Hex(value));
  // No stored ACL: the POSIX attributes have nothing to show.
  EXPECT_EQ("errno " + std::to_string(ENODATA),
            Get(file_handler, "system.posix_acl_access"));
  EXPECT_EQ(0, file_handler.RemoveXAttr("system.posix_acl_default"));

  EffectiveVolumeAccess directory = NewFile("d", true);
  XAttrHandler directory_handler = Handler(&directory);
  EXPECT_EQ(
      "00000003"
      "00000000"
      "00000000"
      "001e01ff"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000040"
      "001200a9"
      "00000006"
      "47524f5550400000"
      "00000000"
      "00000040"
      "001200a9"
      "00000009"
      "45564552594f4e4540000000",
      Hex(Get(directory_handler, "system.nfs4_acl")));
}

TEST_F(XAttrHandlerInodeTest, PosixAclPartsAreSetReadAndRemovedApart) {
  using acl_testing::PosixAclBytes;
  constexpr uint32_t kNoId = kPosixAclUndefinedId;
  EffectiveVolumeAccess directory = NewFile("d", true);
  XAttrHandler handler = Handler(&directory);
  const std::string access = PosixAclBytes({{1, 7, kNoId},
                                            {2, 5, 65534},
                                            {4, 5, kNoId},
                                            {16, 5, kNoId},
                                            {32, 0, kNoId}});
  const std::string defaults = PosixAclBytes({{1, 7, kNoId},
                                              {4, 1, kNoId},
                                              {8, 4, 65534},
                                              {16, 5, kNoId},
                                              {32, 0, kNoId}});
  ASSERT_EQ(0, handler.SetXAttrs({{"system.posix_acl_access", access.data(),
                                   access.size(), 0}}));
  EXPECT_EQ(access, Get(handler, "system.posix_acl_access"));
  EXPECT_EQ("errno " + std::to_string(ENODATA),
            Get(handler, "system.posix_acl_default"));

  ASSERT_EQ(0, handler.SetXAttrs({{"system.posix_acl_default", defaults.data(),
                                   defaults.size(), 0}}));
  EXPECT_EQ(defaults, Get(handler, "system.posix_acl_default"));
  EXPECT_EQ(access, Get(handler, "system.posix_acl_access"));

  EXPECT_EQ(0, handler.RemoveXAttr("system.posix_acl_access"));
  EXPECT_EQ(defaults, Get(handler, "system.posix_acl_default"));
  EXPECT_EQ(0, handler.RemoveXAttr("system.posix_acl_default"));
  EXPECT_EQ("errno " + std::to_string(ENODATA),
            Get(handler, "system.posix_acl_default"));

  // A malformed value in the middle of a request: the items after it are
  // not stored, those before it stay.
  const std::string red = "red";
  const std::string bad = access.substr(0, access.size() - 3);
  EXPECT_EQ(
      -EINVAL,
      handler.SetXAttrs({{"user.first", red.data(), red.size(), 0},
                         {"system.posix_acl_access", bad.data(), bad.size(), 0},
                         {"user.second", red.data(), red.size(), 0}}));
  EXPECT_EQ("errno " + std::to_string(ENODATA), Get(handler, "user.first"));
  EXPECT_EQ("errno " + std::to_string(ENODATA), Get(handler, "user.second"));
}

// What setfacl writes on a local file, stored on the volume and read back
// byte for byte.
TEST_F(XAttrHandlerInodeTest, ValuesOfSetfaclSurviveTheVolume) {
  char pattern[] = "/tmp/varnelo_xattr_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string local = std::string(pattern) + "/d";
  ASSERT_EQ(0, ::mkdir(local.c_str(), 0755));
  const int tools =
      std::system(("setfacl -m u:nobody:rwx,g:nogroup:r -d -m u:nobody:rx " +
                   local + " >/dev/null 2>&1")
                      .c_str());
  std::string access(4096, '\0');
  std::string defaults(4096, '\0');
  const ssize_t access_size =
      tools != 0 ? -1
                 : ::getxattr(local.c_str(), "system.posix_acl_access",
                              access.data(), access.size());
  const ssize_t default_size =
      tools != 0 ? -1
                 : ::getxattr(local.c_str(), "system.posix_acl_default",
                              defaults.data(), defaults.size());
  std::system(("rm -rf " + std::string(pattern)).c_str());
  if (access_size <= 0 || default_size <= 0) {
    GTEST_SKIP()
        << "setfacl missing (Debian package acl) or no POSIX ACLs on /tmp";
  }
  access.resize(access_size);
  defaults.resize(default_size);

  EffectiveVolumeAccess directory = NewFile("d", true);
  XAttrHandler handler = Handler(&directory);
  ASSERT_EQ(
      0,
      handler.SetXAttrs(
          {{"system.posix_acl_access", access.data(), access.size(), 0},
           {"system.posix_acl_default", defaults.data(), defaults.size(), 0}}));
  EXPECT_EQ(Hex(access), Hex(Get(handler, "system.posix_acl_access")));
  EXPECT_EQ(Hex(defaults), Hex(Get(handler, "system.posix_acl_default")));
}

TEST_F(XAttrHandlerInodeTest, Nfs4AclSetInAnyOrderIsStoredCanonical) {
  EffectiveVolumeAccess file = NewFile("f");
  XAttrHandler handler = Handler(&file);
  // EVERYONE@ refused write first, then allowed everything.
  pbrpc::AccessControlList acl = acl_testing::AclOf(
      {"EVERYONE@ DENY 0 0x16", "EVERYONE@ ALLOW 0 0x1200BF"});
  size_t length = 0;
  std::unique_ptr<char[]> value = SerializeNfs4Acl(acl, &length);
  ASSERT_EQ(0,
            handler.SetXAttrs({{"system.nfs4_acl", value.get(), length, 0}}));
  pbrpc::AccessControlList stored;
  ASSERT_EQ(3, handler.GetAcl(&stored, false));
  EXPECT_THAT(acl_testing::EntriesText(stored),
              ElementsAre("OWNER@ ALLOW 0 0x1E01A9", "GROUP@ ALLOW 64 0x1200A9",
                          "EVERYONE@ ALLOW 64 0x1200A9"));
  // As POSIX: r-x for everyone, nothing beyond the mode bits.
  EXPECT_EQ("errno " + std::to_string(ENODATA),
            Get(handler, "system.posix_acl_access"));
  EXPECT_EQ(-EOPNOTSUPP, handler.RemoveXAttr("system.nfs4_acl"));
}

}  // namespace
}  // namespace xattr_handler_inode_test
}  // namespace varnelo
