// Copyright the libvarnelo authors.
//
// The attribute, right, access, time, extended-attribute, ACL and eviction
// rules of a stat cache entry; the name operations are in
// lowlevel_metadata_cache_entry_names.cc.

#include "volume/lowlevel_metadata_cache_entry.h"

#include <algorithm>

#include "base/log.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"
#include "volume/apply_file_size_to_stat.h"
#include "volume/lowlevel_metadata_cache_settings.h"
#include "volume/metadata_cache_trace.h"

namespace varnelo {
namespace {

constexpr int32_t kDirectoryTypeMask = 0xF000;
constexpr int32_t kDirectoryType = 0x4000;

int64_t NowMs() { return Clock::Get()->NowRealtimeMillis(); }

}  // namespace

int64_t MetadataCacheSteadyNow() { return Clock::Get()->SteadyCoarseNanos(); }

std::string LinkToString(const CacheLink& link) {
  if (link.first == file_id_t{0}) return "unknown_parent_id";
  return std::to_string(link.first.value()) + ":" +
         (link.second.empty() ? std::string("unknown_name") : link.second);
}

LowlevelStatCacheEntry::LowlevelStatCacheEntry() = default;
LowlevelStatCacheEntry::~LowlevelStatCacheEntry() {
  // A pinned entry erased with its map no longer counts as pinned.
  ClearNextVersion();
}

const uint8_t* LowlevelStatCacheEntry::FindRights(
    const std::string& user) const {
  for (const auto& [key, rights] : user_rights_) {
    if (key == user) return &rights;
  }
  return nullptr;
}

uint8_t* LowlevelStatCacheEntry::RightsRecord(const std::string& user) {
  const uint8_t* found = FindRights(user);
  if (found != nullptr) return const_cast<uint8_t*>(found);
  user_rights_.emplace_back(user, 0);
  return &user_rights_.back().second;
}

uint8_t LowlevelStatCacheEntry::RightsOf(const std::string& user) const {
  const uint8_t* found = FindRights(user);
  return found == nullptr ? 0 : *found;
}

bool LowlevelStatCacheEntry::UserHasRights(const std::string& user,
                                           uint8_t mask) const {
  const uint8_t* found = FindRights(user);
  return found != nullptr && (*found & mask) != 0;
}

void LowlevelStatCacheEntry::EnsureStat() {
  if (!stat_.has_value()) stat_.emplace();
}

bool LowlevelStatCacheEntry::IsStatValid(int64_t ttl_ms) const {
  return stat_.has_value() && IsFresh(stat_time_ms_, ttl_ms, NowMs());
}
bool LowlevelStatCacheEntry::AreXAttrsValid(int64_t ttl_ms) const {
  return stat_.has_value() && IsFresh(xattrs_time_ms_, ttl_ms, NowMs());
}
bool LowlevelStatCacheEntry::IsAclValid(int64_t ttl_ms) const {
  return stat_.has_value() && IsFresh(acl_time_ms_, ttl_ms, NowMs());
}
bool LowlevelStatCacheEntry::IsStatValidForUser(const std::string& user,
                                                int64_t ttl_ms) const {
  return IsStatValid(ttl_ms) && UserHasRights(user, kRightStat);
}
bool LowlevelStatCacheEntry::AreXAttrsValidForUser(const std::string& user,
                                                   int64_t ttl_ms) const {
  return AreXAttrsValid(ttl_ms) && UserHasRights(user, kRightXAttrs);
}
bool LowlevelStatCacheEntry::IsAclValidForUser(const std::string& user,
                                               int64_t ttl_ms) const {
  return IsAclValid(ttl_ms) && UserHasRights(user, kRightAcl);
}

void LowlevelStatCacheEntry::ApplyPosixAttributes(const pbrpc::Stat& stat,
                                                  bool exclude) {
  if (exclude) return;
  ++stat_generation_;
  if (stat_->has_posix_attrs() &&
      (stat.posix_attrs().mode() & kDirectoryTypeMask) == kDirectoryType &&
      stat.posix_attrs().mtime_s() > stat_->posix_attrs().mtime_s()) {
    GetMetadataCacheMetrics().mtime_invalidates_dentries.Increment();
    DropDirEntries();
  }
  if (stat.has_posix_attrs()) {
    *stat_->mutable_posix_attrs() = stat.posix_attrs();
  } else {
    stat_->mutable_posix_attrs()->Clear();
  }
}

void LowlevelStatCacheEntry::SetKnownCtime(const pbrpc::Stat& stat,
                                           int32_t changed, int64_t now_ms) {
  if (changed == 0 && known_ctime_ms_ != -1) {
    TraceUpdateStat(stat.file_id(), known_ctime_ms_,
                    stat.posix_attrs().ctime_s() * 1000);
    return;
  }
  known_ctime_ms_ = stat.has_posix_attrs() && stat.posix_attrs().has_ctime_s()
                        ? stat.posix_attrs().ctime_s() * 1000
                        : now_ms;
  TraceUpdateStatAndSetKnownCtime(stat.file_id(), known_ctime_ms_);
  last_write_mtime_ns_ = 0;
}

void LowlevelStatCacheEntry::SetNames(const pbrpc::Stat& stat,
                                      const StatUpdate& update) {
  if (!update.name.empty()) {
    if (!update.parent_path.empty()) {
      // The root's path is "/": its children's are "/" and the name.
      path_ = update.parent_path == "/" ? std::string() : update.parent_path;
      path_ += '/';
      path_ += update.name;
    }
    name_ = update.name;
  } else if (stat.file_id() == kRootDirectoryId) {
    path_.assign(1, '/');
  }
  if (update.out_name != nullptr) *update.out_name = name_;
  if (update.out_path != nullptr && !path_.empty()) *update.out_path = path_;
}

bool LowlevelStatCacheEntry::UpdateStat(const std::string& volume_uuid,
                                        const std::string& user,
                                        const pbrpc::Stat& stat,
                                        const StatUpdate& update) {
  if (update.issued_at != 0 && last_modification_ >= update.issued_at) {
    GetMetadataCacheMetrics().prefetch_stat_dropped.Increment();
    return true;
  }
  // Every answer of the metadata service carries them; a stat without
  // them is not worth keeping and would fail every later size update.
  if (!stat.has_system_attrs()) {
    VN_LOG(kLogError) << "Mandatory attributes missing " << volume_uuid << " "
                      << rpc::ToShortTextRedacted(stat);
    return false;
  }
  RaiseUseCount();
  if (update.parent != file_id_t{0} && !update.name.empty()) {
    links_.emplace(update.parent, update.name);
  }
  EnsureStat();
  stat_->set_file_id(stat.file_id());
  if (stat.has_snapshot_version())
    stat_->set_snapshot_version(stat.snapshot_version());
  ApplyPosixAttributes(stat, update.exclusions.posix_attrs);
  *stat_->mutable_system_attrs() = stat.system_attrs();
  // The deprecated device number is still carried over for old readers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (stat.has_obsolete_dev()) stat_->set_obsolete_dev(stat.obsolete_dev());
#pragma GCC diagnostic pop
  int64_t now = NowMs();
  stat_time_ms_ = now;
  if (!update.exclusions.xattrs) {
    if (stat.has_xattrs()) {
      *stat_->mutable_xattrs() = stat.xattrs();
    } else {
      stat_->mutable_xattrs()->Clear();
    }
    xattrs_time_ms_ = now;
    GrantRights(user, kRightXAttrs);
  }
  if (!update.exclusions.acl) {
    if (stat.has_acl()) {
      *stat_->mutable_acl() = stat.acl();
    } else {
      stat_->mutable_acl()->Clear();
    }
    acl_time_ms_ = now;
    GrantRights(user, kRightAcl);
  }
  SetKnownCtime(stat, update.changed, now);
  SetNames(stat, update);
  if (update.reset_other_users) {
    uint8_t own = RightsOf(user);
    user_rights_.clear();
    user_rights_.emplace_back(user, own);
  }
  GrantRights(user, kRightNames | kRightStat);
  return true;
}

void LowlevelStatCacheEntry::GetStatCopy(const std::string& user,
                                         const std::string& volume_uuid,
                                         int64_t ttl_ms, pbrpc::Stat* out,
                                         const StatExclusions& exclusions,
                                         int32_t* remaining_s, bool* found) {
  *found = false;
  if (!stat_.has_value()) return;
  uint8_t rights = *RightsRecord(user);
  if ((!exclusions.posix_attrs && (rights & kRightStat) == 0) ||
      (!exclusions.xattrs && (rights & kRightXAttrs) == 0) ||
      (!exclusions.acl && (rights & kRightAcl) == 0)) {
    return;
  }
  RaiseUseCount();
  int64_t now = NowMs();
  if ((!exclusions.posix_attrs && !IsFresh(stat_time_ms_, ttl_ms, now)) ||
      (!exclusions.xattrs && !IsFresh(xattrs_time_ms_, ttl_ms, now)) ||
      (!exclusions.acl && !IsFresh(acl_time_ms_, ttl_ms, now))) {
    return;
  }
  // Fetched with the POSIX attributes left out: nothing to serve them from.
  if (!exclusions.posix_attrs && !stat_->has_posix_attrs()) return;
  if (ImprovedInterhostConsistency() && CtimeChangedRemotely(now, ttl_ms)) {
    GetMetadataCacheMetrics().ctime_invalidates_stat.Increment();
    return;
  }
  // Only the parts asked for are copied: the excluded ones stay absent.
  out->Clear();
  out->set_file_id(stat_->file_id());
  if (stat_->has_snapshot_version())
    out->set_snapshot_version(stat_->snapshot_version());
  if (stat_->has_system_attrs())
    *out->mutable_system_attrs() = stat_->system_attrs();
  if (!exclusions.posix_attrs && stat_->has_posix_attrs()) {
    *out->mutable_posix_attrs() = stat_->posix_attrs();
  }
  if (!exclusions.xattrs && stat_->has_xattrs())
    *out->mutable_xattrs() = stat_->xattrs();
  if (!exclusions.acl && stat_->has_acl()) *out->mutable_acl() = stat_->acl();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (stat_->has_obsolete_dev()) out->set_obsolete_dev(stat_->obsolete_dev());
#pragma GCC diagnostic pop
  if (!exclusions.posix_attrs) {
    ApplyFileSizeToStat(last_write_response_, last_write_mtime_ns_, volume_uuid,
                        out);
  }
  if (remaining_s != nullptr) {
    *remaining_s = static_cast<int32_t>((ttl_ms + stat_time_ms_ - now) / 1000);
  }
  *found = true;
}

bool LowlevelStatCacheEntry::CtimeChangedRemotely(int64_t now_ms,
                                                  int64_t window_ms) const {
  if (known_ctime_ms_ == -1 || !stat_.has_value()) return false;
  int64_t ctime_ms =
      stat_->has_posix_attrs() ? stat_->posix_attrs().ctime_s() * 1000 : 0;
  const bool changed = now_ms - window_ms < ctime_ms &&
                       ctime_ms < now_ms + window_ms &&
                       known_ctime_ms_ < ctime_ms;
  if (changed)
    TraceCtimeChangedRemotely(stat_->file_id(), known_ctime_ms_, ctime_ms);
  return changed;
}

void LowlevelStatCacheEntry::ApplyTimes(int64_t time_s, int32_t which) {
  RaiseUseCount();
  EnsureStat();
  pbrpc::PosixAttributes* attrs = stat_->mutable_posix_attrs();
  if ((which & pbrpc::SETATTR_ATIME) != 0 && time_s > attrs->atime_s()) {
    attrs->set_atime_s(time_s);
  }
  if ((which & pbrpc::SETATTR_MTIME) != 0 && time_s > attrs->mtime_s()) {
    attrs->set_mtime_s(time_s);
  }
  if ((which & pbrpc::SETATTR_CTIME) != 0 && time_s > attrs->ctime_s()) {
    attrs->set_ctime_s(time_s);
    known_ctime_ms_ = time_s * 1000;
    TraceUpdateCtime(stat_->file_id(), known_ctime_ms_);
  }
  stat_time_ms_ = NowMs();
}

void LowlevelStatCacheEntry::UpdateTimes(int64_t time_s, int32_t which) {
  last_modification_ = MetadataCacheSteadyNow();
  if (stat_.has_value() && stat_->has_posix_attrs()) ApplyTimes(time_s, which);
}

void LowlevelStatCacheEntry::UpdateFromWriteResponse(
    const pbrpc::OSDWriteResponse& response, int64_t mtime_ns, int64_t ttl_ms) {
  RaiseUseCount();
  int64_t now = NowMs();
  write_time_ms_ = now;
  last_write_response_ = response;
  last_write_mtime_ns_ = mtime_ns;
  if (!stat_.has_value() || !IsFresh(stat_time_ms_, ttl_ms, now)) return;
  last_modification_ = MetadataCacheSteadyNow();
  if (stat_->has_posix_attrs()) {
    int64_t stat_time = stat_time_ms_;
    ApplyTimes(mtime_ns / 1000000000,
               pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
    stat_time_ms_ = stat_time;
  }
}

bool LowlevelStatCacheEntry::DecrementLinkCount(bool* now_zero) {
  last_modification_ = MetadataCacheSteadyNow();
  *now_zero = false;
  if (stat_.has_value() && stat_->has_posix_attrs()) {
    pbrpc::PosixAttributes* attrs = stat_->mutable_posix_attrs();
    attrs->set_nlinks(attrs->nlinks() - 1);
    *now_zero = attrs->nlinks() == 0;
  }
  return *now_zero;
}

void LowlevelStatCacheEntry::ChangeLinkCount(int32_t delta,
                                             uint32_t generation) {
  last_modification_ = MetadataCacheSteadyNow();
  if (!stat_.has_value() || !stat_->has_posix_attrs()) return;
  if (generation != stat_generation_) {
    ForgetLinkCount();
    return;
  }
  pbrpc::PosixAttributes* attrs = stat_->mutable_posix_attrs();
  attrs->set_nlinks(attrs->nlinks() + delta);
}

void LowlevelStatCacheEntry::ForgetLinkCount() {
  for (auto& [user, rights] : user_rights_) {
    rights = static_cast<uint8_t>(rights & ~kRightStat);
  }
}

// --- Extended attributes and ACL ---------------------------------------------

void LowlevelStatCacheEntry::SetXAttr(const std::string& name,
                                      const std::string& value, int64_t ttl_ms,
                                      int64_t ctime_s) {
  int64_t now = NowMs();
  if (!stat_.has_value() || !IsFresh(xattrs_time_ms_, ttl_ms, now)) return;
  RaiseUseCount();
  pbrpc::XAttrs* xattrs = stat_->mutable_xattrs();
  auto found = std::find_if(
      xattrs->mutable_xattrs()->begin(), xattrs->mutable_xattrs()->end(),
      [&](const pbrpc::XAttr& x) { return x.name() == name; });
  if (found != xattrs->mutable_xattrs()->end()) {
    found->set_value(value);
  } else {
    pbrpc::XAttr* added = xattrs->add_xattrs();
    added->set_name(name);
    added->set_value(value);
  }
  if (IsFresh(stat_time_ms_, ttl_ms, now) && ctime_s >= 1) {
    stat_->mutable_posix_attrs()->set_ctime_s(ctime_s);
    known_ctime_ms_ = ctime_s * 1000;
    TraceUpdateCtime(stat_->file_id(), known_ctime_ms_);
  }
}

void LowlevelStatCacheEntry::RemoveXAttr(const std::string& name,
                                         int64_t ttl_ms, int64_t ctime_s) {
  int64_t now = NowMs();
  if (!stat_.has_value() || !IsFresh(xattrs_time_ms_, ttl_ms, now)) return;
  RaiseUseCount();
  auto* list = stat_->mutable_xattrs()->mutable_xattrs();
  for (int i = 0; i < list->size(); ++i) {
    if (list->Get(i).name() == name) {
      list->erase(list->begin() + i);
      break;
    }
  }
  if (IsFresh(stat_time_ms_, ttl_ms, now) && ctime_s >= 1) {
    stat_->mutable_posix_attrs()->set_ctime_s(ctime_s);
  }
}

void LowlevelStatCacheEntry::SetXAttrs(const std::vector<XAttrSetItem>& items,
                                       int64_t ttl_ms, int64_t ctime_s) {
  int64_t now = NowMs();
  if (!stat_.has_value() || !IsFresh(xattrs_time_ms_, ttl_ms, now)) return;
  RaiseUseCount();
  auto* list = stat_->mutable_xattrs()->mutable_xattrs();
  for (const XAttrSetItem& item : items) {
    auto found = std::find_if(
        list->begin(), list->end(),
        [&](const pbrpc::XAttr& x) { return x.name() == item.name; });
    if (found != list->end()) {
      if (item.value != nullptr) {
        found->set_value(item.value, item.value_length);
      } else {
        list->erase(found);
      }
    } else if (item.value != nullptr) {
      pbrpc::XAttr* added = list->Add();
      added->set_name(item.name);
      added->set_value(item.value, item.value_length);
    }
  }
  if (IsFresh(stat_time_ms_, ttl_ms, now) && ctime_s > 0) {
    stat_->mutable_posix_attrs()->set_ctime_s(ctime_s);
  }
}

void LowlevelStatCacheEntry::UpdateXAttrs(
    const std::string& user,
    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  RaiseUseCount();
  EnsureStat();
  *stat_->mutable_xattrs()->mutable_xattrs() = xattrs;
  xattrs_time_ms_ = NowMs();
  GrantRights(user, kRightXAttrs);
}

void LowlevelStatCacheEntry::UpdateAcl(const std::string& user,
                                       const pbrpc::AccessControlList& acl) {
  RaiseUseCount();
  EnsureStat();
  *stat_->mutable_acl() = acl;
  acl_time_ms_ = NowMs();
  GrantRights(user, kRightAcl);
}

void LowlevelStatCacheEntry::GetXAttrs(const std::string& user, int64_t ttl_ms,
                                       pbrpc::XAttrs* out, bool* found) {
  *found = false;
  if (!stat_.has_value() || !UserHasRights(user, kRightXAttrs) ||
      !stat_->has_xattrs()) {
    return;
  }
  RaiseUseCount();
  if (!IsFresh(xattrs_time_ms_, ttl_ms, NowMs())) return;
  *out = stat_->xattrs();
  *found = true;
}

void LowlevelStatCacheEntry::GetAcl(const std::string& user, int64_t ttl_ms,
                                    pbrpc::AccessControlList* out,
                                    bool* found) {
  *found = false;
  if (!stat_.has_value() || !UserHasRights(user, kRightAcl) ||
      !stat_->has_acl())
    return;
  RaiseUseCount();
  if (!IsFresh(acl_time_ms_, ttl_ms, NowMs())) return;
  *out = stat_->acl();
  *found = true;
}

void LowlevelStatCacheEntry::GetXAttr(const std::string& user,
                                      const std::string& name, int64_t ttl_ms,
                                      std::string* value, bool* found) {
  *found = false;
  if (!stat_.has_value() || !IsFresh(xattrs_time_ms_, ttl_ms, NowMs()) ||
      !UserHasRights(user, kRightXAttrs)) {
    return;
  }
  RaiseUseCount();
  *found = true;
  for (const pbrpc::XAttr& xattr : stat_->xattrs().xattrs()) {
    if (xattr.name() == name) {
      *value = xattr.value();
      return;
    }
  }
}

// --- Access checks -----------------------------------------------------------

void LowlevelStatCacheEntry::RecordAccess(const std::string& user,
                                          int32_t mask) {
  int64_t now = NowMs();
  AccessRecord& record = access_records_[user];
  record.f_ok_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_X_OK) != 0) record.x_ok_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_W_OK) != 0) record.w_ok_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_R_OK) != 0) record.r_ok_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_D_OK) != 0) record.d_ok_ms = now;
  access_time_ms_ = now;
}

void LowlevelStatCacheEntry::CheckAccess(const std::string& user,
                                         int64_t ttl_ms, int32_t mask,
                                         bool* allowed) const {
  *allowed = false;
  auto found = access_records_.find(user);
  if (found == access_records_.end()) return;
  const AccessRecord& record = found->second;
  int64_t now = NowMs();
  if (mask == 0) {
    *allowed = record.f_ok_ms + ttl_ms >= now;
    return;
  }
  auto granted = [&](int32_t bit, int64_t time_ms) {
    return (mask & bit) == 0 || (time_ms != 0 && time_ms + ttl_ms >= now);
  };
  *allowed = granted(pbrpc::ACCESS_FLAGS_X_OK, record.x_ok_ms) &&
             granted(pbrpc::ACCESS_FLAGS_W_OK, record.w_ok_ms) &&
             granted(pbrpc::ACCESS_FLAGS_R_OK, record.r_ok_ms) &&
             granted(pbrpc::ACCESS_FLAGS_D_OK, record.d_ok_ms);
}

// --- Eviction ----------------------------------------------------------------

bool LowlevelStatCacheEntry::ShouldEvict(uint32_t minimum_uses,
                                         int64_t older_than_ms, int64_t now_ms,
                                         int64_t ttl_ms,
                                         int64_t negative_ttl_ms) {
  if (next_version_file_id_ != kNoNextVersion) return false;
  int64_t latest = std::max({stat_time_ms_, xattrs_time_ms_, acl_time_ms_,
                             write_time_ms_, dir_entries_time_ms_});
  uint32_t uses = std::min(use_count_, kMaxUseCount);
  if (latest + ttl_ms < now_ms &&
      negative_lookup_time_ms_ + negative_ttl_ms < now_ms) {
    return true;
  }
  if (older_than_ms > latest && uses < minimum_uses) return true;
  use_count_ = uses - std::min(uses, kUseCountDecay);
  return false;
}

}  // namespace varnelo
