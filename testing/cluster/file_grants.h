// Copyright the libvarnelo authors.
//
// FileGrants: the file-data side of the test metadata service over its
// rows: capabilities signed with the cluster's key (file_capability.h) that
// expire `ttl_ms` of cluster-global time after they are issued, file
// storage descriptors, segments allocated on demand (each of the volume's
// segment length with the volume's stripes, the layout version counted
// up), and the pbrpc::MRCService calls, each in one transaction. A call's
// capability must carry the key's signature; allocating a segment and
// ftruncate also need a writable one, and ftruncate an unexpired one.
// Sizes follow truncate epochs: a size of a higher epoch supersedes, and
// within one epoch sizes only grow, since every cut begins a new epoch.
// An unlinked file keeps its capabilities renewable until it is forgotten.
//
// Thread-safety: none; the owner serialises the calls.

#ifndef VARNELO_TESTING_CLUSTER_FILE_GRANTS_H_
#define VARNELO_TESTING_CLUSTER_FILE_GRANTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "namespace_rows.h"

namespace varnelo::cluster {

// Capabilities one renew_multiple_credentials request may carry.
inline constexpr int kMaxRenewals = 1000;

class FileGrants {
 public:
  // `global_time_ms` empty: the wall clock.
  FileGrants(NamespaceRows* rows, std::string key, int64_t ttl_ms,
             std::function<int64_t()> global_time_ms);

  int64_t GlobalTimeMs() const;
  void Sign(pbrpc::FileAccessCapability* cap) const;
  pbrpc::FileAccessCapability Capability(
      const Volume& volume, const Inode& inode,
      pbrpc::FileAccessCapability::Mode mode);
  pbrpc::FileStorageDescriptor Descriptor(
      const Volume& volume, const Inode& inode,
      pbrpc::FileAccessCapability::Mode mode);
  // Adds the segment that covers `offset` unless there is one; EINVAL for
  // an offset outside [0, 2^60].
  void AllocateSegments(const Volume& volume, Inode* inode, int64_t offset);

  pbrpc::GetOrCreateSegmentResponse GetOrCreateSegment(
      const pbrpc::GetOrCreateSegmentRequest& request);
  // What update_file_size records, without a transaction of its own: the
  // size record by the epoch rule above and the modification time, saved.
  struct RecordedSize {
    Volume volume;
    // The file the capability names, as saved.
    Inode inode;
    // The record's epoch superseded the recorded one.
    bool new_epoch = false;
  };
  RecordedSize RecordFileSize(const pbrpc::UpdateFileSizeRequest& request);
  pbrpc::FTruncateResponse FTruncate(const pbrpc::FTruncateRequest& request);
  // What ftruncate checks, without a transaction of its own: the
  // capability's signature, a writable mode (READ_ONLY_REOPEN_ON_WRITE
  // too when the request confirms a freeze), its expiry and the size.
  // Returns the volume and the inode the capability names.
  std::pair<Volume, Inode> RequireTruncation(
      const pbrpc::FTruncateRequest& request);
  // Cuts the file to `size` in a new truncate epoch and saves it; returns
  // the epoch.
  int64_t Cut(const Volume& volume, Inode* inode, int64_t size);
  pbrpc::GetFileSizeAndTruncateEpochResponse GetFileSizeAndTruncateEpoch(
      const pbrpc::GetFileSizeAndTruncateEpochRequest& request);
  pbrpc::RenewMultipleCredentialsResponse RenewMultipleCredentials(
      const pbrpc::RenewMultipleCredentialsRequest& request);

 private:
  // The volume and inode a capability names, after its signature held.
  std::pair<Volume, Inode> RequireCapability(
      const pbrpc::FileAccessCapability& cap);
  int64_t NowS() const { return GlobalTimeMs() / 1000; }

  NamespaceRows* const rows_;
  const std::string key_;
  const int64_t ttl_ms_;
  const std::function<int64_t()> global_time_ms_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_FILE_GRANTS_H_
