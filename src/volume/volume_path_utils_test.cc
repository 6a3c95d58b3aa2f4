// Copyright the libvarnelo authors.

#include "volume/volume_path_utils.h"

#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "volume/prefetch_application_filter.h"
#include "volume/registry_overrides.h"

namespace varnelo {
namespace volume_path_utils_test {
namespace {

TEST(VolumePathUtilsTest, PathArithmetic) {
  struct Case {
    const char* path;
    const char* dirname;
  };
  for (const Case& c : {Case{"/", "/"}, Case{"/a", "/"}, Case{"/a/b", "/a"},
                        Case{"a", "a"}, Case{"", ""}}) {
    EXPECT_EQ(GetDirname(c.path), c.dirname) << c.path;
  }
  struct Join {
    const char* directory;
    const char* name;
    const char* joined;
  };
  for (const Join& j : {Join{"/a", "..", ""}, Join{"/", "x", "/x"},
                        Join{"", "x", "/x"}, Join{"/a/b", ".", "/a/b"},
                        Join{"/", "..", "/"}, Join{"/a/b", "c", "/a/b/c"}}) {
    EXPECT_EQ(JoinPath(j.directory, j.name), j.joined)
        << j.directory << " " << j.name;
  }
  EXPECT_EQ(GetBasename("/"), "/");
  EXPECT_EQ(GetBasename("/a/b"), "b");
  EXPECT_EQ(GetBasename("b"), "b");
  EXPECT_THROW(GetBasename("/a/"), VarneloException);
  EXPECT_THROW(GetBasename(""), VarneloException);
}

TEST(VolumePathUtilsTest, AttributeNames) {
  EXPECT_FALSE(IsSystemXattrName("system"));
  EXPECT_TRUE(IsSystemXattrName("system.posix_acl_access"));
  EXPECT_TRUE(IsSystemXattrName("com.apple.system.Security"));
  EXPECT_FALSE(IsSystemXattrName("com.apple.system.Security2"));
  EXPECT_TRUE(IsVarneloXattrName("user.varnelo.policy"));
  EXPECT_TRUE(IsVarneloXattrName("varnelo.locations"));
  EXPECT_FALSE(IsVarneloXattrName("user.other"));
  EXPECT_EQ(StripUserNamespace("user."), "");
  EXPECT_EQ(StripUserNamespace("user.a"), "a");
  EXPECT_EQ(StripUserNamespace("trusted.a"), "trusted.a");
}

// Ids come from the metadata service: malformed ones are errors.
TEST(VolumePathUtilsTest, GlobalFileIds) {
  const ParsedGlobalFileId parsed =
      ExtractGlobalFileId("uuid-v:18446744073709551615");
  EXPECT_EQ(parsed.volume, "uuid-v");
  EXPECT_EQ(parsed.file_id, 18446744073709551615ULL);
  EXPECT_EQ(ExtractGlobalFileId("v: 12x").file_id, 12u);
  for (const char* bad :
       {"", "v", "v:", "v:x", "a:b:1", "v:18446744073709551616"}) {
    EXPECT_THROW(ExtractGlobalFileId(bad), VarneloException) << bad;
  }
}

TEST(VolumePathUtilsTest, StorageDescriptorsMustBeComplete) {
  pbrpc::FileStorageDescriptor descriptor;
  try {
    CheckFileStorageDescriptor(descriptor, false);
    ADD_FAILURE();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_STREQ(e.what(), "File is not completely mirrored.");
  }
  pbrpc::FileAccessCapability* capability =
      descriptor.mutable_access_capability();
  capability->set_global_file_id("v:1");
  capability->set_signature("secret-signature");
  capability->set_global_expiration_timestamp_ms(1);
  capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
  pbrpc::Segment* segment = descriptor.mutable_file_layout()->add_segment();
  // A stripe without devices: refused, and the signature is not logged.
  segment->add_stripe();
  const std::string log = test_support::LoggedBy([&] {
    EXPECT_THROW(CheckFileStorageDescriptor(descriptor, false),
                 VarneloException);
  });
  EXPECT_NE(log.find("FileStorageDescriptor is missing necessary fields: "),
            std::string::npos);
  EXPECT_EQ(log.find("secret-signature"), std::string::npos);
  segment->mutable_stripe(0)->add_device_id(1);
  EXPECT_NO_THROW(CheckFileStorageDescriptor(descriptor, false));
}

TEST(RegistryOverridesTest, SecurityIntegrityAndPathsStayLocal) {
  for (const char* name :
       {"rpc.tls.cipher_suites", "rpc.tls.negotiate_all_cipher_suites",
        "verify-crc-after-read", "minidump_upload_settings_file",
        "latency_log_dir"}) {
    EXPECT_TRUE(IsLocalOnlyTunable(name)) << name;
    EXPECT_EQ(ApplyRegistryOverride(name, "0"), OverrideOutcome::kRefused)
        << name;
  }
  for (const char* name :
       {"volume_list_ttl_s", "threads.default", "rpc_trace_size"}) {
    EXPECT_FALSE(IsLocalOnlyTunable(name)) << name;
  }
  EXPECT_EQ(ApplyRegistryOverride("no such tunable", "1"),
            OverrideOutcome::kNotApplied);
  EXPECT_EQ(ApplyRegistryOverride("volume_list_ttl_s", "not a number"),
            OverrideOutcome::kNotApplied);
}

TEST(PrefetchApplicationFilterTest, DecisionsByCommandName) {
  PrefetchApplicationFilter filter({"rsync", "updatedb"});
  EXPECT_FALSE(filter.ComputeAndCache(100, "rsync"));
  EXPECT_TRUE(filter.ComputeAndCache(101, "/usr/bin/rsync"));
  EXPECT_TRUE(filter.ComputeAndCache(102, ""));
  bool allowed = true;
  std::string command;
  ASSERT_TRUE(filter.LookupCached(100, &command, &allowed));
  EXPECT_EQ(command, "rsync");
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(filter.LookupCached(103, nullptr, &allowed));
  // A decision of age 0 is stale once the cache keeps none.
  filter.SetCacheTtl(0);
  EXPECT_FALSE(filter.LookupCached(100, nullptr, &allowed));
  // This process is no ignored application.
  EXPECT_TRUE(filter.IsPrefetchAllowed(getpid()));
}

}  // namespace
}  // namespace volume_path_utils_test
}  // namespace varnelo
