// Copyright the libvarnelo authors.
//
// Extended attributes, ACLs and invalidation of the metadata cache.

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "rpc/common/secret_replace_printer.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/lowlevel_metadata_cache_settings.h"
#include "volume/system_user_mapping_unix.h"

namespace varnelo {
namespace {

// Every principal within "check-acl-principal-max-length"; an ACL that is
// not is neither stored nor served.
bool IsValidAcl(const pbrpc::AccessControlList& acl) {
  for (const auto& entry : acl.entries()) {
    if (!checks::IsValidAclPrincipal(entry.principal())) {
      VN_LOG(kLogWarning) << "ACL is invalid: "
                          << EscapeForMessage(rpc::ToShortTextRedacted(acl),
                                              1024);
      return false;
    }
  }
  return true;
}

}  // namespace

bool LowlevelMetadataCache::GetXAttrs(const std::string& user,
                                      int64_t snapshot_version, file_id_t id,
                                      pbrpc::XAttrs* out, file_id_t* latest) {
  if (!IsEnabled() || id == file_id_t{0}) return false;
  bool found = false;
  int64_t ttl = ttl_ms();
  ResolveLatestVersion(
      snapshot_version, id,
      [&](LowlevelStatCacheEntry* entry) {
        entry->GetXAttrs(user, ttl, out, &found);
      },
      latest);
  return found;
}

bool LowlevelMetadataCache::GetXAttr(const std::string& user,
                                     int64_t snapshot_version, file_id_t id,
                                     const std::string& name,
                                     std::string* value, bool* xattrs_cached,
                                     file_id_t* latest) {
  if (!IsEnabled()) return false;
  VN_CHECK(xattrs_cached != nullptr) << "xattrs_cached != nullptr";
  *xattrs_cached = false;
  int64_t ttl = ttl_ms();
  ResolveLatestVersion(
      snapshot_version, id,
      [&](LowlevelStatCacheEntry* entry) {
        entry->GetXAttr(user, name, ttl, value, xattrs_cached);
      },
      latest);
  return *xattrs_cached;
}

bool LowlevelMetadataCache::GetAcl(const std::string& user,
                                   int64_t snapshot_version, file_id_t id,
                                   pbrpc::AccessControlList* out,
                                   file_id_t* latest) {
  if (!IsEnabled() || id == file_id_t{0}) return false;
  bool found = false;
  int64_t ttl = ttl_ms();
  ResolveLatestVersion(
      snapshot_version, id,
      [&](LowlevelStatCacheEntry* entry) {
        entry->GetAcl(user, ttl, out, &found);
      },
      latest);
  if (found && !IsValidAcl(*out)) {
    out->Clear();
    return false;
  }
  return found;
}

void LowlevelMetadataCache::UpdateXAttrs(
    const std::string& user, int64_t snapshot_version, file_id_t id,
    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  for (const pbrpc::XAttr& xattr : xattrs) {
    VN_THROW_UNLESS(xattr.has_value(), "Extended attribute without a value: "
                                           << EscapeForMessage(xattr.name()));
  }
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateXAttrs(user, xattrs);
  });
}

void LowlevelMetadataCache::UpdateAcl(const std::string& user,
                                      int64_t snapshot_version, file_id_t id,
                                      const pbrpc::AccessControlList& acl) {
  if (!IsEnabled() || id == file_id_t{0} || !IsValidAcl(acl)) return;
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateAcl(user, acl);
  });
}

void LowlevelMetadataCache::SetXAttr(int64_t snapshot_version, file_id_t id,
                                     const std::string& name,
                                     const std::string& value,
                                     int64_t ctime_s) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  int64_t ttl = ttl_ms();
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->SetXAttr(name, value, ttl, ctime_s);
                });
}

void LowlevelMetadataCache::SetXAttrs(int64_t snapshot_version, file_id_t id,
                                      const std::vector<XAttrSetItem>& items,
                                      int64_t ctime_s) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  int64_t ttl = ttl_ms();
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->SetXAttrs(items, ttl, ctime_s);
                });
}

void LowlevelMetadataCache::RemoveXAttr(int64_t snapshot_version, file_id_t id,
                                        const std::string& name,
                                        int64_t ctime_s) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  int64_t ttl = ttl_ms();
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->RemoveXAttr(name, ttl, ctime_s);
                });
}

void LowlevelMetadataCache::Invalidate(int64_t snapshot_version, file_id_t id) {
  if (!IsEnabled()) return;
  CacheLinks links;
  stats_.Update(
      KeyOf(snapshot_version, id),
      [&](LowlevelStatCacheEntry* entry) { entry->Invalidate(&links); });
}

void LowlevelMetadataCache::InvalidateAndForgetNames(int64_t snapshot_version,
                                                     file_id_t id) {
  if (!IsEnabled()) return;
  CacheLinks links;
  stats_.Update(
      KeyOf(snapshot_version, id),
      [&](LowlevelStatCacheEntry* entry) { entry->Invalidate(&links); });
  for (const CacheLink& link : links) {
    bool erased = false;
    stats_.UpdateAndMaybeErase(KeyOf(snapshot_version, link.first),
                               [&](LowlevelStatCacheEntry* entry) {
                                 bool erasable = false;
                                 erased = entry->ForgetLookupEntry(link.second,
                                                                   &erasable);
                                 return erased;
                               });
    if (erased) GetMetadataCacheMetrics().size.DecrementBy(1);
  }
}

void LowlevelMetadataCache::InvalidateName(int64_t snapshot_version,
                                           file_id_t directory,
                                           const std::string& name) {
  if (!IsEnabled() || directory == file_id_t{0}) return;
  stats_.Update(
      KeyOf(snapshot_version, directory),
      [&](LowlevelStatCacheEntry* entry) { entry->InvalidateName(name); });
}

void LowlevelMetadataCache::RemoveLookupEntry(int64_t snapshot_version,
                                              file_id_t parent,
                                              const std::string& name) {
  if (!IsEnabled() || parent == file_id_t{0} || name.empty()) return;
  file_id_t child{0};
  bool parent_erased = false;
  stats_.UpdateAndMaybeErase(
      KeyOf(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
        entry->RemoveLookupEntry(name, &child, &parent_erased);
        return parent_erased;
      });
  if (!parent_erased) return;
  GetMetadataCacheMetrics().size.DecrementBy(1);
  if (child == file_id_t{0}) return;
  bool child_erased = false;
  stats_.UpdateAndMaybeErase(KeyOf(snapshot_version, child),
                             [&](LowlevelStatCacheEntry* entry) {
                               return entry->DecrementLinkCount(&child_erased);
                             });
  if (child_erased) GetMetadataCacheMetrics().size.DecrementBy(1);
}

void LowlevelMetadataCache::ForgetLinkCount(int64_t snapshot_version,
                                            file_id_t id) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  stats_.Update(
      KeyOf(snapshot_version, id),
      [&](LowlevelStatCacheEntry* entry) { entry->ForgetLinkCount(); });
}

void LowlevelMetadataCache::RemoveDirEntry(int64_t snapshot_version,
                                           file_id_t directory,
                                           const std::string& name) {
  if (!IsEnabled() || directory == file_id_t{0}) return;
  int64_t ttl = ttl_ms();
  stats_.Update(
      KeyOf(snapshot_version, directory),
      [&](LowlevelStatCacheEntry* entry) { entry->RemoveDirEntry(name, ttl); });
}

void LowlevelMetadataCache::UpdateLookupEntry(int64_t snapshot_version,
                                              file_id_t directory,
                                              const std::string& name,
                                              file_id_t child) {
  if (!IsEnabled() || directory == file_id_t{0}) return;
  stats_.Update(KeyOf(snapshot_version, directory),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->UpdateLookupEntry(name, child);
                });
}

}  // namespace varnelo
