// Copyright the libvarnelo authors.

#include "file/plain_file_layout.h"

#include <algorithm>
#include <limits>

#include "base/exceptions.h"
#include "base/string_utils.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

bool IsValidFileLayout(const pbrpc::FileStorageDescriptor& descriptor) {
  return descriptor.has_on_disk_format() && descriptor.has_distribution();
}

bool IsValidFileLayout(const pbrpc::Segment& segment) {
  return segment.has_on_disk_format() && segment.has_distribution();
}

namespace {

// Which of the two a segment takes: its own (true) or the descriptor's.
bool UsesOwnLayout(const pbrpc::FileStorageDescriptor& descriptor,
                   const pbrpc::Segment& segment) {
  if (IsValidFileLayout(segment)) return true;
  VN_THROW_UNLESS(
      !segment.has_on_disk_format() && !segment.has_distribution(),
      "segment is missing fields: " << rpc::ToShortTextRedacted(segment));
  VN_THROW_UNLESS(IsValidFileLayout(descriptor),
                  "file storage descriptor is missing fields: "
                      << rpc::ToShortTextRedacted(descriptor));
  return false;
}

}  // namespace

const pbrpc::OnDiskFormat& GetEffectiveOnDiskFormat(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::Segment& segment) {
  return UsesOwnLayout(descriptor, segment) ? segment.on_disk_format()
                                            : descriptor.on_disk_format();
}

const pbrpc::DistributionSchema& GetEffectiveDistribution(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::Segment& segment) {
  return UsesOwnLayout(descriptor, segment) ? segment.distribution()
                                            : descriptor.distribution();
}

int32_t GetEffectiveReplicationFactor(
    const pbrpc::FileStorageDescriptor& descriptor,
    const pbrpc::FileLayout& layout, int segment_index) {
  if (segment_index >= 0 && segment_index < layout.segment_size() &&
      layout.segment(segment_index).replication_factor() > 0) {
    return layout.segment(segment_index).replication_factor();
  }
  if (descriptor.replication_factor() > 0)
    return descriptor.replication_factor();
  if (descriptor.distribution().striping_method() ==
      pbrpc::DistributionSchema::OBJECT_LEVEL) {
    return 1;
  }
  std::vector<int32_t> devices;
  for (const pbrpc::Segment& segment : layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      devices.push_back(stripe.device_id_size());
    }
  }
  if (devices.empty()) return 1;
  std::sort(devices.begin(), devices.end());
  return GetMedian(devices);
}

Range SegmentRangeInFile(const pbrpc::Segment& segment, int64_t object_size) {
  if (segment.length() > 0)
    return Range(segment.start_offset(), segment.length());
  const int64_t max = std::numeric_limits<int64_t>::max();
  return Range(0, object_size > 0 ? max - max % object_size : max);
}

bool IsErasureCoded(const pbrpc::DistributionSchema& distribution) {
  return distribution.has_coding_method() &&
         distribution.coding_method() ==
             pbrpc::DistributionSchema::REED_SOLOMON;
}

void ValidateSegmentGeometry(const std::string& global_file_id,
                             const pbrpc::Segment& segment,
                             const pbrpc::OnDiskFormat& format,
                             const pbrpc::DistributionSchema& distribution,
                             int32_t replication_factor,
                             const pbrpc::FileLayout& layout) {
  const int64_t object_size = format.object_size_bytes();
  const int64_t block_size = format.block_size_bytes();
  VN_THROW_UNLESS(
      object_size > 0 && object_size <= kMaxObjectSizeBytes && block_size > 0 &&
          block_size <= object_size && object_size % block_size == 0,
      "File " << global_file_id << " has an unusable on-disk format: "
              << rpc::ToShortTextRedacted(format));
  VN_THROW_UNLESS(
      replication_factor >= 1 && replication_factor <= kMaxReplicationFactor,
      "File " << global_file_id << " has replication factor "
              << replication_factor);
  VN_THROW_UNLESS(
      segment.start_offset() >= 0 && segment.length() >= 0 &&
          segment.start_offset() <=
              std::numeric_limits<int64_t>::max() - segment.length(),
      "File " << global_file_id << " has a segment out of range: "
              << rpc::ToShortTextRedacted(layout));
  const int64_t data = distribution.data_stripe_count();
  const int64_t code = distribution.code_stripe_count();
  const int64_t length = SegmentRangeInFile(segment, object_size).size();
  if (!IsErasureCoded(distribution)) {
    VN_THROW_UNLESS(
        data >= 1 && code >= 0 && data + code <= kMaxStripesPerSegment,
        "File " << global_file_id << " has an unusable distribution: "
                << rpc::ToShortTextRedacted(distribution));
    VN_THROW_UNLESS(length % object_size == 0,
                    "segment_length % object_size_bytes == 0 failed for "
                        << global_file_id << ": "
                        << rpc::ToShortTextRedacted(layout));
    return;
  }
  const bool valid_ec_file_layout =
      (distribution.striping_method() ==
           pbrpc::DistributionSchema::BLOCK_LEVEL ||
       distribution.striping_method() ==
           pbrpc::DistributionSchema::OBJECT_LEVEL) &&
      data >= 1 && data <= kMaxCodedDataStripes && code >= 1 && data >= code &&
      length % (data * object_size) == 0;
  VN_THROW_UNLESS(
      valid_ec_file_layout,
      "Cannot open misconfigured EC file. Check volume config for file "
          << global_file_id << " with distribution_schema "
          << rpc::ToShortTextRedacted(distribution) << " and layout "
          << rpc::ToShortTextRedacted(layout));
}

EndOfFile FindEofSegment(
    const std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord>&
        segment_records,
    const std::vector<int64_t>& segment_starts, int64_t expected_epoch) {
  VN_THROW_UNLESS(
      !segment_records.empty() &&
          segment_records.size() == segment_starts.size(),
      "eof_segment_found: " << segment_records.size() << " records of "
                            << segment_starts.size() << " segments");
  EndOfFile eof;
  eof.to_fix.assign(segment_records.size(), false);
  bool found = false;
  for (size_t i = segment_records.size(); i-- > 0;) {
    const auto& record = segment_records[i];
    eof.to_fix[i] = record.truncate_epoch() != expected_epoch;
    if (!found && record.truncate_epoch() == expected_epoch &&
        record.logical_size_in_bytes() > 0) {
      found = true;
      eof.size = segment_starts[i] + record.logical_size_in_bytes();
    }
  }
  if (!found) eof.size = segment_records[0].logical_size_in_bytes();
  return eof;
}

void SumAllocatedBytes(
    const std::map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>>&
        per_segment,
    pbrpc::UpdateFileSizeRequest_FileSizeRecord* record) {
  std::map<int, pbrpc::AllocatedSizeRecord> per_class;
  for (const auto& [offset, entries] : per_segment) {
    for (const pbrpc::AllocatedSizeRecord& entry : entries) {
      pbrpc::AllocatedSizeRecord& sum = per_class[entry.device_class()];
      sum.set_device_class(entry.device_class());
      sum.set_allocated_size_in_bytes(sum.allocated_size_in_bytes() +
                                      entry.allocated_size_in_bytes());
      sum.set_physical_size_in_bytes(sum.physical_size_in_bytes() +
                                     entry.physical_size_in_bytes());
    }
  }
  record->clear_allocated_size_record();
  for (const auto& [device_class, sum] : per_class) {
    *record->add_allocated_size_record() = sum;
  }
}

}  // namespace varnelo
