// Copyright the libvarnelo authors.

#include "cache/common/cache_configuration.h"

#include <algorithm>

#include <google/protobuf/unknown_field_set.h>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_tunables.h"

namespace varnelo {

namespace {

constexpr const char* kHealthStatusNames[] = {"OK", "DEGRADED", "UNAVAILABLE",
                                              "ERROR"};

int32_t PriorityOf(const pbrpc::IoPolicy& policy) {
  if (policy.has_io_priority_override()) return policy.io_priority_override();
  // Unset reads as the enumeration's first value, LOW_PRIORITY.
  if (!policy.has_io_priority()) return 0;
  switch (policy.io_priority()) {
    case pbrpc::IoPolicy::LOW_PRIORITY:
      return -1;
    case pbrpc::IoPolicy::HIGH_PRIORITY:
      return 1;
    default:
      return 0;
  }
}

// The policy's decision for a mode override, or `requested` when it
// leaves the choice to the request.
bool ApplyModeOverride(bool has_override, pbrpc::ModeOverride mode,
                       bool requested) {
  if (has_override) {
    if (mode == pbrpc::ENABLE_ALWAYS) return true;
    if (mode == pbrpc::DISABLE_ALWAYS) return false;
  }
  return requested;
}

}  // namespace

std::string HealthStatusToString(HealthStatus status) {
  const int32_t index = static_cast<int32_t>(status);
  if (index < 0 || index >= 4) {
    VN_CHECK(false) << "No such status " << index;
  }
  return kHealthStatusNames[index];
}

HealthStatus HealthStatusFromString(const std::string& text) {
  for (int32_t i = 0; i < 4; ++i) {
    if (text == kHealthStatusNames[i]) return static_cast<HealthStatus>(i);
  }
  VN_CHECK(false) << "No such status " << text;
  return HealthStatus::kError;
}

int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool encrypted) {
  // The schema keeps a format number it does not know among the unknown
  // fields and reads the field as V1: such a file must not be served as V1.
  const google::protobuf::UnknownFieldSet& unknown =
      format.GetReflection()->GetUnknownFields(format);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& field = unknown.field(i);
    VN_THROW_UNLESS(
        field.number() != pbrpc::OnDiskFormat::kPersistentFormatFieldNumber,
        "Unknown on-disk format "
            << (field.type() == google::protobuf::UnknownField::TYPE_VARINT
                    ? static_cast<int64_t>(field.varint())
                    : -1));
  }
  switch (format.persistent_format()) {
    case pbrpc::V1_METADATA_FILE:
    case pbrpc::V2_METADATA_HEADER_4K:
      // Encrypted data needs the stored block lengths of the V3 format.
      VN_THROW_UNLESS(
          !encrypted,
          "An encrypted file needs the V3 on-disk format, not "
              << pbrpc::PersistentFormat_Name(format.persistent_format()));
      return format.persistent_format() == pbrpc::V1_METADATA_FILE ? 1 : 2;
    case pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH:
      return encrypted ? 3 : 4;
  }
  VN_THROW_UNLESS(false, "Unknown on-disk format "
                             << static_cast<int>(format.persistent_format()));
  return 0;
}

CacheConfiguration::CacheConfiguration(const pbrpc::IoPolicy& io_policy,
                                       bool direct_requested,
                                       int64_t file_size_at_open,
                                       bool encryption_requested)
    : handle_concurrent_appends_(io_policy.handle_concurrent_appends()),
      quorum_read_size_limit_(quorum_read_file_size_limit.Get()),
      enable_direct_writebacks_(io_policy.enable_direct_writebacks()),
      notify_dataservice_on_close_(io_policy.notify_dataservice_on_close()),
      direct_requested_(direct_requested),
      io_policy_(io_policy),
      file_size_at_open_(file_size_at_open),
      priority_(PriorityOf(io_policy)),
      encryption_requested_(encryption_requested),
      quorum_read_allowed_(!is_direct_mode() && !disable_quorum_read.Get()) {}

CacheConfiguration::~CacheConfiguration() = default;

int32_t CacheConfiguration::crc_method() const { return crc_method_.load(); }

int32_t CacheConfiguration::priority() const { return priority_; }

void CacheConfiguration::SetOnDiskFormat(const pbrpc::OnDiskFormat& format) {
  const int32_t mode = GetBaseFileMode(format, encryption_requested_);
  crc_method_.store(format.crc_method());
  base_file_mode_.store(mode);
}

bool CacheConfiguration::is_pagecache_injection_enabled() const {
  return enable_experimental_pagecache_injection.Get();
}

bool CacheConfiguration::send_direct_flag() const {
  return varnelo::send_direct_flag.Get();
}

bool CacheConfiguration::verify_crc_after_read() const {
  return varnelo::verify_crc_after_read.Get() &&
         io_policy_.enable_client_checksum_verification_after_read() &&
         crc_method() != pbrpc::OnDiskFormat::NO_CRC;
}

bool CacheConfiguration::compute_crc_before_write() const {
  return io_policy_.enable_client_checksum_computation_before_write() &&
         crc_method() != pbrpc::OnDiskFormat::NO_CRC;
}

bool CacheConfiguration::caching_enabled() const {
  if (!caching_allowed()) return false;
  // Caching is the opposite of direct I/O, with the policy's word first.
  return !is_direct_mode();
}

bool CacheConfiguration::EffectiveDirectIo(bool requested) const {
  return ApplyModeOverride(io_policy_.has_direct_io(), io_policy_.direct_io(),
                           requested);
}

bool CacheConfiguration::EffectiveSyncWrites(bool requested) const {
  if (force_sync()) return true;
  return ApplyModeOverride(io_policy_.has_sync_writes(),
                           io_policy_.sync_writes(), requested);
}

bool CacheConfiguration::UseBlockLevelCaching(AccessPattern pattern,
                                              bool flag_a, bool flag_b) const {
  if (force_block_level_caching.Get()) return true;
  switch (caching_mode_.load()) {
    case kBlockLevel:
      return true;
    case kFullObject:
      return false;
    default:
      break;
  }
  if (flag_a || flag_b) return true;
  const bool prefetching =
      !io_policy_.has_enable_prefetching() || io_policy_.enable_prefetching();
  return prefetching ? pattern == AccessPattern::kRandom
                     : pattern != AccessPattern::kSequential;
}

void CacheConfiguration::DecideCachingMode(bool block_level) {
  caching_mode_.store(block_level ? kBlockLevel : kFullObject);
}

bool CacheConfiguration::block_level_caching_decided() const {
  return caching_mode_.load() == kBlockLevel;
}

bool CacheConfiguration::full_object_caching_decided() const {
  return caching_mode_.load() == kFullObject;
}

bool UseDirectWrite(const CacheConfiguration& config, bool is_ec_file,
                    bool cache_flag, int32_t block_size, AccessPattern pattern,
                    bool block_aligned, bool flag_c, bool flag_d,
                    int64_t offset) {
  if (is_ec_file) return false;
  const int32_t mode = config.base_file_mode();
  const bool data_service_does_unaligned =
      mode != 3 && mode != 4 && enable_unaligned_direct_io.Get();
  if (!data_service_does_unaligned && (!block_aligned || cache_flag)) {
    return false;
  }
  if (!flag_c) return pattern == AccessPattern::kRandom || flag_d;
  if (!block_aligned || !flag_d) return false;
  return block_size > 0 && offset % block_size == 0;
}

bool QuorumReadPossible(int32_t replica_count,
                        const CacheConfiguration& config) {
  return replica_count == 3 && config.quorum_read_allowed();
}

DirtyObjectLimit::DirtyObjectLimit(int64_t initial_limit, int64_t now_ns)
    : limit_(initial_limit), window_start_ns_(now_ns) {}

void DirtyObjectLimit::Update(int64_t now_ns) {
  if (now_ns - window_start_ns_ <=
          cache_max_writeback_delay_ms.Get() * 1000000 ||
      events_ <= 2) {
    ++events_;
    return;
  }
  if (skip_next_raise_) {
    skip_next_raise_ = false;
  } else {
    const int64_t raised = limit_ < 5 ? limit_ + 2 : limit_ + (limit_ + 1) / 2;
    limit_ = std::min<int64_t>(raised, cache_max_dirty_objects.Get());
  }
  window_start_ns_ = now_ns;
  events_ = 1;
}

}  // namespace varnelo
