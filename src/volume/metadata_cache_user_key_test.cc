// Copyright the libvarnelo authors.

#include "volume/metadata_cache_user_key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

pbrpc::UserCredentials Credentials(const std::string& user,
                                   const std::vector<std::string>& groups,
                                   const std::string& access_key = "") {
  pbrpc::UserCredentials credentials;
  credentials.set_username(user);
  for (const std::string& group : groups) credentials.add_groups(group);
  if (!access_key.empty()) credentials.set_access_key_id(access_key);
  return credentials;
}

// Rights to cached answers follow the whole identity: identities that
// differ anywhere get different keys.
TEST(MetadataCacheUserKeyTest, DifferentIdentitiesNeverShareAKey) {
  const pbrpc::UserCredentials identities[] = {
      Credentials("alice", {"staff"}),
      Credentials("alice", {"staff", "admin"}),
      Credentials("alice", {"admin", "staff"}),
      Credentials("alice", {}),
      Credentials("", {}, "key-1"),
      Credentials("", {}, "key-2"),
      Credentials("", {}),
      Credentials("alice", {"staffadmin"}),
      Credentials("alice", {"staff", "admin"}, "key-1"),
      Credentials("alic", {"estaff"}),
  };
  for (size_t i = 0; i < std::size(identities); ++i) {
    for (size_t j = i + 1; j < std::size(identities); ++j) {
      EXPECT_NE(MetadataCacheUserKey(identities[i]),
                MetadataCacheUserKey(identities[j]))
          << identities[i].ShortDebugString() << " / "
          << identities[j].ShortDebugString();
    }
  }
}

TEST(MetadataCacheUserKeyTest, SameIdentitySameKey) {
  pbrpc::UserCredentials a = Credentials("alice", {"staff"});
  pbrpc::UserCredentials b = Credentials("alice", {"staff"});
  b.set_ip_address("10.0.0.1");  // the address is not part of the identity
  EXPECT_EQ(MetadataCacheUserKey(a), MetadataCacheUserKey(b));
}

}  // namespace
}  // namespace varnelo
