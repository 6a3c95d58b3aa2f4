// Copyright the libvarnelo authors.
//
// EffectiveVolumeAccess: a resolved path or inode: the inode operations of
// the volume that holds it (or of the multi-volume root), the tenant
// domain in which the volume was found, the file or directory it names
// within the volume and the snapshot version (0 for the live tree). A
// plain value, copied freely; empty (no inode operations, both numbers 0)
// when nothing was resolved.

#ifndef VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_
#define VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/strong_type.h"

namespace varnelo {

class InodeOperations;

// The file id of every volume's root directory and the directory id of
// the multi-volume root.
inline constexpr uint64_t kRootDirectoryId = 1;

struct EffectiveVolumeAccess {
  std::shared_ptr<InodeOperations> inode_operations;
  std::string tenant_domain;
  file_id_t file_or_directory_id{0};
  uint64_t snapshot_version = 0;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_EFFECTIVE_VOLUME_ACCESS_H_
