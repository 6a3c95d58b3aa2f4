// Copyright the libvarnelo authors.

#include "file_grants.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

#include "file_capability.h"
#include "sqlite_db.h"

namespace varnelo::cluster {
namespace {

using pbrpc::FileAccessCapability;

// Highest offset a segment is allocated for: 2^60 bytes.
constexpr int64_t kMaxOffset = int64_t{1} << 60;

bool IsWritable(FileAccessCapability::Mode mode) {
  return mode == FileAccessCapability::READ_WRITE ||
         mode == FileAccessCapability::READ_WRITE_NO_EXTEND;
}

}  // namespace

FileGrants::FileGrants(NamespaceRows* rows, std::string key, int64_t ttl_ms,
                       std::function<int64_t()> global_time_ms)
    : rows_(rows),
      key_(std::move(key)),
      ttl_ms_(ttl_ms),
      global_time_ms_(std::move(global_time_ms)) {}

int64_t FileGrants::GlobalTimeMs() const {
  if (global_time_ms_) {
    return global_time_ms_();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FileGrants::Sign(pbrpc::FileAccessCapability* cap) const {
  SignCapability(key_, cap);
}

pbrpc::FileAccessCapability FileGrants::Capability(
    const Volume& volume, const Inode& inode, FileAccessCapability::Mode mode) {
  FileAccessCapability cap;
  cap.set_global_file_id(volume.uuid + ":" + std::to_string(inode.id));
  cap.set_global_expiration_timestamp_ms(GlobalTimeMs() + ttl_ms_);
  cap.set_access_mode(mode);
  cap.set_file_layout_version(inode.layout.version());
  std::set<int64_t> devices;
  for (const pbrpc::Segment& segment : inode.layout.segment()) {
    for (const pbrpc::ReplicaSet& stripe : segment.stripe()) {
      devices.insert(stripe.device_id().begin(), stripe.device_id().end());
    }
  }
  for (const int64_t device : devices) {
    cap.add_allowed_device_id(device);
  }
  SignCapability(key_, &cap);
  return cap;
}

pbrpc::FileStorageDescriptor FileGrants::Descriptor(
    const Volume& volume, const Inode& inode, FileAccessCapability::Mode mode) {
  pbrpc::FileStorageDescriptor descriptor;
  *descriptor.mutable_on_disk_format() = volume.storage.on_disk_format();
  *descriptor.mutable_distribution() = volume.storage.distribution();
  descriptor.set_replication_factor(volume.storage.replication_factor());
  *descriptor.mutable_file_layout() = inode.layout;
  *descriptor.mutable_access_capability() = Capability(volume, inode, mode);
  return descriptor;
}

void FileGrants::AllocateSegments(const Volume& volume, Inode* inode,
                                  int64_t offset) {
  if (offset < 0 || offset > kMaxOffset) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL,
                     "offset " + std::to_string(offset) + " out of range");
  }
  const pbrpc::Segment& shape = volume.storage.file_layout().segment(0);
  const int64_t length = shape.length();
  const int64_t start = offset / length * length;
  for (const pbrpc::Segment& segment : inode->layout.segment()) {
    if (segment.start_offset() == start) {
      return;
    }
  }
  pbrpc::Segment segment = shape;
  segment.set_start_offset(start);
  segment.set_length(length);
  *segment.mutable_on_disk_format() = volume.storage.on_disk_format();
  *segment.mutable_distribution() = volume.storage.distribution();
  segment.set_replication_factor(volume.storage.replication_factor());
  // Kept in order of start offsets.
  auto* segments = inode->layout.mutable_segment();
  const auto at = std::find_if(segments->begin(), segments->end(),
                               [start](const pbrpc::Segment& s) {
                                 return s.start_offset() > start;
                               }) -
                  segments->begin();
  segments->Add(std::move(segment));
  for (int i = segments->size() - 1; i > at; --i) {
    segments->SwapElements(i, i - 1);
  }
  inode->layout.set_version(inode->layout.version() + 1);
}

std::pair<Volume, Inode> FileGrants::RequireCapability(
    const pbrpc::FileAccessCapability& cap) {
  if (!SignatureHolds(key_, cap)) {
    throw PosixError(pbrpc::POSIX_ERROR_EACCES,
                     "the capability's signature does not hold");
  }
  const std::string& id = cap.global_file_id();
  const size_t colon = id.rfind(':');
  int64_t number = 0;
  if (colon == std::string::npos ||
      (number = std::atoll(id.c_str() + colon + 1)) <= 0) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad global file id " + id);
  }
  Volume volume = RequireVolume(rows_, id.substr(0, colon));
  Inode inode = RequireInode(rows_, volume.uuid, number);
  return {std::move(volume), std::move(inode)};
}

pbrpc::GetOrCreateSegmentResponse FileGrants::GetOrCreateSegment(
    const pbrpc::GetOrCreateSegmentRequest& request) {
  SqliteTransaction transaction(rows_->db());
  auto [volume, inode] = RequireCapability(request.access_capability());
  const auto mode = request.access_capability().access_mode();
  if (request.has_offset()) {
    if (!IsWritable(mode)) {
      throw PosixError(pbrpc::POSIX_ERROR_EACCES,
                       "a reader allocates no segments");
    }
    AllocateSegments(volume, &inode, request.offset());
    rows_->SaveInode(volume.uuid, inode);
  }
  pbrpc::GetOrCreateSegmentResponse response;
  *response.mutable_file_layout() = inode.layout;
  *response.mutable_access_capability() = Capability(volume, inode, mode);
  transaction.Commit();
  return response;
}

FileGrants::RecordedSize FileGrants::RecordFileSize(
    const pbrpc::UpdateFileSizeRequest& request) {
  RecordedSize recorded;
  std::tie(recorded.volume, recorded.inode) =
      RequireCapability(request.access_capability());
  Inode& inode = recorded.inode;
  const auto& record = request.file_size_record();
  if (record.logical_size_in_bytes() < 0 || record.truncate_epoch() < 0) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "bad file size record");
  }
  // A size of a higher epoch supersedes; within an epoch sizes only grow,
  // since every cut starts a new epoch.
  bool changed = false;
  if (record.truncate_epoch() > inode.truncate_epoch ||
      (record.truncate_epoch() == inode.truncate_epoch &&
       record.logical_size_in_bytes() > inode.size)) {
    changed = inode.size != record.logical_size_in_bytes();
    recorded.new_epoch = record.truncate_epoch() > inode.truncate_epoch;
    inode.truncate_epoch = record.truncate_epoch();
    inode.size = record.logical_size_in_bytes();
  }
  if (request.has_new_mtime_s()) {
    inode.mtime_s = request.new_mtime_s();
    inode.ctime_s = NowS();
  } else if (changed) {
    inode.mtime_s = inode.ctime_s = NowS();
  }
  rows_->SaveInode(recorded.volume.uuid, inode);
  return recorded;
}

std::pair<Volume, Inode> FileGrants::RequireTruncation(
    const pbrpc::FTruncateRequest& request) {
  auto named = RequireCapability(request.access_capability());
  const FileAccessCapability::Mode mode =
      request.access_capability().access_mode();
  // Who confirms a freeze was told to reopen before writing.
  if (!IsWritable(mode) &&
      !(request.confirm_freeze_and_create_overlay() &&
        mode == FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE)) {
    throw PosixError(pbrpc::POSIX_ERROR_EACCES, "a reader does not truncate");
  }
  if (request.access_capability().global_expiration_timestamp_ms() <=
      GlobalTimeMs()) {
    throw PosixError(pbrpc::POSIX_ERROR_EACCES, "the capability has expired");
  }
  if (request.new_file_size() < 0) {
    throw PosixError(pbrpc::POSIX_ERROR_EINVAL, "negative size");
  }
  return named;
}

int64_t FileGrants::Cut(const Volume& volume, Inode* inode, int64_t size) {
  ++inode->truncate_epoch;
  inode->size = size;
  inode->mtime_s = inode->ctime_s = NowS();
  rows_->SaveInode(volume.uuid, *inode);
  return inode->truncate_epoch;
}

pbrpc::FTruncateResponse FileGrants::FTruncate(
    const pbrpc::FTruncateRequest& request) {
  SqliteTransaction transaction(rows_->db());
  auto [volume, inode] = RequireTruncation(request);
  pbrpc::FTruncateResponse response;
  response.set_truncate_epoch(Cut(volume, &inode, request.new_file_size()));
  transaction.Commit();
  return response;
}

pbrpc::GetFileSizeAndTruncateEpochResponse
FileGrants::GetFileSizeAndTruncateEpoch(
    const pbrpc::GetFileSizeAndTruncateEpochRequest& request) {
  SqliteTransaction transaction(rows_->db());
  auto [volume, inode] = RequireCapability(request.access_capability());
  pbrpc::GetFileSizeAndTruncateEpochResponse response;
  response.set_file_size(inode.size);
  response.set_truncate_epoch(inode.truncate_epoch);
  transaction.Commit();
  return response;
}

pbrpc::RenewMultipleCredentialsResponse FileGrants::RenewMultipleCredentials(
    const pbrpc::RenewMultipleCredentialsRequest& request) {
  if (request.file_access_capability_size() > kMaxRenewals) {
    throw MetadataError(pbrpc::INVALID_ARGUMENTS, pbrpc::POSIX_ERROR_EINVAL,
                        "more than 1000 capabilities");
  }
  SqliteTransaction transaction(rows_->db());
  pbrpc::RenewMultipleCredentialsResponse response;
  for (const FileAccessCapability& cap : request.file_access_capability()) {
    pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
    renewed->set_file_id(cap.global_file_id());
    if (!SignatureHolds(key_, cap)) {
      renewed->set_permanent_error(pbrpc::INVALID_SIGNATURE);
      continue;
    }
    const size_t colon = cap.global_file_id().rfind(':');
    const int64_t number =
        colon == std::string::npos
            ? 0
            : std::atoll(cap.global_file_id().c_str() + colon + 1);
    std::optional<Volume> volume =
        colon == std::string::npos
            ? std::nullopt
            : rows_->FindVolume(cap.global_file_id().substr(0, colon));
    if (number <= 0 || !volume.has_value()) {
      renewed->set_permanent_error(pbrpc::INVALID_GLOBAL_FILE_ID);
      continue;
    }
    const std::optional<Inode> inode = rows_->LoadInode(volume->uuid, number);
    if (!inode.has_value()) {
      renewed->set_permanent_error(pbrpc::DELETED_FILE);
      continue;
    }
    *renewed->mutable_file_access_capability() =
        Capability(*volume, *inode, cap.access_mode());
    *renewed->mutable_file_layout() = inode->layout;
  }
  transaction.Commit();
  return response;
}

}  // namespace varnelo::cluster
