// Copyright the libvarnelo authors.
//
// The per-owner cache of request credentials and of uid, gid and name
// translations. Every request carries the caller's pbrpc::UserCredentials
// (user name and group names); building them takes several lookups in the
// machine's user and group database, so they are kept per uid for five
// minutes, and single translations until the next flush, which happens at
// most every 30 seconds (inside a name-to-id call).
//
//   std::unique_ptr<CredentialsCache> cache = CredentialsCache::Create(true);
//   pbrpc::UserCredentials credentials = cache->Lookup(
//       {uid, gid, [&](std::vector<gid_t>* groups) { context.GetGroups(groups);
//       }});
//
// The stored volume security configuration decides whether an id without a
// name is an error (EPERM) or its decimal text.
//
// Thread-safety: any thread may call any operation. mu_ guards the security
// configuration, the four name maps and last_flush_; the credentials map has
// its own stripe locks. No database lookup runs with mu_ held exclusively,
// so a slow or retrying name service never blocks the cache's hits.

#ifndef VARNELO_VOLUME_CREDENTIALS_CACHE_H_
#define VARNELO_VOLUME_CREDENTIALS_CACHE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo {

struct CredentialsLookupRequest {
  uint32_t uid = 0;
  // The caller's primary group.
  uint32_t gid = 0;
  // Fills the given, empty list with the caller's groups.
  std::function<void(std::vector<gid_t>*)> get_groups;
};

class CredentialsCache {
 public:
  // A CredentialsCacheUnix over the system's database; with `enabled`
  // false nothing is ever stored.
  static std::unique_ptr<CredentialsCache> Create(bool enabled);

  virtual ~CredentialsCache();

  // The user name and group names (the primary group's first) of the
  // request's caller. Throws PosixErrorException(EPERM) for a uid without a
  // name under a strict configuration.
  virtual pbrpc::UserCredentials Lookup(
      const CredentialsLookupRequest& request) = 0;
  virtual uint32_t UsernameToUID(const std::string& name) = 0;
  virtual uint32_t GroupnameToGID(const std::string& name) = 0;
  virtual std::string UidToUsername(uint32_t uid) = 0;
  virtual std::string GidToGroupname(uint32_t gid) = 0;

  void SetSecurityConfiguration(
      const pbrpc::VolumeSecurityConfiguration& configuration) EXCLUDES(mu_);
  pbrpc::VolumeSecurityConfiguration GetSecurityConfiguration() const
      EXCLUDES(mu_);

 protected:
  CredentialsCache() = default;

  mutable ReaderWriterMutex mu_;
  pbrpc::VolumeSecurityConfiguration security_configuration_ GUARDED_BY(mu_);
};

// The translations a CredentialsCacheUnix resolves its misses with; by
// default those of volume/system_user_mapping_unix.h.
struct UserMappingFunctions {
  std::function<std::string(uint32_t uid, bool strict)> uid_to_username;
  std::function<uint32_t(const std::string&)> username_to_uid;
  std::function<std::string(uint32_t gid, bool strict)> gid_to_groupname;
  std::function<uint32_t(const std::string&)> groupname_to_gid;

  static UserMappingFunctions System();
};

class CredentialsCacheUnix : public CredentialsCache {
 public:
  static constexpr int64_t kCredentialsLifetimeNanos =
      300LL * 1000 * 1000 * 1000;
  static constexpr int64_t kNameMapLifetimeSeconds = 30;

  explicit CredentialsCacheUnix(
      bool enabled,
      UserMappingFunctions mapping = UserMappingFunctions::System());
  ~CredentialsCacheUnix() override;

  pbrpc::UserCredentials Lookup(
      const CredentialsLookupRequest& request) override;
  uint32_t UsernameToUID(const std::string& name) override EXCLUDES(mu_);
  uint32_t GroupnameToGID(const std::string& name) override EXCLUDES(mu_);
  std::string UidToUsername(uint32_t uid) override EXCLUDES(mu_);
  std::string GidToGroupname(uint32_t gid) override EXCLUDES(mu_);

 private:
  struct CachedCredentials {
    pbrpc::UserCredentials credentials;
    uint32_t gid = 0;
    int64_t created_nanos = 0;  // Clock::SteadyCoarseNanos
  };

  template <typename Key, typename Value>
  using NameMap = std::unordered_map<Key, Value>;

  bool IsStrict() const EXCLUDES(mu_);
  // Drops all four name maps when the last flush is more than 30 s old.
  void MaybeFlushUnmutexed(int64_t now_seconds) REQUIRES(mu_);
  template <typename Key, typename Value, typename Resolve>
  Value NameToId(NameMap<Key, Value>* map, const Key& key, Resolve resolve)
      EXCLUDES(mu_);
  template <typename Key, typename Value, typename Resolve>
  Value IdToName(NameMap<Key, Value>* map, const Key& key, Resolve resolve)
      EXCLUDES(mu_);

  const bool enabled_;
  const UserMappingFunctions mapping_;
  ConcurrentHashmap<uint32_t, CachedCredentials> credentials_;
  NameMap<std::string, uint32_t> user_to_uid_ GUARDED_BY(mu_);
  NameMap<std::string, uint32_t> group_to_gid_ GUARDED_BY(mu_);
  NameMap<uint32_t, std::string> uid_to_user_ GUARDED_BY(mu_);
  NameMap<uint32_t, std::string> gid_to_group_ GUARDED_BY(mu_);
  int64_t last_flush_seconds_ GUARDED_BY(mu_);
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_CREDENTIALS_CACHE_H_
