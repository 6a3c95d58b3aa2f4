// Copyright the libvarnelo authors.

#include "volume/snapshot_namespace.h"

#include <cerrno>
#include <string>

#include "base/exceptions.h"
#include "volume/inode_operations.h"

namespace varnelo {

bool IsSnapshotDirectoryEntry(int64_t snapshot_version, file_id_t parent,
                              std::string_view name) {
  return snapshot_version == 0 && parent.value() == kRootDirectoryId &&
         name == kSnapshotDirectoryName;
}

bool IsSnapshotDirectory(const InodeOperations& operations,
                         int64_t snapshot_version, file_id_t parent) {
  const file_id_t directory = operations.GetSnapshotDirectoryId();
  return snapshot_version == 0 && directory.value() != 0 && parent == directory;
}

bool InSnapshotNamespace(const InodeOperations& operations,
                         int64_t snapshot_version, file_id_t parent,
                         std::string_view name) {
  return snapshot_version != 0 ||
         IsSnapshotDirectoryEntry(snapshot_version, parent, name) ||
         IsSnapshotDirectory(operations, snapshot_version, parent);
}

void ThrowIfSnapshotEntry(const EffectiveVolumeAccess& parent,
                          std::string_view name) {
  if (parent.inode_operations == nullptr) return;
  if (InSnapshotNamespace(*parent.inode_operations,
                          static_cast<int64_t>(parent.snapshot_version),
                          parent.file_or_directory_id, name)) {
    throw PosixErrorException(EROFS,
                              "Snapshots are read-only: " + std::string(name));
  }
}

}  // namespace varnelo
