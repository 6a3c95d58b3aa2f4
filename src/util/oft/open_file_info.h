// Copyright the libvarnelo authors.
//
// The open-file table's record of one open file: a usage-counter node of
// the file level that also holds what the diagnostic pages show about the
// file (identity, open flags, I/O settings, capability, layout, erasure-
// coding texts, access patterns, advisory locks, encryption context). The
// data-path layers push these facts in through the setters.
//
// Thread-safety: mu_ guards every fact below; the setters take it for their
// whole body and take no other lock while holding it. Counters of the base
// are atomics updated without mu_. A stripe lock of the table may be held
// when mu_ is taken, never the other way round: Close releases mu_ before it
// deregisters.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_INFO_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_INFO_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"
#include "util/oft/usage_counter.h"

namespace varnelo {

class OpenFileTableStatusPage;

class OpenFileInfo : public HierarchicalCounter {
 public:
  // Only the table creates records.
  OpenFileInfo(OpenFileTableStatusPage* table, const std::string& name,
               const std::string& file_id,
               std::shared_ptr<HierarchicalCounter> parent,
               const std::vector<std::string>& cluster, int64_t now);
  ~OpenFileInfo() override;

  // Ends one registration of the file: records how long it was kept open
  // and whether it saw any I/O, then deregisters it from the table.
  virtual void Close();

  void SetIoPolicy(const pbrpc::IoPolicy& policy, int32_t open_flags)
      EXCLUDES(mu_);
  // access_mode is a FileAccessCapability mode; 1 (read-only) shows "R/O".
  void SetCapability(int64_t expires_at_ms, int32_t access_mode,
                     const pbrpc::FileLayout& layout,
                     const std::string& external_location,
                     int64_t external_location_expires_at_ms) EXCLUDES(mu_);
  void SetUpdateError(const std::string& error) EXCLUDES(mu_);
  void SetEcState(int segment, const std::string& text) EXCLUDES(mu_);
  void SetEcLease(int segment, const std::string& text) EXCLUDES(mu_);
  // stream_index must not be negative.
  void SetAccessPattern(int stream_index, int32_t pattern, int32_t horizon)
      EXCLUDES(mu_);
  void SetEncryptionContext(const pbrpc::FileEncryptionContext& context)
      EXCLUDES(mu_);
  // Replaces the held advisory locks by copies of `locks` (in order). A
  // timeout above 0 becomes the time the locks expire unless renewed; 0 or
  // less keeps the previous one, as a lock response may carry none.
  void SetLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& locks,
                int64_t timeout_ms) EXCLUDES(mu_);
  // A renewal's new expiry; 0 or less is ignored.
  void SetLockTimeout(int64_t timeout_ms) EXCLUDES(mu_);
  void SetFileId(const std::string& file_id) EXCLUDES(mu_);
  void SetUnderlayFileId(const std::string& file_id) EXCLUDES(mu_);

  std::string GetFileId() EXCLUDES(mu_);
  std::string GetEcState(int segment) EXCLUDES(mu_);
  std::string GetEcLease(int segment) EXCLUDES(mu_);
  bool HasEcState() EXCLUDES(mu_);
  size_t EcLeaseCount() EXCLUDES(mu_);
  int32_t access_pattern_changes() const {
    return access_pattern_changes_.load();
  }

  // The pretty-printed JSON object of the record (keys sorted); invalid
  // UTF-8 in names is replaced, never thrown on.
  std::string ToJsonUnmutexed() REQUIRES(mu_);
  // One row of the files table of the page; see the page for the columns.
  std::string RenderRowUnmutexed(int64_t now_realtime_ms, int64_t now_steady_ms)
      REQUIRES(mu_);
  std::string RenderAccessPatternHistoryUnmutexed() REQUIRES(mu_);
  std::string RenderLocksUnmutexed() REQUIRES(mu_);
  std::string RenderEncryptionUnmutexed() REQUIRES(mu_);

  Mutex* mutex() RETURN_CAPABILITY(mu_) { return &mu_; }
  int64_t opened_at() const { return opened_at_; }

  // Accessors for checks; each takes mu_.
  std::string access_mode() EXCLUDES(mu_);
  std::string io_settings() EXCLUDES(mu_);
  int32_t open_flags() EXCLUDES(mu_);
  std::string update_error() EXCLUDES(mu_);
  std::string underlay_file_id() EXCLUDES(mu_);
  std::vector<int32_t> access_patterns() EXCLUDES(mu_);
  std::vector<int32_t> prefetch_horizons() EXCLUDES(mu_);

 private:
  OpenFileTableStatusPage* const table_;
  const std::vector<std::string> cluster_;
  const int64_t opened_at_;
  Mutex mu_;
  std::string file_id_ GUARDED_BY(mu_);
  std::string underlay_file_id_ GUARDED_BY(mu_);
  std::string access_mode_ GUARDED_BY(mu_);
  std::string io_settings_ GUARDED_BY(mu_);
  int32_t open_flags_ GUARDED_BY(mu_) = 0;
  int64_t capability_updated_at_ GUARDED_BY(mu_) = 0;
  int64_t capability_expires_at_ GUARDED_BY(mu_) = 0;
  std::string update_error_ GUARDED_BY(mu_);
  std::string external_location_ GUARDED_BY(mu_);
  int64_t external_location_expires_at_ GUARDED_BY(mu_) = 0;
  pbrpc::FileLayout layout_ GUARDED_BY(mu_);
  std::map<int, std::string> ec_states_ GUARDED_BY(mu_);
  std::map<int, std::string> ec_leases_ GUARDED_BY(mu_);
  std::vector<int32_t> access_patterns_ GUARDED_BY(mu_);
  std::atomic<int32_t> access_pattern_changes_{0};
  std::vector<int32_t> prefetch_horizons_ GUARDED_BY(mu_);
  std::vector<osd::Lock> locks_ GUARDED_BY(mu_);
  int64_t lock_timeout_at_ GUARDED_BY(mu_) = 0;
  pbrpc::FileEncryptionContext encryption_context_ GUARDED_BY(mu_);
};

// The texts of SetIoPolicy.
std::string IoPolicyText(const pbrpc::IoPolicy& policy);

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_INFO_H_
