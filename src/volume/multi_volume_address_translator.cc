// Copyright the libvarnelo authors.

#include "volume/multi_volume_address_translator.h"

#include <cerrno>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/trace_log.h"

namespace varnelo {
namespace {

constexpr double kAddressShortageShare = 0.95;

CounterMetric* AddressShortageMetric() {
  static NoDestructor<CounterMetric> metric(
      "/lowlevel/address_translation/address_shortage",
      "Number of times the multi-volume address translator translated an "
      "address "
      "near the end of an address space.",
      NoteFilters{new MetricUpperLimit(kLogWarning, 0)});
  return metric.get();
}

CounterMetric* TranslationErrorMetric() {
  static NoDestructor<CounterMetric> metric(
      "/lowlevel/address_translation/translation_error",
      "Number of times the multi-volume address translator failed to translate "
      "an "
      "address which was lying out of address space.",
      NoteFilters{new MetricUpperLimit(kLogError, 0)});
  return metric.get();
}

[[maybe_unused]] const bool kTranslatorMetricsRegisteredAtLoad =
    (AddressShortageMetric(), TranslationErrorMetric(), true);

}  // namespace

uint64_t ToInternalInode(uint64_t root_inode, uint64_t inode) {
  return inode == 1 ? root_inode : inode;
}

uint64_t ToKernelInode(uint64_t root_inode, uint64_t inode) {
  return inode == root_inode ? 1 : inode;
}

MultiVolumeAddressTranslator::MultiVolumeAddressTranslator(
    uint64_t max_address, uint64_t partition_count, int address_offset)
    : partition_size_(
          partition_count == 0
              ? 0
              : (max_address - 1 - static_cast<uint64_t>(address_offset)) /
                    partition_count),
      address_offset_(address_offset),
      namespace_to_name_(partition_count) {}

MultiVolumeAddressTranslator::~MultiVolumeAddressTranslator() = default;

uint64_t MultiVolumeAddressTranslator::Compose(uint64_t partition,
                                               uint64_t local_address) const {
  if (local_address > partition_size_) {
    TranslationErrorMetric()->Increment();
    throw VarneloException("Address ( " + std::to_string(local_address) +
                           ") out of partition address space (" +
                           std::to_string(partition_size_) + ")");
  }
  if (static_cast<double>(local_address) >
      static_cast<double>(partition_size_) * kAddressShortageShare) {
    AddressShortageMetric()->Increment();
  }
  return local_address + static_cast<uint64_t>(address_offset_) +
         partition * partition_size_;
}

void MultiVolumeAddressTranslator::UpdateVolumeMapping(
    const std::string& volume_name, std::string_view volume_uuid,
    uint64_t snapshot_version) {
  TraceScope trace("MultiVolumeAddressTranslator::UpdateVolumeMapping");
  WriterLock lock(&mutex_);
  InternalUpdateVolumeMappingUnmutexed(volume_name, volume_uuid,
                                       snapshot_version);
}

void MultiVolumeAddressTranslator::UpdateVolumeMappings(
    const std::vector<dir::VolumeNameMapping>& mappings) {
  {
    WriterLock lock(&mutex_);
    for (const dir::VolumeNameMapping& mapping : mappings) {
      try {
        InternalUpdateVolumeMappingUnmutexed(mapping.name(), mapping.uuid(), 0);
      } catch (const VarneloException& e) {
        // An entry of the registry's list that cannot be mapped is skipped;
        // the others are mapped.
        VN_LOG(kLogWarning)
            << "Skipping volume \"" << mapping.name() << "\" ("
            << mapping.uuid() << ") of the volume list: " << e.what();
      }
    }
  }
  mapping_updated_.store(true);
}

void MultiVolumeAddressTranslator::InternalUpdateVolumeMappingUnmutexed(
    const std::string& volume_name, std::string_view volume_uuid,
    uint64_t snapshot_version) {
  // An empty name marks a free partition: a nameless volume would hold one
  // that the next volume is handed again.
  if (volume_name.empty()) {
    throw VarneloException("A volume without a name (UUID " +
                           std::string(volume_uuid) +
                           ") gets no address partition");
  }
  const NameAndSnapshot key{volume_name, snapshot_version};
  auto found = volume_map_.find(key);
  if (found != volume_map_.end()) {
    const uint64_t namespace_id = found->second.namespace_id;
    if (namespace_id >= namespace_to_name_.size() ||
        namespace_to_name_[namespace_id].name != volume_name) {
      throw VarneloException("The address partition of volume " + volume_name +
                             " is held by another volume");
    }
    if (found->second.uuid == volume_uuid) return;
    const std::string old_uuid = found->second.uuid;
    VN_LOG(kLogInfo)
        << "Volume " << volume_name << " with UUID " << old_uuid
        << " has been replaced by a new volume with the same name and UUID "
        << volume_uuid;
    // The retired key keeps the partition: addresses of the old volume
    // still decode, and the partition is never handed out again.
    const NameAndSnapshot retired{"/DELETED/" + volume_name + "/" + old_uuid,
                                  snapshot_version};
    volume_map_.emplace(retired, found->second);
    volume_map_.erase(found);
  }
  // Partitions are handed out in the order in which keys are first seen.
  // A retired key met again leaves the count below the assigned partitions,
  // so the next free one is searched from there.
  uint64_t namespace_id = volume_map_.size();
  while (namespace_id < namespace_to_name_.size() &&
         !namespace_to_name_[namespace_id].name.empty()) {
    ++namespace_id;
  }
  if (namespace_id >= namespace_to_name_.size()) {
    throw VarneloException("No address partition left for volume " +
                           volume_name);
  }
  volume_map_[key] = UuidAndNamespace{std::string(volume_uuid), namespace_id};
  if (!volume_uuid.empty()) {
    uuid_map_[NameAndSnapshot{std::string(volume_uuid), snapshot_version}] =
        namespace_id;
  }
  namespace_to_name_[namespace_id] = key;
}

uint64_t MultiVolumeAddressTranslator::GetGlobalAddress(
    std::string_view volume_name_or_uuid, uint64_t snapshot_version,
    uint64_t local_address) {
  uint64_t partition = 0;
  {
    ReaderLock lock(&mutex_);
    const NameAndSnapshot key{std::string(volume_name_or_uuid),
                              snapshot_version};
    auto by_name = volume_map_.find(key);
    if (by_name != volume_map_.end()) {
      partition = by_name->second.namespace_id;
    } else {
      auto by_uuid = uuid_map_.find(key);
      if (by_uuid == uuid_map_.end()) {
        throw PosixErrorException(ENOENT, "No such volume");
      }
      partition = by_uuid->second;
    }
  }
  return Compose(partition, local_address);
}

uint64_t MultiVolumeAddressTranslator::GetGlobalAddressInPartitionOf(
    uint64_t global_address, uint64_t local_address) {
  return Compose(partition_size_ == 0 ? 0 : global_address / partition_size_,
                 local_address);
}

void MultiVolumeAddressTranslator::GetPartitionedAddress(
    uint64_t global_address, std::string* volume_name,
    uint64_t* snapshot_version, uint64_t* partitioned_address) {
  TraceScope trace("MultiVolumeAddressTranslator::GetPartitionedAddress");
  VN_CHECK(volume_name != nullptr);
  VN_CHECK(snapshot_version != nullptr);
  VN_CHECK(partitioned_address != nullptr);
  const uint64_t partition =
      partition_size_ == 0 ? 0 : global_address / partition_size_;
  ReaderLock lock(&mutex_);
  // The address comes from the kernel or an application: an address of no
  // assigned partition is refused, not trusted.
  if (partition >= namespace_to_name_.size() ||
      namespace_to_name_[partition].name.empty()) {
    TranslationErrorMetric()->Increment();
    throw VarneloException("Address " + std::to_string(global_address) +
                           " lies in no volume's partition");
  }
  *volume_name = namespace_to_name_[partition].name;
  *snapshot_version = namespace_to_name_[partition].snapshot_version;
  *partitioned_address = global_address -
                         static_cast<uint64_t>(address_offset_) -
                         partition * partition_size_;
}

bool MultiVolumeAddressTranslator::InSamePartition(uint64_t a,
                                                   uint64_t b) const {
  if (partition_size_ == 0) return true;
  const uint64_t offset = static_cast<uint64_t>(address_offset_) + 1;
  return (a - offset) / partition_size_ == (b - offset) / partition_size_;
}

bool MultiVolumeAddressTranslator::TakeUpdatedFlag() {
  return mapping_updated_.exchange(false);
}

bool MultiVolumeAddressTranslator::NeedsVolumeList() {
  ReaderLock lock(&mutex_);
  return !mapping_updated_.load() || volume_map_.empty() ||
         namespace_to_name_.empty();
}

}  // namespace varnelo
