// Copyright the libvarnelo authors.
//
// FileSizeUpdater: reports an open file's size to the metadata service.
// The file hands it every file-level size record that comes up from its
// segments and marks it dirty on every write; the updater keeps the
// largest record, and on a push sends it with update_file_size, one call
// at a time, and lets callers wait for the answer. Erasure-coded files
// also report which segments still need a catch-up, which are caught up,
// and the EC version.
//
// A failed update is logged, makes the updater dirty again (so the next
// push resends), and reaches a waiting caller as PosixErrorException "Update
// file size on metadata service failed": with the service's errno for an
// ERRNO error, EIO for any other failure (a size that did not reach the
// metadata service is never reported as stored). ENOENT (the file is gone)
// is not an error for the waiter.
//
//   auto updater = std::make_shared<FileSizeUpdater>(mrc, on_size_stored);
//   updater->set_credentials_updater(&credentials);
//   updater->AbsorbFileSizeRecord(record, mtime_ns);
//   updater->PushAndWait(true);  // fsync
//
// Always held by a shared pointer: a call in flight keeps the updater.
//
// Thread-safety: mutex_ with update_finished_ guards the record, the sets
// and the decisions on dirty_; dirty_, mtime_ns_, update_in_progress_ and
// closed_ are atomics so MarkDirty takes no lock. The completion runs on
// the RPC layer's callback thread and calls the size callback without
// mutex_.

#ifndef VARNELO_IO_FILE_SIZE_UPDATER_H_
#define VARNELO_IO_FILE_SIZE_UPDATER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <google/protobuf/message.h>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class CredentialsHolder;
class RpcControl;

class FileSizeUpdater : public std::enable_shared_from_this<FileSizeUpdater> {
 public:
  // Told of every stored update: (file id, the sent size, the sent
  // modification time in ns).
  using UpdateCachedFileSizeCallback = std::function<void(
      const std::string& file_id, const pbrpc::OSDWriteResponse& size,
      int64_t mtime_ns)>;

  // `mrc_service` is not owned and outlives the updater; the callback must
  // be set (internal check).
  FileSizeUpdater(pbrpc::MRCService* mrc_service,
                  UpdateCachedFileSizeCallback update_cached_filesize_cb);
  // Waits for the call in flight.
  virtual ~FileSizeUpdater();

  FileSizeUpdater(const FileSizeUpdater&) = delete;
  FileSizeUpdater& operator=(const FileSizeUpdater&) = delete;

  // Keeps `record` when it orders above the held one (or its allocated
  // sizes differ); the first record only seeds the updater.
  virtual void AbsorbFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record,
      int64_t mtime_ns) EXCLUDES(mutex_);
  // Stamps now as the modification time and marks an update pending;
  // returns whether one was pending already. Takes no lock.
  virtual bool MarkDirty();
  // SendUpdate(wait_for_in_flight, false), then WaitForPendingUpdate.
  virtual void PushAndWait(bool wait_for_in_flight);
  // SendUpdate(true, true), then WaitForPendingUpdate.
  virtual void PushConfirmFreezeAndWait();
  // Sends the pending state when there is one and the file is writeable
  // (or `confirm_freeze`). With an update in flight: waits for it when
  // `wait_for_in_flight`, else returns at once.
  virtual void SendUpdate(bool wait_for_in_flight, bool confirm_freeze)
      EXCLUDES(mutex_);
  // Waits for the update in flight; throws PosixErrorException when the
  // last update failed (see the file comment).
  virtual void WaitForPendingUpdate() EXCLUDES(mutex_);

  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord()
      EXCLUDES(mutex_);
  // -1 until an answer carried one.
  int64_t GetReadThroughLimit() EXCLUDES(mutex_);
  void MarkRestoredEcFile() EXCLUDES(mutex_);
  void AddSegmentToCatchUp(int64_t segment_start_offset) EXCLUDES(mutex_);
  // Ignored unless `layout_version` is the file's current one.
  void MarkSegmentCaughtUp(int64_t segment_start_offset, int64_t layout_version)
      EXCLUDES(mutex_);
  void SetEcVersion(int32_t ec_version) EXCLUDES(mutex_);
  // No update is sent afterwards; waits for the one in flight.
  void Close() EXCLUDES(mutex_);
  // After a reconfiguration: waits for the update in flight, then forgets
  // the record and the last error.
  void Reset() EXCLUDES(mutex_);

  void set_credentials_updater(CredentialsHolder* credentials) {
    credentials_updater_ = credentials;
  }
  bool dirty() const { return dirty_.load(); }
  int64_t mtime_ns() const { return mtime_ns_.load(); }

  // The file's size record of an open response.
  static pbrpc::UpdateFileSizeRequest_FileSizeRecord
  FileSizeRecordFromOpenResponse(const pbrpc::openResponse& open_response);

 private:
  struct Call;

  // Before every attempt (retries included): the current capability.
  void PrepareRequest(google::protobuf::Message* message);
  void CallFinished(std::unique_ptr<Call> call,
                    std::shared_ptr<FileSizeUpdater> self) EXCLUDES(mutex_);
  void WaitWhileInProgressUnmutexed(MutexLock* lock) REQUIRES(mutex_);

  pbrpc::MRCService* const mrc_service_;
  std::atomic<int64_t> mtime_ns_{0};
  std::atomic<bool> dirty_{false};
  const UpdateCachedFileSizeCallback update_cached_filesize_cb_;
  CredentialsHolder* credentials_updater_ = nullptr;
  Mutex mutex_;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord file_size_record_
      GUARDED_BY(mutex_);
  int64_t read_through_limit_ GUARDED_BY(mutex_) = -1;
  std::atomic<bool> update_in_progress_{false};
  bool restored_ec_file_ GUARDED_BY(mutex_) = false;
  std::unordered_set<int64_t> segments_to_catch_up_ GUARDED_BY(mutex_);
  std::unordered_set<int64_t> caught_up_segments_ GUARDED_BY(mutex_);
  int32_t ec_version_ GUARDED_BY(mutex_) = 0;
  std::atomic<bool> ec_version_set_{false};
  int64_t caught_up_layout_version_ GUARDED_BY(mutex_) = 0;
  int32_t last_errno_ GUARDED_BY(mutex_);
  ConditionVariable update_finished_;
  std::atomic<bool> closed_{false};
};

}  // namespace varnelo

#endif  // VARNELO_IO_FILE_SIZE_UPDATER_H_
