// Copyright the libvarnelo authors.
//
// MultiVolumeAddressTranslator: one 64-bit inode space for every volume
// of a client. The space is split into a fixed number of equal partitions;
// each (volume name, snapshot version) gets the next free partition the
// first time it is seen, and keeps it for the client's life. A global
// address of local address L in partition P is L + offset + P * size.
//
//   MultiVolumeAddressTranslator translator(UINT64_MAX, 65536, 1);
//   translator.UpdateVolumeMapping("vol", "uuid-vol", 0);
//   uint64_t ino = translator.GetGlobalAddress("vol", 0, 1);  // its root
//   std::string name; uint64_t snapshot = 0, local = 0;
//   translator.GetPartitionedAddress(ino, &name, &snapshot, &local);
//
// Partitions are never freed: a name that comes back with another UUID
// keeps its old partition under a retired key ("/DELETED/<name>/<uuid>"),
// so addresses handed out for the old volume still decode, and gets the
// next one. A mapping beyond the last partition is refused.
//
// Thread-safety: every method may be called from any thread. mutex_
// guards the three maps; lookups take it shared, updates exclusively.
// Composing an address in a known partition reads only the constant
// partition size and offset and takes no lock.

#ifndef VARNELO_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_
#define VARNELO_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo {

namespace dir {
class VolumeNameMapping;
}  // namespace dir

// The inode number of the multi-volume root.
inline constexpr uint64_t kMultiVolumeRootInode = 1;

// The root inode of a mount stands for kernel inode 1 and back.
uint64_t ToInternalInode(uint64_t root_inode, uint64_t inode);
uint64_t ToKernelInode(uint64_t root_inode, uint64_t inode);

class MultiVolumeAddressTranslator {
 public:
  MultiVolumeAddressTranslator(uint64_t max_address, uint64_t partition_count,
                               int address_offset);
  virtual ~MultiVolumeAddressTranslator();

  MultiVolumeAddressTranslator(const MultiVolumeAddressTranslator&) = delete;
  MultiVolumeAddressTranslator& operator=(const MultiVolumeAddressTranslator&) =
      delete;

  // `volume_uuid` may be empty (the multi-volume root has none). Throws
  // VarneloException for an empty name and when no partition is left.
  void UpdateVolumeMapping(const std::string& volume_name,
                           std::string_view volume_uuid,
                           uint64_t snapshot_version) EXCLUDES(mutex_);
  // Maps every element (snapshot version 0) under one lock, then sets the
  // updated flag; an element that cannot be mapped (no name, no partition
  // left) is skipped with a warning.
  void UpdateVolumeMappings(const std::vector<dir::VolumeNameMapping>& mappings)
      EXCLUDES(mutex_);

  // The string as a mapped name, else as a mapped UUID. Throws
  // PosixErrorException ENOENT "No such volume" when neither, and
  // VarneloException for a local address beyond the partition.
  virtual uint64_t GetGlobalAddress(std::string_view volume_name_or_uuid,
                                    uint64_t snapshot_version,
                                    uint64_t local_address) EXCLUDES(mutex_);
  virtual uint64_t GetGlobalAddressInPartitionOf(uint64_t global_address,
                                                 uint64_t local_address);
  // Throws VarneloException for an address of an unassigned partition or
  // beyond the last one (an inode the kernel or an application made up).
  void GetPartitionedAddress(uint64_t global_address, std::string* volume_name,
                             uint64_t* snapshot_version,
                             uint64_t* partitioned_address) EXCLUDES(mutex_);
  bool InSamePartition(uint64_t a, uint64_t b) const;

  // Reads and clears the flag set by construction and by batch updates.
  bool TakeUpdatedFlag();
  bool NeedsVolumeList() EXCLUDES(mutex_);

  uint64_t partition_size() const { return partition_size_; }
  int64_t address_offset() const { return address_offset_; }

 private:
  struct NameAndSnapshot {
    std::string name;
    uint64_t snapshot_version = 0;
    bool operator==(const NameAndSnapshot&) const = default;
  };
  struct NameAndSnapshotHash {
    size_t operator()(const NameAndSnapshot& key) const {
      return std::hash<std::string>()(key.name) ^
             (std::hash<uint64_t>()(key.snapshot_version) *
              0x9e3779b97f4a7c15ULL);
    }
  };
  struct UuidAndNamespace {
    std::string uuid;
    uint64_t namespace_id = 0;
  };

  uint64_t Compose(uint64_t partition, uint64_t local_address) const;
  void InternalUpdateVolumeMappingUnmutexed(const std::string& volume_name,
                                            std::string_view volume_uuid,
                                            uint64_t snapshot_version)
      REQUIRES(mutex_);

  const uint64_t partition_size_;
  const int64_t address_offset_;
  std::atomic<bool> mapping_updated_{true};
  ReaderWriterMutex mutex_;
  std::vector<NameAndSnapshot> namespace_to_name_ GUARDED_BY(mutex_);
  std::unordered_map<NameAndSnapshot, UuidAndNamespace, NameAndSnapshotHash>
      volume_map_ GUARDED_BY(mutex_);
  std::unordered_map<NameAndSnapshot, uint64_t, NameAndSnapshotHash> uuid_map_
      GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_MULTI_VOLUME_ADDRESS_TRANSLATOR_H_
