// Copyright the libvarnelo authors.
//
// MetadataNamespace: snapshots, the ".snapshots" directory and the file
// versions that snapshots freeze (see metadata_namespace.h).

#include "metadata_namespace.h"
#include "sqlite_db.h"

namespace varnelo::cluster {
namespace {

using pbrpc::FileAccessCapability;

// A directory that nobody writes.
constexpr int32_t kSnapshotDirectoryMode = 0040555;
constexpr char kSnapshotDirectoryName[] = ".snapshots";

void RequireSnapshotName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes ||
      name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name == "." || name == "..") {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad snapshot name " + name);
  }
}

// Every stripe replica of the file's segments, named as the client names
// them: the global file id, "#", the segment's start and ",", the stripe.
void AddStorageFiles(const std::string& uuid, const Inode& inode,
                     std::vector<FrozenStorageFile>* files) {
  const std::string file_id = uuid + ":" + std::to_string(inode.id);
  for (const pbrpc::Segment& segment : inode.layout.segment()) {
    for (int stripe = 0; stripe < segment.stripe_size(); ++stripe) {
      for (const int64_t device : segment.stripe(stripe).device_id()) {
        FrozenStorageFile& file = files->emplace_back();
        file.device = device;
        file.storage_file_id = file_id + "#" +
                               std::to_string(segment.start_offset()) + "," +
                               std::to_string(stripe);
        file.on_disk_format = segment.on_disk_format();
      }
    }
  }
}

}  // namespace

int64_t MetadataNamespace::TakeSnapshot(const std::string& volume_name,
                                        const std::string& name,
                                        const FreezeStorageFiles& freeze) {
  SqliteTransaction transaction(rows_.db());
  std::optional<Volume> volume = rows_.FindVolumeByName(volume_name);
  const Volume found =
      volume.has_value() ? *volume : RequireVolume(&rows_, volume_name);
  RequireSnapshotName(name);
  if (snapshots_.FindSnapshot(found.uuid, name).has_value()) {
    throw PosixError(pbrpc::POSIX_ERROR_EEXIST,
                     "the snapshot " + name + " exists");
  }
  if (snapshots_.DirectoryId(found.uuid) == 0) {
    snapshots_.SetDirectoryId(found.uuid, rows_.TakeInodeId(found.uuid));
  }
  const int64_t version = rows_.TakeInodeId(found.uuid);
  const std::vector<int64_t> newly_frozen =
      snapshots_.CopyNamespace(found.uuid, version);
  snapshots_.AddSnapshot(found.uuid, name, version);
  if (freeze) {
    std::vector<FrozenStorageFile> files;
    for (const int64_t id : newly_frozen) {
      AddStorageFiles(found.uuid, RequireInode(&rows_, found.uuid, id), &files);
    }
    // Frozen before anyone can find the snapshot: the data services refuse
    // every later write, and its writer, confirming the freeze, finds the
    // snapshot and writes on into a new version.
    freeze(files);
  }
  transaction.Commit();
  return version;
}

MetadataNamespace::Namespace MetadataNamespace::NamespaceOf(
    const std::string& uuid, int64_t snapshot_version) {
  if (snapshot_version == 0) {
    return {uuid, 0, uuid};
  }
  if (!snapshots_.HasVersion(uuid, snapshot_version)) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOENT,
                     "no snapshot " + std::to_string(snapshot_version));
  }
  return {uuid, snapshot_version, SnapshotRowKey(uuid, snapshot_version)};
}

pbrpc::Stat MetadataNamespace::NamespaceStat(const Namespace& ns,
                                             const Inode& inode,
                                             const pbrpc::StatFilter& filter) {
  pbrpc::Stat stat = StatOf(ns.rows, inode, filter);
  if (!ns.live()) {
    stat.set_snapshot_version(ns.version);
    if (inode.IsRegular()) {
      const FileVersion version = snapshots_.LoadVersion(ns.uuid, inode.id);
      pbrpc::SystemAttributes* system = stat.mutable_system_attrs();
      system->set_frozen(true);
      if (!version.underlays.empty()) {
        system->set_read_through_limit(version.read_through_limit);
      }
    }
  }
  return stat;
}

pbrpc::Stat MetadataNamespace::SnapshotRootStat(
    const std::string& uuid, int64_t version, const pbrpc::StatFilter& filter) {
  const Namespace ns = NamespaceOf(uuid, version);
  pbrpc::Stat stat =
      NamespaceStat(ns, RequireInode(&rows_, ns.rows, kRootId), filter);
  stat.set_file_id(version);
  return stat;
}

std::optional<pbrpc::Stat> MetadataNamespace::SnapshotDirectoryStat(
    const std::string& uuid, int64_t id) {
  const int64_t directory = snapshots_.DirectoryId(uuid);
  if (directory == 0 || id != directory) {
    return std::nullopt;
  }
  const Inode root = RequireInode(&rows_, uuid, kRootId);
  pbrpc::Stat stat;
  stat.set_file_id(directory);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_owner(root.owner);
  posix->set_group(root.group);
  posix->set_mode(kSnapshotDirectoryMode);
  posix->set_atime_s(root.crtime_s);
  posix->set_ctime_s(root.crtime_s);
  posix->set_mtime_s(root.crtime_s);
  posix->set_crtime_s(root.crtime_s);
  posix->set_size(static_cast<int64_t>(snapshots_.Snapshots(uuid).size()));
  posix->set_nlinks(2);
  posix->set_block_size(4096);
  stat.mutable_system_attrs()->set_truncate_epoch(0);
  return stat;
}

std::optional<pbrpc::Stat> MetadataNamespace::SnapshotDirectoryLookup(
    const std::string& uuid, int64_t parent, const std::string& name,
    const pbrpc::StatFilter& filter) {
  const int64_t directory = snapshots_.DirectoryId(uuid);
  if (directory == 0) {
    return std::nullopt;
  }
  if (parent == kRootId && name == kSnapshotDirectoryName) {
    return SnapshotDirectoryStat(uuid, directory);
  }
  if (parent != directory) {
    return std::nullopt;
  }
  if (name == ".") {
    return SnapshotDirectoryStat(uuid, directory);
  }
  if (name == "..") {
    return StatOf(uuid, RequireInode(&rows_, uuid, kRootId), filter);
  }
  const std::optional<int64_t> version = snapshots_.FindSnapshot(uuid, name);
  if (!version.has_value()) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOENT, "no snapshot " + name);
  }
  return SnapshotRootStat(uuid, *version, filter);
}

std::optional<pbrpc::ReaddirResponse>
MetadataNamespace::SnapshotDirectoryListing(const std::string& uuid, int64_t id,
                                            const pbrpc::StatFilter& filter) {
  std::optional<pbrpc::Stat> self = SnapshotDirectoryStat(uuid, id);
  if (!self.has_value()) {
    return std::nullopt;
  }
  // A handful of snapshots: one chunk holds them all.
  pbrpc::ReaddirResponse response;
  pbrpc::DirectoryEntry* up = response.add_entries();
  up->set_name("..");
  *up->mutable_stbuf() =
      StatOf(uuid, RequireInode(&rows_, uuid, kRootId), filter);
  pbrpc::DirectoryEntry* dot = response.add_entries();
  dot->set_name(".");
  *dot->mutable_stbuf() = *self;
  for (const auto& [name, version] : snapshots_.Snapshots(uuid)) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    *entry->mutable_stbuf() = SnapshotRootStat(uuid, version, filter);
    entry->set_snapshot_version(version);
  }
  response.set_iteration_cursor("");
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  return response;
}

pbrpc::openResponse MetadataNamespace::OpenInSnapshot(
    const Caller& caller, const Namespace& ns,
    const pbrpc::CreateOrOpenRequest& request) {
  const uint32_t flags = request.flags();
  if ((flags & pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK) !=
          pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY ||
      (flags & (pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC)) != 0 ||
      request.confirm_freeze_and_create_overlay()) {
    throw PosixError(pbrpc::POSIX_ERROR_EROFS, "a snapshot is read-only");
  }
  const Volume volume = RequireVolume(&rows_, ns.uuid);
  Inode inode;
  if (request.open_file_id() > 0) {
    inode = RequireInode(&rows_, ns.rows, ns.Id(request.open_file_id()));
  } else {
    const Inode parent =
        RequireDirectory(caller, ns.rows, ns.Id(request.parent_id()), false);
    inode = RequireEntry(&rows_, ns.rows, parent.id, request.file_name());
  }
  if (inode.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_EISDIR, "a directory is not opened");
  }
  if (!inode.IsRegular()) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "only regular files open");
  }
  RequireAccess(caller, inode, kMayRead);
  pbrpc::openResponse response;
  response.set_file_was_created(false);
  *response.mutable_file_storage_descriptor() =
      grants_.Descriptor(volume, inode, FileAccessCapability::READ_ONLY_FROZEN);
  *response.mutable_stat() = NamespaceStat(ns, inode, pbrpc::StatFilter());
  if (volume.configuration.has_io_policy()) {
    *response.mutable_effective_io_policy() = volume.configuration.io_policy();
  } else {
    response.mutable_effective_io_policy();
  }
  const auto links = rows_.Links(ns.rows, inode.id);
  if (!links.empty()) {
    response.set_parent_id(links.front().first);
    response.set_file_name(links.front().second);
  }
  return response;
}

Inode MetadataNamespace::LatestVersion(const Volume& volume, Inode inode) {
  if (!inode.IsRegular()) {
    return inode;
  }
  FileVersion version = snapshots_.LoadVersion(volume.uuid, inode.id);
  while (version.frozen && version.next != 0) {
    inode = RequireInode(&rows_, volume.uuid, version.next);
    version = snapshots_.LoadVersion(volume.uuid, inode.id);
  }
  return inode;
}

Inode MetadataNamespace::CurrentVersion(const Volume& volume, Inode inode) {
  inode = LatestVersion(volume, std::move(inode));
  if (inode.IsRegular() &&
      snapshots_.LoadVersion(volume.uuid, inode.id).frozen) {
    return MakeOverlay(volume, &inode);
  }
  return inode;
}

Inode MetadataNamespace::MakeOverlay(const Volume& volume, Inode* frozen) {
  const std::string& uuid = volume.uuid;
  FileVersion below = snapshots_.LoadVersion(uuid, frozen->id);
  Inode overlay = *frozen;
  overlay.id = rows_.TakeInodeId(uuid);
  overlay.layout.Clear();
  grants_.AllocateSegments(volume, &overlay, 0);
  overlay.ctime_s = NowS();
  for (const auto& [parent, name] : rows_.Links(uuid, frozen->id)) {
    rows_.SetEntry(uuid, parent, name, overlay.id);
  }
  for (const auto& [name, value] : rows_.Xattrs(uuid, frozen->id)) {
    rows_.SetXattr(uuid, overlay.id, name, value);
  }
  frozen->nlinks = 0;
  rows_.SaveInode(uuid, *frozen);
  rows_.SaveInode(uuid, overlay);
  FileVersion above;
  above.underlays.push_back(frozen->id);
  above.underlays.insert(above.underlays.end(), below.underlays.begin(),
                         below.underlays.end());
  above.read_through_limit = frozen->size;
  snapshots_.SaveVersion(uuid, overlay.id, above);
  below.next = overlay.id;
  snapshots_.SaveVersion(uuid, frozen->id, below);
  return overlay;
}

void MetadataNamespace::AddUnderlays(const Volume& volume, int64_t id,
                                     pbrpc::openResponse* response) {
  const FileVersion version = snapshots_.LoadVersion(volume.uuid, id);
  const bool encrypted = response->has_encryption_context();
  for (const int64_t underlay_id : version.underlays) {
    const Inode underlay = RequireInode(&rows_, volume.uuid, underlay_id);
    *response->add_underlay_file_storage_descriptor() = grants_.Descriptor(
        volume, underlay, FileAccessCapability::READ_ONLY_FROZEN);
    *response->add_underlay_stat() = StatOf(volume.uuid, underlay);
    if (encrypted) {
      *response->add_underlay_encryption_context() =
          response->encryption_context();
    }
  }
}

}  // namespace varnelo::cluster
