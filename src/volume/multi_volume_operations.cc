// Copyright the libvarnelo authors.

#include "volume/multi_volume_operations.h"

#include <cerrno>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "file/file_size_records.h"
#include "metrics/scalar_metrics.h"
#include "options/options.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"
#include "volume/client_core_settings.h"
#include "volume/client_implementation.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"

namespace varnelo {
namespace {

const FeatureFlag& TenantHierarchyFlag() {
  static const NoDestructor<FeatureFlag> flag("tenant_hierarchy", false);
  return *flag;
}

const GlobalConstant<bool>& KeepVolumesOpenTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "keep_volumes_open", true, "Open volumes instantly and keep them open");
  return *tunable;
}

[[maybe_unused]] const bool kMultiVolumeSettingsRegisteredAtLoad =
    (TenantHierarchyFlag(), KeepVolumesOpenTunable(), true);

[[noreturn]] void RefuseInMultiVolumeRoot(int32_t error = EPERM) {
  throw PosixErrorException(error, MultiVolumeOperations::kRefusal);
}

// Split at every "/", empty parts kept.
std::vector<std::string> SplitVolumeTreePath(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    components.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return components;
    start = slash + 1;
  }
}

bool IsListableVolumeTreePath(const std::vector<std::string>& components) {
  for (const std::string& component : components) {
    if (component.empty() || component == "." || component == "..")
      return false;
  }
  return !components.empty();
}

void SetDirectoryEntryStat(uint64_t id, pbrpc::Stat* stat) {
  SetVirtualDirectoryStat(stat);
  stat->set_file_id(static_cast<int64_t>(id));
}

}  // namespace

bool TenantHierarchyEnabled() { return TenantHierarchyFlag().IsEnabled(); }
bool KeepVolumesOpen() { return KeepVolumesOpenTunable().Get(); }

MultiVolumeOperations::MultiVolumeOperations(
    Options* options, dir::VolumeRegistry* registry,
    ClientImplementation* client,
    std::shared_ptr<VolumeListSubscription> subscription,
    const FilePrefetchFilter* filter)
    : InodeOperations(nullptr, nullptr, registry, nullptr, "", kMultiVolumeName,
                      options, kNotATenant, filter),
      volume_list_off_(options->no_volume_list),
      registry_(registry),
      subscription_(std::move(subscription)),
      client_(client) {}

MultiVolumeOperations::~MultiVolumeOperations() {
  if (subscription_ != nullptr)
    subscription_->UnregisterCallback(kMultiVolumeName);
}

void MultiVolumeOperations::Start() {
  subscription_->RegisterCallback(
      kMultiVolumeName,
      [this](const VolumeListSubscription::VolumeMap& volumes) {
        UpdateVolumeTree(volumes);
      });
  if (!volume_list_off_) subscription_->Start();
}

bool MultiVolumeOperations::NeedsRefresh() {
  return !volume_list_off_ && subscription_->NeedsRefresh();
}

void MultiVolumeOperations::Invalidate() { subscription_->Invalidate(); }

void MultiVolumeOperations::MaybeRefresh() {
  if (!volume_list_off_) subscription_->MaybeRefresh();
}

// --- The tree
// ------------------------------------------------------------------

void MultiVolumeOperations::UpdateVolumeTree(
    const VolumeListSubscription::VolumeMap& volumes) {
  const bool tenant_hierarchy = TenantHierarchyEnabled();
  WriterLock lock(&tree_mutex_);
  for (auto& [id, node] : volume_tree_) {
    for (auto& [name, item] : node.children) item.seen = false;
  }
  for (const auto& [uuid, mapping] : volumes) {
    if (tenant_hierarchy && !mapping.has_tenant_name()) {
      VN_LOG(kLogError)
          << "VolumeList received from registry does not contain a proper "
             "tenant name. Please update the registry to the latest 2.0 "
             "release!";
      return;
    }
    const std::string path = tenant_hierarchy
                                 ? mapping.tenant_name() + "/" + mapping.name()
                                 : mapping.name();
    const std::vector<std::string> components = SplitVolumeTreePath(path);
    if (!IsListableVolumeTreePath(components)) {
      VN_LOG(kLogError) << "Volume " << mapping.uuid()
                        << " is not listed: its path \"" << path
                        << "\" has an empty or reserved component";
      continue;
    }
    EstablishPathUnmutexed(components, mapping.uuid());
  }
  RemoveUnseenEntriesUnmutexed();
}

void MultiVolumeOperations::EstablishPathUnmutexed(
    const std::vector<std::string>& components,
    const std::string& volume_uuid) {
  if (volume_tree_.count(kRootDirectoryId) == 0) {
    volume_tree_[kRootDirectoryId].parent = kRootDirectoryId;
  }
  uint64_t parent = kRootDirectoryId;
  for (size_t i = 0; i < components.size(); ++i) {
    auto parent_it = volume_tree_.find(parent);
    VN_CHECK(parent_it != volume_tree_.end())
        << "no directory " << parent << " for " << components[i];
    auto [item_it, added] =
        parent_it->second.children.try_emplace(components[i]);
    TreeItem& item = item_it->second;
    if (added) item.entry.set_name(components[i]);
    item.seen = true;
    if (i + 1 == components.size()) {
      item.volume_uuid = volume_uuid;
      item.entry.Clear();
      break;
    }
    if (!item.entry.has_stbuf()) {
      const uint64_t id = next_directory_id_++;
      item.entry.set_name(components[i]);
      SetDirectoryEntryStat(id, item.entry.mutable_stbuf());
      item.volume_uuid.clear();
      // `item` stays valid: elements of an unordered_map keep their
      // address when a new key rehashes it.
      volume_tree_[id].parent = parent;
    }
    parent = static_cast<uint64_t>(item.entry.stbuf().file_id());
  }
  if (volumes_by_uuid_.count(volume_uuid) == 0) {
    volumes_by_uuid_[volume_uuid].set_name(volume_uuid);
  }
}

void MultiVolumeOperations::RemoveUnseenEntriesUnmutexed() {
  for (auto& [id, node] : volume_tree_) {
    std::erase_if(node.children,
                  [](const auto& child) { return !child.second.seen; });
  }
  std::erase_if(volume_tree_,
                [](const auto& node) { return node.second.children.empty(); });
}

std::vector<std::string> MultiVolumeOperations::ListedVolumeUuids() {
  std::vector<std::string> uuids;
  ReaderLock lock(&tree_mutex_);
  for (const auto& [id, node] : volume_tree_) {
    for (const auto& [name, item] : node.children) {
      if (!item.volume_uuid.empty()) uuids.push_back(item.volume_uuid);
    }
  }
  return uuids;
}

// --- Listings and lookups
// --------------------------------------------------------

void MultiVolumeOperations::FillVolumeRootAttributes(
    const std::string& volume_uuid, pbrpc::Stat* stat) {
  std::shared_ptr<VolumeHandle> volume =
      client_->OpenVolumeByUuid(volume_uuid, 0);
  std::shared_ptr<InodeOperations> operations =
      volume != nullptr ? volume->GetInodeOperations() : nullptr;
  if (operations == nullptr) {
    throw PosixErrorException(EIO,
                              "Volume " + volume_uuid + " could not be opened");
  }
  operations->GetAttr(0, file_id_t(kRootDirectoryId), stat, nullptr, nullptr,
                      nullptr);
}

void MultiVolumeOperations::ReadDirFullDirectory(
    file_id_t directory, std::vector<pbrpc::DirectoryEntry>* entries,
    int64_t* validity_ms, std::map<std::string, std::string>* names) {
  MaybeRefresh();
  const bool keep_volumes_open = KeepVolumesOpen();
  // Volumes to open once the tree is released: opening one calls into the
  // client, which must never run under tree_mutex_.
  std::vector<std::pair<size_t, std::string>> to_open;
  {
    ReaderLock lock(&tree_mutex_);
    entries->clear();
    auto node_it = volume_tree_.find(directory.value());
    if (node_it != volume_tree_.end()) {
      pbrpc::DirectoryEntry& self = entries->emplace_back();
      self.set_name(".");
      SetDirectoryEntryStat(directory.value(), self.mutable_stbuf());
      pbrpc::DirectoryEntry& up = entries->emplace_back();
      up.set_name("..");
      SetDirectoryEntryStat(node_it->second.parent, up.mutable_stbuf());
      for (const auto& [name, item] : node_it->second.children) {
        if (item.volume_uuid.empty()) {
          VN_CHECK(!item.entry.name().empty())
              << rpc::ToShortTextRedacted(item.entry);
          entries->push_back(item.entry);
          continue;
        }
        auto volume_it = volumes_by_uuid_.find(item.volume_uuid);
        VN_CHECK(volume_it != volumes_by_uuid_.end())
            << "volume " << item.volume_uuid;
        pbrpc::DirectoryEntry& entry = entries->emplace_back(volume_it->second);
        entry.set_name(name);
        if (keep_volumes_open)
          to_open.emplace_back(entries->size() - 1, item.volume_uuid);
        if (names != nullptr) (*names)[name] = item.volume_uuid;
      }
    }
  }
  for (const auto& [index, uuid] : to_open) {
    FillVolumeRootAttributes(uuid, (*entries)[index].mutable_stbuf());
  }
  *validity_ms = kListingValidityMs;
}

LookupResult MultiVolumeOperations::Lookup(int64_t /*snapshot_version*/,
                                           file_id_t parent,
                                           const std::string& name) {
  MaybeRefresh();
  ReaderLock lock(&tree_mutex_);
  auto node_it = volume_tree_.find(parent.value());
  if (node_it != volume_tree_.end()) {
    auto item_it = node_it->second.children.find(name);
    if (item_it != node_it->second.children.end()) {
      const TreeItem& item = item_it->second;
      LookupResult result;
      if (item.volume_uuid.empty()) {
        result.type = LookupResult::STAT;
        result.stat.emplace();
        result.stat->stat = item.entry.stbuf();
        result.stat->attr_validity_s = kTimeoutS;
        result.stat->entry_validity_s = kTimeoutS;
      } else {
        result.type = LookupResult::VOLUME;
        result.volume = item.volume_uuid;
        result.volume_root = file_id_t(kRootDirectoryId);
      }
      return result;
    }
  }
  throw PosixErrorException(
      ENOENT,
      "No such volume path " + std::to_string(parent.value()) + ":" + name);
}

void MultiVolumeOperations::GetAttr(int64_t /*snapshot_version*/, file_id_t id,
                                    pbrpc::Stat* stat,
                                    int32_t* attribute_timeout_s,
                                    int32_t* entry_timeout_s, bool* done) {
  if (done != nullptr) *done = false;
  if (id.value() == kRootDirectoryId) {
    SetVirtualRootStat(stat);
  } else {
    ReaderLock lock(&tree_mutex_);
    if (volume_tree_.count(id.value()) == 0) {
      throw PosixErrorException(ENOENT, "No such multi-volume directory " +
                                            std::to_string(id.value()));
    }
    SetDirectoryEntryStat(id.value(), stat);
  }
  if (attribute_timeout_s != nullptr) *attribute_timeout_s = kTimeoutS;
  if (entry_timeout_s != nullptr) *entry_timeout_s = kTimeoutS;
}

void MultiVolumeOperations::GetAttrs(int64_t snapshot_version, file_id_t id,
                                     pbrpc::Stat* stat,
                                     const StatExclusions& /*exclusions*/) {
  GetAttr(snapshot_version, id, stat, nullptr, nullptr, nullptr);
}

void MultiVolumeOperations::SendGetAttr(int64_t, file_id_t, GetAttrCall*,
                                        const StatExclusions&) {}

void MultiVolumeOperations::FinishGetAttr(int64_t, file_id_t, GetAttrCall*,
                                          pbrpc::Stat*, const StatExclusions&) {
}

void MultiVolumeOperations::MakeDirectory(int64_t snapshot_version,
                                          file_id_t parent,
                                          const std::string& name,
                                          int32_t /*mode*/, int32_t /*umask*/,
                                          pbrpc::Stat* /*stat*/) {
  Invalidate();
  MaybeRefresh();
  try {
    Lookup(snapshot_version, parent, name);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT) throw;
    throw PosixErrorException(EPERM, "mkdir not allowed on multi-volume root");
  }
  throw PosixErrorException(EEXIST, "Volume exists");
}

// --- Statistics
// ---------------------------------------------------------------------

dir::StatVolumeResponse MultiVolumeOperations::StatListedVolumes() {
  MaybeRefresh();
  for (int attempt = 1;; ++attempt) {
    try {
      return StatVolumesAtRegistry(registry_, ListedVolumeUuids());
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != pbrpc::ENTITY_NOT_FOUND ||
          attempt >= kStatMaxAttempts)
        throw;
      // A listed volume was deleted meanwhile: the next request asks for
      // the volumes of a fresh list.
      Invalidate();
      MaybeRefresh();
    }
  }
}

dir::StatVolumeResponse_StatRecord MultiVolumeOperations::StatFS() {
  {
    MutexLock lock(&stat_mutex_);
    if (Clock::Get()->NowRealtimeSeconds() <
        cached_stat_time_s_ + MountStatfsTtlSeconds()) {
      return cached_stat_;
    }
  }
  const dir::StatVolumeResponse response = StatListedVolumes();
  dir::StatVolumeResponse_StatRecord record;
  if (response.stat_record_size() > 0) {
    record = response.stat_record(0);
    bool has_inodes = false;
    int64_t inodes = 0;
    int64_t used = 0;
    for (const dir::StatVolumeResponse_StatRecord& r : response.stat_record()) {
      if (r.bsize() <= 0) {
        throw VarneloException("statVolume answered block size " +
                               std::to_string(r.bsize()));
      }
      if (r.has_inodes()) {
        has_inodes = true;
        inodes += r.inodes();
      }
      used += (r.blocks() - r.bavail()) * r.bsize();
    }
    if (has_inodes) record.set_inodes(inodes);
    record.set_bavail(response.logical_available_bytes() / record.bsize());
    record.set_blocks((response.logical_available_bytes() + used) /
                      record.bsize());
  }
  MutexLock lock(&stat_mutex_);
  cached_stat_ = record;
  cached_stat_time_s_ = Clock::Get()->NowRealtimeSeconds();
  return record;
}

// --- Refusals
// ---------------------------------------------------------------------------

void MultiVolumeOperations::ReadLink(int64_t, file_id_t, std::string*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Symlink(int64_t, file_id_t, const std::string&,
                                    const std::string&, pbrpc::Stat*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::CreateSpecialFile(int64_t, file_id_t,
                                              const std::string&, uint32_t,
                                              int32_t, int64_t, pbrpc::Stat*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Link(int64_t, file_id_t, const std::string&,
                                 file_id_t, pbrpc::Stat*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Access(int64_t, file_id_t, int32_t) {}

FileHandle* MultiVolumeOperations::OpenFileWithTruncateSize(
    const OpenFileArguments&, const OpenFileResults&) {
  RefuseInMultiVolumeRoot();
}

FileHandle* MultiVolumeOperations::OpenById(int64_t, file_id_t, int32_t, bool,
                                            int64_t, bool, int32_t*,
                                            const pbrpc::IoPolicy*, bool) {
  RefuseInMultiVolumeRoot();
}

FileHandle* MultiVolumeOperations::OpenByIdWithStat(
    int64_t, file_id_t, int32_t, bool, int64_t, pbrpc::Stat*, int32_t*,
    int32_t*, const PageCacheStoreCallback&, const pbrpc::IoPolicy*, bool, bool,
    bool) {
  RefuseInMultiVolumeRoot();
}

FileHandle* MultiVolumeOperations::OpenByIdWithCallback(
    int64_t, file_id_t, int32_t, bool, int64_t, pbrpc::Stat*, int32_t*,
    int32_t*, const PageCacheStoreCallback&, const pbrpc::IoPolicy*, bool, bool,
    bool, bool, const DentryInvalidationCallback&) {
  RefuseInMultiVolumeRoot();
}

FileHandle* MultiVolumeOperations::OpenByName(int64_t, file_id_t,
                                              const std::string&, int32_t, bool,
                                              uint32_t, int32_t,
                                              const DentryInvalidationCallback&,
                                              pbrpc::Stat*, int32_t*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Truncate(file_id_t, int64_t, bool,
                                     const DentryInvalidationCallback&) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::SetAttr(int64_t, file_id_t, pbrpc::Stat*, uint32_t,
                                    bool, int32_t*) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Unlink(int64_t, file_id_t, const std::string&,
                                   int64_t, int64_t, bool) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::Rename(int64_t, file_id_t, const std::string&,
                                   file_id_t, const std::string&,
                                   const RenameOptions&) {
  RefuseInMultiVolumeRoot();
}

file_id_t MultiVolumeOperations::DeleteDirectory(int64_t, file_id_t,
                                                 const std::string&) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::ReadDirIncremental(int64_t, file_id_t,
                                               const StatExclusions&, bool,
                                               const std::string&, int32_t,
                                               const ReadDirCallback&) {
  throw PosixErrorException(ENOTSUP,
                            "Not implemented. Use ReadDirFullDirectory.");
}

void MultiVolumeOperations::ListXattrs(int64_t, file_id_t, pbrpc::XAttrs*) {}

void MultiVolumeOperations::SetXAttrs(int64_t, file_id_t,
                                      const std::vector<XAttrSetItem>&) {
  RefuseInMultiVolumeRoot();
}

bool MultiVolumeOperations::GetXAttr(int64_t, file_id_t, const std::string&,
                                     std::string*) {
  RefuseInMultiVolumeRoot(ENODATA);
}

bool MultiVolumeOperations::GetXAttrSize(int64_t, file_id_t, const std::string&,
                                         int32_t*) {
  RefuseInMultiVolumeRoot(ENODATA);
}

void MultiVolumeOperations::RemoveXAttr(int64_t, file_id_t,
                                        const std::string&) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::SetAcl(int64_t, file_id_t,
                                   const pbrpc::AccessControlList&) {
  RefuseInMultiVolumeRoot();
}

void MultiVolumeOperations::GetAcl(int64_t, file_id_t,
                                   pbrpc::AccessControlList* acl) {
  acl->Clear();
}

}  // namespace varnelo
