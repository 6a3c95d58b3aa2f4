// Copyright the libvarnelo authors.
//
// CredentialsHolder: what every data-service request of an open file needs
// and the metadata service hands out and renews: the file's capability
// (signed, expiring, with the allowed devices and the access mode) and its
// layout (segments; per segment one replica set per stripe). The holder
// decides which updates of the two it takes, answers the per-stripe
// questions of the data path, triggers renewals when a data service
// refuses a request and reports its state to the file's open-file entry.
// For a file whose data lies at an external location it keeps that
// location's URL and expiry instead of a layout.
//
//   CredentialsHolder holder(trigger_renewal);
//   holder.SetOpenFileInfo(entry);
//   holder.UpdateFromOpenResponse(open_response);
//   ...
//   pbrpc::RPCHeader_ErrorResponse error;
//   if (!holder.GetRequestCredentials(offset, stripe, &cap, &replicas, &error))
//   ...
//
// Capabilities carry a signature: they reach log lines only through the
// redacting printer, and the external URL (a bearer credential) reaches the
// open-file table only without its query part.
//
// Thread-safety: mutex_ is a reader/writer lock guarding the capability,
// layout, flags and URL; queries take it shared, updates exclusive.
// Methods ending in Unmutexed expect the caller to hold it. The layout
// callback runs under callback_mutex_, never under mutex_. The renewal
// trigger runs under mutex_ (writer) from TriggerRenewal and without it
// from the renewal at open; it must only queue the renewal and never call
// back into the holder synchronously.

#ifndef VARNELO_CACHE_CREDENTIALS_HOLDER_H_
#define VARNELO_CACHE_CREDENTIALS_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

class OpenFileInfo;

class CredentialsHolder {
 public:
  // Asks for a renewal of the given capability; must return at once.
  using TriggerRenewalCallback =
      std::function<void(const pbrpc::FileAccessCapability&)>;
  using LayoutChangedCallback = std::function<void(const pbrpc::FileLayout&)>;

  explicit CredentialsHolder(TriggerRenewalCallback trigger_new_cb);
  // Waits until no renewal of this holder is in flight.
  virtual ~CredentialsHolder();

  CredentialsHolder(const CredentialsHolder&) = delete;
  CredentialsHolder& operator=(const CredentialsHolder&) = delete;

  // The file's entry in the open-file table; stored and read without lock
  // (the file sets it before the first update).
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);
  const std::shared_ptr<OpenFileInfo>& GetOpenFileInfo() const;

  void SetLayoutChangedCallback(LayoutChangedCallback cb)
      EXCLUDES(callback_mutex_);
  // No renewal starts afterwards; waits for those in flight, then drops
  // the trigger.
  void StopRenewals();

  // --- Updates ---
  // The first open of the file.
  void UpdateFromOpenResponse(const pbrpc::openResponse& open_response)
      EXCLUDES(mutex_);
  // A reconfiguration: the held layout is cleared first.
  void ResetFromOpenResponse(const pbrpc::openResponse& open_response)
      EXCLUDES(mutex_);
  // A later open of an open file; true when the access mode was raised.
  // Throws VarneloException for an incomplete response.
  bool UpgradeFromOpenResponse(const pbrpc::openResponse& open_response)
      EXCLUDES(mutex_);
  // As UpgradeFromOpenResponse, but the new capability is always taken.
  bool ReplaceFromOpenResponse(const pbrpc::openResponse& open_response)
      EXCLUDES(mutex_);
  // Throws VarneloException, taking nothing, for a layout of the held
  // version but another shape.
  void UpdateFromSegmentResponse(
      const pbrpc::GetOrCreateSegmentResponse& response) EXCLUDES(mutex_);
  // The answer of a renewal; `triggered` when this holder asked for it. A
  // layout of the held version but another shape is skipped (logged at
  // Error level); the capability is still taken.
  void UpdateFromRenewal(const pbrpc::FileAccessCapability& capability,
                         const pbrpc::FileLayout& layout, bool triggered)
      EXCLUDES(mutex_, callback_mutex_);
  // A renewal this holder triggered ended without an answer to apply.
  void RenewalFinished();
  // A pbrpc::RenewedCredentialsError of a failed renewal; never cleared.
  void SetPermanentError(int32_t error) EXCLUDES(mutex_);
  void MarkVolumeDeleted() EXCLUDES(mutex_);
  void SetExternalUrl(const std::string& url, int64_t expiration_ms)
      EXCLUDES(mutex_);

  // --- Queries ---
  virtual void GetFileAccessCapability(pbrpc::FileAccessCapability* capability)
      EXCLUDES(mutex_);
  void GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* capability)
      REQUIRES_SHARED(mutex_);
  virtual pbrpc::FileAccessCapability::Mode GetAccessMode() EXCLUDES(mutex_);
  // The replica set of stripe `stripe_no` of the segment that starts at
  // `segment_start_offset`. Throws VarneloException for one the layout
  // lacks: a newer layout may have dropped the stripe a caller was built
  // from.
  virtual void GetReplicaSet(int64_t segment_start_offset, int stripe_no,
                             pbrpc::ReplicaSet* replica_set) EXCLUDES(mutex_);
  void GetReplicaSetUnmutexed(int64_t segment_start_offset, int stripe_no,
                              pbrpc::ReplicaSet* replica_set)
      REQUIRES_SHARED(mutex_);
  // The same for a stripe the layout may no longer hold: false then.
  bool FindReplicaSet(int64_t segment_start_offset, int stripe_no,
                      pbrpc::ReplicaSet* replica_set) EXCLUDES(mutex_);
  void GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability,
                              pbrpc::FileLayout* layout) EXCLUDES(mutex_);
  // Capability and replica set for one request, or false with `error`
  // filled when the file's requests must fail (volume deleted, file gone)
  // or the layout no longer holds the stripe (ENTITY_NOT_FOUND: the stripe
  // is gone for the segment, as a lost one).
  bool GetRequestCredentials(int64_t segment_start_offset, int stripe_no,
                             pbrpc::FileAccessCapability* capability,
                             pbrpc::ReplicaSet* replica_set,
                             pbrpc::RPCHeader_ErrorResponse* error)
      EXCLUDES(mutex_);
  bool IsFileGone() EXCLUDES(mutex_);
  int64_t GetFileLayoutVersion() EXCLUDES(mutex_);
  std::string GetExternalUrl() EXCLUDES(mutex_);
  std::string GetGlobalFileId() EXCLUDES(mutex_);

  // 0 when both rank equally, 1 when `a` ranks higher, -1 otherwise.
  static int CompareAccessMode(const pbrpc::FileAccessCapability& a,
                               const pbrpc::FileAccessCapability& b);
  // The rank of a capability's access mode (READ_ONLY 1, READ_WRITE and
  // READ_WRITE_NO_EXTEND 2, READ_ONLY_REOPEN_ON_WRITE 3, READ_ONLY_FROZEN
  // 4). Throws VarneloException for a capability without a mode.
  static int AccessModeToValue(const pbrpc::FileAccessCapability& capability);

  // --- Renewal ---
  // A data service refused a request of (segment, stripe) that carried
  // replica-set version `request_replica_set_version` with `error_type`
  // (CAPABILITY_INVALID or REPLICA_SET_OUTDATED). A stripe that the held
  // layout no longer has triggers nothing: its retry fails in
  // GetRequestCredentials.
  virtual void TriggerRenewal(pbrpc::ErrorType error_type,
                              int64_t segment_start_offset, int stripe_no,
                              int64_t request_replica_set_version)
      EXCLUDES(mutex_);

 private:
  static void ValidateOpenResponse(const pbrpc::openResponse& open_response);
  void ApplyOpenResponseUnmutexed(const pbrpc::openResponse& open_response)
      REQUIRES(mutex_);
  bool UpgradeFromOpenResponseUnmutexed(
      const pbrpc::openResponse& open_response) REQUIRES(mutex_);
  void RenewIfExpiringSoon(const pbrpc::FileAccessCapability& capability);
  // True exactly when the access mode was first set or raised.
  bool UpdateCapabilityUnmutexed(const pbrpc::FileAccessCapability& update)
      REQUIRES(mutex_);
  // Whether layout_ changed. Throws VarneloException, keeping layout_, for
  // an update of the held version but another shape.
  bool MaybeUpdateFileLayout(const pbrpc::FileLayout& update, bool log_outdated)
      REQUIRES(mutex_);
  void CheckCapabilityAgainstLayout(
      const pbrpc::FileAccessCapability& capability,
      const pbrpc::FileLayout& layout) REQUIRES_SHARED(mutex_);
  void ReportToOpenFileTable() REQUIRES(mutex_);
  // Whether the layout holds stripe `stripe_no` of the segment that starts
  // at `segment_start_offset`.
  bool LayoutHoldsStripeUnmutexed(int64_t segment_start_offset,
                                  int stripe_no) const REQUIRES_SHARED(mutex_);

  ReaderWriterMutex mutex_;
  pbrpc::FileLayout layout_ GUARDED_BY(mutex_);
  pbrpc::FileAccessCapability capability_ GUARDED_BY(mutex_);
  bool volume_deleted_ GUARDED_BY(mutex_) = false;
  int32_t permanent_error_ GUARDED_BY(mutex_) = 0;
  std::string external_url_ GUARDED_BY(mutex_);
  int64_t external_url_expiration_ms_ GUARDED_BY(mutex_) = 0;

  Mutex callback_mutex_;
  LayoutChangedCallback layout_changed_cb_ GUARDED_BY(callback_mutex_);
  // Destroyed by StopRenewals after every renewal has ended; read by the
  // renewal paths only while renewals_in_flight_ is above zero.
  TriggerRenewalCallback trigger_new_cb_;
  ReferenceCount renewals_in_flight_;
  std::shared_ptr<OpenFileInfo> open_file_info_;
  std::atomic<bool> renewal_stopped_{false};
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_CREDENTIALS_HOLDER_H_
