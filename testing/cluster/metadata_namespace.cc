// Copyright the libvarnelo authors.

#include "metadata_namespace.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sqlite_db.h"

namespace varnelo::cluster {
namespace {

using pbrpc::FileAccessCapability;

constexpr int32_t kTypeMask = 0170000;
constexpr int32_t kDirectory = 0040000;
constexpr int32_t kRegular = 0100000;
constexpr int32_t kSymlink = 0120000;
constexpr int32_t kFifo = 0010000;
constexpr int32_t kCharacterDevice = 0020000;
constexpr int32_t kBlockDevice = 0060000;
constexpr int32_t kSocket = 0140000;
constexpr int32_t kPermissionBits = 07777;
constexpr int32_t kSetGid = 02000;
constexpr int32_t kSticky = 01000;

constexpr uint32_t kAccessModeMask = pbrpc::SYSTEM_V_FCNTL_H_ACCESS_BITMASK;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr uint32_t kTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
constexpr uint32_t kExclusive = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

constexpr size_t kFileIdBytes = 8;

// Ranks of the listing: ".." (none in a volume's root), ".", then the
// names.
constexpr char kDotDot[] = "..";
constexpr char kDot[] = ".";

void RequireName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes ||
      name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad name");
  }
  if (name == kDot || name == kDotDot) {
    throw PosixError(pbrpc::POSIX_ERROR_EEXIST, "the name " + name + " exists");
  }
}

// Changes go to the live volume only: a snapshot is read-only.
void RequireLiveVolume(int64_t snapshot_version) {
  if (snapshot_version != 0) {
    throw PosixError(pbrpc::POSIX_ERROR_EROFS, "a snapshot is read-only");
  }
}

std::string DirectoryCursor(int64_t directory, const std::string& name) {
  std::string cursor(kFileIdBytes, '\0');
  for (size_t i = 0; i < kFileIdBytes; ++i) {
    cursor[i] = static_cast<char>(static_cast<uint64_t>(directory) >>
                                  (8 * (kFileIdBytes - 1 - i)));
  }
  return cursor + name;
}

// Where a listing resumes: "..", "." or a name; EINVAL for a cursor of
// another directory.
std::string ResumePoint(const pbrpc::ReaddirRequest& request,
                        int64_t directory) {
  const std::string& cursor = request.iteration_cursor();
  if (cursor.empty()) {
    return kDotDot;
  }
  if (cursor.size() <= kFileIdBytes ||
      cursor.substr(0, kFileIdBytes) != DirectoryCursor(directory, "")) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL,
                     "the cursor is not one of this directory");
  }
  return cursor.substr(kFileIdBytes);
}

// The entries one answer holds at most.
int64_t ReaddirLimit(const pbrpc::ReaddirRequest& request) {
  const int64_t limit = request.limit_directory_entries_count();
  return limit <= 0 || limit > kMaxReaddirEntries ? kMaxReaddirEntries : limit;
}

// The cursor of a listing that goes on after the entry `last`.
std::string CursorAfter(int64_t directory, const std::string& last) {
  const std::string next = last == kDotDot ? std::string(kDot)
                           : last == kDot  ? std::string(1, '\0')
                                           : last + '\0';
  return DirectoryCursor(directory, next);
}

// The chunk of a whole listing ("..", "." and the names in unsigned byte
// order) that the request's cursor and limit ask for.
pbrpc::ReaddirResponse ChunkOfListing(const pbrpc::ReaddirResponse& whole,
                                      int64_t directory,
                                      const pbrpc::ReaddirRequest& request) {
  const std::string from = ResumePoint(request, directory);
  const int64_t limit = ReaddirLimit(request);
  pbrpc::ReaddirResponse chunk;
  chunk.set_entry_order(whole.entry_order());
  chunk.set_iteration_cursor("");
  for (const pbrpc::DirectoryEntry& entry : whole.entries()) {
    const std::string& name = entry.name();
    const bool dots = name == kDotDot || name == kDot;
    const bool wanted = from == kDotDot || (from == kDot && name != kDotDot) ||
                        (!dots && name >= from);
    if (!wanted) {
      continue;
    }
    if (chunk.entries_size() == limit) {
      chunk.set_iteration_cursor(CursorAfter(
          directory, chunk.entries(chunk.entries_size() - 1).name()));
      break;
    }
    *chunk.add_entries() = entry;
  }
  return chunk;
}

FileAccessCapability::Mode OpenMode(uint32_t flags) {
  return (flags & kAccessModeMask) == pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY
             ? FileAccessCapability::READ_ONLY
             : FileAccessCapability::READ_WRITE;
}

int WantedForOpen(uint32_t flags) {
  int want = 0;
  switch (flags & kAccessModeMask) {
    case pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY:
      want = kMayRead;
      break;
    case pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY:
      want = kMayWrite;
      break;
    default:
      want = kMayRead | kMayWrite;
  }
  if ((flags & kTruncate) != 0) {
    want |= kMayWrite;
  }
  return want;
}

// The product's own attributes: the service knows them all, so one it does
// not hold is answered without a value rather than ENODATA.
// An encrypted volume's files open with the context of their key (see
// MakeVolume).
void AddEncryptionContext(const Volume& volume, pbrpc::openResponse* response) {
  const pbrpc::FileLayout& layout = volume.storage.file_layout();
  if (layout.segment_size() == 0 || !layout.segment(0).has_encryption_key()) {
    return;
  }
  pbrpc::FileEncryptionContext* context =
      response->mutable_encryption_context();
  context->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context->set_file_encryption_method(pbrpc::AES_XTS_128);
}

bool IsProductAttribute(const std::string& name) {
  return name.rfind("varnelo.", 0) == 0 || name.rfind("user.varnelo.", 0) == 0;
}

}  // namespace

MetadataNamespace::MetadataNamespace(NamespaceOptions options)
    : options_(std::move(options)),
      rows_(options_.directory),
      snapshots_(rows_.db()),
      grants_(&rows_, options_.capability_key, options_.capability_ttl_ms,
              options_.global_time_ms) {}

int64_t MetadataNamespace::GlobalTimeMs() const {
  return grants_.GlobalTimeMs();
}

void MetadataNamespace::AddVolume(const Volume& volume, int32_t root_mode) {
  SqliteTransaction transaction(rows_.db());
  const bool exists = rows_.FindVolume(volume.uuid).has_value();
  rows_.SaveVolume(volume);
  if (!exists) {
    Inode root;
    root.id = kRootId;
    root.mode = kDirectory | (root_mode & kPermissionBits);
    root.owner = "root";
    root.group = "root";
    root.nlinks = 2;
    root.atime_s = root.ctime_s = root.mtime_s = root.crtime_s = NowS();
    rows_.SaveInode(volume.uuid, root);
  }
  transaction.Commit();
}

std::vector<Volume> MetadataNamespace::Volumes() { return rows_.Volumes(); }

std::optional<Volume> MetadataNamespace::FindVolume(const std::string& uuid) {
  return rows_.FindVolume(uuid);
}

Inode MetadataNamespace::RequireDirectory(const Caller& caller,
                                          const std::string& volume, int64_t id,
                                          bool write) {
  Inode directory = RequireInode(&rows_, volume, id);
  if (!directory.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOTDIR,
                     std::to_string(id) + " is no directory");
  }
  RequireAccess(caller, directory,
                write ? kMayWrite | kMayExecute : kMayExecute);
  return directory;
}

void MetadataNamespace::RequireAccess(const Caller& caller, const Inode& inode,
                                      int want) const {
  if (!MayAccess(caller,
                 {inode.owner, inode.group, inode.mode,
                  inode.acl.entries_size() > 0 ? &inode.acl : nullptr},
                 want)) {
    throw PosixError(pbrpc::POSIX_ERROR_EACCES,
                     "permission denied to " + caller.user);
  }
}

void MetadataNamespace::RequireMayRemove(const Caller& caller,
                                         const Inode& parent,
                                         const Inode& child) const {
  if ((parent.mode & kSticky) != 0 && !caller.root() &&
      caller.user != parent.owner && caller.user != child.owner) {
    throw PosixError(pbrpc::POSIX_ERROR_EPERM,
                     "the sticky directory keeps another user's file");
  }
}

Inode MetadataNamespace::NewInode(const Caller& caller,
                                  const std::string& volume,
                                  const Inode& parent, int32_t mode) {
  Inode inode;
  inode.id = rows_.TakeInodeId(volume);
  inode.mode = mode;
  inode.owner = caller.user;
  if ((parent.mode & kSetGid) != 0) {
    inode.group = parent.group;
    if ((mode & kTypeMask) == kDirectory) {
      inode.mode |= kSetGid;
    }
  } else {
    inode.group = caller.PrimaryGroup();
  }
  inode.nlinks = (mode & kTypeMask) == kDirectory ? 1 : 0;
  inode.atime_s = inode.ctime_s = inode.mtime_s = inode.crtime_s = NowS();
  return inode;
}

void MetadataNamespace::AddEntry(const std::string& volume, Inode* parent,
                                 const std::string& name, Inode* child) {
  rows_.SetEntry(volume, parent->id, name, child->id);
  ++child->nlinks;
  if (child->IsDirectory()) {
    ++parent->nlinks;
  }
  parent->mtime_s = parent->ctime_s = NowS();
  child->ctime_s = NowS();
  rows_.SaveInode(volume, *parent);
  rows_.SaveInode(volume, *child);
}

void MetadataNamespace::RemoveEntry(const std::string& volume, Inode* parent,
                                    const std::string& name, Inode* child) {
  rows_.DeleteEntry(volume, parent->id, name);
  if (child->IsDirectory()) {
    --parent->nlinks;
    child->nlinks = 0;  // its name and its "." go together
  } else {
    --child->nlinks;
  }
  parent->mtime_s = parent->ctime_s = NowS();
  child->ctime_s = NowS();
  rows_.SaveInode(volume, *parent);
  if (child->nlinks <= 0 && !child->IsRegular()) {
    rows_.DeleteInode(volume, child->id);
  } else {
    rows_.SaveInode(volume, *child);
  }
}

pbrpc::Stat MetadataNamespace::StatOf(const std::string& volume,
                                      const Inode& inode,
                                      const pbrpc::StatFilter& filter) {
  pbrpc::Stat stat;
  stat.set_file_id(inode.id);
  if (!filter.exclude_posix_attrs()) {
    pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
    posix->set_owner(inode.owner);
    posix->set_group(inode.group);
    posix->set_mode(inode.mode);
    posix->set_atime_s(inode.atime_s);
    posix->set_ctime_s(inode.ctime_s);
    posix->set_mtime_s(inode.mtime_s);
    posix->set_crtime_s(inode.crtime_s);
    posix->set_size(inode.IsDirectory() ? rows_.CountEntries(volume, inode.id)
                                        : inode.size);
    posix->set_nlinks(inode.nlinks);
    if (inode.IsSymlink()) {
      posix->set_symlink_target(inode.symlink_target);
    }
    posix->set_rdev(inode.rdev);
    posix->set_block_size(4096);
    posix->set_allocated_bytes(inode.size);
  }
  pbrpc::SystemAttributes* system = stat.mutable_system_attrs();
  system->set_truncate_epoch(inode.truncate_epoch);
  system->set_immutable(inode.immutable);
  system->set_windows_attributes(inode.windows_attributes);
  // A snapshot's copy of the rows has no versions of its own: its stat
  // comes through NamespaceStat.
  const FileVersion version = inode.IsRegular()
                                  ? snapshots_.LoadVersion(volume, inode.id)
                                  : FileVersion();
  system->set_frozen(version.frozen);
  if (!version.underlays.empty()) {
    system->set_read_through_limit(version.read_through_limit);
  }
  if (!filter.exclude_xattrs()) {
    pbrpc::XAttrs* xattrs = stat.mutable_xattrs();
    for (auto& [name, value] : rows_.Xattrs(volume, inode.id)) {
      pbrpc::XAttr* xattr = xattrs->add_xattrs();
      xattr->set_name(name);
      xattr->set_value(value);
    }
  }
  if (!filter.exclude_acl() && inode.acl.entries_size() > 0) {
    *stat.mutable_acl() = inode.acl;
  }
  return stat;
}

pbrpc::openResponse MetadataNamespace::CreateOrOpen(
    const Caller& caller, const pbrpc::CreateOrOpenRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  const Volume volume = RequireVolume(&rows_, uuid);
  const Namespace ns = NamespaceOf(uuid, request.snapshot_version());
  if (!ns.live()) {
    pbrpc::openResponse response = OpenInSnapshot(caller, ns, request);
    AddEncryptionContext(volume, &response);
    AddUnderlays(volume, response.stat().file_id(), &response);
    transaction.Commit();
    return response;
  }
  const bool confirm = request.confirm_freeze_and_create_overlay();
  const uint32_t flags = request.flags();
  Inode inode;
  bool created = false;
  int64_t parent_id = 0;
  std::string name;
  if (request.open_file_id() > 0) {
    inode = RequireInode(&rows_, uuid, request.open_file_id());
    if (confirm && !snapshots_.LoadVersion(uuid, inode.id).frozen) {
      throw PosixError(pbrpc::POSIX_ERROR_EINVAL,
                       "file " + std::to_string(inode.id) + " is not frozen");
    }
  } else {
    Inode parent = RequireDirectory(caller, uuid, request.parent_id(), false);
    parent_id = parent.id;
    name = request.file_name();
    const std::optional<int64_t> child = rows_.FindEntry(uuid, parent.id, name);
    if (child.has_value()) {
      if ((flags & kCreate) != 0 && (flags & kExclusive) != 0) {
        throw PosixError(pbrpc::POSIX_ERROR_EEXIST, name + " exists");
      }
      inode = RequireInode(&rows_, uuid, *child);
    } else {
      if ((flags & kCreate) == 0) {
        throw PosixError(pbrpc::POSIX_ERROR_ENOENT, "no entry " + name);
      }
      RequireName(name);
      RequireAccess(caller, parent, kMayWrite | kMayExecute);
      const uint32_t umask = request.has_umask() ? request.umask() : 0;
      inode = NewInode(caller, uuid, parent,
                       kRegular | (request.mode() & ~umask & kPermissionBits));
      grants_.AllocateSegments(volume, &inode, 0);
      AddEntry(uuid, &parent, name, &inode);
      created = true;
    }
  }
  if (inode.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_EISDIR, "a directory is not opened");
  }
  if (!inode.IsRegular()) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "only regular files open");
  }
  // The one who confirms a freeze had the file open for writing.
  const FileAccessCapability::Mode mode =
      confirm ? FileAccessCapability::READ_WRITE : OpenMode(flags);
  const bool truncating = (flags & kTruncate) != 0 && !created && !confirm;
  // A cut to the size that follows the open would keep the frozen bytes
  // below it, which an overlay made here could no longer read through to:
  // the file stays on its frozen version until the holder's ftruncate
  // confirms the freeze with the size.
  bool stays_frozen = false;
  if (!created) {
    inode = LatestVersion(volume, std::move(inode));
    stays_frozen = truncating && snapshots_.LoadVersion(uuid, inode.id).frozen;
    if (!stays_frozen) {
      inode = CurrentVersion(volume, std::move(inode));
    }
    RequireAccess(caller, inode, WantedForOpen(flags));
    if (inode.immutable && mode != FileAccessCapability::READ_ONLY) {
      throw PosixError(pbrpc::POSIX_ERROR_EPERM, "the file is immutable");
    }
  }
  if (stays_frozen) {
    pbrpc::openResponse response = OpenAnswer(
        volume, inode, FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE);
    // The epoch the cut would have; the version keeps its own, and the
    // data services refuse the cut.
    response.set_issued_truncate_epoch(inode.truncate_epoch + 1);
    transaction.Commit();
    return response;
  }
  if (inode.layout.segment_size() == 0) {
    grants_.AllocateSegments(volume, &inode, 0);
  }
  pbrpc::openResponse response;
  if (truncating) {
    FileVersion version = snapshots_.LoadVersion(uuid, inode.id);
    if (version.underlays.empty()) {
      ++inode.truncate_epoch;
      inode.size = 0;
      response.set_issued_truncate_epoch(inode.truncate_epoch);
    } else {
      // The cut keeps what reads through below its size, which only its
      // report tells (UpdateFileSize).
      version.issued_truncate_epoch =
          std::max(inode.truncate_epoch, version.issued_truncate_epoch) + 1;
      snapshots_.SaveVersion(uuid, inode.id, version);
      response.set_issued_truncate_epoch(version.issued_truncate_epoch);
    }
    inode.mtime_s = inode.ctime_s = NowS();
  }
  if (!created && !request.no_atime_update()) {
    inode.atime_s = NowS();
  }
  rows_.SaveInode(uuid, inode);
  const int64_t issued_truncate_epoch = response.issued_truncate_epoch();
  response = OpenAnswer(volume, inode, mode);
  if (truncating) {
    response.set_issued_truncate_epoch(issued_truncate_epoch);
    if (response.underlay_stat_size() > 0) {
      // The file as the cut leaves it when it cuts everything, as for a
      // file without underlays: the size and limit that the cut's report
      // brings apply from then on.
      response.mutable_stat()->mutable_posix_attrs()->set_size(0);
      response.mutable_stat()->mutable_system_attrs()->set_read_through_limit(
          0);
    }
  }
  response.set_file_was_created(created);
  if (parent_id != 0) {
    response.set_parent_id(parent_id);
    response.set_file_name(name);
  }
  transaction.Commit();
  return response;
}

pbrpc::openResponse MetadataNamespace::OpenAnswer(
    const Volume& volume, const Inode& inode, FileAccessCapability::Mode mode) {
  pbrpc::openResponse response;
  response.set_file_was_created(false);
  *response.mutable_file_storage_descriptor() =
      grants_.Descriptor(volume, inode, mode);
  *response.mutable_stat() = StatOf(volume.uuid, inode);
  AddEncryptionContext(volume, &response);
  AddUnderlays(volume, inode.id, &response);
  if (volume.configuration.has_io_policy()) {
    *response.mutable_effective_io_policy() = volume.configuration.io_policy();
  } else {
    response.mutable_effective_io_policy();
  }
  const auto links = rows_.Links(volume.uuid, inode.id);
  if (!links.empty()) {
    response.set_parent_id(links.front().first);
    response.set_file_name(links.front().second);
  } else {
    response.set_parent_id(0);
    response.set_file_name("");
  }
  for (const auto& [link_parent, link_name] : links) {
    pbrpc::HardLink* link = response.add_links();
    link->set_parent_id(link_parent);
    link->set_file_name(link_name);
  }
  return response;
}

pbrpc::FTruncateResponse MetadataNamespace::FTruncate(
    const pbrpc::FTruncateRequest& request) {
  SqliteTransaction transaction(rows_.db());
  auto [volume, inode] = grants_.RequireTruncation(request);
  const bool confirm = request.confirm_freeze_and_create_overlay();
  const bool frozen = snapshots_.LoadVersion(volume.uuid, inode.id).frozen;
  if (!confirm && frozen) {
    throw MetadataError(pbrpc::FILE_IS_FROZEN, pbrpc::POSIX_ERROR_EROFS,
                        "file " + std::to_string(inode.id) + " is frozen");
  }
  if (confirm) {
    if (!frozen) {
      throw PosixError(pbrpc::POSIX_ERROR_EINVAL,
                       "file " + std::to_string(inode.id) + " is not frozen");
    }
    inode = CurrentVersion(volume, std::move(inode));
  }
  pbrpc::FTruncateResponse response;
  FileVersion version = snapshots_.LoadVersion(volume.uuid, inode.id);
  // Past every epoch an open issued, whose cut may still come.
  inode.truncate_epoch =
      std::max(inode.truncate_epoch, version.issued_truncate_epoch);
  response.set_truncate_epoch(
      grants_.Cut(volume, &inode, request.new_file_size()));
  // Nothing at or above the new size reads through to an older version.
  if (!version.underlays.empty() &&
      version.read_through_limit > request.new_file_size()) {
    version.read_through_limit = request.new_file_size();
    snapshots_.SaveVersion(volume.uuid, inode.id, version);
  }
  if (confirm) {
    pbrpc::openResponse* open = response.mutable_open_response();
    *open = OpenAnswer(volume, inode, FileAccessCapability::READ_WRITE);
    open->set_issued_truncate_epoch(response.truncate_epoch());
  }
  transaction.Commit();
  return response;
}

pbrpc::UpdateFileSizeResponse MetadataNamespace::UpdateFileSize(
    const pbrpc::UpdateFileSizeRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const auto [volume, inode, new_epoch] = grants_.RecordFileSize(request);
  pbrpc::UpdateFileSizeResponse response;
  response.set_new_mtime_s(inode.mtime_s);
  FileVersion version = snapshots_.LoadVersion(volume.uuid, inode.id);
  if (!version.underlays.empty()) {
    // A newer epoch is a cut that an open issued: nothing at or above
    // its size reads through any more.
    if (new_epoch && version.read_through_limit > inode.size) {
      version.read_through_limit = inode.size;
      snapshots_.SaveVersion(volume.uuid, inode.id, version);
    }
    response.set_read_through_limit(version.read_through_limit);
  }
  transaction.Commit();
  return response;
}

pbrpc::GetAttrResponse MetadataNamespace::GetAttr(
    const Caller&, const pbrpc::GetAttrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  pbrpc::GetAttrResponse response;
  const int64_t id = request.file_or_directory_id();
  if (std::optional<pbrpc::Stat> directory =
          ns.live() ? SnapshotDirectoryStat(ns.uuid, id) : std::nullopt) {
    *response.mutable_stat() = std::move(*directory);
  } else {
    const Inode inode = RequireInode(&rows_, ns.rows, ns.Id(id));
    *response.mutable_stat() = NamespaceStat(ns, inode, request.stat_filter());
    response.mutable_stat()->set_file_id(id);
  }
  transaction.Commit();
  return response;
}

pbrpc::SetAttrResponse MetadataNamespace::SetAttr(
    const Caller& caller, const pbrpc::SetAttrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  const uint32_t to_set = request.to_set();
  const pbrpc::PosixAttributes& wanted = request.stbuf().posix_attrs();
  const bool owner = caller.root() || caller.user == inode.owner;
  bool narrowed = false;
  if ((to_set & pbrpc::SETATTR_UID) != 0 && wanted.owner() != inode.owner) {
    if (!caller.root()) {
      throw PosixError(pbrpc::POSIX_ERROR_EPERM, "only root gives files away");
    }
    inode.owner = wanted.owner();
    narrowed = true;
  }
  if ((to_set & pbrpc::SETATTR_GID) != 0 && wanted.group() != inode.group) {
    if (!owner || (!caller.root() && !caller.InGroup(wanted.group()))) {
      throw PosixError(pbrpc::POSIX_ERROR_EPERM,
                       "the group " + wanted.group() + " is not the caller's");
    }
    inode.group = wanted.group();
    narrowed = true;
  }
  if ((to_set & pbrpc::SETATTR_MODE) != 0) {
    if (!owner) {
      throw PosixError(pbrpc::POSIX_ERROR_EPERM, "only the owner sets modes");
    }
    int32_t bits = wanted.mode() & kPermissionBits;
    if (!caller.root() && !caller.InGroup(inode.group)) {
      bits &= ~kSetGid;
    }
    narrowed = narrowed || (inode.mode & ~bits & 0777) != 0;
    inode.mode = (inode.mode & kTypeMask) | bits;
  }
  if ((to_set & pbrpc::SETATTR_SIZE) != 0) {
    if (inode.IsDirectory()) {
      throw PosixError(pbrpc::POSIX_ERROR_EISDIR, "a directory has no size");
    }
    if (!inode.IsRegular() || wanted.size() < 0) {
      throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad size");
    }
    RequireAccess(caller, inode, kMayWrite);
    inode.size = wanted.size();
    inode.mtime_s = NowS();
  }
  if ((to_set & (pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME)) != 0 && !owner) {
    // Only "now" is allowed to writers; the stand-in cannot tell "now"
    // from a time given, so it asks for write permission.
    RequireAccess(caller, inode, kMayWrite);
  }
  if ((to_set & pbrpc::SETATTR_ATIME) != 0) inode.atime_s = wanted.atime_s();
  if ((to_set & pbrpc::SETATTR_MTIME) != 0) inode.mtime_s = wanted.mtime_s();
  if ((to_set & (pbrpc::SETATTR_ATTRIBUTES | pbrpc::SETATTR_IMMUTABLE)) != 0 &&
      !owner) {
    throw PosixError(pbrpc::POSIX_ERROR_EPERM, "only the owner sets those");
  }
  if ((to_set & pbrpc::SETATTR_ATTRIBUTES) != 0) {
    inode.windows_attributes =
        request.stbuf().system_attrs().windows_attributes();
  }
  if ((to_set & pbrpc::SETATTR_IMMUTABLE) != 0) {
    inode.immutable = request.stbuf().system_attrs().immutable();
  }
  inode.ctime_s =
      (to_set & pbrpc::SETATTR_CTIME) != 0 ? wanted.ctime_s() : NowS();
  rows_.SaveInode(uuid, inode);
  pbrpc::SetAttrResponse response;
  *response.mutable_stbuf() = StatOf(uuid, inode);
  response.set_permissions_have_narrowed_for_user(narrowed);
  transaction.Commit();
  return response;
}

pbrpc::ReadlinkResponse MetadataNamespace::Readlink(
    const pbrpc::ReadlinkRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  const Inode inode =
      RequireInode(&rows_, ns.rows, ns.Id(request.file_or_directory_id()));
  if (!inode.IsSymlink()) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "not a symbolic link");
  }
  pbrpc::ReadlinkResponse response;
  response.set_link_target_path(inode.symlink_target);
  transaction.Commit();
  return response;
}

pbrpc::SymlinkResponse MetadataNamespace::Symlink(
    const Caller& caller, const pbrpc::SymlinkRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode parent = RequireDirectory(caller, uuid, request.parent_id(), true);
  RequireName(request.name());
  if (request.link().empty() || request.link().size() > kMaxPathBytes) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad link target");
  }
  RequireNoEntry(&rows_, uuid, parent.id, request.name());
  Inode inode = NewInode(caller, uuid, parent, kSymlink | 0777);
  inode.symlink_target = request.link();
  inode.size = static_cast<int64_t>(request.link().size());
  AddEntry(uuid, &parent, request.name(), &inode);
  pbrpc::SymlinkResponse response;
  response.set_timestamp_s(inode.ctime_s);
  *response.mutable_stat() = StatOf(uuid, inode);
  transaction.Commit();
  return response;
}

pbrpc::CreateSpecialFileResponse MetadataNamespace::CreateSpecialFile(
    const Caller& caller, const pbrpc::CreateSpecialFileRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode parent = RequireDirectory(caller, uuid, request.parent_id(), true);
  RequireName(request.name());
  int32_t type = static_cast<int32_t>(request.mode()) & kTypeMask;
  if (type == 0) {
    type = kRegular;
  }
  if (type != kRegular && type != kFifo && type != kSocket &&
      type != kCharacterDevice && type != kBlockDevice) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "not a special file type");
  }
  if ((type == kCharacterDevice || type == kBlockDevice) && !caller.root()) {
    throw PosixError(pbrpc::POSIX_ERROR_EPERM, "only root makes devices");
  }
  RequireNoEntry(&rows_, uuid, parent.id, request.name());
  const uint32_t umask = request.has_umask() ? request.umask() : 0;
  Inode inode = NewInode(caller, uuid, parent,
                         type | (request.mode() & ~umask & kPermissionBits));
  inode.rdev = request.rdev();
  AddEntry(uuid, &parent, request.name(), &inode);
  pbrpc::CreateSpecialFileResponse response;
  *response.mutable_stat() = StatOf(uuid, inode);
  transaction.Commit();
  return response;
}

pbrpc::LinkResponse MetadataNamespace::Link(const Caller& caller,
                                            const pbrpc::LinkRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  if (inode.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_EPERM, "directories have one name");
  }
  if (inode.nlinks <= 0) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOENT, "the file has been removed");
  }
  Inode parent = RequireDirectory(caller, uuid, request.new_parent_id(), true);
  RequireName(request.new_name());
  RequireNoEntry(&rows_, uuid, parent.id, request.new_name());
  AddEntry(uuid, &parent, request.new_name(), &inode);
  pbrpc::LinkResponse response;
  *response.mutable_stat() = StatOf(uuid, inode);
  transaction.Commit();
  return response;
}

pbrpc::UnlinkResponse MetadataNamespace::Unlink(
    const Caller& caller, const pbrpc::UnlinkRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode parent = RequireDirectory(caller, uuid, request.parent_id(), true);
  Inode child = RequireEntry(&rows_, uuid, parent.id, request.name());
  if (child.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_EISDIR,
                     request.name() + " is a directory");
  }
  RequireMayRemove(caller, parent, child);
  RemoveEntry(uuid, &parent, request.name(), &child);
  pbrpc::UnlinkResponse response;
  *response.mutable_stat() = StatOf(uuid, child);
  response.set_timestamp_unlink_s(parent.mtime_s);
  transaction.Commit();
  return response;
}

pbrpc::RenameResponse MetadataNamespace::Rename(
    const Caller& caller, const pbrpc::RenameRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode source_parent =
      RequireDirectory(caller, uuid, request.parent_id(), true);
  Inode other_parent;
  Inode* target_parent = &source_parent;
  if (request.new_parent_id() != source_parent.id) {
    other_parent =
        RequireDirectory(caller, uuid, request.new_parent_id(), true);
    target_parent = &other_parent;
  }
  if (request.name() == kDot || request.name() == kDotDot) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "cannot rename dot entries");
  }
  Inode source = RequireEntry(&rows_, uuid, source_parent.id, request.name());
  RequireName(request.new_name());
  RequireMayRemove(caller, source_parent, source);
  if (source.IsDirectory() && target_parent != &source_parent) {
    // Its ".." changes.
    RequireAccess(caller, source, kMayWrite);
  }
  if (source.IsDirectory()) {
    // The target's parent must not lie inside the directory moved.
    for (int64_t at = target_parent->id; at != kRootId;) {
      if (at == source.id) {
        throw PosixError(pbrpc::POSIX_ERROR_EINVAL,
                         "a directory cannot move into itself");
      }
      const auto links = rows_.Links(uuid, at);
      if (links.empty()) break;
      at = links.front().first;
    }
  }
  pbrpc::RenameResponse response;
  const std::optional<int64_t> target_id =
      rows_.FindEntry(uuid, target_parent->id, request.new_name());
  if (target_id == source.id) {
    // Two names of one file: POSIX leaves both.
    *response.mutable_stat() = StatOf(uuid, source);
    transaction.Commit();
    return response;
  }
  if (target_id.has_value()) {
    if (request.fail_if_target_exists()) {
      throw PosixError(pbrpc::POSIX_ERROR_EEXIST,
                       request.new_name() + " exists");
    }
    Inode target = RequireInode(&rows_, uuid, *target_id);
    if (source.IsDirectory() && !target.IsDirectory()) {
      throw PosixError(pbrpc::POSIX_ERROR_ENOTDIR,
                       request.new_name() + " is no directory");
    }
    if (!source.IsDirectory() && target.IsDirectory()) {
      throw PosixError(pbrpc::POSIX_ERROR_EISDIR,
                       request.new_name() + " is a directory");
    }
    if (target.IsDirectory() && rows_.CountEntries(uuid, target.id) > 0) {
      throw PosixError(pbrpc::POSIX_ERROR_ENOTEMPTY,
                       request.new_name() + " is not empty");
    }
    RequireMayRemove(caller, *target_parent, target);
    RemoveEntry(uuid, target_parent, request.new_name(), &target);
    if (target.nlinks <= 0) {
      if (target.IsRegular()) {
        response.set_target_file_id_to_forget(target.id);
      }
    } else {
      *response.mutable_target_stat_after_rename() = StatOf(uuid, target);
    }
  }
  rows_.DeleteEntry(uuid, source_parent.id, request.name());
  rows_.SetEntry(uuid, target_parent->id, request.new_name(), source.id);
  if (source.IsDirectory() && target_parent != &source_parent) {
    --source_parent.nlinks;
    ++target_parent->nlinks;
  }
  const int64_t now = NowS();
  source_parent.mtime_s = source_parent.ctime_s = now;
  if (!request.no_update_target_parent_directory_timestamps()) {
    target_parent->mtime_s = target_parent->ctime_s = now;
  }
  source.ctime_s = now;
  rows_.SaveInode(uuid, source_parent);
  if (target_parent != &source_parent) {
    rows_.SaveInode(uuid, *target_parent);
  }
  rows_.SaveInode(uuid, source);
  *response.mutable_stat() = StatOf(uuid, source);
  response.set_timestamp_rename_s(now);
  transaction.Commit();
  return response;
}

pbrpc::ForgetResponse MetadataNamespace::Forget(
    const pbrpc::ForgetRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const Volume volume = RequireVolume(&rows_, request.volume_uuid());
  pbrpc::ForgetResponse response;
  for (const int64_t id : request.file_or_directory_id()) {
    std::optional<Inode> inode = rows_.LoadInode(volume.uuid, id);
    if (!inode.has_value() || inode->nlinks > 0 || !inode->IsRegular() ||
        snapshots_.LoadVersion(volume.uuid, id).frozen) {
      continue;
    }
    pbrpc::FileStorageDescriptor descriptor =
        grants_.Descriptor(volume, *inode, FileAccessCapability::READ_WRITE);
    pbrpc::FileAccessCapability* cap = descriptor.mutable_access_capability();
    cap->set_file_deleted(true);
    grants_.Sign(cap);
    *response.add_file_storage_descriptor() = std::move(descriptor);
    rows_.DeleteInode(volume.uuid, id);
  }
  transaction.Commit();
  return response;
}

pbrpc::MkdirResponse MetadataNamespace::Mkdir(
    const Caller& caller, const pbrpc::MkdirRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode parent = RequireDirectory(caller, uuid, request.parent_id(), true);
  RequireName(request.name());
  RequireNoEntry(&rows_, uuid, parent.id, request.name());
  const uint32_t umask = request.has_umask() ? request.umask() : 0;
  Inode inode =
      NewInode(caller, uuid, parent,
               kDirectory | (request.mode() & ~umask & kPermissionBits));
  AddEntry(uuid, &parent, request.name(), &inode);
  pbrpc::MkdirResponse response;
  *response.mutable_stat() = StatOf(uuid, inode);
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  transaction.Commit();
  return response;
}

pbrpc::RmdirResponse MetadataNamespace::Rmdir(
    const Caller& caller, const pbrpc::RmdirRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode parent = RequireDirectory(caller, uuid, request.parent_id(), true);
  if (request.name() == kDot) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "cannot remove .");
  }
  if (request.name() == kDotDot) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOTEMPTY, "cannot remove ..");
  }
  Inode child = RequireEntry(&rows_, uuid, parent.id, request.name());
  if (!child.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOTDIR,
                     request.name() + " is no directory");
  }
  if (rows_.CountEntries(uuid, child.id) > 0) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOTEMPTY,
                     request.name() + " is not empty");
  }
  RequireMayRemove(caller, parent, child);
  RemoveEntry(uuid, &parent, request.name(), &child);
  pbrpc::RmdirResponse response;
  response.set_directory_id(child.id);
  response.set_timestamp_s(parent.mtime_s);
  transaction.Commit();
  return response;
}

pbrpc::ReaddirResponse MetadataNamespace::Readdir(
    const Caller& caller, const pbrpc::ReaddirRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  if (ns.live()) {
    if (std::optional<pbrpc::ReaddirResponse> listing =
            SnapshotDirectoryListing(ns.uuid, request.directory_id(),
                                     request.stat_filter())) {
      transaction.Commit();
      return ChunkOfListing(*listing, request.directory_id(), request);
    }
  }
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode directory =
      RequireInode(&rows_, uuid, ns.Id(request.directory_id()));
  if (!directory.IsDirectory()) {
    throw PosixError(pbrpc::POSIX_ERROR_ENOTDIR, "not a directory");
  }
  RequireAccess(caller, directory, kMayRead);
  const int64_t limit = ReaddirLimit(request);
  std::string from = ResumePoint(request, directory.id);
  std::vector<std::pair<std::string, int64_t>> entries;
  // A volume's root has no parent to list: its ".." is the client's.
  if (from == kDotDot && directory.id != kRootId) {
    const auto links = rows_.Links(uuid, directory.id);
    entries.emplace_back(kDotDot,
                         links.empty() ? directory.id : links.front().first);
  }
  if (from == kDotDot || from == kDot) {
    entries.emplace_back(kDot, directory.id);
    from = std::string(1, '\0');
  }
  // One more than fits tells whether the listing goes on.
  for (auto& entry : rows_.ListEntries(uuid, directory.id, from, limit + 1)) {
    entries.push_back(std::move(entry));
  }
  const bool more = static_cast<int64_t>(entries.size()) > limit;
  if (more) {
    entries.resize(static_cast<size_t>(limit));
  }
  pbrpc::ReaddirResponse response;
  for (const auto& [name, id] : entries) {
    pbrpc::DirectoryEntry* entry = response.add_entries();
    entry->set_name(name);
    if (request.names_only()) {
      continue;
    }
    const std::optional<Inode> inode = rows_.LoadInode(uuid, id);
    if (inode.has_value()) {
      *entry->mutable_stbuf() =
          NamespaceStat(ns, *inode, request.stat_filter());
      if (!ns.live()) {
        entry->set_snapshot_version(ns.version);
      }
    }
  }
  if (more) {
    response.set_iteration_cursor(
        CursorAfter(directory.id, entries.back().first));
  } else {
    response.set_iteration_cursor("");
  }
  response.set_entry_order(pbrpc::ORDER_UNSIGNED);
  transaction.Commit();
  return response;
}

pbrpc::LookupResponse MetadataNamespace::Lookup(
    const Caller& caller, const pbrpc::LookupRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  if (ns.live()) {
    if (std::optional<pbrpc::Stat> entry =
            SnapshotDirectoryLookup(ns.uuid, request.parent_id(),
                                    request.name(), request.stat_filter())) {
      pbrpc::LookupResponse response;
      *response.mutable_stat() = std::move(*entry);
      transaction.Commit();
      return response;
    }
  }
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode parent =
      RequireDirectory(caller, uuid, ns.Id(request.parent_id()), false);
  int64_t id = parent.id;
  if (request.name() == kDotDot) {
    const auto links = rows_.Links(uuid, parent.id);
    id = links.empty() ? parent.id : links.front().first;
  } else if (request.name() != kDot) {
    const std::optional<int64_t> child =
        rows_.FindEntry(uuid, parent.id, request.name());
    if (!child.has_value()) {
      throw PosixError(pbrpc::POSIX_ERROR_ENOENT, "no entry " + request.name());
    }
    id = *child;
  }
  pbrpc::LookupResponse response;
  *response.mutable_stat() =
      NamespaceStat(ns, RequireInode(&rows_, uuid, id), request.stat_filter());
  transaction.Commit();
  return response;
}

void MetadataNamespace::Access(const Caller& caller,
                               const pbrpc::AccessRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  const uint32_t flags = request.flags();
  if ((flags & ~0xfu) != 0) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "unknown access flags");
  }
  const bool changes =
      (flags & (pbrpc::ACCESS_FLAGS_W_OK | pbrpc::ACCESS_FLAGS_D_OK)) != 0;
  const bool snapshot_directory =
      ns.live() &&
      SnapshotDirectoryStat(ns.uuid, request.file_or_directory_id());
  if (snapshot_directory || !ns.live()) {
    if (changes) {
      throw PosixError(pbrpc::POSIX_ERROR_EROFS, "a snapshot is read-only");
    }
    if (snapshot_directory) {
      transaction.Commit();
      return;
    }
  }
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode inode =
      RequireInode(&rows_, uuid, ns.Id(request.file_or_directory_id()));
  RequireAccess(caller, inode, static_cast<int>(flags & 07));
  if ((flags & pbrpc::ACCESS_FLAGS_D_OK) != 0) {
    const auto links = rows_.Links(uuid, inode.id);
    if (links.empty()) {
      throw PosixError(pbrpc::POSIX_ERROR_EACCES, "the root stays");
    }
    const Inode parent = RequireInode(&rows_, uuid, links.front().first);
    RequireAccess(caller, parent, kMayWrite | kMayExecute);
    RequireMayRemove(caller, parent, inode);
  }
  transaction.Commit();
}

pbrpc::ListXattrResponse MetadataNamespace::ListXattr(
    const Caller& caller, const pbrpc::ListXattrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode inode =
      RequireInode(&rows_, uuid, ns.Id(request.file_or_directory_id()));
  if (!request.names_only()) {
    RequireAccess(caller, inode, kMayRead);
  }
  pbrpc::ListXattrResponse response;
  for (auto& [name, value] : rows_.Xattrs(uuid, inode.id)) {
    pbrpc::XAttr* xattr = response.add_xattrs();
    xattr->set_name(name);
    if (!request.names_only()) {
      xattr->set_value(value);
    }
  }
  transaction.Commit();
  return response;
}

pbrpc::GetXattrResponse MetadataNamespace::GetXattr(
    const Caller& caller, const pbrpc::GetXattrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode inode =
      RequireInode(&rows_, uuid, ns.Id(request.file_or_directory_id()));
  RequireAccess(caller, inode, kMayRead);
  const std::optional<std::string> value =
      rows_.FindXattr(uuid, inode.id, request.name());
  pbrpc::GetXattrResponse response;
  if (value.has_value()) {
    response.set_value(*value);
  } else if (!IsProductAttribute(request.name())) {
    throw PosixError(pbrpc::POSIX_ERROR_ENODATA,
                     "no attribute " + request.name());
  }
  transaction.Commit();
  return response;
}

void MetadataNamespace::SetXattrUnlocked(const Caller& caller,
                                         const std::string& volume,
                                         Inode* inode, const std::string& name,
                                         const std::string& value,
                                         uint32_t flags) {
  if (name.empty() || name.size() > kMaxNameBytes ||
      value.size() > kMaxXattrValueBytes) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad attribute");
  }
  RequireAccess(caller, *inode, kMayWrite);
  const bool exists = rows_.FindXattr(volume, inode->id, name).has_value();
  if ((flags & pbrpc::XATTR_FLAGS_CREATE) != 0 && exists) {
    throw PosixError(pbrpc::POSIX_ERROR_EEXIST,
                     "attribute " + name + " exists");
  }
  if ((flags & pbrpc::XATTR_FLAGS_REPLACE) != 0 && !exists) {
    throw PosixError(pbrpc::POSIX_ERROR_ENODATA, "no attribute " + name);
  }
  rows_.SetXattr(volume, inode->id, name, value);
  inode->ctime_s = NowS();
}

pbrpc::SetXattrResponse MetadataNamespace::SetXattr(
    const Caller& caller, const pbrpc::SetXattrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  SetXattrUnlocked(caller, uuid, &inode, request.name(), request.value(),
                   request.flags());
  rows_.SaveInode(uuid, inode);
  pbrpc::SetXattrResponse response;
  response.set_new_ctime_s(inode.ctime_s);
  transaction.Commit();
  return response;
}

pbrpc::SetXattrResponse MetadataNamespace::SetXattrs(
    const Caller& caller, const pbrpc::SetXattrsRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  for (const pbrpc::XattrKeyValue& item : request.key_value()) {
    SetXattrUnlocked(caller, uuid, &inode, item.name(), item.value(),
                     static_cast<uint32_t>(item.flags()));
  }
  rows_.SaveInode(uuid, inode);
  pbrpc::SetXattrResponse response;
  response.set_new_ctime_s(inode.ctime_s);
  transaction.Commit();
  return response;
}

pbrpc::RemoveXattrResponse MetadataNamespace::RemoveXattr(
    const Caller& caller, const pbrpc::RemoveXattrRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  RequireAccess(caller, inode, kMayWrite);
  if (!rows_.DeleteXattr(uuid, inode.id, request.name())) {
    throw PosixError(pbrpc::POSIX_ERROR_ENODATA,
                     "no attribute " + request.name());
  }
  inode.ctime_s = NowS();
  rows_.SaveInode(uuid, inode);
  pbrpc::RemoveXattrResponse response;
  response.set_new_ctime_s(inode.ctime_s);
  transaction.Commit();
  return response;
}

pbrpc::GetAclResponse MetadataNamespace::GetAcl(
    const Caller&, const pbrpc::GetAclRequest& request) {
  SqliteTransaction transaction(rows_.db());
  RequireVolume(&rows_, request.volume_uuid());
  const Namespace ns =
      NamespaceOf(request.volume_uuid(), request.snapshot_version());
  // The rows of the namespace read.
  const std::string& uuid = ns.rows;
  const Inode inode =
      RequireInode(&rows_, uuid, ns.Id(request.file_or_directory_id()));
  pbrpc::GetAclResponse response;
  pbrpc::StatFilter filter;
  filter.set_exclude_xattrs(true);
  *response.mutable_stat() = StatOf(uuid, inode, filter);
  response.mutable_stat()->mutable_acl();
  transaction.Commit();
  return response;
}

void MetadataNamespace::SetAcl(const Caller& caller,
                               const pbrpc::SetAclRequest& request) {
  SqliteTransaction transaction(rows_.db());
  const std::string& uuid = request.volume_uuid();
  RequireVolume(&rows_, uuid);
  RequireLiveVolume(request.snapshot_version());
  Inode inode = RequireInode(&rows_, uuid, request.file_or_directory_id());
  if (!caller.root() && caller.user != inode.owner) {
    throw PosixError(pbrpc::POSIX_ERROR_EPERM, "only the owner sets the ACL");
  }
  for (const auto& entry : request.acl().entries()) {
    if (entry.principal().empty() || !entry.has_type()) {
      throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad ACL entry");
    }
  }
  inode.acl = request.acl();
  inode.ctime_s = NowS();
  rows_.SaveInode(uuid, inode);
  transaction.Commit();
}

}  // namespace varnelo::cluster
