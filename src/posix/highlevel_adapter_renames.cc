// Copyright the libvarnelo authors.
//
// The rename family of HighlevelAdapter: rename and prependAsVersion by
// paths, and the conditional rename, removal and directory removal by
// parent id and name, and the deletion of a file's stored data. The
// conditions travel to the metadata service as given; the client
// evaluates none of them.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "posix/adapter_error_mapping.h"
#include "posix/highlevel_adapter.h"
#include "volume/inode_operations.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

// By-id methods name their entry by a parent and a name an embedder
// supplies: neither may be empty.
void CheckParentAndName(file_id_t parent_id, const char* name,
                        const char* what) {
  if (parent_id == file_id_t(0)) {
    throw PosixErrorException(EINVAL, std::string(what) + ": parent id 0");
  }
  if (name == nullptr || name[0] == '\0') {
    throw PosixErrorException(EINVAL, std::string(what) + ": empty name");
  }
}

}  // namespace

int HighlevelAdapter::RenameByPaths(const char* old_path, const char* new_path,
                                    const RenameOptions& rename_options) {
  std::string from_name;
  const std::string from = SplitParent(old_path, &from_name);
  std::string to_name;
  const std::string to = SplitParent(new_path, &to_name);
  // A path that climbs above the root as a whole is refused, although its
  // parent alone might not.
  PrefixAndNormalizePath(old_path);
  PrefixAndNormalizePath(new_path);
  // Parents in volumes of different names never share inode operations:
  // EXDEV before anything is looked up, also for a volume that does not
  // exist. A parent that is the multi-volume root is refused on lookup.
  if (from != "/" && to != "/" && VolumeOfPath(from) != VolumeOfPath(to)) {
    return -EXDEV;
  }
  const EffectiveVolumeAccess from_parent = ResolveWithInodeOperations(
      from, /*allow_multi_volume_root=*/false, /*open_volume=*/true);
  const EffectiveVolumeAccess to_parent = ResolveWithInodeOperations(
      to, /*allow_multi_volume_root=*/false, /*open_volume=*/true);
  if (from_parent.inode_operations != to_parent.inode_operations) {
    return -EXDEV;
  }
  // Requests name the old parent's snapshot only: a snapshot's directory
  // shares its id with the live one, so a move into a snapshot would move
  // the live entry. Nothing enters or leaves the snapshot namespace.
  ThrowIfSnapshotEntry(from_parent, from_name);
  ThrowIfSnapshotEntry(to_parent, to_name);
  from_parent.inode_operations->Rename(
      static_cast<int64_t>(from_parent.snapshot_version),
      from_parent.file_or_directory_id, from_name,
      to_parent.file_or_directory_id, to_name, rename_options);
  return 0;
}

int HighlevelAdapter::rename(const char* old_path, const char* new_path) {
  return RunWatched(kOperationRename, "rename", [&] {
    return RenameByPaths(old_path, new_path, RenameOptions());
  });
}

int HighlevelAdapter::prependAsVersion(const char* old_path,
                                       const char* new_path) {
  return RunWatched(kOperationRename, "rename", [&] {
    RenameOptions rename_options;
    rename_options.prepend_source_as_version = true;
    return RenameByPaths(old_path, new_path, rename_options);
  });
}

int HighlevelAdapter::conditionalRename(
    const char* volume, file_id_t parent_id, const char* name,
    file_id_t new_parent_id, const char* new_name, bool fail_if_target_exists,
    int64_t expected_target_atime, int64_t expected_target_ctime,
    bool no_update_target_parent_directory_timestamps,
    bool create_metadata_tombstone_for_target, bool replace_all_links) {
  return RunWatched(kOperationRename, "rename", [&] {
    CheckParentAndName(parent_id, name, "conditionalRename");
    CheckParentAndName(new_parent_id, new_name, "conditionalRename");
    RenameOptions rename_options;
    rename_options.fail_if_target_exists = fail_if_target_exists;
    rename_options.expected_target_atime = expected_target_atime;
    rename_options.expected_target_ctime = expected_target_ctime;
    rename_options.no_update_target_parent_timestamps =
        no_update_target_parent_directory_timestamps;
    rename_options.create_metadata_tombstone_for_target =
        create_metadata_tombstone_for_target;
    rename_options.replace_all_links = replace_all_links;
    GetVolumeInodeOperations(volume == nullptr ? "" : volume)
        ->Rename(0, parent_id, name, new_parent_id, new_name, rename_options);
    return 0;
  });
}

int HighlevelAdapter::conditionalUnlink(const char* volume, file_id_t parent_id,
                                        const char* name,
                                        int64_t expected_atime,
                                        int64_t expected_ctime,
                                        bool create_metadata_tombstone) {
  return RunWatched(kOperationUnlink, "unlink", [&] {
    CheckParentAndName(parent_id, name, "conditionalUnlink");
    GetVolumeInodeOperations(volume == nullptr ? "" : volume)
        ->Unlink(0, parent_id, name, expected_atime, expected_ctime,
                 create_metadata_tombstone);
    return 0;
  });
}

int HighlevelAdapter::rmdirByParentAndName(const char* volume,
                                           file_id_t parent_id,
                                           const char* name) {
  return RunWatched(kOperationRmdir, "rmdir", [&] {
    CheckParentAndName(parent_id, name, "rmdirByParentAndName");
    GetVolumeInodeOperations(volume == nullptr ? "" : volume)
        ->DeleteDirectory(0, parent_id, name);
    return 0;
  });
}

int HighlevelAdapter::DeleteFileData(
    const char* volume, const pbrpc::FileStorageDescriptor& descriptor) {
  return RunWatched(kOperationDeleteFileData, "delete_file_data", [&] {
    // The root "/" names no volume whose data could be deleted.
    if (volume == nullptr || volume[0] == '\0') {
      throw PosixErrorException(EINVAL, "DeleteFileData without a volume");
    }
    ResolveWithInodeOperations(
        PrefixAndNormalizePath(std::string("/") + volume),
        /*allow_multi_volume_root=*/true, /*open_volume=*/true)
        .inode_operations->DeleteFileData(descriptor);
    return 0;
  });
}

}  // namespace varnelo
