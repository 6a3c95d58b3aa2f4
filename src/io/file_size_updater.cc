// Copyright the libvarnelo authors.

#include "io/file_size_updater.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/file_size_holder.h"
#include "cache/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {

namespace {

constexpr int32_t kNoErrno = pbrpc::POSIX_ERROR_NONE;

// The file id of a global file id (volume, ":", file id).
std::string FileIdOfGlobalFileId(const std::string& global_file_id) {
  const size_t colon = global_file_id.find(':');
  return colon == std::string::npos ? global_file_id
                                    : global_file_id.substr(colon + 1);
}

}  // namespace

// One update_file_size call, owned by its completion.
struct FileSizeUpdater::Call {
  pbrpc::UpdateFileSizeRequest request;
  pbrpc::UpdateFileSizeResponse response;
  RpcControl control;
  pbrpc::OSDWriteResponse sent_size;
};

FileSizeUpdater::FileSizeUpdater(
    pbrpc::MRCService* mrc_service,
    UpdateCachedFileSizeCallback update_cached_filesize_cb)
    : mrc_service_(mrc_service),
      update_cached_filesize_cb_(std::move(update_cached_filesize_cb)),
      last_errno_(kNoErrno) {
  VN_CHECK(update_cached_filesize_cb_);
}

FileSizeUpdater::~FileSizeUpdater() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
}

void FileSizeUpdater::AbsorbFileSizeRecord(
    const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record,
    int64_t mtime_ns) {
  if (!record.has_logical_size_in_bytes() || !record.has_truncate_epoch())
    return;
  MutexLock lock(&mutex_);
  if (!file_size_record_.has_logical_size_in_bytes() ||
      !file_size_record_.has_truncate_epoch()) {
    file_size_record_.CopyFrom(record);
    mtime_ns_.store(mtime_ns);
    return;
  }
  if (CompareFileSizeRecords(&record, &file_size_record_) == 1) {
    if (record.logical_size_in_bytes() !=
        file_size_record_.logical_size_in_bytes()) {
      mtime_ns_.store(mtime_ns);
    }
    file_size_record_.set_logical_size_in_bytes(record.logical_size_in_bytes());
    file_size_record_.set_truncate_epoch(record.truncate_epoch());
    if (record.allocated_size_record_size() > 0) {
      *file_size_record_.mutable_allocated_size_record() =
          record.allocated_size_record();
    }
    dirty_.store(true);
  } else if (AllocatedSizeRecordsDiffer(record, file_size_record_)) {
    *file_size_record_.mutable_allocated_size_record() =
        record.allocated_size_record();
    dirty_.store(true);
  }
}

bool FileSizeUpdater::MarkDirty() {
  mtime_ns_.exchange(TimeSync::Get()->GetGlobalTimeMs() * 1000000);
  return dirty_.exchange(true);
}

void FileSizeUpdater::PushAndWait(bool wait_for_in_flight) {
  SendUpdate(wait_for_in_flight, false);
  WaitForPendingUpdate();
}

void FileSizeUpdater::PushConfirmFreezeAndWait() {
  SendUpdate(true, true);
  WaitForPendingUpdate();
}

void FileSizeUpdater::SendUpdate(bool wait_for_in_flight, bool confirm_freeze) {
  std::unique_ptr<Call> call;
  {
    MutexLock lock(&mutex_);
    auto may_send = [&]() REQUIRES(mutex_) {
      if (!dirty_.load() || closed_.load()) return false;
      if (confirm_freeze) return true;
      VN_CHECK(credentials_updater_ != nullptr);
      const pbrpc::FileAccessCapability::Mode mode =
          credentials_updater_->GetAccessMode();
      return mode == pbrpc::FileAccessCapability::READ_WRITE ||
             mode == pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND;
    };
    if (!may_send()) return;
    if (update_in_progress_.load()) {
      // The update in flight, or a later push, takes care of the state.
      if (!wait_for_in_flight) return;
      WaitWhileInProgressUnmutexed(&lock);
      if (!may_send()) return;
    }
    // Throws std::bad_weak_ptr when the updater is not shared; before any
    // state changes.
    std::shared_ptr<FileSizeUpdater> self = shared_from_this();

    call = std::make_unique<Call>();
    pbrpc::UpdateFileSizeRequest& request = call->request;
    request.mutable_file_size_record()->CopyFrom(file_size_record_);
    if (restored_ec_file_) request.set_restored_ec_file(true);
    for (int64_t offset : segments_to_catch_up_) {
      request.mutable_ec_catchup_record()->add_segment_offsets_to_catchup(
          offset);
    }
    for (int64_t offset : caught_up_segments_) {
      request.mutable_ec_catchup_record()->add_catched_up_segment_offsets(
          offset);
    }
    if (!caught_up_segments_.empty()) {
      request.mutable_ec_catchup_record()->set_file_layout_version(
          caught_up_layout_version_);
    }
    if (ec_version_set_.load()) request.set_ec_version(ec_version_);
    const int64_t mtime_ns = mtime_ns_.load();
    if (mtime_ns > 0) request.set_new_mtime_s(mtime_ns / kNanosPerSecond);
    request.set_close_file(false);
    if (confirm_freeze) request.set_confirm_freeze(true);
    call->sent_size = FileSizeRecordToOsdWriteResponse(file_size_record_);

    update_in_progress_.store(true);
    dirty_.store(false);
    last_errno_ = kNoErrno;

    Call* raw = call.get();
    raw->control.SetCallback(
        [this, raw, self] { CallFinished(std::unique_ptr<Call>(raw), self); },
        "FileSizeUpdater::CallFinished");
    raw->control.SetPrepareRequestCallback(
        [this](google::protobuf::Message* message, const std::string&,
               pbrpc::RPCHeader_ErrorResponse*) { PrepareRequest(message); });
    if (!wait_for_in_flight)
      raw->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  }
  // Sent without mutex_: a call that fails at once completes on this
  // thread, and its completion takes the mutex.
  Call* raw = call.release();
  mrc_service_->update_file_size(&raw->control, &raw->request, &raw->response);
}

void FileSizeUpdater::WaitForPendingUpdate() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
  if (last_errno_ != kNoErrno && last_errno_ != pbrpc::POSIX_ERROR_ENOENT) {
    throw PosixErrorException(last_errno_,
                              "Update file size on metadata service failed");
  }
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord
FileSizeUpdater::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return file_size_record_;
}

int64_t FileSizeUpdater::GetReadThroughLimit() {
  MutexLock lock(&mutex_);
  return read_through_limit_;
}

void FileSizeUpdater::MarkRestoredEcFile() {
  MutexLock lock(&mutex_);
  restored_ec_file_ = true;
  dirty_.store(true);
}

void FileSizeUpdater::AddSegmentToCatchUp(int64_t segment_start_offset) {
  MutexLock lock(&mutex_);
  caught_up_segments_.erase(segment_start_offset);
  segments_to_catch_up_.insert(segment_start_offset);
  dirty_.store(true);
}

void FileSizeUpdater::MarkSegmentCaughtUp(int64_t segment_start_offset,
                                          int64_t layout_version) {
  VN_CHECK(credentials_updater_ != nullptr);
  if (layout_version != credentials_updater_->GetFileLayoutVersion()) return;
  MutexLock lock(&mutex_);
  segments_to_catch_up_.erase(segment_start_offset);
  if (caught_up_layout_version_ != 0 &&
      caught_up_layout_version_ < layout_version) {
    caught_up_segments_.clear();
  }
  caught_up_segments_.insert(segment_start_offset);
  caught_up_layout_version_ = layout_version;
  dirty_.store(true);
}

void FileSizeUpdater::SetEcVersion(int32_t ec_version) {
  MutexLock lock(&mutex_);
  ec_version_ = ec_version;
  ec_version_set_.store(true);
}

void FileSizeUpdater::Close() {
  closed_.store(true);
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
}

void FileSizeUpdater::Reset() {
  MutexLock lock(&mutex_);
  WaitWhileInProgressUnmutexed(&lock);
  file_size_record_.Clear();
  restored_ec_file_ = false;
  last_errno_ = kNoErrno;
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord
FileSizeUpdater::FileSizeRecordFromOpenResponse(
    const pbrpc::openResponse& open_response) {
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(open_response.stat().posix_attrs().size());
  record.set_truncate_epoch(
      open_response.stat().system_attrs().truncate_epoch());
  *record.mutable_allocated_size_record() =
      open_response.allocated_size_record();
  return record;
}

void FileSizeUpdater::PrepareRequest(google::protobuf::Message* message) {
  VN_CHECK(message != nullptr);
  VN_CHECK(update_in_progress_.load()) << rpc::ToShortTextRedacted(*message);
  VN_CHECK(credentials_updater_ != nullptr);
  auto* request = static_cast<pbrpc::UpdateFileSizeRequest*>(message);
  credentials_updater_->GetFileAccessCapability(
      request->mutable_access_capability());
}

void FileSizeUpdater::CallFinished(std::unique_ptr<Call> call,
                                   std::shared_ptr<FileSizeUpdater> self) {
  const bool success = call->control.GetResponseInto(&call->response);
  if (success) {
    {
      MutexLock lock(&mutex_);
      if (call->response.has_read_through_limit()) {
        read_through_limit_ = call->response.read_through_limit();
      }
    }
    // Before waiters wake up: a push that returns has its size stored.
    update_cached_filesize_cb_(
        FileIdOfGlobalFileId(
            call->request.access_capability().global_file_id()),
        call->sent_size, call->request.new_mtime_s() * kNanosPerSecond);
  }
  MutexLock lock(&mutex_);
  if (!success) {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    VN_LOG(kLogWarning) << "File size update in metadata "
                        << "service failed, retrying. Error: "
                        << rpc::ToShortTextRedacted(error);
    if (error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT) dirty_.store(true);
    // Every failure reaches a waiter: the service's errno for an errno
    // error, else EIO. A size the metadata service did not take must not
    // look stored to an fsync.
    last_errno_ = error.error_type() == pbrpc::ERRNO &&
                          error.posix_errno() != pbrpc::POSIX_ERROR_NONE
                      ? error.posix_errno()
                      : EIO;
  }
  call.reset();
  update_in_progress_.store(false);
  update_finished_.NotifyAll();
}

void FileSizeUpdater::WaitWhileInProgressUnmutexed(MutexLock* lock) {
  while (update_in_progress_.load()) update_finished_.Wait(lock);
}

}  // namespace varnelo
