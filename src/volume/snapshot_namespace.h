// Copyright the libvarnelo authors.
//
// The snapshot namespace of a volume: the directory ".snapshots" in the
// live root, whose entries are the volume's snapshots, and everything
// below them. It is read-only: nothing is made in it or moved into or out
// of it, and the name ".snapshots" in a volume's root is never given to
// anything else, since a live entry of that name would hide every
// snapshot.
//
// The snapshot directory is known by its file id once a path or a lookup
// went through it (InodeOperations::SetSnapshotDirectoryId).
//
// Thread-safety: free functions without state of their own; they read the
// inode operations' atomic snapshot directory id.

#ifndef VARNELO_VOLUME_SNAPSHOT_NAMESPACE_H_
#define VARNELO_VOLUME_SNAPSHOT_NAMESPACE_H_

#include <cstdint>
#include <string_view>

#include "base/strong_type.h"
#include "volume/effective_volume_access.h"

namespace varnelo {

class InodeOperations;

inline constexpr char kSnapshotDirectoryName[] = ".snapshots";

// Whether `name` in directory `parent` of the tree `snapshot_version` is
// the snapshot directory: ".snapshots" in the live root.
bool IsSnapshotDirectoryEntry(int64_t snapshot_version, file_id_t parent,
                              std::string_view name);

// Whether `parent` of the tree `snapshot_version` is the snapshot
// directory of the volume `operations` serves: its entries are snapshots.
bool IsSnapshotDirectory(const InodeOperations& operations,
                         int64_t snapshot_version, file_id_t parent);

// Whether the name `name` in directory `parent` belongs to the snapshot
// namespace of the volume `operations` serves: the snapshot directory
// itself, an entry of it, or anything inside a snapshot.
bool InSnapshotNamespace(const InodeOperations& operations,
                         int64_t snapshot_version, file_id_t parent,
                         std::string_view name);

// Throws PosixErrorException EROFS when the entry `name` of the directory
// `parent` resolved to belongs to the snapshot namespace: no change may
// make, remove or move it. Accesses without inode operations (the
// multi-volume root) pass.
void ThrowIfSnapshotEntry(const EffectiveVolumeAccess& parent,
                          std::string_view name);

}  // namespace varnelo

#endif  // VARNELO_VOLUME_SNAPSHOT_NAMESPACE_H_
