// Copyright the libvarnelo authors.

#include "volume/credentials_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/log.h"
#include "time/clock.h"
#include "volume/system_user_mapping_unix.h"

namespace varnelo {
namespace {

constexpr size_t kCredentialsTableSize = 1024;

std::atomic<bool> first_cache_logged{false};

}  // namespace

UserMappingFunctions UserMappingFunctions::System() {
  return UserMappingFunctions{
      [](uint32_t uid, bool strict) {
        return varnelo::UidToUsername(uid, strict);
      },
      [](const std::string& name) { return varnelo::UsernameToUID(name); },
      [](uint32_t gid, bool strict) {
        return varnelo::GidToGroupname(gid, strict);
      },
      [](const std::string& name) { return varnelo::GroupnameToGID(name); },
  };
}

std::unique_ptr<CredentialsCache> CredentialsCache::Create(bool enabled) {
  return std::make_unique<CredentialsCacheUnix>(enabled);
}

CredentialsCache::~CredentialsCache() = default;

void CredentialsCache::SetSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  WriterLock lock(&mu_);
  security_configuration_.CopyFrom(configuration);
}

pbrpc::VolumeSecurityConfiguration CredentialsCache::GetSecurityConfiguration()
    const {
  ReaderLock lock(&mu_);
  return security_configuration_;
}

CredentialsCacheUnix::CredentialsCacheUnix(bool enabled,
                                           UserMappingFunctions mapping)
    : enabled_(enabled),
      mapping_(std::move(mapping)),
      credentials_(DefaultStripeLockCount(), kCredentialsTableSize),
      last_flush_seconds_(Clock::Get()->NowRealtimeSeconds()) {
  if (!first_cache_logged.exchange(true)) {
    VN_LOG(kLogInfo) << "Caching of uid/gid to user/group name mappings is "
                     << (enabled ? "enabled" : "disabled");
  }
}

CredentialsCacheUnix::~CredentialsCacheUnix() = default;

bool CredentialsCacheUnix::IsStrict() const {
  ReaderLock lock(&mu_);
  return IsStrictMapping(security_configuration_);
}

pbrpc::UserCredentials CredentialsCacheUnix::Lookup(
    const CredentialsLookupRequest& request) {
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  if (enabled_) {
    CachedCredentials cached;
    if (credentials_.Find(request.uid, &cached) &&
        now <= cached.created_nanos + kCredentialsLifetimeNanos &&
        cached.gid == request.gid) {
      return cached.credentials;
    }
  }
  std::vector<gid_t> groups;
  if (request.get_groups) request.get_groups(&groups);
  std::vector<std::string> names;
  names.reserve(groups.size() + 1);
  // Group names never fail a lookup: gids without a name are sent as digits.
  names.push_back(mapping_.gid_to_groupname(request.gid, /*strict=*/false));
  for (gid_t gid : groups)
    names.push_back(mapping_.gid_to_groupname(gid, /*strict=*/false));

  pbrpc::UserCredentials credentials;
  // Throws, storing nothing, for a uid without a name under a strict volume.
  credentials.set_username(mapping_.uid_to_username(request.uid, IsStrict()));
  for (std::string& name : names) credentials.add_groups(std::move(name));
  if (enabled_) {
    credentials_.CreateAndOrUpdate(request.uid,
                                   [&](CachedCredentials* entry, bool) {
                                     entry->credentials = credentials;
                                     entry->gid = request.gid;
                                     entry->created_nanos = now;
                                   });
  }
  return credentials;
}

void CredentialsCacheUnix::MaybeFlushUnmutexed(int64_t now_seconds) {
  if (last_flush_seconds_ + kNameMapLifetimeSeconds >= now_seconds) return;
  user_to_uid_.clear();
  group_to_gid_.clear();
  uid_to_user_.clear();
  gid_to_group_.clear();
  last_flush_seconds_ = now_seconds;
}

template <typename Key, typename Value, typename Resolve>
Value CredentialsCacheUnix::NameToId(NameMap<Key, Value>* map, const Key& key,
                                     Resolve resolve) {
  const int64_t now = Clock::Get()->NowRealtimeSeconds();
  {
    ReaderLock lock(&mu_);
    const auto found = map->find(key);
    if (found != map->end() &&
        last_flush_seconds_ + kNameMapLifetimeSeconds >= now) {
      return found->second;
    }
  }
  {
    WriterLock lock(&mu_);
    const auto found = map->find(key);
    if (found != map->end() &&
        last_flush_seconds_ + kNameMapLifetimeSeconds >= now) {
      return found->second;
    }
    MaybeFlushUnmutexed(now);
  }
  // Resolved without the lock: a name service that retries with back-off
  // for minutes must not stop every other translation of this cache.
  const Value value = resolve(key);
  if (enabled_) {
    WriterLock lock(&mu_);
    (*map)[key] = value;
  }
  return value;
}

template <typename Key, typename Value, typename Resolve>
Value CredentialsCacheUnix::IdToName(NameMap<Key, Value>* map, const Key& key,
                                     Resolve resolve) {
  bool strict;
  {
    ReaderLock lock(&mu_);
    const auto found = map->find(key);
    if (found != map->end()) return found->second;
    strict = IsStrictMapping(security_configuration_);
  }
  const Value value = resolve(key, strict);  // a strict failure stores nothing
  if (enabled_) {
    WriterLock lock(&mu_);
    (*map)[key] = value;
  }
  return value;
}

uint32_t CredentialsCacheUnix::UsernameToUID(const std::string& name) {
  return NameToId(&user_to_uid_, name, mapping_.username_to_uid);
}

uint32_t CredentialsCacheUnix::GroupnameToGID(const std::string& name) {
  return NameToId(&group_to_gid_, name, mapping_.groupname_to_gid);
}

std::string CredentialsCacheUnix::UidToUsername(uint32_t uid) {
  return IdToName(&uid_to_user_, uid, mapping_.uid_to_username);
}

std::string CredentialsCacheUnix::GidToGroupname(uint32_t gid) {
  return IdToName(&gid_to_group_, gid, mapping_.gid_to_groupname);
}

}  // namespace varnelo
